#pragma once

#include <chrono>
#include <thread>

namespace tarvik::testing {

// Polls `done` until it holds; false when `limit` went by first. The limit
// only ends a hang: no test may depend on how soon `done` comes to hold.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarvik::testing
