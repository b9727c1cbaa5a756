#include <gtest/gtest.h>
#include <QCoreApplication>

#include "platform/low_delay.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
    obrisk::test::isolateUserFolders();
    obrisk::installLowDelayConnections();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
