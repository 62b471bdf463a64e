// Fuzz targets of the store's readers and of the string cipher.
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/strcipher/hex_codec.h"
#include "gateway/strcipher/str_cipher.h"
#include "platform/profile/profile.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_pass.h"
#include "store/directory/users.h"
#include "store/ini/ini_reader.h"
#include "store/keys/builtin_keys.h"
#include "store/network/password_files.h"
#include "store/rfc822/mail_address.h"
#include "store/tcplink/tcp_link.h"
#include "store/util/collection.h"
#include "store/util/log.h"

namespace zeqfuzz {
namespace {

// ---- scratch folder and process state -------------------------------------------

using Scratch = ScratchFolder;

// The folder is a function-local static, built on the first call and then shared by the targets
// that use files for the rest of the process. Files left by one input would still be there for the
// next, so each of those targets calls Clear() before it writes its own.
const Scratch& Folder() {
    static Scratch scratch;
    return scratch;
}

// The scratch state in this target's own folder; the installation type is
// installType meanwhile.
class OfficeState : public ScratchOffice {
public:
    // Made as a local at the top of a target, so the scratch state also ends on an early return.
    // The installation type defaults to 0; only the "mzeq.acc" case of DirectoryInput asks for 1.
    explicit OfficeState(uint16_t installType = 0) : ScratchOffice(Folder(), installType) {}
};

// A NUL-terminated copy of bytes (an embedded NUL ends the text early, as it
// would for the reader).
std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Writes content as name through the cipher layer (key set 1), so that the
// readers see exactly these plain bytes; plain mode writes them as they are.
void WriteEnciphered(const std::string& name, uint8_t mode, int32_t number, const uint8_t* data, size_t size) {
    // Mode 255 bypasses the cipher layer altogether: no key set is loaded and no handle is opened.
    if (mode == 255) {
        Folder().Write(name, data, size);
        return;
    }
    // The key comes from PostOfficeCfg, so this may run only while an OfficeState is alive. A
    // reader gets these bytes back only if it uses the same mode, key and number.
    SetCipherKeySet1(PostOfficeKeyField(PostOfficeCfg), number);
    int32_t h = OpenCipherFile(1, mode, Folder().Dos(name).c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) std::abort();
    // The input is const and belongs to the fuzzer, so the cipher layer is handed a buffer of its
    // own. An empty input skips the write and leaves just what opening and closing produce. Any
    // failure here aborts, because the reader would otherwise run on a file that does not hold the
    // input.
    std::vector<uint8_t> copy(data, data + size);
    if (size && WriteCipherFile(h, copy.data(), static_cast<uint32_t>(size)) != static_cast<int32_t>(size))
        std::abort();
    if (CloseCipherFile(h) != 0) std::abort();
}

// Every slot of the cipher layer must be free again after a reader returns.
void ExpectNoOpenCipherFiles() {
    // Checked before the target returns, so that a leaked handle is blamed on the input that
    // leaked it and not on a later one that runs out of slots.
    for (const auto& slot : CipherFileTable)
        if (slot.inUse) std::abort();
}

// ---- INI reader and private profiles ----------------------------------------

// Up to limit names of a NUL-separated list that ends with an extra NUL.
std::vector<std::string> ListNames(const char* list, uint32_t length, size_t limit) {
    std::vector<std::string> names;
    const char* p = list;
    // The bound is tested before *p is read. For "Gate\0Nova\0" with length 10 the pointer moves 5
    // bytes twice and stops at list + 10 without looking at that byte. Each name must itself end
    // in a NUL, since the copy runs up to it regardless of length.
    while (p < list + length && *p && names.size() < limit) {
        names.emplace_back(p);
        p += names.back().size() + 1;
    }
    return names;
}

// Tries every section with every key, so the cost is the product of both lists; the caller keeps
// them short for that reason.
void ReadStoreIni(const std::string& path, const std::vector<std::string>& sections,
                  const std::vector<std::string>& keys) {
    IniSetFile(path.c_str());
    for (const auto& s : sections) {
        for (const auto& k : keys) {
            char out[kIniLineBuffer + 8];
            // Size 1 leaves room for the terminator alone; the other size is the whole buffer.
            // Filling it with 'x' first means that a NUL found within size bytes was put there by
            // the call and is not left over from the round before.
            for (int size : {1, static_cast<int>(sizeof out)}) {
                std::memset(out, 'x', sizeof out);
                int r = IniReadValue(path.c_str(), s.c_str(), k.c_str(), out, size);
                if (r != INI_FOUND && r != INI_NOT_OPENED && r != INI_KEY_NOT_FOUND) std::abort();
                if (std::memchr(out, '\0', static_cast<size_t>(size)) == nullptr) std::abort();
            }
            // Here out holds the result of the last, full-size read, and the check above has shown
            // that it is terminated. This call and the next two have no expected value; they only
            // have to return.
            IniParseInt(out);
            IniGetInt(s.c_str(), k.c_str(), -7);
            IniPrefixMatch(k.c_str(), s.c_str());
        }
    }
    char out[8];
    // With size 0 there is no room even for a terminator, so nothing is checked in out afterwards.
    IniReadValue(path.c_str(), "Gate", "Port", out, 0);
    // The default text is longer than the 8-byte buffer, so a missing key makes the reader cut the
    // default.
    IniGetString("Gate", "Port", "vychozi hodnota", out, static_cast<int>(sizeof out));
}

}  // namespace

// The store's INI reader and the private-profile functions on one file.
int IniInput(const uint8_t* data, size_t size) {
    OfficeState state;
    const Scratch& scratch = Folder();
    scratch.Clear();
    scratch.Write("mszeq.ini", data, size);
    const std::string path = scratch.Dos("mszeq.ini");

    // The names the profile functions find, a few fixed ones and the text
    // before the first "=" feed both readers.
    std::vector<std::string> sections{"", "Gate"}, keys{"", "Port"};
    // Only the first 64 bytes are searched for "=", which keeps the key short. "Port=COM1" gives
    // the key "Port" and "=x" gives an empty one. Going through c_str() drops whatever follows an
    // embedded NUL.
    std::string text = Text(data, std::min<size_t>(size, 64));
    size_t eq = text.find('=');
    if (eq != std::string::npos) keys.push_back(text.substr(0, eq).c_str());

    char list[512];
    uint32_t n = plat::ProfileGetSectionNames(list, sizeof list, path);
    // The returned length must leave room for the terminator, and ListNames relies on it as its
    // bound. At most three found names join the two fixed ones, so there are never more than five
    // sections.
    if (n >= sizeof list) std::abort();
    for (const auto& name : ListNames(list, n, 3)) sections.push_back(name);
    char tiny[2];
    plat::ProfileGetSectionNames(tiny, sizeof tiny, path);
    plat::ProfileGetString(nullptr, nullptr, "", tiny, 1, path);

    for (size_t i = 0; i < sections.size(); ++i) {
        const char* section = sections[i].c_str();
        char keyList[512];
        // A null key asks for the names of the section's keys instead of a value, as a
        // NUL-separated list that ListNames can split.
        uint32_t kn = plat::ProfileGetString(section, nullptr, "", keyList, sizeof keyList, path);
        if (kn >= sizeof keyList) std::abort();
        std::vector<std::string> sectionKeys = keys;
        for (const auto& k : ListNames(keyList, kn, 3)) sectionKeys.push_back(k);
        for (const auto& k : sectionKeys) {
            char value[64];
            // At size 2 only one character fits, so even the five-character default has to be cut.
            // The length returned must stay below the size at both sizes.
            for (uint32_t vs : {2u, static_cast<uint32_t>(sizeof value)}) {
                uint32_t got = plat::ProfileGetString(section, k.c_str(), "def  ", value, vs, path);
                if (got >= vs) std::abort();
            }
            plat::ProfileGetInt(section, k.c_str(), 42, path);
        }
        char entries[300];
        if (plat::ProfileGetSection(section, entries, sizeof entries, path) >= sizeof entries) std::abort();
        plat::ProfileGetSection(section, tiny, sizeof tiny, path);
        // sectionKeys began as a copy of keys, so the entries from index keys.size() on are the
        // ones found in this section. They are carried over until keys has five, which limits
        // ReadStoreIni below to 5 sections by 5 keys.
        for (size_t k = keys.size(); k < sectionKeys.size() && keys.size() < 5; ++k) keys.push_back(sectionKeys[k]);
    }
    ReadStoreIni(path, sections, keys);

    // The writers keep the other lines of a file they did not write.
    const char* first = sections.size() > 2 ? sections[2].c_str() : "Gate";
    char check[16];
    // The value is compared only when the write reports success; a refused write is an accepted
    // outcome.
    if (plat::ProfileWriteString(first, "Port", "COM2", path)) {
        plat::ProfileGetString(first, "Port", "", check, sizeof check, path);
        if (std::strcmp(check, "COM2") != 0) std::abort();
    }
    plat::ProfileWriteString("Nova", "Klic", "hodnota", path);
    // By the private-profile convention a null value asks for the key to be removed, and a null
    // key, as further down, for the whole section.
    plat::ProfileWriteString(first, keys.back().c_str(), nullptr, path);
    // The \0 after the second entry and the literal's own NUL together form the double NUL that
    // ends the list of entries.
    plat::ProfileWriteSection(first, "a=1\0b=2\0", path);
    plat::ProfileGetString("Nova", "Klic", "", check, sizeof check, path);
    if (std::strcmp(check, "hodnota") != 0) std::abort();
    plat::ProfileWriteString(first, nullptr, nullptr, path);
    ReadStoreIni(path, {"Gate", first}, {"Port", "a"});
    return 0;
}

// ---- post-office configuration ---------------------------------------------------

// Selector bit 0: 0 "mzeq.emi" and "mzeq.emy" (the same bytes), 1 "mzeq.psc".
int ConfigInput(const uint8_t* data, size_t size) {
    // The first byte is the selector, so an empty input has nothing to choose a reader with.
    if (size == 0) return 0;
    OfficeState state;
    const Scratch& scratch = Folder();
    scratch.Clear();
    // The loaders are run with no configuration in the global pointer. In the first branch it is
    // set only around the rights look-ups; in the second it stays null throughout.
    PostOfficeCfg = nullptr;
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    const char* folder = scratch.dos().c_str();

    if ((data[0] & 1) == 0) {
        scratch.Write("mzeq.emi", body, length);
        scratch.Write("mzeq.emy", body, length);
        for (int second : {0, 1}) {
            auto* record = new ConfigRecord;
            // Starts as null because FreeRightsEntries is called whatever the reader returned, and
            // must not be given an uninitialised pointer.
            UserRightsEntry* entries = nullptr;
            int count = -1;
            uint16_t flags[11];
            int r = ReadEmiFile(record, &entries, &count, second, folder, flags);
            if (r != 0 && r != -1 && r != -2 && r != -3) std::abort();
            // A successful read that counts entries must also deliver the array. A count of zero
            // may come with a null pointer.
            if (r == 0 && count > 0 && !entries) std::abort();
            if (r == 0)
                for (int i = 0; i < count; ++i) (void)entries[i].Rights;
            FreeRightsEntries(entries);
            delete record;
        }
        PostOfficeConfig* config = nullptr;
        if (LoadPostOfficeConfig(&config, 0, folder) == 0) {
            if (!config) std::abort();
            for (int i = 0; i < 11; ++i) ConfigFlagWord(config, i);
            UsesBase52Codes(config);
            PostOfficeKeyField(config);
            SetupPostOfficeDirs(config);
            // GetUserRights takes no configuration argument, so the one just loaded is put in the
            // global first.
            PostOfficeCfg = config;
            uint16_t rights = 0;
            GetUserRights("00000001", &rights);
            GetUserRights("0000001a", &rights);
            // Cleared before the configuration is freed; in the other order the global would point
            // at released memory for a moment, and for good if the reset were forgotten.
            PostOfficeCfg = nullptr;
            FreePostOfficeConfig(config);
        }
    } else {
        scratch.Write("mzeq.psc", body, length);
        // The starting value -1 makes the loop below run zero times should the reader succeed
        // without setting the count.
        int count = -1;
        UserRightsEntry* entries = nullptr;
        int r = ReadPscFile(&count, &entries);
        if (r != 0 && r != -1 && r != -2 && r != -3) std::abort();
        if (r == 0)
            for (int i = 0; i < count; ++i) (void)entries[i].UserNumber;
        FreeRightsEntries(entries);
        uint16_t rights = 0;
        GetRightsFromPsc("S0000001", &rights);
        GetUserRights("S000001A", &rights);
    }
    return 0;
}

// ---- consignments ------------------------------------------------------------

// Selector: bits 0-1 the cipher mode of the address file and attachment list
// (255, 2, 3, 0), bits 2-3 the reader (cover record, address file,
// attachment list).  The rest is the file's plain content.
int ConsignInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t kModes[4] = {255, 2, 3, 0};
    OfficeState state;
    const Scratch& scratch = Folder();
    scratch.Clear();
    const uint8_t mode = kModes[data[0] & 3];
    // All six upper bits of the selector take part. For 5, the low bits give index 1, mode 2, and
    // 5 >> 2 = 1 picks the address file; 0x10 gives 4 % 3 = 1, the address file again, in mode
    // 255.
    const int reader = (data[0] >> 2) % 3;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    const int32_t number = 0x1234;
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);

    if (reader == 0) {
        // A cover record is always in the offset-keyed stream of file number 0.
        WriteEnciphered("00001234.zas", 0, 0, body, length);
        CoverRecord cover;
        int r = DejPruvodku(&cover, scratch.Dos("00001234.zas").c_str(), 0, key);
        if (r != 0 && r != 1) std::abort();
        // The record checks on the bytes as they are.
        CoverRecord raw{};
        std::memcpy(&raw, body, std::min(length, sizeof raw));
        CheckZAS(&raw);
        CheckUcastnik(&raw.Odesilatel);
        ParticipantNamesSafe(&raw.Adresat);
        GetCoverPriority(&raw);
        IsDeliveryReport(&raw);
        ConsignmentNumberText(&raw);
    } else if (reader == 1) {
        // OpenAdrFile is given neither a mode nor a key, so both are prepared in the cipher
        // layer's shared state. The file is written under key set 1 and key set 0 is loaded with
        // the same key and number, so that reading yields the body again.
        CipherReadMode = mode;
        WriteEnciphered("00001234.adr", mode, number, body, length);
        SetCipherKeySet0(key, number);
        int handle = -1, current = 0;
        if (OpenAdrFile(scratch.Dos("00001234.adr").c_str(), &handle, &current) == ADR_OK) {
            // The limit ends the walk even if the reader went on reporting record heads without
            // reaching the end of the file.
            for (int i = 0; i < 100000; ++i) {
                uint16_t type = 0, extra = 0, recordLength = 0;
                if (ReadAdrRecordHead(handle, current, &type, &extra, &recordLength) != 0) break;
                // Types 0, 2 and 3 have their body read, and so has every type when current is 0.
                // Otherwise type 1 is followed directly by the next head, and any other type is
                // skipped by its recorded length. Only type 0 has a participant to check.
                if (type == 0 || type == 2 || type == 3 || !current) {
                    AdrRecordBody record;
                    if (ReadAdrRecordBody(handle, current, type, &record) != 0) break;
                    if (type == 0) CheckUcastnik(&record.Participant);
                } else if (type != 1) {
                    SkipAdrRecord(handle, recordLength);
                }
            }
            CloseCipherFile(handle);
        }
    } else {
        WriteEnciphered("00001234.sou", mode, number, body, length);
        CoverRecord cover{};
        // This reader learns the mode from the cover record and the number from its argument, so
        // both must match what the file was just written with.
        cover.CipherMode = mode;
        if (length > 0 && (body[0] & 1)) cover.Flags |= COVER_BASE52;
        char code[4] = {'!', '!', '!', '\0'};
        // The code comes from body bytes 1 to 3, because bit 0 of byte 0 already chose the flag.
        // Missing bytes and NULs become '!', so the name is not cut short: the body 1, 'A', 'B'
        // gives "AB!".
        for (size_t i = 0; i < 3 && i + 1 < length; ++i) code[i] = body[i + 1] ? static_cast<char>(body[i + 1]) : '!';
        // Besides the regular three-character codes, the list has a name with no extension and one
        // with a second dot.
        const std::string names[] = {"00001234.!!!", "00001234.!!#", "00001234.!#!", std::string("00001234.") + code,
                                     "00001234", std::string("00001234.") + code + ".x"};
        for (const auto& name : names) {
            AttachmentRecord record;
            int r = ReadAttachmentRecord(&record, &cover, scratch.Dos(name).c_str(), number);
            if (r < 0 || r > 2) std::abort();
        }
    }
    ExpectNoOpenCipherFiles();
    return 0;
}

