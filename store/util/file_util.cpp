/*
 * Works on DOS paths as text and carries out file operations on them through the plat layer, which
 * maps them to Linux. The path functions copy into std::string, edit there and write back only
 * what fits the caller's fixed buffer. A directory search is read whole by FindFirst and kept in a
 * process-wide map, from which FindNext serves one entry at a time until FindClose drops it. The
 * map, the handle counter and the buffer of NormalizePath are shared without a lock, so callers
 * must not use them from two threads at once.
 */
#include "store/util/file_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

char g_normalized[kNormalizeBufferSize];

// Copies s into a kDosPathSize buffer; an over-long s gives "".
void PutPath(char* out, const std::string& s) {
    // The terminating zero needs a byte too: 127 characters fit, 128 are refused.
    if (s.size() >= kDosPathSize) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
}

// strnlen looks at no more than 128 bytes, however long the path is.
bool Fits(const char* path) { return strnlen(path, kDosPathSize) < kDosPathSize; }

void ReplaceAll(std::string& s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
}

// Drops "\.\" components and resolves "\..\" with the folder before it.  The
// path ends in '\'.
void ResolveDots(std::string& p) {
    // Erasing two characters turns "\A\.\B\" into "\A\B\". This runs before the ".." loop, which
    // would otherwise take a "." for the folder to remove.
    for (size_t pos; (pos = p.find("\\.\\")) != std::string::npos;) p.erase(pos, 2);
    for (size_t pos; (pos = p.find("\\..\\")) != std::string::npos;) {
        // In "C:\A\..\B\" the match is at 4 and the backslash before it at 2, so the name is "A"
        // and five characters go from 3: "C:\B\". In "C:\..\B\" the name is "C:", a root, and only
        // "\.." goes.
        size_t start = pos == 0 ? std::string::npos : p.rfind('\\', pos - 1);
        size_t nameStart = start == std::string::npos ? 0 : start + 1;
        std::string name = p.substr(nameStart, pos - nameStart);
        bool root = name.empty() || (name.size() == 2 && name[1] == ':');
        if (root)
            p.erase(pos, 3);   // nothing above the root: drop the ".."
        else
            p.erase(nameStart, pos + 4 - nameStart);
    }
}

// Keeps the last backslash, so that a name can be appended directly; a path without one gives "".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder + name;
    return folder + "\\" + name;
}

// Stops at a lone separator and at "C:\", because "C:" without its backslash no longer names the
// root.
std::string WithoutTrailingSeparator(std::string p) {
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') && !(p.size() == 3 && p[1] == ':')) p.pop_back();
    return p;
}

// lstat describes a link itself and not its target, which is how DeleteTreeInner tells a link to a
// folder from a real folder. An unmappable path sets errno, so that the caller's log line has a
// code to show.
bool LinuxStatNoFollow(const std::string& dosPath, struct stat& st) {
    std::string linux;
    if (!plat::MapPath(dosPath, linux)) {
        errno = ENOENT;
        return false;
    }
    return ::lstat(linux.c_str(), &st) == 0;
}

// The complete result of one search, taken when it starts: files created or deleted afterwards do
// not change what FindNext returns.
struct Search {
    std::vector<plat::DirEntry> entries;
    size_t next = 0;
};
// An entry stays until FindNext reaches the end or FindClose is called, so a search left halfway
// must be closed or its list stays in memory.
std::map<int32_t, Search> g_searches;
int32_t g_nextSearchHandle = 1;

// Fills all but the handle. The name pointer refers to this very record, so a FindRecord copied by
// value still points into the one it was copied from.
void FillRecord(FindRecord* r, const plat::DirEntry& e) {
    r->time = plat::ToDosTime(e.mtime);
    r->size = e.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size);
    // Folder and archive exclude each other: a read-only folder gives 0x11, a read-only file 0x21.
    r->data.attrib = (e.isFolder ? uint32_t{kDosAttrFolder} : uint32_t{kDosAttrArchive}) |
                     (e.readOnly ? uint32_t{kDosAttrReadOnly} : 0u);
    r->data.timeCreate = e.ctime;
    r->data.timeAccess = e.atime;
    r->data.timeWrite = e.mtime;
    r->data.size = r->size;
    snprintf(r->data.name, sizeof r->data.name, "%s", e.name.c_str());
    r->name = r->data.name;
}

