#include <tarvik/process.hpp>

int main() {
    tarvik::process::init();
    return 0;
}
