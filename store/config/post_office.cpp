// Loading "mzeq.emi" / "mzeq.emy", the rights of users, the home and start
// folders.
#include "store/config/post_office.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/file.h"
#include "store/keys/builtin_keys.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

PostOfficeConfig* PostOfficeCfg = nullptr;
uint16_t InstallationType = 0;
char HomeFolder[128] = "";
char StartFolder[128] = "./";

namespace {

constexpr uint16_t kInvertedRights = 0x307C;

// A handle opened through the handle trace, closed on every return.
class FileHandle : public plat::ScopedFile {
public:
    FileHandle(const std::string& path, int flags) : ScopedFile(TraceOpen(path.c_str(), flags), TraceCloseFile) {}
};

using plat::ReadExactly;

// folder (or HomeFolder when it is empty) with a trailing backslash, + name.
std::string FileInFolder(const char* folder, const char* name) {
    std::string path = (folder && *folder) ? folder : HomeFolder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + name;
}

int InstallTypeCode(const char* type) {
    static const char* const kTypes[] = {"NET", "LAN", "SM ", "RM ", "RMV"};
    for (int i = 0; i < 5; ++i)
        if (std::memcmp(type, kTypes[i], 3) == 0) return i;
    return -1;
}

bool IsServiceId(const char* id) { return id[0] == 'S' || id[0] == 's'; }

// The 6-byte entries of "mzeq.psc" are stored through the name scramble.
void UnscramblePscEntry(uint8_t* entry) {
    uint8_t s[7];
    s[0] = 6;
    std::memcpy(s + 1, entry, 6);
    ScrambleLpStr(s);
    std::memcpy(entry, s + 1, 6);
}

}  // namespace

void FreeRightsEntries(UserRightsEntry* entries) { delete[] entries; }

void DescramblePassword(uint8_t* field) {
    const uint8_t* mask1 = ConfigKeyMask1();
    const uint8_t* mask2 = ConfigKeyMask2();
    const uint8_t* perm = ConfigKeyPermutation();
    uint8_t old[8];
    for (int i = 0; i < 8; ++i) old[i] = static_cast<uint8_t>(field[1 + i] ^ mask1[i]);
    for (int i = 0; i < 8; ++i) field[1 + i] = old[perm[i] & 7];
    field[0] = 8;
    for (int i = 0; i < 8; ++i) field[1 + i] ^= mask2[i];
}