// Works depth first, because a folder can be removed only once it is empty. A failure is
// remembered and the loop goes on with the other entries; the -1 then passes up through each
// level, so the parent folders are not tried either.
int DeleteTreeInner(const std::string& folder) {
    int result = 0;
    std::vector<plat::DirEntry> entries;
    if (!plat::SearchFolder(JoinPath(folder, "*.*"), entries)) {
        LogMasked(LOG_FILES, "Nemohu smazat adresar %s chyba %d.\n", folder.c_str(), errno);
        return -1;
    }
    for (const plat::DirEntry& e : entries) {
        // Following these two would recurse into the same folder again or climb out of the tree.
        if (e.name == "." || e.name == "..") continue;
        std::string path = JoinPath(folder, e.name);
        struct stat st;
        if (!LinuxStatNoFollow(path, st)) {
            LogMasked(LOG_FILES, "Nemohu smazat soubor %s chyba %d.\n", path.c_str(), errno);
            result = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (DeleteTreeInner(path) != 0) result = -1;
            continue;
        }
        int rc;
        if (S_ISLNK(st.st_mode)) {
            // The link itself goes; what it points to is never touched.
            std::string linux = plat::MapPath(path);
            rc = ::unlink(linux.c_str());
        } else {
            rc = plat::RemoveFile(path);
        }
        if (rc != 0) {
            LogMasked(LOG_FILES, "Nemohu smazat soubor %s chyba %d.\n", path.c_str(), errno);
            result = -1;
        }
    }
    if (result != 0) return result;
    std::string self = WithoutTrailingSeparator(folder);
    if (plat::RemoveFolder(self) != 0) {
        LogMasked(LOG_FILES, "Nemohu smazat adresar %s chyba %d.\n", self.c_str(), errno);
        return -1;
    }
    return 0;
}

}  // namespace

// The order of steps matters: the start of the path is completed first, then the dots are
// resolved, and the length is checked last, so that a long path which shrinks through ".." is
// still accepted. With the current folder "C:\POST", "a\..\b" becomes "C:\POST\a\..\b\", then
// "C:\POST\b\" and finally "C:\POST\b".
const char* NormalizePath(const char* path) {
    std::string p = path;
    // A colon in second place means a drive, so a host name of one letter cannot be used in the
    // "server:volume" form.
    bool drive = p.size() >= 2 && p[1] == ':';
    if (drive) {
        ReplaceAll(p, '/', '\\');
    } else if (size_t colon = p.find(':'); colon == std::string::npos) {
        ReplaceAll(p, '/', '\\');
        bool rooted = !p.empty() && p[0] == '\\';
        if (!rooted && p.find("\\\\") == std::string::npos) {
            std::string cwd = plat::CurrentDosFolder();
            if (cwd.empty() || cwd.back() != '\\') cwd += '\\';
            p = cwd + p;
        }
    } else {
        // "server:volume/name" -> "\\server\volume\name"
        p[colon] = '\\';
        if (size_t slash = p.find('/'); slash != std::string::npos) p[slash] = '\\';
        if (p.find("\\\\") == std::string::npos) p = "\\\\" + p;
    }
    // The backslash lets a final "\.." match the "\..\" pattern. The flag records that it was
    // added here, so that one given by the caller is kept.
    bool added = p.empty() || p.back() != '\\';
    if (added) p += '\\';
    ResolveDots(p);
    // After a colon the backslash stays: "C:\A\.." gives "C:\" and not "C:".
    if (added && p.size() > 1 && p.back() == '\\' && p[p.size() - 2] != ':') p.pop_back();
    if (p.size() >= kDosPathSize) {
        g_normalized[0] = '\0';
        LogMasked(LOG_GENERAL, "NormalizePath: cesta %s je delsi nez %d znaku\n", path,
                  static_cast<int>(kDosPathSize - 1));
        return g_normalized;
    }
    std::memcpy(g_normalized, p.c_str(), p.size() + 1);
    return g_normalized;
}

