// A DirectoryPass answers every look-up as the functions it stands for do,
// on sound and damaged user lists and caches, and reads each file once.
#include "store/directory/directory_pass.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/users.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace {

using zeqtest::CacheEntrySpec;
using zeqtest::DirectoryAccount;

// Builds a length-prefixed string: byte 0 holds the count, the text follows without a terminator
// and the rest is zero. "1A" gives 02 31 41 00 and so on. The count is one byte and the buffer
// holds 256, so s may have at most 255 characters; an empty s gives a count of 0.
std::vector<uint8_t> Short(const std::string& s) {
    std::vector<uint8_t> b(256, 0);
    b[0] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

// Nine filler bytes come first because the mail look-up takes its name from byte 9 of the key; the
// filler is not zero, so reading from the wrong place would not look like an empty name. "eva"
// gives 9 + 3 + 1 = 13 bytes, the last one the terminating NUL.
std::vector<char> MailKey(const std::string& name) {
    std::vector<char> k(9 + name.size() + 1, 0);
    std::memset(k.data(), 'x', 9);
    std::memcpy(k.data() + 9, name.c_str(), name.size() + 1);
    return k;
}

// Trusts the length byte, so the buffer must hold that many bytes after it. The callers with
// 9-byte buffers zero them first, and an id nobody filled in prints as empty text.
std::string IdText(const uint8_t* id) { return std::string(reinterpret_cast<const char*>(id + 1), id[0]); }

// Takes ownership of the record and frees it, so the caller must copy what it still needs
// beforehand. A null record leaves just the result code. Otherwise the raw bytes are appended by
// size, NULs included, so a record read only in part is compared to its last byte too.
std::string RecordText(int r, uint8_t* record, size_t size) {
    std::string out = std::to_string(r);
    if (record) out += ":" + std::string(reinterpret_cast<const char*>(record), size);
    std::free(record);
    return out;
}

// Every look-up, once through the functions and once through the pass, as
// lines "question -> answer".
std::vector<std::string> Answers(DirectoryPass* pass) {
    // Besides plain hits and misses: other letter case, ids shorter and longer than eight
    // characters, the empty id, and characters that adjoin the hex digits in ASCII (G after F, @
    // before A, the colon after 9). 00000010 and 00000017 are the keys of the two names that
    // manyUsers adds at its end.
    const std::vector<std::string> ids = {"0000001A", "0000001a", "0000002B", "000000C3", "00000077", "00000099",
                                          "S0000005", "S0000012", "S0000099", "00000001", "000000001", "", "1A",
                                          "00000017", "00000010", "7", "000000C", "00000000", "FFFFFFFF",
                                          "FFFFFFFE", "0000001G", "0000001@", "000000:1", "0000002F", "0000002f"};
    // Case must be folded for letters alone. '`' (60 hex) and '@' (40 hex) differ just in the bit
    // 20 hex, as 'a' and 'A' do, so a comparison that ignores this bit everywhere would take
    // "@@[{~Z" for the stored "`@[{~z". The same holds for E1 and C1 among the high bytes.
    const std::vector<std::string> names = {"jan", "JAN", "\"gate!petr\"", "gate!petr", "host!eva", "a!host!eva", "eva!", "eva", "klient",
                                            "postmaster", "ROOT", "nikdo", "novak@firma", "DVORAK@FIRMA", "",
                                            "jan7", "JAN299", "kolem", "jan238", "abcdefgh", "ABCDEFGHIJKLMNOP", "abcdefghijklmno",
                                            "spravce", "fax", "sluzba",
                                            // Every length around whole words, the bytes next to the
                                            // letters, bytes above 127 (never changed), the longest names.
                                            "abcdefg", "ABCDEFGHI", "ABCDEFGH", "abcdefghijklmnoP", "abcdefghijklmnopq",
                                            "ABCDEFGHIJKLMNOPQ", "abcdefghijklmnopqr", "`@[{~z", "@@[{~Z", "`@[{~Z", "`@[{^Z",
                                            "\xE1\xC1x\xFAm\xE1\xE1" "ab", "\xE1\xC1X\xFAM\xE1\xE1" "AB", "\xC1\xC1X\xFAM\xC1\xC1" "AB",
                                            std::string(128, 'w'), std::string(127, 'W'), std::string(128, 'W'), std::string(129, 'w'),
                                            std::string(137, 'm'), std::string(136, 'M'), std::string(137, 'M'), std::string(138, 'm')};
    std::vector<std::string> out;
    for (const std::string& id : ids) {
        auto a = Short(id);
        out.push_back("user " + id + " -> " + std::to_string(pass ? pass->FindUserById(a.data()) : FindUserById(a.data())) +
                      " " + IdText(a.data()));
        for (int kind : {CACHE_MHS, CACHE_INTERNET}) {
            uint8_t* record = nullptr;
            // The cache look-ups take the id as a NUL-terminated string, unlike the user look-up
            // above, which takes the length-prefixed form.
            const int r = pass ? pass->LookupAddressCache(id.c_str(), &record, kind)
                               : LookupAddressCache(id.c_str(), &record, kind);
            out.push_back("cache " + std::to_string(kind) + " " + id + " -> " +
                          RecordText(r, record, kAddressCacheRecordSize));
        }
        uint8_t* x400 = nullptr;
        const int r = pass ? pass->LookupX400Cache(id.c_str(), &x400) : LookupX400Cache(id.c_str(), &x400);
        std::vector<uint8_t> address;
        // The record is copied here because RecordText frees it on the next line, while the owner
        // question below still needs the address. A partly read record is handed over as well, so
        // damaged data files put their incomplete addresses to the owner search too.
        if (x400) address.assign(x400, x400 + kX400CacheRecordSize);
        out.push_back("x400 " + id + " -> " + RecordText(r, x400, kX400CacheRecordSize));
        if (!address.empty()) {
            uint8_t who[9] = {};
            const int f = pass ? pass->FindX400User(who, address.data()) : FindX400User(who, address.data());
            out.push_back("x400 owner " + id + " -> " + std::to_string(f) + " " + IdText(who));
        }
    }
    uint8_t who[9] = {};
    // A null address is a question of its own: the pass must return the same code for it as the
    // function.
    out.push_back("x400 owner none -> " + std::to_string(pass ? pass->FindX400User(who, nullptr) : FindX400User(who, nullptr)));
    for (const std::string& name : names) {
        auto key = MailKey(name);
        uint8_t id[9] = {};
        int r = pass ? pass->FindUserByMailName(id, key.data()) : FindUserByMailName(id, key.data());
        // The id is printed only on success. What a failed look-up leaves in the buffer is
        // therefore no part of the comparison.
        out.push_back("mail " + name + " -> " + std::to_string(r) + " " + (r == 0 ? IdText(id) : ""));
        uint8_t mhs[9] = {};
        r = pass ? pass->FindCacheUser(mhs, name.c_str(), CACHE_MHS) : FindCacheUser(mhs, name.c_str(), CACHE_MHS);
        out.push_back("mhs " + name + " -> " + std::to_string(r) + " " + (r == 0 ? IdText(mhs) : ""));
    }
    // Numbers are printed in decimal, so 0x1A appears as "record 26". 0 and FFFFFFFF are the two
    // ends of the 32-bit range; 0x20 and 0x3A belong to no user in Sound().
    for (uint32_t n : {1u, 0x1Au, 0x2Bu, 0xC3u, 0x77u, 0u, 0xFFFFFFFFu, 0x20u, 0x2Fu, 0x3Au})
        out.push_back("record " + std::to_string(n) + " -> " +
                      std::to_string(pass ? pass->FindUserRecord(n) : FindUserRecord(n)));
    return out;
}

// The base that most variants damage. Several names have more than one entry, and the first may
// carry an id that is no user: NOVAK@FIRMA stands under 00000099 and then under 0000001A, and the
// expected answer is 0000001A, so the search must go on past the first match. Entry order
// therefore matters, also to SwapOffsets, which addresses entries by position.
zeqtest::OfficeDirectory Sound() {
    zeqtest::OfficeDirectory d;
    d.users = std::vector<DirectoryAccount>{{"Jan Novak", "0000001A"}, {"Petr", "0000002b"}, {"Eva", "000000C3"}};
    d.accounts = zeqtest::AccountFileSpec{};
    d.accounts->records = {{"Jan", "0000001A"}, {"Eva", "000000C3"}};
    d.services = zeqtest::AccountFileSpec{};
    d.services->records = {{"Fax sluzba", "S0000005"}, {"Vzdaleny klient", "S0000012"}};
    d.internet = std::vector<CacheEntrySpec>{{"00000077", "jan"}, {"0000001A", "JAN"}, {"0000002B", "\"gate!petr\""},
                                             {"000000C3", "eva"}, {"S0000012", "klient"}, {"0000001A", "jan2"},
                                             {"00000001", "spravce"}, {"s0000005", "sluzba"}, {"0000c3", "sluzba"}};
    d.mhs = std::vector<CacheEntrySpec>{{"00000099", "NOVAK@FIRMA"}, {"0000001A", "novak@firma"},
                                        {"0000002B", "DVORAK@FIRMA"}, {"0000001a", "x", 0, 9},
                                        {"s0000012", "fax"}, {"0000002b", "fax"}};
    // 00000088 is no user but has the same address and fill byte as 0000001A. The owner search
    // must pass over it to give 0000001A, which the test asks for by name.
    d.x400 = std::vector<CacheEntrySpec>{{"00000088", "C=CZ;S=NOVAK", 1}, {"0000001A", "C=CZ;S=NOVAK", 1},
                                         {"0000002B", "C=CZ;S=DVORAK", 2}, {"000000C3", "C=CZ;S=EVA", 3}};
    return d;
}

// The text in what is more than a label: AnswersAsTheFunctionsDo picks its extra checks by
// comparing it, so renaming a variant silently drops them. The type becomes the install type of
// the office, and an empty patch leaves the files as written.
struct Variant {
    const char* what;
    const char* type;
    zeqtest::OfficeDirectory d;
    // Damage done to the written files (the Linux home folder).
    std::function<void(const std::string&)> patch = {};
};

// A file that cannot be opened gives an empty vector and no error, so callers that need content
// have to check the size.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters when the new content is shorter than the old, as otherwise the old tail would
// stay. The stream closes on return, so the bytes are in the file before a look-up opens it.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Swaps the record offsets of two entries of a cache index, so that the
// records no longer come in file order.
void SwapOffsets(const std::string& path, size_t a, size_t b) {
    auto bytes = ReadBytes(path);
    // An index is a 28-byte header and 13 bytes per entry: key length (1), key (8), record offset
    // (4, from byte 9). Entries 0 and 3 need 28 + 13 * 4 = 80 bytes, and their offsets lie at 37
    // to 40 and 76 to 79. A failed ASSERT leaves this helper alone; the calling test runs on.
    ASSERT_GE(bytes.size(), 28 + 13 * (std::max(a, b) + 1)) << path;
    std::swap_ranges(bytes.begin() + 28 + 13 * a + 9, bytes.begin() + 28 + 13 * a + 13, bytes.begin() + 28 + 13 * b + 9);
    WriteBytes(path, bytes);
}

// Rewrites the Internet cache with its records in the order of the index
// entries (as the administration writes them; the writer of the tests
// writes them backwards), so that they are read in pieces of the file.
void InternetInFileOrder(const std::string& home) {
    auto index = ReadBytes(home + "/mzeq.xii");
    const auto data = ReadBytes(home + "/mzeq.xia");
    std::vector<uint8_t> ordered;
    for (size_t at = 28; at + 13 <= index.size(); at += 13) {
        uint32_t offset;
        // The offsets are copied with memcpy because they lie unaligned, the first at byte 37.
        std::memcpy(&offset, &index[at + 9], 4);
        ASSERT_LE(offset + kAddressCacheRecordSize, data.size());
        // The size before appending is the new offset of the record, so the entries get 0, 138,
        // 276 and so on. Two entries that shared a record would each get a copy of their own.
        const uint32_t moved = static_cast<uint32_t>(ordered.size());
        ordered.insert(ordered.end(), data.begin() + offset, data.begin() + offset + kAddressCacheRecordSize);
        std::memcpy(&index[at + 9], &moved, 4);
    }
    // Both files have to be replaced together, as the new offsets are right for the new data
    // alone.
    WriteBytes(home + "/mzeq.xii", index);
    WriteBytes(home + "/mzeq.xia", ordered);
}

// Swapping offsets leaves the keys where they are, so the ids also change records: 000000C3 now
// leads to the Internet name "jan" and 00000077 to "eva". The directory needs at least four
// Internet, three MHS and four X.400 entries, which Sound() has.
void Unordered(const std::string& home) {
    SwapOffsets(home + "/mzeq.xii", 0, 3);
    SwapOffsets(home + "/mzeq.xmi", 0, 2);
    SwapOffsets(home + "/mzeq.x4i", 1, 3);
}

std::vector<Variant> Variants() {
    std::vector<Variant> v;
    v.push_back({"sound NET office", "NET", Sound()});
    v.push_back({"sound LAN office", "LAN", Sound()});
    // Two stray bytes after the last full record of the user list.
    auto shortUsers = Sound();
    shortUsers.usersAppendHex = "0102";
    v.push_back({"user list with a short record", "NET", shortUsers});
    auto shortAccounts = Sound();
    // The headers announce 5 and 4 records while two follow in each file, so a reader that trusts
    // the count runs into the end of the file.
    shortAccounts.accounts->count = 5;
    shortAccounts.services->count = 4;
    v.push_back({"account files announcing more records", "LAN", shortAccounts});
    auto badHeader = Sound();
    badHeader.services->signature = "(c) Somebody";
    badHeader.accounts->version = "1.00";
    v.push_back({"account files with bad headers", "LAN", badHeader});
    auto cutData = Sound();
    // Bytes are cut from the end, where the records of the first entries lie. 3000 takes one X.400
    // record of 2821 bytes and 179 bytes of the next; 200 takes one MHS record of 138 and 62 of
    // the next; 300 takes two Internet records and 24 bytes of a third. So each file has records
    // that are missing and one that is incomplete.
    cutData.x400DataTruncate = 3000;
    cutData.mhsDataTruncate = 200;
    cutData.internetDataTruncate = 300;
    v.push_back({"cache data files cut short", "NET", cutData});
    auto longIndex = Sound();
    // One or two bytes too many, so the length no longer equals 28 + 13 times the entry count.
    longIndex.x400IndexAppendHex = "00";
    longIndex.mhsIndexAppendHex = "0011";
    longIndex.internetIndexAppendHex = "01";
    v.push_back({"cache indexes of a wrong length", "NET", longIndex});
    auto ids = Sound();
    ids.users = std::vector<DirectoryAccount>{{"Kratky", "1A"},       {"Sedm", "0000007"}, {"Jan", "0000001a"},
                                              {"Eva", "000000c3"},    {"Mala", "000000C"}, {"Prazdny", ""},
                                              {"Jedna", "7"},         {"Petr", "0000002B"}};
    // A record whose id length byte exceeds its field (read as 8).
    ids.usersAppendHex = std::string(98, '0') + "c8" + "3030303030303737" + std::string(396, '0');
    // The appended bytes are 49 zeros, the length byte C8 (200), the text 00000077 and 198 zeros,
    // 256 in all. With the length read as 8 this makes 00000077 a user, so the first "jan" entry
    // of the Internet cache now has an owner.
    v.push_back({"user ids of every length and case", "NET", ids});
    // Numbers at both ends of the range (no bitmap over it) and ids next to the hex digits.
    auto farApart = Sound();
    farApart.users = std::vector<DirectoryAccount>{{"Nula", "00000000"}, {"Posledni", "FFFFFFFF"}, {"G", "0000001G"},
                                                   {"Zavinac", "0000001@"}, {"Dvojtecka", "0000003:"},
                                                   {"Lomitko", "0000002/"}, {"F", "0000002f"}, {"Jan", "0000001A"}};
    v.push_back({"user numbers far apart", "NET", farApart});
    auto close = farApart;
    // Drops 00000000 and FFFFFFFF, which must stay the first two of the list above. The proper
    // numbers left, 2F and 1A, lie close together, so the odd ids are tried with a small range of
    // numbers as well.
    close.users->erase(close.users->begin(), close.users->begin() + 2);
    v.push_back({"user ids beside the hex digits", "NET", close});
    v.push_back({"cache records out of file order", "NET", Sound(), Unordered});
    // Here the swap moves the damage to other ids. The nine Internet records end at 9 * 138 - 300
    // = 942; entry 0 now points to 690 and is read whole, while entry 3 (000000C3) points to 1104,
    // past the end.
    auto cutUnordered = cutData;
    v.push_back({"cache records out of order, data cut short", "NET", cutUnordered, Unordered});
    auto keyLengths = Sound();
    // The last value is the key length stored in the entry, a signed byte whose sound range ends
    // at 8. The bad entries reuse names that sound entries have too, so a wrong match would change
    // an answer.
    keyLengths.internet->push_back({"000000C3", "petr", 0, -1});
    keyLengths.internet->push_back({"0000002B", "klient", 0, 12});
    keyLengths.internet->push_back({"0000002B", "KLIENT"});
    keyLengths.mhs->push_back({"0000002B", "nikdo", 0, -3});
    v.push_back({"cache keys of lengths out of range", "NET", keyLengths});
    // 600 Internet names, most of them users (numbers first, first + step, ...).
    auto manyUsers = [](uint32_t first, int64_t step) {
        zeqtest::OfficeDirectory many;
        many.users = std::vector<DirectoryAccount>{};
        many.internet = std::vector<CacheEntrySpec>{};
        for (int i = 0; i < 600; ++i) {
            char id[9];
            // The sum is formed in 64 bits because step may be negative: the falling numbers end
            // at 196608 - 9 * 599 = 191217. Eight hex digits and the NUL fill the nine bytes
            // exactly.
            std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(first + step * i));
            // Each fifth id stays out of the user list, which leaves 480 users and 120 cache
            // entries without one.
            if (i % 5) many.users->push_back({"U" + std::to_string(i), id});
            // Neighbours share a name where neither index is a multiple of 3: 16 and 17 are both
            // "jan8". Record 474 gets a name of its own because in file order it covers bytes
            // 65412 to 65549, across the 65536 boundary; asking for "kolem" shows whether it was
            // put together correctly.
            const std::string name = i == 474 ? "kolem" : i % 3 ? "jan" + std::to_string(i / 2) : "eva";
            many.internet->push_back({id, name});
        }
        // Names of exactly 8 and 16 characters. With step 7, 00000010 is number 0 and no user,
        // while 00000017 is number 1 and a user, so one name has an owner and the other has none.
        many.internet->push_back({"00000010", "abcdefgh"});
        many.internet->push_back({"00000017", "abcdefghijklmnop"});
        return many;
    };
    const auto many = manyUsers(0x10, 7);
    v.push_back({"many users, names shared", "NET", many});
    // Numbers 64 apart: the user bitmap grows past what 480 users allow.
    v.push_back({"600 users, numbers 64 apart", "NET", manyUsers(0x10, 64)});
    // Numbers falling: all but the first lie below where the bitmap begins.
    v.push_back({"600 users, numbers falling", "NET", manyUsers(0x30000, -9)});
    // Record 474 of the Internet data, "kolem", then straddles its first 64 KiB.
    v.push_back({"many users, records in file order", "NET", many, InternetInFileOrder});
    auto lengths = Sound();
    for (const char* name : {"abcdefg", "abcdefgh", "abcdefghi", "ABCDEFGHIJKLMNOP", "abcdefghijklmnopq", "`@[{~z",
                             "HIGHBYTES"})
        lengths.internet->push_back({"0000002B", name});
    // The longest names that fit a 138-byte record: the Internet name starts at byte 9 with its
    // length byte, leaving 138 - 10 = 128, and the MHS name starts at byte 0, leaving 137.
    lengths.internet->push_back({"000000C3", std::string(128, 'w')});
    lengths.mhs->push_back({"000000C3", std::string(137, 'm')});
    lengths.mhs->push_back({"0000002B", "`@[{~z"});
    v.push_back({"names of every length, bytes beside the letters and above 127", "NET", lengths,
                 [](const std::string& home) {
                     auto bytes = ReadBytes(home + "/mzeq.xia");
                     const std::string marker = "HIGHBYTES";
                     auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
                     ASSERT_NE(at, bytes.end());
                     // The literal is split because a and b are hex digits and would be read as
                     // part of the escape before them. The text has nine bytes like the marker, so
                     // the length byte stored in front of it stays right.
                     const std::string high = "\xE1\xC1x\xFAm\xE1\xE1" "ab";
                     std::copy(high.begin(), high.end(), at);
                     WriteBytes(home + "/mzeq.xia", bytes);
                 }});
    zeqtest::OfficeDirectory missing;
    missing.users = std::vector<DirectoryAccount>{{"Jan", "0000001A"}};
    v.push_back({"no caches, no account files", "LAN", missing});
    // Files missing from a cache, or folders where files belong.
    v.push_back({"cache files missing or folders", "NET", Sound(), [](const std::string& home) {
                     std::filesystem::remove(home + "/mzeq.xia");
                     std::filesystem::remove(home + "/mzeq.xmi");
                     std::filesystem::create_directory(home + "/mzeq.xmi");
                     std::filesystem::remove(home + "/mzeq.x4a");
                     std::filesystem::create_directory(home + "/mzeq.x4a");
                 }});
    v.push_back({"a folder for the user list", "NET", Sound(), [](const std::string& home) {
                     std::filesystem::remove(home + "/mzeq.usr");
                     std::filesystem::create_directory(home + "/mzeq.usr");
                     std::filesystem::remove(home + "/mzeq.xii");
                     std::filesystem::create_directory(home + "/mzeq.xii");
                 }});
    v.push_back({"no user list", "NET", zeqtest::OfficeDirectory{}});
    // Files found only without regard to case, as other writers name them.
    v.push_back({"files named in upper case", "NET", Sound(), [](const std::string& home) {
                     // The data files change case here while mzeq.xii keeps its name, so the two
                     // files of one cache have to be found independently of each other.
                     for (const char* name : {"mzeq.usr", "mzeq.xia", "mzeq.xmi", "mzeq.x4a"}) {
                         std::string upper = name;
                         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                         std::filesystem::rename(home + "/" + name, home + "/" + upper);
                     }
                 }});
    v.push_back({"files named in upper case, LAN", "LAN", Sound(), [](const std::string& home) {
                     // Just the first four letters change, giving mixed names such as "MZEQ.acc".
                     for (const char* name : {"mzeq.acc", "mzeq.ses", "mzeq.xii"})
                         std::filesystem::rename(home + "/" + name, home + "/" + std::string(name).replace(0, 4, "MZEQ"));
                 }});
    return v;
}

