#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::testing {

// A test fails when it writes an err-level log record it did not expect.
// ExpectLog declares one: while it lives, err records whose line (as written,
// "[scope] (err): message\n") contains `fragment` are expected; when it is
// destroyed the test fails unless at least `min_count` such lines were written.
class ExpectLog {
public:
    explicit ExpectLog(std::string_view fragment, std::size_t min_count = 1);
    ExpectLog(const ExpectLog&) = delete;
    ExpectLog& operator=(const ExpectLog&) = delete;
    ~ExpectLog();

    // Matching lines seen so far.
    [[nodiscard]] std::size_t count() const;

private:
    std::size_t id_;
    std::string fragment_;
    std::size_t min_count_;
};

}  // namespace tarvik::testing
