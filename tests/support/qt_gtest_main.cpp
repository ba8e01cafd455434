// Runs GoogleTest inside the application object the programs use, so that
// tests see the same event delivery and failure handling.
#include "common/base/coreapplication.h"
#include "platform/system/cryptoatexit.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    ::testing::InitGoogleTest(&argc, argv);
    vrk::CoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