// A path of 127 characters has no room for another one and comes back unchanged.
char* AppendBackslash(char* path) {
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] != '\\' && n + 1 < kDosPathSize) {
        path[n] = '\\';
        path[n + 1] = '\0';
    }
    return path;
}

int StripBackslash(char* path) {
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] == '\\') {
        path[n - 1] = '\0';
        return 1;
    }
    return 0;
}

// The limit of four characters spares "C:\", which has three.
int StripBackslashIfLong(char* path) { return strlen(path) >= 4 ? StripBackslash(path) : 0; }

// Only "\" separates here; a "/" stays part of the name. The path is copied before anything is
// written, so an output buffer may be the path itself.
void SplitPath(const char* path, char* folder, char* name) {
    if (!Fits(path)) {
        folder[0] = name[0] = '\0';
        return;
    }
    std::string p = path;
    size_t slash = p.rfind('\\');
    if (slash == std::string::npos) {
        PutPath(folder, "./");
        PutPath(name, p);
        return;
    }
    PutPath(folder, p.substr(0, slash + 1));
    PutPath(name, p.substr(slash + 1));
}

char* FileNamePart(char* out, const char* path) {
    char folder[kDosPathSize];
    SplitPath(path, folder, out);
    return out;
}

char* BaseName(char* out, const char* path) {
    FileNamePart(out, path);
    // Only the last dot counts: "A.B.ZAS" gives "A.B", and ".ZAS" gives "".
    if (char* dot = strrchr(out, '.')) *dot = '\0';
    return out;
}

char* BaseNameLower(char* out, const char* path) { return LowerAscii(BaseName(out, path)); }

char* FileExtension(char* out, const char* path) {
    char name[kDosPathSize];
    FileNamePart(name, path);
    // The search runs over the name alone, so a dot in a folder name is not taken for an
    // extension.
    const char* dot = strrchr(name, '.');
    PutPath(out, dot ? dot + 1 : "");
    return out;
}

// The path is read again after folder has been written, and once more after base, so neither
// buffer may overlap it.
void SplitPathExt(const char* path, char* folder, char* base, char* ext) {
    char name[kDosPathSize];
    SplitPath(path, folder, name);
    BaseName(base, path);
    char e[kDosPathSize];
    FileExtension(e, path);
    PutPath(ext, std::string(".") + e);
}

int FileExists(const char* path) {
    plat::FileStat st;
    return plat::StatPath(path, st) == 0 && !st.isFolder ? 1 : 0;
}

int FolderExists(const char* path) {
    if (!Fits(path)) return 0;
    char copy[kDosPathSize];
    std::memcpy(copy, path, strlen(path) + 1);
    StripBackslashIfLong(copy);
    plat::FileStat st;
    return plat::StatPath(copy, st) == 0 && st.isFolder ? 1 : 0;
}

// Either output may be null when it is not wanted; both stay untouched when the result is 0.
int StatFile(const char* path, uint32_t* size, uint32_t* time) {
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0 || st.isFolder) return 0;
    if (size) *size = st.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(st.size);
    if (time) *time = plat::ToDosTime(st.mtime);
    return 1;
}

// Unlike StatFile, this does not refuse a folder.
int32_t FileSizeByName(const char* path) {
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0) return -1;
    // Capped so that a file of 3 GB does not turn negative and look like the error value.
    return st.size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(st.size);
}