TEST(DirectoryPass, AnswersAsTheFunctionsDo) {
    // LogSink is global, so the old sink is kept and put back at the end for the tests that
    // follow.
    const ZobrazFunction savedSink = LogSink;
    LogSink = NullLogSink;
    for (Variant& v : Variants()) {
        SCOPED_TRACE(v.what);
        zeqtest::TempDir dir{"zeq-pass"};
        zeqtest::OfficeConfigOptions options;
        options.installType = v.type;
        zeqtest::ConfiguredOffice office{dir, options};
        zeqtest::WriteOfficeDirectory(office.tree(), v.d);
        // The damage has to be done before the first question, so that the functions and the pass
        // see the same files.
        if (v.patch) v.patch(zeqtest::OfficeTree::Linux(office.tree().postOffice));
        const auto expected = Answers(nullptr);
        // Comparing the pass with the functions would not notice both failing alike, for instance
        // by finding nothing. The fixed lines here and below pin the functions' own answers in the
        // variants where that matters.
        if (std::string(v.what) == "sound NET office") {
            auto has = [&](const std::string& line) {
                return std::find(expected.begin(), expected.end(), line) != expected.end();
            };
            EXPECT_TRUE(has("mail eva -> 0 000000C3"));
            EXPECT_TRUE(has("mail host!eva -> 0 000000C3"));
            EXPECT_TRUE(has("mhs novak@firma -> 0 0000001A"));
            EXPECT_TRUE(has("x400 owner 0000001A -> 0 0000001A"));
            EXPECT_TRUE(has("user S0000012 -> 0 S0000012"));
        }
        if (std::string(v.what).rfind("many users", 0) == 0) {
            // The ids follow from manyUsers with step 7: 16 + 7 * 474 = 3334 = D06 hex, and
            // "jan238" is entry 476, 16 + 7 * 476 = 3348 = D14 hex. Entry 477 would share that
            // name but is an "eva".
            for (const char* line : {"mail kolem -> 0 00000D06", "mail jan238 -> 0 00000D14"})
                EXPECT_NE(std::find(expected.begin(), expected.end(), line), expected.end()) << line;
        }
        if (std::string(v.what) == "files named in upper case") {
            EXPECT_NE(std::find(expected.begin(), expected.end(), "mail eva -> 0 000000C3"), expected.end());
            EXPECT_NE(std::find(expected.begin(), expected.end(), "mhs novak@firma -> 0 0000001A"), expected.end());
        }
        if (std::string(v.what).rfind("names of every length", 0) == 0) {
            for (const std::string& line : std::vector<std::string>{"mail ABCDEFGHI -> 0 0000002B", "mail abcdefghijklmnoP -> 0 0000002B",
                                           "mail `@[{~Z -> 0 0000002B", "mail \xE1\xC1X\xFAM\xE1\xE1" "AB -> 0 0000002B",
                                           "mail " + std::string(128, 'W') + " -> 0 000000C3",
                                           "mhs " + std::string(137, 'M') + " -> 0 000000C3", "mhs `@[{~Z -> 0 0000002B"})
                EXPECT_NE(std::find(expected.begin(), expected.end(), line), expected.end()) << line;
        }
        // A new pass for each variant, as a pass keeps what it has read and would answer from the
        // previous office.
        DirectoryPass pass;
        EXPECT_EQ(Answers(&pass), expected);
        // Asked again, from what it read.
        EXPECT_EQ(Answers(&pass), expected);
    }
    LogSink = savedSink;
}

