/*
 * Joins a folder and a file name, then resolves the result through plat::MapPath, so an unmapped
 * drive gives "".
 */
#include "platform/kalvex32/folder_path.h"

#include "platform/dos_path.h"

namespace kalvex32 {

std::string FileInFolder(const std::string& dir, const char* name) {
    std::string d = dir;
    // A bare "X:" counts as DOS too: with "A.TXT" it joins to "X:\A.TXT".
    bool dos = d.find('\\') != std::string::npos || (d.size() >= 2 && d[1] == ':');
    if (!d.empty() && d.back() != '\\' && d.back() != '/') d += dos ? '\\' : '/';
    return plat::MapPath(d + name);
}

std::string FileInFolder(const uint8_t* dir, const char* name) {
    if (!dir || dir[0] == 0) return {};
    // The length byte bounds the text, so no terminator is needed.
    return FileInFolder(std::string(reinterpret_cast<const char*>(dir + 1), dir[0]), name);
}

}  // namespace kalvex32
