#include <tarvik/unless_built.hpp>

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

// An init of three steps, each followed by its guard, where step `failing`
// fails (0: none does). Gives the undo steps that ran, in the order they ran.
std::string runInit(int failing) {
    std::string undone;
    [&] {
        bool built = false;
        if (failing == 1) {
            return;
        }
        const UnlessBuilt undo_first(built, [&] { undone += '1'; });
        if (failing == 2) {
            return;
        }
        const UnlessBuilt undo_second(built, [&] { undone += '2'; });
        if (failing == 3) {
            return;
        }
        const UnlessBuilt undo_third(built, [&] { undone += '3'; });
        built = true;
    }();
    return undone;
}

TEST(UnlessBuilt, AFailingStepUnwindsTheEarlierOnesInReverse) {
    struct Row {
        int failing;
        const char* undone;
    };
    for (const Row& row : {Row{0, ""}, Row{1, ""}, Row{2, "1"}, Row{3, "21"}}) {
        SCOPED_TRACE(row.failing);
        EXPECT_EQ(runInit(row.failing), row.undone);
    }
}

}  // namespace
}  // namespace tarvik