// The pass reads its files once: a change made during the pass is seen by
// the next one only.
TEST(DirectoryPass, ReadsEachFileOncePerPass) {
    const ZobrazFunction savedSink = LogSink;
    LogSink = NullLogSink;
    zeqtest::TempDir dir{"zeq-pass"};
    zeqtest::ConfiguredOffice office{dir, zeqtest::OfficeConfigOptions{}};
    auto d = Sound();
    zeqtest::WriteOfficeDirectory(office.tree(), d);
    DirectoryPass pass;
    auto key = MailKey("eva");
    uint8_t id[9] = {};
    // This first question makes the pass read the files; without it the rewrite below would come
    // before the reading and prove nothing.
    ASSERT_EQ(pass.FindUserByMailName(id, key.data()), 0);
    // "eva" moves from 000000C3 to 0000001A. The new owner must be in the user list, or the next
    // pass would pass over the entry.
    d.internet = std::vector<CacheEntrySpec>{{"0000001A", "eva"}};
    zeqtest::WriteOfficeDirectory(office.tree(), d);
    ASSERT_EQ(pass.FindUserByMailName(id, key.data()), 0);
    EXPECT_EQ(IdText(id), "000000C3");
    DirectoryPass next;
    ASSERT_EQ(next.FindUserByMailName(id, key.data()), 0);
    EXPECT_EQ(IdText(id), "0000001A");
    LogSink = savedSink;
}

