// The class-1 modem harness answers the capability queries that the modem
// set-up sends, on a pseudo terminal, in real time.
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "tests/fixtures/testfix.h"
#include "tests/t31/t31_client.h"

namespace {

// Sends one command, ended by a carriage return, and returns what came back up to a final result.
// With a silent modem it gives up after 40 polls of 100 ms, about 4 s, and returns whatever it has
// for the caller to check.
std::string Command(int fd, const std::string& cmd) {
    std::string c = cmd + "\r";
    EXPECT_EQ(write(fd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
    std::string got;
    // Read until the final result line.
    for (int i = 0; i < 40; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char b[512];
            ssize_t n = read(fd, b, sizeof b);
            if (n > 0) got.append(b, static_cast<size_t>(n));
        }
        // Searches all the text so far, since a result can be split between two reads.
        if (got.find("OK\r\n") != std::string::npos || got.find("ERROR\r\n") != std::string::npos) break;
    }
    return got;
}

TEST(T31Harness, AnswersClassOneQueries) {
    zeqtest::TempDir dir("t31");
    // Declared after dir, so it is destroyed first and the harness stops before the folder object
    // goes.
    zeqtest::T31Harness h(T31HARNESS, dir.file("modem"));
    ASSERT_TRUE(h.ok());
    int fd = open(dir.file("modem").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    // Outside raw mode the terminal may turn CR into LF on input, and Command would then never
    // find its result line.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    EXPECT_NE(Command(fd, "ATE0").find("OK"), std::string::npos);
    std::string classes = Command(fd, "AT+FCLASS=?");
    EXPECT_NE(classes.find("1"), std::string::npos) << classes;
    EXPECT_NE(Command(fd, "AT+FCLASS=1").find("OK"), std::string::npos);
    std::string frm = Command(fd, "AT+FRM=?");
    EXPECT_NE(frm.find("24,48,72"), std::string::npos) << frm;
    EXPECT_NE(frm.find("146"), std::string::npos) << frm;
    close(fd);
}

}  // namespace
