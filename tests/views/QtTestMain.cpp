// The main of the Qt test suites: one application object for all tests, offscreen unless the
// suite is run on a display (the display suites set QT_QPA_PLATFORM themselves).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
