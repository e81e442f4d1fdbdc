/*
 * Runs backend::main after process setup, prints any error to stderr and exits with status 1.
 */
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include <tarvik/process.hpp>

#include "main.hpp"

int main() {
    tarvik::process::init();
    if (auto res = backend::main(); !res) {
        fmt::print(stderr, "error: {}\n", res.error());
        return 1;
    }
    return 0;
}