// ---- enciphered file layer ---------------------------------------------------------

// Byte 0: the cipher mode (2, 3, 0, 1, 255, 9); byte 1: read and seek steps.
// The rest is the file as stored (enciphered blocks and trailer).
int CipherFileInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint8_t kModes[6] = {2, 3, 0, 1, 255, 9};
    OfficeState state;
    const Scratch& scratch = Folder();
    scratch.Clear();
    const uint8_t mode = kModes[data[0] % 6];
    // The step lies between 1 and 61: a byte of 61 gives 1 and a byte of 255 gives 12. Small odd
    // steps make reads begin and end inside cipher blocks.
    const uint32_t step = 1u + data[1] % 61u;
    const uint8_t* body = data + 2;
    const size_t length = size - 2;
    scratch.Write("soubor.dat", body, length);
    const std::string path = scratch.Dos("soubor.dat");
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    SetCipherKeySet0(key, 77);
    SetCipherKeySet1(key, 77);

    int32_t h = OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead);
    // Opening an existing file for reading has to succeed in every mode of the table, however
    // damaged the content is.
    if (h < 0) std::abort();
    const uint32_t logical = CipherFileLength(h);
    // The length seen by the reader may be smaller than the stored size but never larger, whatever
    // the trailer claims.
    if (logical > length) std::abort();
    std::vector<uint8_t> buffer(step + 16);
    uint32_t total = 0;
    for (;;) {
        int32_t got = ReadCipherFile(h, buffer.data(), step);
        if (got < 0 || static_cast<uint32_t>(got) > step) std::abort();
        if (got == 0) break;
        total += static_cast<uint32_t>(got);
        // This also bounds the loop: each pass adds at least one byte, so there can be no more
        // than length passes before either the end or the abort.
        if (total > length) std::abort();
    }
    // Seeks inside, at and past the end; reads after each.
    for (uint32_t position : {0u, logical / 2, logical, logical + 9, 0xFFFFFFF0u, step * 7u}) {
        SeekCipherFile(h, position);
        TellCipherFile(h);
        int32_t got = ReadCipherFile(h, buffer.data(), step);
        if (got < 0 || static_cast<uint32_t>(got) > step) std::abort();
    }
    CloseCipherFile(h);
    if (CipherFileSize(path.c_str()) > length) std::abort();

    // The writer on the same damaged file: extend, rewrite, cut.
    h = OpenCipherFile(0, mode, path.c_str(), O_RDWR);
    // Unlike the opening for reading, this one may be refused; the copy further down is still
    // tried.
    if (h >= 0) {
        uint8_t bytes[13] = "Zkusebni tex";
        // Starts three bytes before the end so that one write both replaces and appends. With a
        // logical length of 20 it starts at 17 and its 13 bytes end at 30. A file of three bytes
        // or fewer is written from its start.
        const uint32_t at = logical > 3 ? logical - 3 : 0;
        SeekCipherFile(h, at);
        // A short or refused write is accepted on a damaged file; only a complete one has to read
        // back unchanged.
        if (WriteCipherFile(h, bytes, sizeof bytes) == static_cast<int32_t>(sizeof bytes)) {
            // What was written reads back through the same handle.
            uint8_t back[sizeof bytes];
            SeekCipherFile(h, at);
            if (ReadCipherFile(h, back, sizeof back) != static_cast<int32_t>(sizeof back) ||
                std::memcmp(back, bytes, sizeof bytes) != 0)
                std::abort();
        }
        SeekCipherFile(h, logical / 3);
        WriteCipherFileInPlace(h, bytes, step < sizeof bytes ? step : sizeof bytes);
        FlushCipherFile(h);
        // With a logical length of 20 and a step of 5 the cuts are 15 and then 5. A cut that
        // reports success must leave exactly that length, except in mode 9, where the length is
        // not compared.
        for (uint32_t cut : {logical / 2 + step, logical / 4})
            if (TruncateCipherFile(h, cut) == 0 && mode != 9 && CipherFileLength(h) != cut) std::abort();
        SeekCipherFile(h, 0);
        while (ReadCipherFile(h, buffer.data(), step) > 0) {
        }
        CloseCipherFile(h);
    }
    // CopyCipherFile takes only the two paths, so the modes are passed in the shared variables.
    // The slot check that follows covers the handles used by the copy too.
    CipherReadMode = mode;
    CipherWriteMode = mode;
    CopyCipherFile(scratch.Dos("kopie.dat").c_str(), path.c_str());
    ExpectNoOpenCipherFiles();
    return 0;
}