// The pass reads look-up keys in whole words: a key that ends at or just
// before memory that cannot be read is read no further than its page, and answered
// as the functions answer it.
TEST(DirectoryPass, KeysEndingAtTheEndOfReadableMemory) {
    const ZobrazFunction savedSink = LogSink;
    LogSink = NullLogSink;
    zeqtest::TempDir dir{"zeq-pass"};
    zeqtest::ConfiguredOffice office{dir, zeqtest::OfficeConfigOptions{}};
    zeqtest::WriteOfficeDirectory(office.tree(), Sound());
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // Protection works on whole pages, hence two of them with the second closed. A read past the
    // end then stops the test program with a fault and does not go unnoticed.
    ASSERT_EQ(::mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
    char* end = static_cast<char*>(map) + page;   // the first byte that cannot be read
    DirectoryPass pass;
    std::vector<std::string> names = {"",     "eva",           "jan",    "JAN",         "host!eva",   "a!host!eva",
                                      "eva!", "\"gate!petr\"", "klient", "novak@firma", "NOVAK@FIRMA"};
    // Lengths 1 to 24 end at each position within three 8-byte words. None of these names is in
    // the caches, so they test the reading of the key and the miss.
    for (size_t n = 1; n <= 24; ++n) names.push_back(std::string(n, 'e'));
    for (const std::string& name : names) {
        for (const bool internet : {true, false})
            for (size_t slack = 0; slack < 10; ++slack) {
                SCOPED_TRACE(name + (internet ? " (Internet) " : " (MHS) ") + std::to_string(slack));
                const std::vector<char> key =
                    internet ? MailKey(name) : std::vector<char>(name.c_str(), name.c_str() + name.size() + 1);
                // The key ends slack bytes before the closed page. For "eva" as a mail key with
                // slack 0 it starts at end - 13, the name at end - 4 and the NUL is the last
                // readable byte. Ten slacks cover all eight alignments of an 8-byte word.
                char* at = end - slack - key.size();
                std::memcpy(at, key.data(), key.size());
                uint8_t expected[9] = {}, got[9] = {};
                const int want = internet ? FindUserByMailName(expected, at) : FindCacheUser(expected, at, CACHE_MHS);
                const int r = internet ? pass.FindUserByMailName(got, at) : pass.FindCacheUser(got, at, CACHE_MHS);
                EXPECT_EQ(r, want);
                // When the codes differ the check above has already failed, and after a miss the
                // buffers hold no answer to compare.
                if (r == 0 && want == 0) {
                    EXPECT_EQ(IdText(got), IdText(expected));
                }
                // "eva" is a name in the Internet cache but not in the MHS cache. The fixed result
                // keeps the comparison from passing because neither side finds anything.
                if (name == "host!eva" || name == "eva") {
                    EXPECT_EQ(r, internet ? 0 : CACHE_NOT_FOUND);
                }
            }
    }
    ::munmap(map, 2 * page);
    LogSink = savedSink;
}

}  // namespace
