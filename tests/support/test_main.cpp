// Test entry: the thread that runs main is the main thread of the run-time
// layer, as in the program. The tests run in a network of their own where
// the system allows it.
#include <gtest/gtest.h>

#include "support/PrivateNetwork.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) qzv::test::EnterPrivateNetwork();
    return RUN_ALL_TESTS();
}
