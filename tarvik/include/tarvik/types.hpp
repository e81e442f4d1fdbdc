#pragma once

#include <cstdint>

namespace tarvik {

// The request method. OTHER is any other method made of upper-case letters;
// its text is kept beside it (request::State::method_string).
enum class Method : std::uint8_t {
    GET,
    HEAD,
    POST,
    PUT,
    PATCH,
    DELETE,
    OPTIONS,
    CONNECT,
    OTHER,
};

// The HTTP version of a request.
enum class Protocol : std::uint8_t {
    HTTP10,
    HTTP11,
};

}  // namespace tarvik
