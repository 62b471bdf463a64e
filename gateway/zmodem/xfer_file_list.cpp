// The file list of the send side (and the look-up of a local file of an
// offered name on the receive side): names from a list text, each searched
// with its wildcards, optionally down through nine levels of sub-folders.
#include <cctype>
#include <cerrno>
#include <ctime>
#include <new>
#include <vector>

#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "platform/dos_path.h"

// Turns a text of file names into found files, one per call. Next takes a name from the text,
// splits it into folder prefix and pattern, searches that folder and hands out its matches call by
// call. With recursive set it then enters the sub-folders depth first, so a folder's own files
// come before those below it. Each Level holds the results and cursors of one folder on the
// current path, and level -1 means that the next name is due. NewXferFileList creates the list and
// Destroy frees it.
struct XferFileList::Level {
    std::string prefix;
    std::vector<plat::DirEntry> files;
    size_t nextFile = 0;
    bool filesSearched = false;
    std::vector<plat::DirEntry> folders;
    size_t nextFolder = 0;
    bool foldersSearched = false;
};

namespace {

constexpr size_t kNameLimit = 256;

bool IsSeparator(char c) { return c == ' ' || c == ',' || c == ';'; }

bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

// Takes the next name of the list text; false when only separators are left.
bool TakeName(std::string& text, std::string& prefix, std::string& pattern) {
    size_t i = 0;
    while (i < text.size() && IsSeparator(text[i])) ++i;
    // A name is cut at 256 characters and its rest is taken as the next name. Blanks separate
    // names, so a path cannot contain one.
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i]) && i - start < kNameLimit) ++i;
    std::string name = text.substr(start, i - start);
    text.erase(0, i);
    if (name.empty()) return false;
    size_t cut = name.find_last_of("\\:");
    prefix = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
    pattern = cut == std::string::npos ? name : name.substr(cut + 1);
    return true;
}

}  // namespace

XferFileList* NewXferFileList(const char* text, int recursive) {
    XferFileList* list = new (std::nothrow) XferFileList;
    if (!list) return nullptr;
    list->levels = new (std::nothrow) XferFileList::Level[kXferSearchLevels];
    if (!list->levels) {
        delete list;
        return nullptr;
    }
    list->listText = text ? text : "";
    list->recursive = recursive;
    list->state = 0;
    list->level = -1;
    return list;
}

void XferFileList::Destroy() {
    delete[] levels;
    levels = nullptr;
    // The list frees itself, so it must come from NewXferFileList, and no member may be touched
    // afterwards.
    delete this;
}

int XferFileList::Next() {
    if (!levels) return 0;
    for (;;) {
        if (level < 0) {
            if (!TakeName(listText, prefix, pattern)) {
                currentPath.clear();
                state = 6;
                return 0;
            }
            level = 0;
            levels[0] = Level();
            levels[0].prefix = prefix;
            state = 1;
        }
        Level& L = levels[level];
        if (!L.filesSearched) {
            L.filesSearched = true;
            std::vector<plat::DirEntry> found;
            // Cleared so that searchErrno cannot pick up an older error; an empty result that
            // leaves errno at 0 is recorded as ENOENT.
            errno = 0;
            if (plat::SearchFolder(L.prefix + pattern, found)) {
                for (auto& e : found)
                    if (!e.isFolder && !IsDotEntry(e.name)) L.files.push_back(std::move(e));
            }
            if (L.files.empty()) searchErrno = errno ? errno : ENOENT;
        }
        if (L.nextFile < L.files.size()) {
            const plat::DirEntry& e = L.files[L.nextFile++];
            currentPath = L.prefix + e.name;
            for (char& c : currentPath) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size = static_cast<int32_t>(e.size);
            struct tm t {};
            // A file time that cannot be converted is replaced by the current time and, failing
            // that too, by 1 January 1980.
            bool ok = plat::LocalTime(e.mtime, t) || plat::LocalTime(plat::Now(), t);
            if (ok) {
                year = t.tm_year + 1900, month = t.tm_mon + 1, day = t.tm_mday;
                hour = t.tm_hour, minute = t.tm_min, second = t.tm_sec;
            } else {
                year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
            }
            seconds = UnixTimeFromDate(year, month, day, hour, minute, second);
            state = 2;
            return 1;
        }
        // Levels run from 0 to 9, so folders below level 9 are not entered and level stays inside
        // the array.
        if (recursive && level < kXferSearchLevels - 1) {
            if (!L.foldersSearched) {
                L.foldersSearched = true;
                std::vector<plat::DirEntry> found;
                if (plat::SearchFolder(L.prefix + "*.*", found)) {
                    for (auto& e : found)
                        if (e.isFolder && !IsDotEntry(e.name)) L.folders.push_back(std::move(e));
                }
            }
            if (L.nextFolder < L.folders.size()) {
                // L is still the parent here. Its cursor moves on before the descent, so the way
                // back up finds the next sibling.
                std::string deeper = L.prefix + L.folders[L.nextFolder++].name + "\\";
                ++level;
                levels[level] = Level();
                levels[level].prefix = deeper;
                state = 3;
                continue;
            }
        }
        // This level is exhausted: back to the level above, or the next name.
        levels[level] = Level();
        --level;
        state = level < 0 ? 5 : 4;
    }
}
