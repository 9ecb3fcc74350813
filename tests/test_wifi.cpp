#include "wifi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "config.h"
#include "support.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A dbus-send of the test's own first on PATH: it logs its last word (the
// argument) and answers with the file "answer" and the status in "status".
class KeepaliveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string script = dir.file("dbus-send");
        std::string log = dir.file("calls"), reply = dir.file("answer"), status = dir.file("status");
        // Reply and status are read when the script runs, so answer() can change them between
        // calls without rewriting it.
        writeFile(script, "#!/bin/sh\nfor word; do last=$word; done\necho \"$last\" >> '" + log + "'\ncat '" + reply +
                              "'\nexit $(cat '" + status + "')\n");
        chmod(script.c_str(), 0755);
        answer("method return time=1 sender=:1.2 -> destination=:1.3 serial=5 reply_serial=2\n", 0);
        // An empty file is enough for the bus to count as present; a path that does not exist
        // means no child is started.
        writeFile(dir.file("bus"), "");
        path = getenv("PATH");
        // Prepended rather than replaced, because the script itself needs cat from the old PATH.
        setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("bus")).c_str(), 1);
        config.updatemethod = nullptr;
    }

    void TearDown() override
    {
        // Released while PATH still leads to the script, so a keepalive left held by a test is not
        // given back through the system's dbus-send.
        releaseWifi();
        setenv("PATH", path.c_str(), 1);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        config.updatemethod = nullptr;
    }

    void answer(const std::string &text, int status)
    {
        writeFile(dir.file("answer"), text);
        writeFile(dir.file("status"), std::to_string(status) + "\n");
    }

    std::string calls() { return exists(dir.file("calls")) ? readFile(dir.file("calls")) : ""; }

    TempDir dir;
    std::string path;
};

TEST_F(KeepaliveTest, AskedOncePerCycleAndGivenBackOnce)
{
    keepWifiUp();
    keepWifiUp();
    EXPECT_TRUE(wifiKept());
    EXPECT_EQ(calls(), "boolean:true\n");
    releaseWifi();
    releaseWifi();
    EXPECT_FALSE(wifiKept());
    EXPECT_EQ(calls(), "boolean:true\nboolean:false\n");
    keepWifiUp();
    EXPECT_EQ(calls(), "boolean:true\nboolean:false\nboolean:true\n") << "the next cycle asks again";
}

TEST_F(KeepaliveTest, ARefusalHoldsNothingAndTheNextCycleAsksAgain)
{
    for (const char *error : {"Error org.freedesktop.DBus.Error.Failed: busy\n",
                              "Error org.freedesktop.DBus.Error.ServiceUnknown: not activatable\n"}) {
        SCOPED_TRACE(error);
        writeFile(dir.file("calls"), "");
        answer(error, 1);
        keepWifiUp();
        EXPECT_FALSE(wifiKept());
        releaseWifi();
        keepWifiUp();
        releaseWifi();
        // Two requests and no "boolean:false": a refused request leaves nothing to give back.
        EXPECT_EQ(calls(), "boolean:true\nboolean:true\n");
    }
}

TEST_F(KeepaliveTest, NoChildWithMethodUsbOrWithoutABus)
{
    config.updatemethod = "usb";
    keepWifiUp();
    releaseWifi();
    config.updatemethod = nullptr;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("gone")).c_str(), 1);
    keepWifiUp();
    releaseWifi();
    // The script creates the log on its first run, so a missing file proves that no child ran.
    EXPECT_FALSE(exists(dir.file("calls")));
}

// Last: the run then never asks again.
TEST_F(KeepaliveTest, AServiceWithoutTheMethodIsAskedOnceInARun)
{
    answer("Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method ndbWifiKeepalive\n", 1);
    for (int cycle = 0; cycle < 3; cycle++) {
        keepWifiUp();
        EXPECT_FALSE(wifiKept());
        releaseWifi();
    }
    EXPECT_EQ(calls(), "boolean:true\n");
}

}  // namespace
