// DOS paths on Linux.
//
// The libraries build DOS paths ("X:\DIR\FILE", folder paths ending in a
// backslash, at most 127 characters) and keep them in that form in records.
// Every file operation of the platform layer takes such a path (a Linux path
// with '/' is accepted as well) and maps it here:
//   - "X:" is looked up in the drive table (SetDriveRoot, or the environment
//     variable ZEQ_DRIVE_X); an unmapped drive does not resolve;
//   - a path that starts with '\' or '/' is absolute from the Linux root;
//   - any other path is relative to the process's current folder;
//   - '\' becomes '/', and each component that exists is matched without
//     regard to ASCII case against the folder's entries (a Windows file system
//     ignores case; other writers of the post office use upper case).  An
//     exact match wins; among several case variants the first in byte order
//     is taken, so the choice never depends on the directory's order.  A
//     component that does not exist keeps the spelling it was given, and so
//     does everything below it.  Repeated separators count as one; a
//     trailing separator is kept;
//   - "." and ".." are taken by name, as on Windows ("X:\A\..\B" is
//     "X:\B" even when A is a link or does not exist), and never lead above
//     the drive root or the Linux root; a relative path keeps its leading
//     "..".
// The drive table is shared by all threads of the process.  The names of
// folders searched for a case variant are kept and kept current
// (dir_names.h), so that look-ups in large folders stay cheap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Drive table.  linuxFolder is an absolute Linux folder; an empty one removes
// the mapping.
void SetDriveRoot(char drive, const std::string& linuxFolder);
void ClearDriveRoots();

// Maps a DOS (or Linux) path to the Linux path to open.  Returns false when
// the path names an unmapped drive, is empty or holds a NUL character.
// Limits on the length of DOS paths are the callers' (their record fields).
bool MapPath(std::string_view dosPath, std::string& linuxPath);
// Convenience form: the mapped path, or "" when it does not map.
std::string MapPath(std::string_view dosPath);

// The reverse, for paths the process discovers itself (its current folder):
// a path below a mapped drive root becomes "X:\...", any other absolute path
// "\dir\dir".  Folders keep no trailing separator unless it is the root.
std::string ToDosPath(std::string_view linuxPath);

// Current folder of the process in DOS form (see ToDosPath).
std::string CurrentDosFolder();
bool SetCurrentFolder(std::string_view dosPath);

// The one check for names that come from outside (a peer, a received record,
// a ZMODEM header, a remote client's list) before they become one path
// component: not empty, no '\', '/' or ':', not "." or "..", no control
// characters (below 0x20, 0x7F), at most 255 bytes.  The wildcards '*' and
// '?' are refused too: no Windows name holds them, and such a name would
// select other files when used as a search mask.
bool IsSafeName(std::string_view name);

// DOS wildcard match of one name against a mask such as "*.zas" or
// "g??????r.log": '*' matches any run, '?' any one character, letters match
// without regard to ASCII case, and "*.*" matches names with or without an
// extension.  In detail, as on DOS and Windows:
//   - a '.' of the mask followed only by '*'s ("*.*", "base.*", "base.")
//     also matches the end of a name that holds no dot;
//   - a '?' that ends a run of '?'s before a '.' or the end of the mask may
//     also stand for a missing character at the end of the name or before its
//     dot ("*.vs?" matches "x.vs", "a??" matches "a");
//   - '*' runs across dots ("*.zas" matches "a.b.zas").
bool WildcardMatch(std::string_view mask, std::string_view name);

// One entry of a directory search.
struct DirEntry {
    std::string name;        // as stored on disk
    bool isFolder = false;
    bool readOnly = false;   // no write permission for the owner
    uint64_t size = 0;
    int64_t mtime = 0;       // seconds since the epoch
    int64_t atime = 0;
    int64_t ctime = 0;
};

// Lists the entries of the folder of dosMask whose names match its last
// component (a DOS wildcard), sorted by name (byte order), "." and ".."
// included when the mask matches them, like a DOS search.  Returns false when
// the folder cannot be read.  The folder part is mapped by MapPath; a mask
// without a folder searches the current folder.  A symbolic link is reported
// with what it points to (a dangling one as itself); ctime is the status
// change time.  An empty mask matches nothing.
bool SearchFolder(std::string_view dosMask, std::vector<DirEntry>& out);

}  // namespace plat
