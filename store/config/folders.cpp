// The folder set of a post office and the small services that several store
// modules share: byte-range locks, mailbox notes, counter files, path files,
// and list files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "store/config/post_office.h"
#include "store/util/win_text.h"
#include "store/ini/ini_reader.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

char GatewayLocalFolder[128] = "";

namespace {

char DataRoot[128] = "";

constexpr uint32_t kToEnd = 0x7FFFFFFF;

using FileHandle = plat::ScopedFile;

// One folder of the set: its name for the log, its field and its source.
struct FolderSource {
    const char* name;
    char* field;
    const uint8_t* source;   // null: no source (empty)
    bool addBackslash;
};

// Normalises source into the 128-byte field.  false (field left empty) when
// the configured or the normalised path does not fit.
bool DeriveFolder(const FolderSource& f) {
    f.field[0] = '\0';
    auto refuse = [&f](const char* path) {
        LogAlways("%s: cesta '%s' je delsi nez %d znaku.\n", f.name, path, static_cast<int>(kFolderFieldSize - 1));
        return false;
    };
    char text[256] = "";
    if (f.source) {
        size_t n = f.source[0];
        std::memcpy(text, f.source + 1, n);
        text[n] = '\0';
        if (n > kFolderFieldSize - 1) return refuse(text);
    }
    std::string normal = NormalizePath(text);
    if (normal.empty()) return refuse(text);   // the normalised path would not fit (logged there)
    if (f.addBackslash && normal.back() != '\\') normal += '\\';
    // Every folder is used with a trailing backslash; PostovniAdresar, kept
    // as the source has it, gets its own where it is used (CopyDirPath), so
    // it too must leave room for one.
    size_t used = normal.size() + (normal.back() == '\\' ? 0 : 1);
    if (used > kFolderFieldSize - 1) return refuse(normal.c_str());
    std::memcpy(f.field, normal.c_str(), normal.size() + 1);
    return true;
}

uint32_t RangeLength(uint32_t offset, uint32_t length) {
    return length == kToEnd ? kToEnd - offset : length;
}

}  // namespace

int SetupPostOfficeDirs(PostOfficeConfig* config) {
    std::string ini = std::string(HomeFolder) + "mszeq.ini";
    IniSetFile(ini.c_str());
    static constexpr WinText kReading("Čtení konfigurace z");
    LogMasked(LOG_GENERAL, "%s '%s':\n", kReading.c_str(), IniFileName);

    ConfigRecord& r = config->Record;
    const FolderSource folders[] = {
        {"PostovniAdresar", config->PostovniAdresar, r.PostOfficePath, false},
        {"AdresarSeSchrankami", config->AdresarSeSchrankami, r.MailboxPath, true},
        {"AdresarSArchivem", config->AdresarSArchivem, r.ArchivePath, true},
        {"AdresarSGate", config->AdresarSGate, r.GatewayPath, true},
        {"AdresarX400In", config->AdresarX400In, r.X400InPath, true},
        {"AdresarX400Out", config->AdresarX400Out, r.X400OutPath, true},
        {"AdresarSMHS", config->AdresarSMHS, r.MhsPath, true},
        {"AdresarSTeletext", config->AdresarSTeletext, r.TeletextPath, true},
        {"InternetExchangeAdresar", config->InternetExchangeAdresar, nullptr, true},
    };
    int result = 1;
    for (const FolderSource& f : folders) {
        if (!DeriveFolder(f)) result = 0;
        LogMasked(LOG_GENERAL, "%s: '%s'\n", f.name, f.field);
    }
    LogMasked(LOG_GENERAL, "-------------------------\n");
    return result;
}

int LockRange(const char* /*path*/, int handle, uint32_t offset, uint32_t length) {
    return LockBytes(handle, offset, RangeLength(offset, length)) ? 1 : 0;
}

void UnlockRange(const char* /*path*/, int handle, uint32_t offset, uint32_t length) {
    UnlockBytes(handle, offset, RangeLength(offset, length));
}

