// GoogleTest main with a QApplication; the tests run without a display.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", "/tmp");
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("ruleadm"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