int ReadEmiFile(ConfigRecord* record, UserRightsEntry** entries, int* count, int second,
                const char* folder, uint16_t* storedFlags) {
    std::memset(record, 0, sizeof(ConfigRecord));
    *entries = nullptr;
    *count = 0;
    if (storedFlags) std::memset(storedFlags, 0, 11 * sizeof(uint16_t));
    std::string path = FileInFolder(folder, second ? "mzeq.emy" : "mzeq.emi");

    FileHandle file(path, O_RDONLY | plat::kOpenBinary);
    if (!file.ok()) return -2;

    auto bad = [record]() {
        std::memset(record, 0, sizeof(ConfigRecord));
        return -3;
    };
    EmiHeader header;
    if (!ReadExactly(file.get(), &header, sizeof header)) return bad();
    if (header.TextLength != 15 || std::memcmp(header.Signature, "MZEQ.EMI", 8) != 0 ||
        std::memcmp(header.Version, "2.00", 4) != 0)
        return bad();
    int type = InstallTypeCode(header.InstallType);
    if (type < 0) return bad();
    int64_t size = plat::HandleSize(file.get());
    if (size < 0 || static_cast<uint64_t>(size) != header.FileLength) return bad();
    if (!ReadExactly(file.get(), record, sizeof(ConfigRecord))) return bad();

    uint8_t recordKey[16];
    const uint8_t* mask = ConfigHeaderMask();
    for (int i = 0; i < 16; ++i) recordKey[i] = static_cast<uint8_t>(header.StoredKey[i] ^ mask[i]);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(record);
    for (size_t i = 0; i < sizeof(ConfigRecord); ++i) bytes[i] ^= recordKey[i % 16];
    // The file cipher mode is stored as 0..2.  Anything else is a damaged
    // record: taken as it is it would make a mode that moves no bytes, or
    // (254) write the office's files in the clear.
    if (record->FileCipherMode > 2) return bad();

    uint16_t n = 0;
    if (!ReadExactly(file.get(), &n, sizeof n)) return bad();
    if (n != 0) {
        UserRightsEntry* table = new (std::nothrow) UserRightsEntry[n];
        if (!table) return -1;
        if (!ReadExactly(file.get(), table, n * sizeof(UserRightsEntry))) {
            delete[] table;
            return bad();
        }
        uint8_t* e = reinterpret_cast<uint8_t*>(table);
        for (size_t j = 0; j < n * sizeof(UserRightsEntry); ++j) e[j] ^= recordKey[j % 16];
        *entries = table;
        *count = n;
    }

    // The flag words as stored, before the key takes their place.
    if (storedFlags) std::memcpy(storedFlags, record->RawFlagWords, sizeof record->RawFlagWords);

    // Post-office key: 8 characters, or 16 when the second half is present.
    // The file layer takes key B from the 8 bytes after the first 8 key
    // characters (1042..1049): the second half of a 16-character key, or,
    // with an 8-character key, the flag words as loaded.  Every installation
    // that shares enciphered files derives its keys this way, so the bytes
    // stay as they are; the flags themselves are read from the stored copy.
    DescramblePassword(record->PostOfficeKey);
    if (record->SecondKeyHalf[0] != 0) {
        const uint8_t* mask2 = ConfigKeyMask2();
        for (int i = 0; i < 8; ++i)
            record->KeyTail[i] = static_cast<uint8_t>(record->SecondKeyHalf[1 + i] ^ mask2[i]);
        record->PostOfficeKey[0] = 16;
    }

    record->FileCipherMode = static_cast<uint16_t>(record->FileCipherMode + 1);
    if (record->ForwardCipherMode == 0) record->ForwardCipherMode = 1;
    if (record->InvertServiceRights > 1) record->InvertServiceRights = 0;
    if (record->Word13776 > 1) record->Word13776 = 0;
    record->InstallType = static_cast<uint8_t>(type);
    InstallationType = static_cast<uint16_t>(type);
    return 0;
}

int LoadPostOfficeConfig(PostOfficeConfig** config, int /*flags*/, const char* folder) {
    PostOfficeConfig* cfg = new (std::nothrow) PostOfficeConfig;
    *config = nullptr;
    if (!cfg) return -1;
    std::memset(cfg, 0, sizeof *cfg);
    UserRightsEntry* entries = nullptr;
    int count = 0;
    int result = ReadEmiFile(&cfg->Record, &entries, &count, 0, folder, cfg->StoredFlagWords);
    if (result != 0) {
        FreeRightsEntries(entries);
        entries = nullptr;
        result = ReadEmiFile(&cfg->Record, &entries, &count, 1, folder, cfg->StoredFlagWords);
    }
    FreeRightsEntries(entries);
    if (result != 0) {
        delete cfg;
        return result;
    }
    if (cfg->Record.ArchivePath[0] == 0) {
        // Words two to eleven have no meaning without an archive.  They are
        // cleared in the record too, as every installation does, because the
        // bytes at 1044..1049 also feed key B (characters 11-16 of the key).
        for (int i = 1; i < 11; ++i) cfg->StoredFlagWords[i] = 0;
        for (int i = 1; i < 11; ++i) cfg->Record.RawFlagWords[i] = 0;
    }
    if (cfg->Record.Word10214 > 3) cfg->Record.Word10214 = 0;
    *config = cfg;
    return 0;
}

void FreePostOfficeConfig(PostOfficeConfig* config) { delete config; }

uint16_t ConfigFlagWord(const PostOfficeConfig* config, int index) {
    if (!config || index < 0 || index >= 11) return 0;
    return config->StoredFlagWords[index];
}

int UsesBase52Codes(const PostOfficeConfig* config) {
    return (ConfigFlagWord(config, kFlagWordBase52) & 0x0001) ? 1 : 0;
}

const uint8_t* PostOfficeKeyField(const PostOfficeConfig* config) {
    return config ? config->Record.PostOfficeKey : nullptr;
}