// ---- RFC 822 addresses --------------------------------------------------------------

namespace {
// Takes both pointers by reference and resets them, so the caller can hand the same variables to
// the next parser call without freeing anything twice.
void FreeAddresses(Collection*& list, MailAddressRec*& single) {
    if (list) CollFree(list);
    if (single) FreeMailAddress(single);
    list = nullptr;
    single = nullptr;
}
}  // namespace

// Lines ("\n"), each a header: its first byte picks the name, the rest is the
// value.  Byte 0 of the input also sets the walk's options.
int AddressInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    LogSink = NullLogSink;
    const int requireDomain = data[0] & 1, blankSeparates = (data[0] >> 1) & 1;
    std::string input = Text(data + 1, size - 1);
    Collection* headers = NewHeaderList();
    if (!headers) return 0;
    std::vector<std::string> values;
    size_t start = 0;
    // For "aX\nbY" the lines start at 0 and 3, and start then becomes 6, past the size of 5. After
    // a final newline start equals the size, which gives one empty line that is skipped. At most
    // 64 headers are built.
    while (start <= input.size() && values.size() < 64) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // Bit 3 adds the resent prefix independently of the name. 'A' is 65, and 65 % 7 = 2 with
        // bit 3 clear gives HeaderNames[2]; 'H' is 72, which also gives index 2 but with the
        // prefix.
        uint8_t pick = static_cast<uint8_t>(line[0]);
        std::string name = HeaderNames[pick % 7];
        if (pick & 8) name = std::string(ResentPrefix) + name;
        std::string value(line.c_str() + 1);   // the value ends at a NUL
        values.push_back(value);
        HeaderPair* pair = NewHeaderPair(name.c_str(), value.c_str());
        if (pair) CollAppend(headers, pair);
    }

    Collection* list = nullptr;
    MailAddressRec* single = nullptr;
    CollectRecipients(headers, &list, &single, requireDomain, blankSeparates);
    FreeAddresses(list, single);
    // The same headers are parsed again one name at a time, with the results released after each
    // call so that every parse starts from an empty list.
    for (int i = 0; i < 7; ++i) {
        ParseAddressHeader(HeaderNames[i], headers, &list, requireDomain, static_cast<uint16_t>(HeaderKind(i)),
                           &single, i < 2, blankSeparates);
        FreeAddresses(list, single);
    }
    for (const auto& value : values) {
        char out[256];
        FirstToAddress(out, value.c_str());
        if (std::strlen(out) > 255) std::abort();
        // CleanAddressText edits its argument in place, so it works on a writable, terminated copy
        // and leaves value as it was for the steps below.
        std::vector<char> copy(value.begin(), value.end());
        copy.push_back('\0');
        CleanAddressText(copy.data());
        char user[256] = "", domain[256] = "";
        // "a@b" gives user "a" and domain "b". Without an "@" the whole value becomes the user and
        // the domain stays empty. snprintf cuts either part at 255 characters.
        size_t at = value.find('@');
        std::snprintf(user, sizeof user, "%s", value.substr(0, at).c_str());
        if (at != std::string::npos) std::snprintf(domain, sizeof domain, "%s", value.substr(at + 1).c_str());
        SplitBangPath(user, domain);
        // Room for seven characters and the terminator. A longer value keeps calling AppendChar on
        // a full buffer, which is the case of interest.
        char grown[8] = "";
        for (char c : value) AppendChar(grown, c, sizeof grown);
    }
    CollFree(headers);
    return 0;
}

