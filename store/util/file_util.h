// File and path helpers of the store: DOS path normalisation and splitting,
// existence and size tests, folder creation and deletion, directory searches
// with the search trace, file times as packed DOS date and time, and
// non-blocking byte-range locks.
//
// Paths are DOS paths ("X:\DIR\FILE", "\\server\vol\...", "\dir\..." from the
// Linux root, or relative to the current folder), mapped to Linux by
// platform/dos_path.h.  Path fields hold kDosPathSize bytes (127 characters):
// every `out` buffer below must hold that many, and a path that would not fit
// is refused (empty result / failure code), never cut into a different path.
// Handles are those of platform/file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kDosPathSize = 128;
constexpr size_t kNormalizeBufferSize = 256;

// --- handles -----------------------------------------------------------------
// Records the close of a handle opened with TraceOpen (log.h) in the handle
// trace, as TraceClose does, and closes it; CloseFile's result.  The closer
// of a plat::ScopedFile over such a handle.
int TraceCloseFile(int handle);

// --- paths ------------------------------------------------------------------
// Normalised copy of path in a static buffer (valid until the next call):
//   - a relative path gets the current folder and "\" in front; a drive path
//     ("C:..."), a network path ("\\...") and a path rooted at "\" or "/"
//     keep their start;
//   - "server:volume/name" becomes "\\server\volume\name";
//   - '/' separators become '\' (except in that host form's remainder, which
//     is kept as given after its first '/');
//   - "\.\" components go, and each "\..\" goes with the folder before it
//     (a ".." at the root is dropped);
//   - "" gives the current folder with a trailing backslash.
// A result longer than 127 characters is refused: the buffer holds "" and a
// line is logged at level 0x1.
const char* NormalizePath(const char* path);
char* AppendBackslash(char* path);       // path holds kDosPathSize bytes
int StripBackslash(char* path);          // 1 removed, 0 not
int StripBackslashIfLong(char* path);    // only for paths of 4+ characters
// folder = up to and including the last "\", name = the rest; without "\"
// the folder is "./" and the name the whole path.
void SplitPath(const char* path, char* folder, char* name);
char* FileNamePart(char* out, const char* path);
char* BaseName(char* out, const char* path);        // name without its last ".ext"
char* BaseNameLower(char* out, const char* path);
char* FileExtension(char* out, const char* path);   // without the dot; "" when none
// ext gets the dot: ".zas", or "." alone when there is no extension.
void SplitPathExt(const char* path, char* folder, char* base, char* ext);

// --- files and folders ------------------------------------------------------
int FileExists(const char* path);        // exists and is not a folder
int FolderExists(const char* path);      // a trailing "\" of 4+ characters is ignored
int StatFile(const char* path, uint32_t* size, uint32_t* time);   // 1 file, 0 not
int32_t FileSizeByName(const char* path);   // -1 when it cannot be read
int32_t FileSizeByHandle(int handle);       // -1 when it cannot be read
int32_t FileLength(int handle);             // seeks to the end and back; -1 on error
int TruncateFile(int handle, int32_t size); // 0 ok, -1 error
int GetFileDosTime(const char* path, uint32_t* time);   // 0 ok, -1 error
int SetFileDosTime(const char* path, uint32_t time);    // 0 ok, -1 error
int MakeDirs(const char* path);             // 0 ok, -1 error
// Deletes a folder with everything in it.  A symbolic link inside is removed
// as a link and never followed.  0 ok, -1 when anything could not be deleted
// (the rest is still deleted; the folder stays).
int DeleteTree(const char* folder);
int DeleteByMask(const char* mask);         // 0 all deleted, 1 some failed
// 0 ok, 1 source not opened, 2 target not opened (also when both name the
// same file), 3 copy error (the partial target is deleted; the source stays).
int MoveFileByCopy(const char* source, const char* target);
int CanAllocate(size_t size);

// --- directory searches -----------------------------------------------------
enum : uint32_t {
    kDosAttrReadOnly = 0x01,
    kDosAttrFolder = 0x10,
    kDosAttrArchive = 0x20,
};

struct FindData {
    uint32_t attrib;
    int64_t timeCreate;     // seconds since the epoch (status change time on Linux)
    int64_t timeAccess;
    int64_t timeWrite;
    uint32_t size;          // held at 0xFFFFFFFF for larger files
    char name[260];
};

struct FindRecord {
    uint32_t time;      // packed DOS time of the current entry
    uint32_t size;
    FindData data;
    char* name;         // points into data.name
    int32_t handle;     // -1 = closed
};

int FindFirst(const char* mask, FindRecord* record);   // 0 found, -1 nothing
int FindNext(FindRecord* record);                      // 0 found, 1 at the end (closed)
void FindClose(FindRecord* record);
// The names of the files that mask matches (with folders: of the folders),
// in the order the search finds them.
std::vector<std::string> NamesMatching(const std::string& mask, bool folders = false);

// --- locks ------------------------------------------------------------------
// Non-blocking lock or unlock of a byte range (an open-file-description lock
// that also excludes other handles of this process); 1 ok, 0 refused.  The
// handle must be open for writing; the file position is kept.
int LockBytes(int handle, int32_t offset, int32_t length);
int UnlockBytes(int handle, int32_t offset, int32_t length);
