// The library's paths of files in the mail system's folders.  A folder is
// written as a DOS path (a backslash in it, or a drive letter) or as a Linux
// path; the separator of its kind is added when it does not end in one.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex32 {

// The Linux path of name in folder dir (of name alone when dir is empty).
std::string FileInFolder(const std::string& dir, const char* name);
// The same for a folder given as a length-prefixed text; "" when the
// folder is empty or missing.
std::string FileInFolder(const uint8_t* dir, const char* name);

}  // namespace kalvex32