// ---- password files and block texts ----------------------------------------------------

// Selector % 4: 0 "mzeq.hes" as stored, 3 its deciphered content, 1 a
// password blob, 2 challenge, response and password fields of the block texts.
int NetworkInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    OfficeState state;
    const Scratch& scratch = Folder();
    scratch.Clear();
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    // These fields are short strings: the first byte is the length and the characters follow
    // without a terminator.
    const uint8_t fileKey[9] = {8, '0', '0', '0', '0', '0', '0', '1', 'a'};
    uint8_t officeKey[8];
    std::memcpy(officeKey, kScratchOfficeKey, 8);

    switch (data[0] % 4) {
    case 0:
    case 3: {
        if (data[0] % 4 == 0) {
            scratch.Write("mzeq.hes", body, length);
        } else {
            // The plain content, enciphered as the writer does, so that the
            // reader meets arbitrary fields rather than undecipherable noise.
            uint8_t file[kHesFileSize] = {0};
            // A body shorter than the file leaves zero bytes in the remaining fields. Only the
            // first kHesBlockSize bytes are enciphered below, in blocks of 8, with the same key
            // the check is given later.
            std::memcpy(file, body, std::min(length, sizeof file));
            DesKeySchedule schedule;
            DesExpandKey(officeKey, schedule);
            DesEncryptBlocksWith(schedule, file, kHesBlockSize / 8);
            std::vector<uint8_t> whole(file, file + sizeof file);
            // Bytes beyond the regular size are added as they are, so that files that are too long
            // are met as well.
            if (length > sizeof file) whole.insert(whole.end(), body + sizeof file, body + length);
            scratch.Write("mzeq.hes", whole.data(), whole.size());
        }
        uint8_t password[49] = {5, 'H', 'e', 's', 'l', 'o'};
        int r = CheckHesPasswordWithKey(password, scratch.dos().c_str(), fileKey, officeKey);
        // The result codes are treated as one range from kHesMatch to kHesNoMemory; a new code
        // must lie inside it or this check aborts.
        if (r < kHesMatch || r > kHesNoMemory) std::abort();
        uint8_t empty[49] = {0};
        CheckHesPasswordOrEmpty(empty, scratch.dos().c_str(), fileKey);
        // A password field whose length byte says more than the field holds.
        uint8_t longer[49] = {200, 'A'};
        if (CheckHesPasswordWithKey(longer, scratch.dos().c_str(), fileKey, officeKey) == kHesMatch) std::abort();
        break;
    }
    case 1: {
        scratch.Write("heslo.hen", body, length);
        const std::string path = scratch.Dos("heslo.hen");
        // Left uninitialised, so the check on the length byte also demands that ReadPasswordBlob
        // sets it when it fails.
        uint8_t password[9];
        ReadPasswordBlob(path.c_str(), password);
        if (password[0] > kBlobPasswordMax) std::abort();
        uint8_t challenge[33] = {16, 'V', 'y', 'z', 'v', 'a', ' ', 'p', 'r', 'o', ' ', 'p', 'r', 'o', 't', 'i', 'j'};
        uint8_t response[33] = {0}, pw[9] = {0};
        // Both pairs work on the same buffers one after the other, so each verification gets the
        // response its maker has just left there.
        MakeBlockTextA(path.c_str(), challenge, response, pw);
        VerifyBlockTextA(path.c_str(), challenge, response, pw);
        MakeBlockTextB(path.c_str(), challenge, response, pw);
        VerifyBlockTextB(path.c_str(), challenge, response, pw);
        break;
    }
    default: {
        // Challenge, response and password fields exactly as a peer sent them.
        uint8_t fields[33 + 33 + 9] = {0};
        std::memcpy(fields, body, std::min(length, sizeof fields));
        uint8_t* challenge = fields;
        uint8_t* response = fields + 33;
        uint8_t* password = fields + 66;
        // The calls take writable pointers and may change the fields. Restoring them from this
        // copy before each further call gives all four the same input and keeps their outcomes
        // independent of the order.
        uint8_t saved[sizeof fields];
        std::memcpy(saved, fields, sizeof fields);
        VerifyBlockTextA("", challenge, response, password);
        std::memcpy(fields, saved, sizeof fields);
        VerifyBlockTextB(nullptr, challenge, response, password);
        std::memcpy(fields, saved, sizeof fields);
        MakeBlockTextA("", challenge, response, password);
        std::memcpy(fields, saved, sizeof fields);
        MakeBlockTextB("", challenge, response, password);
        // A key with any length byte, in a buffer that holds every block.
        uint8_t key[256 + 8] = {0};
        // The largest length byte, 255, needs 256 bytes with the length itself. The 8 bytes behind
        // them are never filled from the input and stay zero as room for the last block.
        std::memcpy(key, body, std::min(length, size_t{256}));
        EncipherKeyWithItself(key);
        break;
    }
    }
    return 0;
}

