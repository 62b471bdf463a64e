// Helpers shared by the line tests: lines on socat ptys, on simulated modems
// and on TCP, and small read helpers.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "gateway/line/active_line.h"
#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/line_wait.h"
#include "gateway/line/port_record.h"
#include "platform/serial/serial_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modemsim.h"
#include "tests/modemsim/socat_peer.h"

namespace linetest {

// Reads n bytes (or until ms passes between two bytes) through GetLineByte.
inline std::string ReadBytes(PortRecord* port, size_t n, uint32_t ms = 2000) {
    std::string got;
    while (got.size() < n) {
        uint8_t b;
        if (GetLineByte(port, &b, ms) != 0) break;
        got += static_cast<char>(b);
    }
    return got;
}

// Writes all of text through WriteLineBlock, offering the rest again.
inline bool WriteAll(PortRecord* port, const std::string& text) {
    size_t done = 0;
    for (int tries = 0; done < text.size() && tries < 100000; ++tries) {
        size_t part = text.size() - done;
        if (part > 60000) part = 60000;
        uint16_t written = 0;
        WriteLineBlock(port, text.data() + done, static_cast<uint16_t>(part), &written);
        done += written;
        if (written == 0) {
            uint8_t none;
            (void)none;
            WaitLineDrained(port, 20);
        }
    }
    return done == text.size();
}

// CPU time (user + system) of this process in milliseconds.
inline long CpuMs() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000L;
}

// Reads a line of modem output: skips empty lines, returns the first text.
inline std::string ModemLine(PortRecord* port, uint32_t ms = 3000) {
    StopSet stops;
    StopSetClear(&stops);
    StopSetAdd(&stops, '\n');
    StopSetAdd(&stops, '\r');
    char buf[kLineTextSize];
    for (int i = 0; i < 20; ++i) {
        if (ReadLineText(port, buf, 0, &stops, ms) != 0) return "<timeout>";
        // A CR LF pair ends one line.
        uint8_t next;
        if (PeekLineByte(port, &next, 0, 20) == 0 && next == '\n') GetLineByte(port, &next, 0);
        std::string s = buf;
        while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
        while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.erase(s.begin());
        if (!s.empty()) return s;
    }
    return "<none>";
}

// Sends an AT command and returns its final answer line, skipping its echo.
inline std::string Command(PortRecord* port, const std::string& cmd, uint32_t ms = 3000) {
    EXPECT_TRUE(WriteAll(port, cmd + "\r"));
    std::string line = ModemLine(port, ms);
    if (line == cmd) line = ModemLine(port, ms);   // the echo
    return line;
}

}  // namespace linetest
