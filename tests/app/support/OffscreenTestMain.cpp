// Entry of the program's logic tests: a QApplication on Qt's offscreen
// platform, made before the tests run (and not for listing them).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "app/Forms.h"
#include "support/PrivateNetwork.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    qzv::test::EnterPrivateNetwork();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication LApplication(argc, argv);
    QApplication::setApplicationName("OpenAIChatBot");
    qzv::Application().Initialize();
    const int LResult = RUN_ALL_TESTS();
    qzv::Application().Finalize();
    return LResult;
}