// ---- string cipher ------------------------------------------------------------------

// Text for the string cipher's and the hex codec's readers.
int StrCipherInput(const uint8_t* data, size_t size) {
    std::string text = Text(data, size);
    const char* in = text.c_str();
    const uint8_t* key = StringCipherKey();
    char out[kStrCipherHexSize + 8];
    // The sizes run from no room at all to more than a whole result needs. With size 0 no
    // terminator can be demanded, but a report of success would be false and aborts.
    for (size_t outSize : {size_t{0}, size_t{1}, size_t{8}, kStrCipherPlainSize, sizeof out}) {
        std::memset(out, 'x', sizeof out);
        bool ok = DecipherText(out, outSize, in, key);
        if (outSize > 0 && std::memchr(out, '\0', outSize) == nullptr) std::abort();
        if (ok && outSize == 0) std::abort();
    }
    char plain[kStrCipherPlainSize];
    // This call gets no size, so the buffer must have the full kStrCipherPlainSize bytes.
    DecryptStr2Str(plain, in);
    if (std::strlen(plain) >= kStrCipherPlainSize) std::abort();

    uint8_t bytes[80];
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{16}, sizeof bytes}) {
        // A start value above every capacity in the list: if the call returned without setting
        // count, the next check would abort.
        size_t count = 12345;
        bool whole = HexToBytes(bytes, &count, in, capacity);
        if (count > capacity) std::abort();
        // The octets are the pairs of digits from the start of the text.
        for (size_t i = 0; i < count; ++i)
            if (HexDigitValue(in[2 * i]) < 0 || HexDigitValue(in[2 * i + 1]) < 0 ||
                bytes[i] != HexDigitValue(in[2 * i]) * 16 + HexDigitValue(in[2 * i + 1]))
                std::abort();
        // When the whole text is said to be converted, two digits per octet must account for its
        // length. Either length will do, because text keeps embedded NULs while in ends at the
        // first one: "4F", a NUL and "zz" has size 5 but a string length of 2, matching one octet.
        if (whole && text.size() != 2 * count && std::strlen(in) != 2 * count) std::abort();
    }
    // A text that can be enciphered comes back without its trailing blanks.
    char hex[kStrCipherHexSize];
    if (EncryptStr2Str(hex, in)) {
        DecryptStr2Str(plain, hex);
        // Built from in, so it also ends at the first NUL. "ab" followed by a blank and a tab is
        // expected back as "ab".
        std::string expect = in;
        while (!expect.empty() && (expect.back() == ' ' || expect.back() == '\t')) expect.pop_back();
        if (expect != plain) std::abort();
    }
    return 0;
}

