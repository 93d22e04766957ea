/*
 * Starts the test program: the client's transport is set up before any test runs, and GoogleTest
 * owns the log environment.
 */
#include <gtest/gtest.h>

#include <cli/client/http.hpp>

#include "support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    cli::client::init_transport();
    ::testing::AddGlobalTestEnvironment(new client_test::LogEnvironment);
    return RUN_ALL_TESTS();
}
