// Entry of the program's desktop tests: an X server with a window manager
// and a system tray of the test's own, then a QApplication on it (neither
// for listing the tests).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <iostream>

#include "app/Forms.h"
#include "support/PrivateNetwork.h"
#include "app/support/X11Desktop.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    qzv::test::EnterPrivateNetwork();
    qzv::test::TX11Desktop LDesktop;
    std::string LError;
    if (!LDesktop.Start(LError)) {
        // A missing peer fails; it is not skipped.
        std::cerr << "No desktop for the tests: " << LError << "\n";
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int LResult;
    {
        QApplication LApplication(argc, argv);
        QApplication::setApplicationName("OpenAIChatBot");
        qzv::Application().Initialize();
        LResult = RUN_ALL_TESTS();
        qzv::Application().Finalize();
    }
    LDesktop.Stop();
    return LResult;
}
