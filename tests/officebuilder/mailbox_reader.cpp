/*
 * Moves consignments, address files and other enciphered files between disk and plain bytes for
 * tests. Reading goes from the names FilesIn finds to the cover record, and from the cover's
 * cipher mode to the letter. The cipher keys are shared state: what is opened here for reading
 * uses key set 0, while the address file is written with key set 1. ReadConsignments and
 * WriteAdrFile save that state before they touch it and put it back at their end; ReadEnciphered
 * leaves key set 0 as it set it.
 */
#include "tests/officebuilder/mailbox_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"

namespace zeqtest {

std::vector<std::string> FilesIn(const std::string& folder, const std::string& mask) {
    std::vector<plat::DirEntry> entries;
    std::vector<std::string> out;
    // A search that reports false gives an empty list and does not fail the test.
    if (!plat::SearchFolder(folder + mask, entries)) return out;
    for (const auto& e : entries)
        if (!e.isFolder) out.push_back(e.name);
    return out;
}

std::vector<ReadConsignment> ReadConsignments(const ConfiguredOffice& office, const std::string& folder,
                                              int32_t keyNumber) {
    std::vector<ReadConsignment> out;
    const uint8_t* key = PostOfficeKeyField(office.config());
    CipherState saved;
    SaveCipherState(&saved);
    for (const std::string& name : FilesIn(folder, "*.zas")) {
        ReadConsignment r;
        r.name = name.substr(0, name.size() - 4);
        // Only a result of 1 counts as a read cover. The letter is tried only then, because its
        // cipher mode is taken from the cover.
        r.coverRead = DejPruvodku(&r.cover, (folder + name).c_str(), keyNumber, key) == 1;
        if (r.coverRead) {
            SetCipherKeySet0(key, keyNumber);
            // A letter that does not open is no failure; r.letter just stays empty.
            int32_t h = OpenCipherFile(0, r.cover.CipherMode, (folder + r.name + ".dop").c_str(), kCipherOpenRead);
            if (h >= 0) {
                char buffer[4096];
                int32_t n;
                while ((n = ReadCipherFile(h, buffer, sizeof buffer)) > 0) r.letter.append(buffer, n);
                CloseCipherFile(h);
            }
        }
        out.push_back(r);
    }
    RestoreCipherState(&saved);
    return out;
}

// Byte 0 holds the length, so the text is cut at 255. "abc" gives 3, 'a', 'b', 'c' and 252 zero
// bytes.
std::vector<uint8_t> AdrText(const std::string& text) {
    std::vector<uint8_t> body(256, 0);
    size_t n = text.size() < 255 ? text.size() : 255;
    body[0] = static_cast<uint8_t>(n);
    std::memcpy(body.data() + 1, text.data(), n);
    return body;
}

void WriteAdrFile(const ConfiguredOffice& office, const std::string& base, int32_t keyNumber,
                  const std::vector<AdrRecordSpec>& records) {
    CipherState saved;
    SaveCipherState(&saved);
    SetCipherKeySet1(PostOfficeKeyField(office.config()), keyNumber);
    uint8_t mode = static_cast<uint8_t>(office.config()->Record.FileCipherMode);
    int32_t h = OpenCipherFile(1, mode, (base + ".adr").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(h, 0) << base;
    // The file is put together in memory and written in one call: the three signature letters,
    // then for each record its head and directly after it the body. The length in the head has 16
    // bits, so a body must stay below 65536 bytes.
    std::vector<uint8_t> bytes = {'A', 'D', 'R'};
    for (const auto& r : records) {
        AdrRecord head{r.type, static_cast<uint16_t>(r.body.size()), r.extra};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&head);
        bytes.insert(bytes.end(), p, p + sizeof head);
        bytes.insert(bytes.end(), r.body.begin(), r.body.end());
    }
    EXPECT_EQ(WriteCipherFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(CloseCipherFile(h), 0);
    RestoreCipherState(&saved);
}

std::vector<uint8_t> ReadEnciphered(const std::string& dosPath, uint8_t mode, const uint8_t* key, int32_t number) {
    SetCipherKeySet0(key, number);
    int32_t h = OpenCipherFile(0, mode, dosPath.c_str(), O_RDONLY);
    EXPECT_GE(h, 0) << dosPath;
    std::vector<uint8_t> out;
    if (h < 0) return out;
    uint8_t buf[4096];
    int32_t n;
    while ((n = ReadCipherFile(h, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    CloseCipherFile(h);
    return out;
}

}  // namespace zeqtest