int32_t FileSizeByHandle(int handle) {
    int64_t size = plat::HandleSize(handle);
    if (size < 0) return -1;
    return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(size);
}

int32_t FileLength(int handle) {
    int64_t here = plat::SeekFile(handle, 0, SEEK_CUR);
    if (here < 0) return -1;
    int64_t end = plat::SeekFile(handle, 0, SEEK_END);
    // The old position is restored even when the seek to the end failed. Until then the handle
    // stands elsewhere, so nothing else may read or write through it meanwhile.
    plat::SeekFile(handle, here, SEEK_SET);
    if (end < 0) return -1;
    return end > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(end);
}

int TruncateFile(int handle, int32_t size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return plat::TruncateHandle(handle, size) == 0 ? 0 : -1;
}

// Accepts folders as well, and time must not be null here.
int GetFileDosTime(const char* path, uint32_t* time) {
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0) return -1;
    *time = plat::ToDosTime(st.mtime);
    return 0;
}

int SetFileDosTime(const char* path, uint32_t time) {
    // Packed DOS time counts in steps of two seconds, so a time set here cannot carry an odd
    // second.
    int64_t t = plat::FromDosTime(time);
    if (t == -1) return -1;
    return plat::SetFileTimes(path, t, t) == 0 ? 0 : -1;
}

// Creates missing parents by recursion, the outermost first. For "C:\A\B\C" with only "C:\A"
// present, the inner call makes "C:\A\B" and this one then makes "C". A folder that already exists
// counts as success.
int MakeDirs(const char* path) {
    const char* normalized = NormalizePath(path);
    if (!*normalized) return -1;
    // The copy is needed because the recursive call overwrites the static buffer that normalized
    // points to.
    std::string p = normalized;
    // With a trailing backslash left on, the parent computed below would be the folder itself.
    if (p.size() > 1 && p.back() == '\\' && p[p.size() - 2] != ':') p.pop_back();
    if (FolderExists(p.c_str())) return 0;
    size_t slash = p.rfind('\\');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = p.substr(0, slash);
        bool root = parent.empty() || (parent.size() == 2 && parent[1] == ':') || parent == "\\";
        if (!root && !FolderExists(parent.c_str()) && MakeDirs(parent.c_str()) != 0) return -1;
    }
    return plat::MakeFolder(p) == 0 ? 0 : -1;
}

int DeleteTree(const char* folder) { return DeleteTreeInner(folder); }

// Folders that match are passed over, and a mask that finds nothing counts as success.
int DeleteByMask(const char* mask) {
    std::vector<plat::DirEntry> entries;
    if (!plat::SearchFolder(mask, entries)) return 0;
    std::string folder = FolderOf(mask);
    int result = 0;
    for (const plat::DirEntry& e : entries) {
        if (e.isFolder) continue;
        std::string path = folder + e.name;
        // Cleared so that the log line does not show an error left from an earlier call. The
        // result printed beside it is that of the whole run so far.
        errno = 0;
        if (plat::RemoveFile(path) != 0) result = 1;
        LogMasked(LOG_FILES, "Mazu using mask %s %d %d\n", path.c_str(), result, errno);
    }
    return result;
}