// ---- directory and the TCP link record ------------------------------------------------

// A DirectoryPass reads the same files its own way (whole, into tables of
// its own); every answer it gives must be the one-call function's.
void SameAnswer(bool same) {
    if (!same) std::abort();
}
// A look-up of a user id (a short string, upper-cased in place by both),
// by the one-call function and by the pass.
template <typename One, typename Pass>
void SameIdAnswer(const uint8_t* id, One one, Pass pass) {
    // A length byte of 255 plus the byte itself fills 256 exactly. Each side gets its own copy,
    // since the first look-up would otherwise change the id the second one sees. The copies are
    // compared afterwards, so the in-place change must agree too.
    uint8_t a[256], b[256];
    std::memcpy(a, id, static_cast<size_t>(id[0]) + 1);
    std::memcpy(b, id, static_cast<size_t>(id[0]) + 1);
    SameAnswer(one(a) == pass(b) && std::memcmp(a, b, static_cast<size_t>(id[0]) + 1) == 0);
}
// A cache record looked up both ways: the same result and the same bytes.
template <typename One, typename Pass>
void SameRecord(size_t size, One one, Pass pass) {
    // Both start as null, so a look-up that finds nothing and leaves its pointer alone compares as
    // equal and can still be passed to free. A record that is found belongs to the caller.
    uint8_t *a = nullptr, *b = nullptr;
    const int ra = one(&a), rb = pass(&b);
    SameAnswer(ra == rb && (a == nullptr) == (b == nullptr) && (!a || std::memcmp(a, b, size) == 0));
    std::free(a);
    std::free(b);
}
// A search that gives a user id (found, 9 bytes) both ways.
template <typename One, typename Pass>
void SameFound(One one, Pass pass) {
    // Zeroed so that a failed search, which may leave the id untouched, still compares equal on
    // all 9 bytes.
    uint8_t a[9] = {0}, b[9] = {0};
    SameAnswer(one(a) == pass(b) && std::memcmp(a, b, sizeof a) == 0);
}

