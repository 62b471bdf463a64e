// Writes configuration fixtures through the independent Python writer
// (tests/python/emi_writer.py), handing it the built-in masks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/keys/builtin_keys.h"
#include "tests/fixtures/testfix.h"

namespace emifix {

inline std::string HexOf(const uint8_t* p, size_t n) {
    return zeqtest::Hex(std::vector<uint8_t>(p, p + n));
}

// Makes a JSON string. It escapes quotes and backslashes only, so C:\POSTA comes out as
// "C:\\POSTA"; a control character would go through raw and make the JSON invalid.
inline std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

inline std::string Masks() {
    return "\"masks\": {\"header\": " + Quote(HexOf(ConfigHeaderMask(), kConfigHeaderMaskSize)) +
           ", \"key1\": " + Quote(HexOf(ConfigKeyMask1(), kConfigKeyMaskSize)) +
           ", \"key2\": " + Quote(HexOf(ConfigKeyMask2(), kConfigKeyMaskSize)) +
           ", \"perm\": " + Quote(HexOf(ConfigKeyPermutation(), kConfigKeyPermutationSize)) + "}";
}

// One field of the record: [offset, kind, value] as the writer takes it.
struct Field {
    int offset;
    std::string kind;    // "lp", "u8", "u16", "u32", "bytes"
    std::string value;   // text (lp, bytes as hex) or a decimal number
};

// The defaults give an undamaged NET file without rights. The last three members exist to damage
// it for tests of refusal.
struct Emi {
    std::string path;
    std::string type = "NET";
    std::string key = "KLIC0001";
    std::vector<Field> fields;
    // User number and rights word. Order and duplicates are kept, and a test relies on both.
    std::vector<std::pair<uint32_t, uint16_t>> rights;
    int lengthDelta = 0;
    std::string append;    // hex
    // Negative leaves the request out. Zero is a real cut and gives an empty file.
    int truncate = -1;
};

// Returns a bare "emi" member without outer braces; Write() puts it beside the masks in one
// object.
inline std::string EmiJson(const Emi& e) {
    std::string j = "\"emi\": {\"path\": " + Quote(e.path) + ", \"type\": " + Quote(e.type) +
                    ", \"key\": " + Quote(e.key) + ", \"length_delta\": " + std::to_string(e.lengthDelta) +
                    ", \"append\": " + Quote(e.append);
    if (e.truncate >= 0) j += ", \"truncate\": " + std::to_string(e.truncate);
    j += ", \"fields\": [";
    for (size_t i = 0; i < e.fields.size(); ++i) {
        const Field& f = e.fields[i];
        // Text kinds are quoted. The others go in as written, so their value must be a valid JSON
        // number.
        bool text = f.kind == "lp" || f.kind == "bytes";
        j += (i ? ", [" : "[") + std::to_string(f.offset) + ", " + Quote(f.kind) + ", " +
             (text ? Quote(f.value) : f.value) + "]";
    }
    j += "], \"rights\": [";
    for (size_t i = 0; i < e.rights.size(); ++i)
        j += (i ? ", [" : "[") + std::to_string(e.rights[i].first) + ", " + std::to_string(e.rights[i].second) + "]";
    return j + "]}";
}

// Returns void because ASSERT_EQ needs it. A failure ends only this function; the calling test
// runs on.
inline void Write(const std::string& body) {
    auto r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("tests/python/emi_writer.py")},
                          "{" + Masks() + ", " + body + "}");
    ASSERT_EQ(r.status, 0) << r.err;
}

inline void WriteEmi(const Emi& e) { Write(EmiJson(e)); }

// A countDelta other than 0 makes the stored count disagree with the table: one entry with delta 1
// claims two.
inline void WritePsc(const std::string& path, const std::vector<std::pair<uint32_t, uint16_t>>& rights,
                     int countDelta = 0) {
    std::string j = "\"psc\": {\"path\": " + Quote(path) + ", \"count_delta\": " + std::to_string(countDelta) +
                    ", \"rights\": [";
    for (size_t i = 0; i < rights.size(); ++i)
        j += (i ? ", [" : "[") + std::to_string(rights[i].first) + ", " + std::to_string(rights[i].second) + "]";
    Write(j + "]}");
}

}  // namespace emifix