// The source is deleted only after the target has been written and closed without error, so each
// failure leaves the source in place.
int MoveFileByCopy(const char* source, const char* target) {
    int in = plat::OpenFile(source, O_RDONLY | plat::kOpenBinary);
    if (in < 0) return 1;
    // Opening the target truncates it: when both name the same file (a link,
    // a case variant), that would empty the source.
    struct stat a, b;
    std::string ls = plat::MapPath(source), lt = plat::MapPath(target);
    // Device and inode together identify a file, whatever path led to it. A target that does not
    // exist yet fails its stat and goes on to the copy.
    if (!ls.empty() && !lt.empty() && ::stat(ls.c_str(), &a) == 0 && ::stat(lt.c_str(), &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        plat::CloseFile(in);
        return 2;
    }
    int out = plat::OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary, 0666);
    if (out < 0) {
        plat::CloseFile(in);
        return 2;
    }
    std::vector<char> buffer(32768);
    bool ok = true;
    for (;;) {
        long n = plat::ReadFile(in, buffer.data(), buffer.size());
        if (n == 0) break;
        // A short write, as on a full disk, counts as an error too.
        if (n < 0 || plat::WriteFile(out, buffer.data(), static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    // Some write errors are reported only at the close, so its result decides as well.
    if (plat::CloseFile(out) != 0) ok = false;
    plat::CloseFile(in);
    if (!ok) {
        plat::RemoveFile(target);   // no partial copy stays behind
        return 3;
    }
    plat::RemoveFile(source);
    return 0;
}

// Tries the allocation and releases it at once; the answer reserves nothing for a later request.
int CanAllocate(size_t size) {
    void* p = std::malloc(size);
    if (!p) return 0;
    std::free(p);
    return 1;
}

int FindFirst(const char* mask, FindRecord* record) {
    // The record is put into the closed state first, so that after a failed search FindNext
    // reports the end and FindClose does nothing.
    record->handle = -1;
    record->name = record->data.name;
    record->data.name[0] = '\0';
    Search search;
    if (!plat::SearchFolder(mask, search.entries) || search.entries.empty()) return -1;
    int32_t handle = g_nextSearchHandle;
    // Starts again at 1 after the largest value, which keeps handles clear of -1, the closed mark,
    // and of 0, which the search trace uses for "none".
    g_nextSearchHandle = g_nextSearchHandle == INT32_MAX ? 1 : g_nextSearchHandle + 1;
    // The first entry must be taken before the list is moved into the map.
    FillRecord(record, search.entries[0]);
    search.next = 1;
    g_searches[handle] = std::move(search);
    record->handle = handle;
    TraceFindRecord(handle, mask);
    return 0;
}

int FindNext(FindRecord* record) {
    auto it = g_searches.find(record->handle);
    if (record->handle == -1 || it == g_searches.end()) return 1;
    Search& s = it->second;
    if (s.next >= s.entries.size()) {
        // Erases the map entry that s refers to, so s must not be used after this call.
        FindClose(record);
        return 1;
    }
    FillRecord(record, s.entries[s.next++]);
    return 0;
}

void FindClose(FindRecord* record) {
    // Makes a second close harmless, also after FindNext has closed the search at its end.
    if (record->handle == -1) return;
    g_searches.erase(record->handle);
    TraceFindCloseRecord(record->handle);
    record->handle = -1;
}

std::vector<std::string> NamesMatching(const std::string& mask, bool folders) {
    std::vector<std::string> names;
    FindRecord find;
    if (FindFirst(mask.c_str(), &find) == 0) {
        do {
            if (((find.data.attrib & kDosAttrFolder) != 0) == folders) names.emplace_back(find.name);
        } while (FindNext(&find) == 0);
        FindClose(&find);
    }
    return names;
}

int LockBytes(int handle, int32_t offset, int32_t length) {
    // Checked before the casts, which would turn a negative value into a huge unsigned one. A zero
    // length is refused because for fcntl locks it means everything up to the end of the file.
    if (offset < 0 || length <= 0) return 0;
    return plat::LockRange(handle, static_cast<uint64_t>(offset), static_cast<uint64_t>(length)) ? 1 : 0;
}

int UnlockBytes(int handle, int32_t offset, int32_t length) {
    if (offset < 0 || length <= 0) return 0;
    return plat::UnlockRange(handle, static_cast<uint64_t>(offset), static_cast<uint64_t>(length)) ? 1 : 0;
}

int TraceCloseFile(int handle) {
    // Recorded while the handle is still open, when its number cannot yet belong to another file.
    // With 99 the trace line carries no code.
    TraceCloseRecord(handle, 99);
    return plat::CloseFile(handle);
}
