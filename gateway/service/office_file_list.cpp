// The office file list "<number>.prs" and the marker file "mzeq.top".
#include <cctype>
#include <cstring>
#include <string>

#include "gateway/service/gateway_service.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/text.h"

namespace {

constexpr uint16_t kInstallRmv = 4;

std::string Lower(const char* text) {
    std::string s = text;
    // The cast keeps letters above 127 from reaching tolower as negative values, which it does not
    // accept.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Entries for every file of folder matching mask whose lower-cased name does
// not contain skip (empty: none skipped).  false when one was not written.
bool WriteMatching(int32_t file, const std::string& folder, const char* mask, const char* skip) {
    FindRecord found{};
    // No match counts as success: the folder simply adds no entries to the list.
    if (FindFirst((folder + mask).c_str(), &found) != 0) return true;
    do {
        // skip is compared with the lower-cased name, so it must itself be given in lower case.
        if (*skip && Lower(found.name).find(skip) != std::string::npos) continue;
        if (!WriteFileListEntry(file, found.time, found.name)) {
            // The loop is left before FindNext has run out, so the search has to be closed here.
            FindClose(&found);
            return false;
        }
    } while (FindNext(&found) == 0);
    return true;
}

}  // namespace

int WriteFileListEntry(int32_t file, uint32_t time, const char* name) {
    OfficeFileEntry entry{};
    size_t len = std::strlen(name);
    // A longer name is cut to 12 characters. The field has no closing zero, so readers need
    // nameLength: "mzeq.x4a" gives 8 and four zero bytes.
    if (len > sizeof entry.name) len = sizeof entry.name;
    entry.nameLength = static_cast<uint8_t>(len);
    for (size_t i = 0; i < len; ++i) entry.name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    entry.time = time;
    entry.reserved = 0;
    return WriteCipherFile(file, &entry, sizeof entry) == static_cast<int32_t>(sizeof entry) ? 1 : 0;
}

int WriteFileListEntryFor(int32_t file, const char* folder, const char* name) {
    std::string path = FolderWithBackslash(folder) + name;
    uint32_t size = 0, time = 0;
    // A missing file still gets its entry, with time 0, so the fixed names keep their places in
    // the list.
    if (!StatFile(path.c_str(), &size, &time)) time = 0;
    return WriteFileListEntry(file, time, name);
}

int WriteOfficeFileList(const char* path, const char* home, const char* gate, const char* support) {
    if (!PostOfficeCfg) return -1;
    // Key and write mode are global settings of the cipher layer and are set before the list is
    // opened and written.
    SetCipherKeySet1(PostOfficeKeyField(PostOfficeCfg), 0);
    CipherWriteMode = static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode);
    int32_t file = OpenCipherFile(1, CipherWriteMode, path, O_RDWR | O_CREAT | O_TRUNC);
    if (file < 0) return -1;
    const std::string h = FolderWithBackslash(home), g = FolderWithBackslash(gate), s = FolderWithBackslash(support);
    const bool rmv = InstallationType == kInstallRmv;
    bool ok = true;
    if (!rmv) {
        ok = WriteMatching(file, g, "*.sev", "");
        // ok is tested before each entry, here and below, so the first failed write stops all
        // later ones while the file is still closed at the end.
        for (const char* name : {"mzeq.sef", "mzeq.sez"})
            if (ok) ok = WriteFileListEntryFor(file, h.c_str(), name) != 0;
    }
    for (const char* name : {"mzeq.x4a", "mzeq.x4i", "mzeq.xia", "mzeq.xii", "mzeq.int"})
        if (ok) ok = WriteFileListEntryFor(file, h.c_str(), name) != 0;
    // Support files whose name contains "mzeqffff" are left out; the next step likewise skips
    // "odpoved".
    if (ok) ok = WriteMatching(file, s, "*.smm", "mzeqffff");
    if (ok && !rmv) ok = WriteMatching(file, s, "*.sel", "odpoved");
    CloseCipherFile(file);
    return ok ? 1 : 0;
}

void SetTopFileTime(uint32_t time) {
    std::string path = FolderWithBackslash(HomeFolder) + "mzeq.top";
    if (FileExists(path.c_str())) SetFileDosTime(path.c_str(), time);
}
