// What the SMS tests share: text in the office's Latin-2 (852) through the C
// library's iconv, so that a test does not lean on our own tables; hex of
// UTF-8 for python-gammu, and the oracle script that runs it.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace smstest {

inline std::string Convert(const std::string& in, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv>";
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<unconvertible>";
    out.resize(out.size() - dstLeft);
    return out;
}
inline std::string ToLatin2(const std::string& utf8) { return Convert(utf8, "CP852", "UTF-8"); }
inline std::string FromLatin2(const std::string& l2) { return Convert(l2, "UTF-8", "CP852"); }

// Upper-case hex, as the oracle prints it.
inline std::string HexOf(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

// The lines gateway/tests/sms/gammu_oracle.py prints for input in mode
// ("decode" or "encode").
inline std::vector<std::string> Oracle(const std::string& mode, const std::string& input) {
    auto r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("gateway/tests/sms/gammu_oracle.py"), mode}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return Split(r.out, '\n');
}

}  // namespace smstest
