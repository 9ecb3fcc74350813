// Shared by the tests of the HTTP session and of the documents it fetches:
// the message of an abandoned cycle, and a session against the loopback
// fixture server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config.h"
#include "curl.h"
#include "error.h"
#include "fixture_server.h"
#include "support.h"

namespace testsupport {

// The message of the level-1 report that `action` makes; fails the test when
// it makes none.
inline std::string abandonMessage(const std::function<void()> &action)
{
    clearError();
    try {
        action();
    } catch (const ErrorJump &) {
        EXPECT_EQ(ERROR_ABORT, errorDetails.level);
        return errorDetails.text != nullptr ? errorDetails.text : "";
    }
    ADD_FAILURE() << "no level-1 report";
    return "";
}

// A fixture server on the folder served_, settings that point at it (all
// else zero) and an open session. Skips the test when python3 cannot start
// the server; a derived SetUp checks IsSkipped() before going on.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        served_ = dir_.file("served");
        std::filesystem::create_directory(served_);
        server_.emplace(served_);
        if (!server_->started())
            GTEST_SKIP() << "the fixture server (python3) could not be started";
        base_ = server_->url("/");
        config = Config{};
        config.device = "lo";
        config.timeout = 20;
        config.url = base_.c_str();
        beginCurlSession();
    }
    void TearDown() override
    {
        endCurlSession();
        clearError();
    }
    // The session takes the credentials when it begins: a new one, with these.
    void signIn(const char *username, const char *password)
    {
        endCurlSession();
        config.username = username;
        config.password = password;
        beginCurlSession();
    }

    TempDir dir_;
    std::string served_;
    std::string base_;
    std::optional<FixtureServer> server_;
};

}  // namespace testsupport
