// Test entry: the thread that runs main is the main thread of the run-time
// layer, as in the program.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
