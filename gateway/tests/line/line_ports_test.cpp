// Which serial port each line opens: the built-in per-line port names, COM
// names and configured device paths, and the active line of a gateway
// started without a telnet socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/main/fax_glob.h"
#include "gateway/tests/line/line_fixture.h"

namespace {

// Lines 1 to 14 with their built-in port names each open their own COM
// port, as the port mapping gives it.
TEST(LinePortNames, EachLineOpensItsOwnPort) {
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    for (int line = 1; line <= 14; ++line) {
        std::string name = "/dev/ttyd0p" + std::to_string(line);
        SCOPED_TRACE(name);
        for (int n = 1; n <= 14; ++n) plat::SetComDevice(n, n == line ? pair.a() : "/nonexistent/tty");
        PortRecord* p = NewSerialPort(name.c_str(), 9600, 0, 8, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->driver->index, line - 1);
        EXPECT_EQ(p->driver->status, 0);
        EXPECT_EQ(SetLineParams(p, 19200, 0, 8, 1), 0);
        CommDcb d;
        ASSERT_TRUE(GetCommDcb(p->driver, d));
        EXPECT_EQ(d.speed, 19200);
        ClosePort(p);
    }
    for (int n = 1; n <= 14; ++n) plat::SetComDevice(n, "");
    EXPECT_EQ(OpenComPortCount(), 0);
}

// A configured device path is that device, whatever COM1 is mapped to.
TEST(LinePortNames, DevicePathOpensAsItStands) {
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    plat::SetComDevice(1, "/nonexistent/com1");
    PortRecord* p = NewSerialPort(pair.a().c_str(), 9600, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->driver->status, 0);
    EXPECT_EQ(p->driver->index, -1);
    EXPECT_STREQ(p->portName, pair.a().c_str());
    EXPECT_EQ(SetLineParams(p, 38400, 0, 8, 1), 0);
    auto r = zeqtest::Run({"stty", "-F", pair.a(), "-a"});
    EXPECT_NE(r.out.find("speed 38400 baud"), std::string::npos) << r.out;
    // It is the device's own: a second line cannot take it.
    PortRecord* second = NewSerialPort(pair.a().c_str(), 9600, 0, 8, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->driver->status, COMM_ERR_IN_USE);
    ClosePort(second);
    ClosePort(p);

    // A device that is not there gives a port in error, not another port.
    p = NewSerialPort("/dev/nonexistent-tty", 9600, 0, 8, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->driver->status, COMM_ERR_NOT_FOUND);
    ClosePort(p);
    plat::SetComDevice(1, "");
    EXPECT_EQ(OpenComPortCount(), 0);
}

// The options give 0 when no telnet socket was handed over; a line opened
// with that value is the serial line of its configuration.
TEST(LinePortNames, NoTelnetSocketOpensTheSerialLine) {
    zeqtest::TempDir dir;
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir.path()));
    plat::SetComDevice(5, pair.a());
    FaxGlob glob{};
    glob.LineType = LINE_TYPE_TELEPHONE;
    glob.SubMode = SUB_MODE_MAILZEQ;
    glob.Speed = 19200;
    glob.DataBits = 8;
    glob.StopBits = 1;
    OpenActiveLine(LineSettingsFrom(glob, "/dev/ttyd0p5", 0));
    ASSERT_NE(ActivePort, nullptr);
    EXPECT_EQ(ActivePort->socket, 0);
    ASSERT_NE(ActivePort->driver, nullptr);
    EXPECT_EQ(ActivePort->driver->index, 4);
    EXPECT_EQ(ActivePort->driver->status, 0);
    ClosePort(ActivePort);
    EXPECT_EQ(ActiveLineSettings{}.telnetSocket, 0);
    plat::SetComDevice(5, "");
}

}  // namespace
