/*
 * Checks strHash results at compile time, including that differently cased names hash differently,
 * and instantiates Store for string views and MultiForm values.
 */
#include <tarvik/key_value.hpp>

namespace tarvik::key_value {

static_assert(strHash("") == 0);
static_assert(strHash("a") == 252);
static_assert(strHash("host") == 45);
static_assert(strHash("content-length") == 255);
static_assert(strHash("Content-Length") == 63);

template class Store<std::string_view>;
template class Store<MultiForm>;

}  // namespace tarvik::key_value
