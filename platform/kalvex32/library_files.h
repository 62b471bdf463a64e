// The library's files: paths of files in the mail system's folders, and
// the reading and replacement of a file as a whole.  A folder is written as a DOS path
// (a backslash in it, or a drive letter) or as a Linux path; the separator
// of its kind is added when it does not end in one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalvex32 {

// The library's state folder ($ZEQ_KALVEX32_STATE, else /tmp/kalvex32-<uid>),
// made (mode 0700) first when create is set; "" when it is not a folder of
// this user that only the user may write, or cannot be made.
std::string StateFolder(bool create);

// The Linux path of name in folder dir (of name alone when dir is empty).
std::string FileInFolder(const std::string& dir, const char* name);
// The same for a folder given as a length-prefixed text; "" when the
// folder is empty or missing.
std::string FileInFolder(const uint8_t* dir, const char* name);

// Appends path's content, up to about 1 MiB, to out; false when it cannot
// be opened (or path is empty).  With noFollow a link is refused, not
// followed.
bool ReadWholeFile(const std::string& path, std::string& out, bool noFollow);

// Writes size bytes as the new content of path: into path + ".new" (made
// with mode, never through a link), renamed over path once all is written.
// false, and no ".new" left, when a step fails; path is then unchanged.
bool ReplaceFile(const std::string& path, const void* data, size_t size, mode_t mode);

}  // namespace kalvex32