uint32_t UserIdNumber(const char* id) {
    if (!id || !*id) return 0;
    return HexToNumber(id + 1);
}

int ReadPscFile(int* count, UserRightsEntry** entries) {
    *count = 0;
    *entries = nullptr;
    std::string path = FileInFolder(HomeFolder, "mzeq.psc");
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0) return errno == ENOENT ? 0 : -1;

    FileHandle file(path, O_RDONLY | plat::kOpenBinary);
    if (!file.ok()) return -1;
    PscHeader header;
    if (!ReadExactly(file.get(), &header, sizeof header)) return -1;
    int64_t size = plat::HandleSize(file.get());
    if (std::memcmp(header.Version, "2.00", 4) != 0 ||
        size != static_cast<int64_t>(sizeof header + header.Count * sizeof(UserRightsEntry)))
        return -1;
    if (header.Count == 0) return 0;
    UserRightsEntry* table = new (std::nothrow) UserRightsEntry[header.Count];
    if (!table) return -2;
    if (!ReadExactly(file.get(), table, header.Count * sizeof(UserRightsEntry))) {
        delete[] table;
        return -3;
    }
    for (int i = 0; i < header.Count; ++i) UnscramblePscEntry(reinterpret_cast<uint8_t*>(&table[i]));
    *entries = table;
    *count = header.Count;
    return 0;
}

int GetRightsFromPsc(const char* userId, uint16_t* rights) {
    int count = 0;
    UserRightsEntry* entries = nullptr;
    if (ReadPscFile(&count, &entries) != 0) return 0;
    uint32_t number = UserIdNumber(userId);
    for (int i = 0; i < count; ++i) {
        if (entries[i].UserNumber == number) {
            *rights = entries[i].Rights;
            break;
        }
    }
    FreeRightsEntries(entries);
    return 1;
}

int GetUserRights(const char* userId, uint16_t* rights) {
    *rights = 0;
    if (!userId) userId = "";
    ConfigRecord* record = new (std::nothrow) ConfigRecord;
    if (!record) return 1;
    UserRightsEntry* entries = nullptr;
    int count = 0;
    // Rights come from "mzeq.emi" alone: a table that cannot be read grants
    // nothing (result 2), even while the configuration runs from "mzeq.emy".
    int result = ReadEmiFile(record, &entries, &count, 0, HomeFolder);
    bool invert = record->InvertRights == 1;
    bool invertService = record->InvertServiceRights == 1;
    delete record;
    if (result != 0) {
        FreeRightsEntries(entries);
        return 2;
    }

    bool service = IsServiceId(userId);
    if (!service) {
        uint32_t number = HexToNumber(userId);
        for (int i = 0; i < count; ++i) {
            if (entries[i].UserNumber == number) {
                *rights = entries[i].Rights;
                break;
            }
        }
        FreeRightsEntries(entries);
    } else {
        FreeRightsEntries(entries);
        if (!GetRightsFromPsc(userId, rights)) return 2;
    }
    if ((!service && invert) || (service && invertService)) *rights ^= kInvertedRights;
    return 0;
}

const char* GetHomeDir() { return HomeFolder; }

void SetHomeDir(const char* path) {
    std::strncpy(HomeFolder, path ? path : "", sizeof HomeFolder - 1);
    HomeFolder[sizeof HomeFolder - 1] = '\0';
}

const char* GetLogDir() { return StartFolder; }
const char* GetLogDir2() { return StartFolder; }

void SetStartDir(const char* path) {
    std::strncpy(StartFolder, path ? path : "", sizeof StartFolder - 1);
    StartFolder[sizeof StartFolder - 1] = '\0';
}

char* CopyDirPath(char* target, const char* source) {
    // A path that cannot take its backslash within the 128-byte field is
    // refused (empty), never cut into the path of another folder.
    const char* normal = NormalizePath(source ? source : "");
    size_t n = std::strlen(normal);
    bool slash = n > 0 && normal[n - 1] == '\\';
    if (n == 0 || n + (slash ? 0 : 1) > kFolderFieldSize - 1) {
        target[0] = '\0';
        return target;
    }
    std::memcpy(target, normal, n + 1);
    AppendBackslash(target);
    return target;
}