int AppendMailboxNote(uint32_t mailbox, const char* text) {
    if (!PostOfficeCfg) return 0;
    char folder[160];
    if (!CopyDirPath(folder, PostOfficeCfg->PostovniAdresar)[0]) return 0;   // no room for the backslash
    char number[16];
    std::snprintf(number, sizeof number, "%08lx\\", static_cast<unsigned long>(mailbox));
    std::strncat(folder, number, sizeof folder - std::strlen(folder) - 1);
    if (!FolderExists(folder)) return 0;

    std::string path = std::string(folder) + "mzeq.msg";
    FileHandle file(plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND | plat::kOpenBinary));
    if (!file.ok()) {
        LogAlways("AppendMailboxNote: %s nelze otevrit, errno=%d\n", path.c_str(), errno);
        return -1;
    }
    DateTimeParts parts;
    NowDosDateTime(&parts);
    char clock[8];
    HourMinuteText(clock, &parts);
    std::string note = std::string(clock) + " : " + (text ? text : "");
    if (note.size() > 255) note.resize(255);
    uint8_t record[256];
    record[0] = static_cast<uint8_t>(note.size());
    std::memcpy(record + 1, note.data(), note.size());
    if (plat::WriteFile(file.get(), record, note.size() + 1) != static_cast<long>(note.size() + 1)) {
        LogAlways("AppendMailboxNote: zapis do %s selhal, errno=%d\n", path.c_str(), errno);
        return -1;
    }
    return 1;
}

int IncrementCounterFile(const char* path) {
    FileHandle file(plat::OpenFile(path, O_RDWR | O_CREAT | plat::kOpenBinary));
    if (!file.ok()) return 0;
    uint32_t value = 0;
    if (plat::ReadFile(file.get(), &value, sizeof value) != sizeof value) value = 0;
    value += 1;
    if (plat::SeekFile(file.get(), 0, SEEK_SET) != 0) return 0;
    return plat::WriteFile(file.get(), &value, sizeof value) == sizeof value ? 1 : 0;
}

int IncrementPdfCounter() {
    std::string path = GatewayLocalFolder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += "mzeq.pdf";
    return IncrementCounterFile(path.c_str());
}

int ReadPathFile(uint8_t* record, const char* path) {
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0 || st.isFolder) return 138;
    FileHandle file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return 406;
    PathFile content;
    if (plat::ReadFile(file.get(), &content, sizeof content) != sizeof content) return 407;
    std::memcpy(record, content.Record, sizeof content.Record);
    return 0;
}

char* DataRootField() { return DataRoot; }

char* DosPath2Unix(char* out, const char* path) {
    out[0] = '\0';
    if (path[0] && path[1] == ':') {
        std::strncpy(out, path, 255);
        out[255] = '\0';
    } else if (path[0] && path[1] && path[2] == ':') {
        // A path has no NUL inside: stop at one, so that a plain text that
        // merely looks like a short string is never read past its end.
        size_t n = strnlen(path + 1, static_cast<uint8_t>(path[0]));
        std::memcpy(out, path + 1, n);
        out[n] = '\0';
    } else {
        LogMasked(LOG_GENERAL, "DosPath2Unix: %s neni uplna dosova cesta\n", path);
    }
    return out;
}

char* ExtractMarkedName(char* out, const char* text) {
    out[0] = '\0';
    const char* start = std::strchr(text, 0x11);
    const char* end = std::strchr(text, 0x10);
    if (!start || (end && end < start)) return out;
    ++start;
    size_t n = end ? static_cast<size_t>(end - start) : std::strlen(start);
    if (n > 255) n = 255;
    std::memcpy(out, start, n);
    out[n] = '\0';
    return out;
}

int ListFileHasName(const char* path, const char* name) {
    FileHandle file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return 0;
    ListFile content;
    if (plat::ReadFile(file.get(), &content, sizeof content) != sizeof content) return 0;
    char stored[64];
    size_t n = LpLength(content.Name, sizeof content.Name - 1);
    std::memcpy(stored, content.Name + 1, n);
    stored[n] = '\0';
    LowerAscii(stored);
    return std::strcmp(stored, name) == 0 ? 1 : 0;
}

char* FindListFile(char* out, const char* text, const char* folder) {
    out[0] = '\0';
    char name[256];
    ExtractMarkedName(name, text);
    LowerAscii(name);
    if (!name[0]) return out;
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    std::vector<plat::DirEntry> found;
    if (!plat::SearchFolder(dir + "*.smm", found)) return out;
    for (const plat::DirEntry& e : found) {
        if (e.isFolder) continue;
        std::string file = e.name;
        LowerAscii(file.data());
        std::string candidate = dir + file;
        // A path that does not fit the 128-byte result is passed over rather
        // than cut into the name of another file.
        if (candidate.size() >= kDosPathSize) continue;
        if (ListFileHasName(candidate.c_str(), name)) {
            std::memcpy(out, candidate.c_str(), candidate.size() + 1);
            break;
        }
    }
    return out;
}
