// Running a stream filter over bytes in files, and Python as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inet/encoding/transfer_encoding.h"
#include "platform/file.h"
#include "tests/fixtures/testfix.h"

namespace enc_test {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Filtered {
    int result = -99;
    Bytes out;
    std::string rest;   // the input lines left after the filter, joined with '\n'
};

// Runs filter(in handle, in stream, out handle, out stream) over input.
inline Filtered RunFilter(const Bytes& input,
                          const std::function<int(int32_t, MailStream*, int32_t, MailStream*)>& filter,
                          uint8_t crlf = 0) {
    zeqtest::TempDir dir("inet-enc");
    zeqtest::WriteBytes(dir.file("in"), input);
    int in = plat::OpenFile(dir.file("in"), O_RDONLY);
    int out = plat::OpenFile(dir.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
    MailStream is, os;
    StreamInit(&is, STREAM_PLAIN);
    StreamInit(&os, STREAM_PLAIN);
    os.crlf = crlf;
    Filtered f;
    f.result = filter(in, &is, out, &os);
    StreamFlush(out, &os);
    char line[1025];
    while (StreamReadLine(in, line, &is, 1024)) f.rest += std::string(line) + "\n";
    plat::CloseFile(in);
    plat::CloseFile(out);
    f.out = zeqtest::ReadBytes(dir.file("out"));
    return f;
}

// Runs a Python script with data as hex on standard input; the script's
// standard output as hex back.
inline Bytes Python(const std::string& script, const Bytes& data) {
    std::string prelude =
        "import sys, base64, quopri, binascii, codecs\n"
        "data = bytes.fromhex(sys.stdin.read().strip())\n"
        "def out(b): sys.stdout.write(b.hex())\n";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", prelude + script}, zeqtest::Hex(data));
    EXPECT_EQ(r.status, 0) << r.err;
    return zeqtest::FromHex(r.out);
}

}  // namespace enc_test
