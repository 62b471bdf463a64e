// Shared pieces of the connection-information tests: a configured office
// whose parameter blocks differ from one another, the independent Python
// writer and reader of the files, and a log catcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/conninfo/conn_info.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"

namespace conninfotest {

// Supplies the configured office, the schedules and the file tools that the connection-information
// tests share. OfficeOptions fills four service blocks with known values through FillBlock, and
// the tests compute the expected schedules again with Pattern and Both. Files pass through a
// separate Python program: FileSpec and WriteWithPython build its JSON input, and ReadWithPython
// turns its tab-separated output into a map. Records returned as raw pointers are held in Owned,
// which releases them with free rather than delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A 336-byte schedule whose allowed half-hours depend on seed.
inline std::vector<uint8_t> Pattern(int seed) {
    std::vector<uint8_t> s(kWeekScheduleSize);
    // The modulus is at least 2 for seeds from 0 up, so m / 2 is at least 1. Seed 1 gives m = 3
    // and allows i = 2, where (14 + 13) % 3 is 0, and then every third slot; seed 5 gives m = 7
    // and allows all slots.
    const size_t m = static_cast<size_t>(seed) + 2;
    for (size_t i = 0; i < s.size(); ++i) s[i] = ((i * 7 + static_cast<size_t>(seed) * 13) % m) < m / 2 ? 1 : 0;
    return s;
}
inline std::vector<uint8_t> Both(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> r(a.size());
    // b must be at least as long as a.
    for (size_t i = 0; i < a.size(); ++i) r[i] = (a[i] && b[i]) ? 1 : 0;
    return r;
}
inline std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

inline void SetLp(uint8_t* field, const std::string& text) {
    // The length takes one byte, so text may have at most 255 characters, and the field needs room
    // for one byte more than the text. Bytes after the text keep their old values.
    field[0] = static_cast<uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
}

// Parameter values of one block of the test office.
struct BlockValues {
    int seedAnswer, seedCall;
    uint16_t flags;
    int32_t sendLimit, receiveLimit;
    uint16_t minPocet, normalWait, lowWait;
};
// Each value differs from block to block, so a record filled from the wrong block shows up. For
// the merge of kTelephone and kIsdn, neither block holds all the winning values.
inline const BlockValues kTelephone{1, 2, 0x0003, 5000, -1, 3, 30, 120};
inline const BlockValues kIsdn{3, 4, 0x0006, 3000, 7000, 5, 10, 200};
inline const BlockValues kX25Lan{5, 6, 0x0008, -1, 4000, 2, 15, 60};
inline const BlockValues kAlternative{7, 8, 0x0100, 1234, 4321, 9, 45, 90};

inline void FillBlock(ServiceBlock& b, const BlockValues& v) {
    std::vector<uint8_t> a = Pattern(v.seedAnswer), c = Pattern(v.seedCall);
    std::memcpy(b.WeekTable, a.data(), a.size());
    std::memcpy(b.SendWindow, c.data(), c.size());
    b.Flags = v.flags;
    // A limit of -1 is stored as 0xFFFFFFFF and is expected back as -1.
    b.TransferLimit = static_cast<uint32_t>(v.sendLimit);
    b.SecondLimit = static_cast<uint32_t>(v.receiveLimit);
    b.MinPocet = v.minPocet;
    b.WaitNormal = v.normalWait;
    b.WaitLow = v.lowWait;
}

inline zeqtest::OfficeConfigOptions OfficeOptions() {
    zeqtest::OfficeConfigOptions o;
    o.name = "PRAHA";
    o.edit = [](ConfigRecord& r) {
        FillBlock(r.ServiceBlocks[0], kTelephone);
        FillBlock(r.ServiceBlocks[1], kIsdn);
        FillBlock(r.ServiceBlocks[2], kX25Lan);
        FillBlock(r.ServiceBlocks[7], kAlternative);
        // The second name runs on past its 9-byte field, up to 60 characters.
        SetLp(reinterpret_cast<uint8_t*>(&r) + 1337, "Hlavni posta Praha, prijem a odesilani");
        SetLp(r.CountryCode, "420");
        SetLp(r.AreaCode, "2");
        SetLp(r.OwnNumbers[0], "1234567");
        // The trailing blank and tab must not reach the phone entry, which is expected as
        // "420-2-1234567-89".
        SetLp(r.OwnExtensions[0], "89 \t");
        SetLp(r.OwnNumbers[1], "7654321");
        SetLp(r.X25Dnics[0], "2302");
        SetLp(r.X25Subscribers[0], "123456");
    };
    return o;
}

// Runs the independent writer or reader.
inline std::string RunPython(const std::string& mode, const std::string& input) {
    zeqtest::RunResult r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("tests/python/conninfo_files.py"), mode},
                                        input);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; the
    // caller still gets the output.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Fields of a record as the Python reader gives them.
inline std::map<std::string, std::string> ReadWithPython(const std::string& linuxPath) {
    std::string out = RunPython("read", "{\"path\": \"" + linuxPath + "\", \"type\": \"info\"}");
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        // Splits at the first tab, so a value may contain more tabs. Lines without a tab are
        // skipped.
        if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return fields;
}

// One file for the writer: {"path": ..., "type": ..., "fields": {...}...}.
inline std::string FileSpec(const std::string& path, const std::string& type, const std::string& fields,
                            const std::string& extra = "") {
    // fields and extra are pasted in as ready JSON members, so the caller does the quoting and
    // escaping. extra lands beside "fields", as with "truncate": 305.
    return "{\"path\": \"" + path + "\", \"type\": \"" + type + "\", \"fields\": {" + fields + "}" +
           (extra.empty() ? "" : ", " + extra) + "}";
}
inline void WriteWithPython(const std::vector<std::string>& files) {
    std::string spec = "{\"files\": [";
    for (size_t i = 0; i < files.size(); ++i) spec += (i ? ", " : "") + files[i];
    RunPython("write", spec + "]}");
}
inline std::string HexOf(const std::vector<uint8_t>& v) { return zeqtest::Hex(v); }

}  // namespace conninfotest