// Selector % 6: 0 "mzeq.usr", 1 "mzeq.acc", 2 "mzeq.ses", 3 the X.400 cache,
// 4 the MHS and Internet caches, 5 "mzeq.tcp".  Caches: a 16-bit
// little-endian length of the index file, the index file, the data file.
int DirectoryInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 6;
    OfficeState state(kind == 1 ? 1 : 0);
    const Scratch& scratch = Folder();
    scratch.Clear();
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    uint8_t owner[9] = {8, '0', '0', '0', '0', '0', '0', '0', '1'};
    uint8_t user[9] = {8, '0', '0', '0', '0', '0', '0', '1', 'a'};
    uint8_t service[9] = {8, 'S', '0', '0', '0', '0', '0', '0', '1'};
    uint8_t found[9];

    switch (kind) {
    case 0: {
        scratch.Write("mzeq.usr", body, length);
        int handle = -1;
        if (OpenUserFile(&handle) == 0) {
            UserRecord record;
            // An empty body on purpose: reading is the test, and the limit stops a reader that
            // would never report the end.
            for (int i = 0; i < 100000 && ReadUserRecord(&record, handle) == 0; ++i) {
            }
            TraceClose(handle);
        }
        FindUserRecord(0x1a);
        FindUserById(user);
        FindUserById(owner);
        // Created only after the input has been written, so that the pass and the one-call
        // functions work on the same files.
        DirectoryPass pass;
        SameAnswer(FindUserRecord(0x1a) == pass.FindUserRecord(0x1a));
        for (const uint8_t* id : {user, owner})
            SameIdAnswer(id, [](uint8_t* i) { return FindUserById(i); }, [&](uint8_t* i) { return pass.FindUserById(i); });
        break;
    }
    case 1:
    case 2: {
        const char* name = kind == 1 ? "mzeq.acc" : "mzeq.ses";
        scratch.Write(name, body, length);
        // The account search runs on whichever of the two files was written, so kind 2 gives it
        // "mzeq.ses".
        FindAccountRecord(user + 0, scratch.Dos(name).c_str());
        FindUserById(kind == 1 ? user : service);
        {
            DirectoryPass pass;
            SameIdAnswer(kind == 1 ? user : service, [](uint8_t* i) { return FindUserById(i); },
                         [&](uint8_t* i) { return pass.FindUserById(i); });
        }
        char account[64];
        std::memset(account, 'x', sizeof account);
        ReadAccountFile(account, 0x1a);
        // The terminator must be among the first 31 bytes, well inside the 64-byte buffer; the 'x'
        // fill rules out one that was there by chance.
        if (std::memchr(account, '\0', 31) == nullptr) std::abort();
        break;
    }
    case 3:
    case 4: {
        if (length < 2) return 0;
        // The length prefix is cut to what is really there. With 12 bytes left and a prefix of 16,
        // the index file gets the 10 bytes after the prefix and the data file is empty.
        size_t indexLength = std::min<size_t>(body[0] | (body[1] << 8), length - 2);
        const uint8_t* index = body + 2;
        const uint8_t* records = index + indexLength;
        size_t recordsLength = length - 2 - indexLength;
        if (kind == 3) {
            scratch.Write("mzeq.x4i", index, indexLength);
            scratch.Write("mzeq.x4a", records, recordsLength);
            uint8_t* record = nullptr;
            LookupX400Cache("0000001A", &record);
            // If the look-up found a record, its bytes become the search key, so the search has a
            // real entry to match; otherwise the key is all zeros.
            std::vector<uint8_t> wanted(kX400CacheRecordSize, 0);
            if (record) std::memcpy(wanted.data(), record, kX400CacheRecordSize);
            std::free(record);
            FindX400User(found, wanted.data());
            FindX400User(found, nullptr);
            DirectoryPass pass;
            SameRecord(
                kX400CacheRecordSize, [](uint8_t** r) { return LookupX400Cache("0000001A", r); },
                [&](uint8_t** r) { return pass.LookupX400Cache("0000001A", r); });
            SameFound([&](uint8_t* f) { return FindX400User(f, wanted.data()); },
                      [&](uint8_t* f) { return pass.FindX400User(f, wanted.data()); });
            // A writable array, because the writer takes the id as a changeable buffer. The output
            // goes to separate "kopie" files and leaves the input caches alone.
            char id[9] = "0000001a";
            WriteX400Cache(id, scratch.Dos("kopie.x4i").c_str(), scratch.Dos("kopie.x4a").c_str());
        } else {
            for (const char* name : {"mzeq.xmi", "mzeq.xii"}) scratch.Write(name, index, indexLength);
            for (const char* name : {"mzeq.xma", "mzeq.xia"}) scratch.Write(name, records, recordsLength);
            uint8_t* record = nullptr;
            LookupMhsCache("0000001A", &record);
            std::free(record);
            // Reset after the free; a second look-up that left the pointer untouched would
            // otherwise cause the first record to be freed twice.
            record = nullptr;
            LookupInternetCache("0000001A", &record);
            std::free(record);
            // One byte more than a record and never filled by the copy, so the key is terminated
            // even when the data has no NUL.
            char key[kAddressCacheRecordSize + 1] = {0};
            std::memcpy(key, records, std::min(recordsLength, sizeof key - 1));
            FindCacheUser(found, key, CACHE_MHS);
            FindCacheUser(found, key, CACHE_INTERNET);
            FindUserByMailName(found, key);
            DirectoryPass pass;
            for (int cache : {CACHE_MHS, CACHE_INTERNET}) {
                SameRecord(
                    kAddressCacheRecordSize, [&](uint8_t** r) { return LookupAddressCache("0000001A", r, cache); },
                    [&](uint8_t** r) { return pass.LookupAddressCache("0000001A", r, cache); });
                SameFound([&](uint8_t* f) { return FindCacheUser(f, key, cache); },
                          [&](uint8_t* f) { return pass.FindCacheUser(f, key, cache); });
            }
            SameFound([&](uint8_t* f) { return FindUserByMailName(f, key); },
                      [&](uint8_t* f) { return pass.FindUserByMailName(f, key); });
            char id[9] = "0000001a";
            WriteMhsCache(id, scratch.Dos("kopie.xmi").c_str(), scratch.Dos("kopie.xma").c_str(),
                          scratch.Dos("kopie.xme").c_str());
            // The id is set again because the previous writer may have changed it in place.
            std::memcpy(id, "0000001a", 9);
            WriteInternetCache(id, scratch.Dos("kopie.xii").c_str(), scratch.Dos("kopie.xia").c_str());
        }
        break;
    }
    default: {
        scratch.Write("mzeq.tcp", body, length);
        TcpLinkRecord* record = LoadTcpLinkRecord();
        // A null record is an accepted answer to a bad file. A record that is returned must have
        // its service name terminated within the field.
        if (record && std::memchr(record->ServiceName, '\0', kTcpServiceNameSize) == nullptr) std::abort();
        std::free(record);
        break;
    }
    }
    return 0;
}

// Each registration pairs a target name with the function that takes its raw bytes; the functions
// share one signature and return 0, reporting a failure by aborting.
ZEQ_FUZZ_TARGET(ini, IniInput);
ZEQ_FUZZ_TARGET(config, ConfigInput);
ZEQ_FUZZ_TARGET(consign, ConsignInput);
ZEQ_FUZZ_TARGET(cipher_file, CipherFileInput);
ZEQ_FUZZ_TARGET(rfc822, AddressInput);
ZEQ_FUZZ_TARGET(network, NetworkInput);
ZEQ_FUZZ_TARGET(strcipher, StrCipherInput);
ZEQ_FUZZ_TARGET(directory, DirectoryInput);

}  // namespace zeqfuzz
