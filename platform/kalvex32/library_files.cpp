/*
 * Builds the paths of the library's files and reads or replaces such a file as a whole.
 * StateFolder and the length-prefixed FileInFolder return an empty string when there is no usable
 * folder, and ReadWholeFile turns an empty path into false. ReplaceFile fills a second file beside
 * the target and renames it, so a reader meets the old content or the new, not a mixture.
 */
#include "platform/kalvex32/library_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/dos_path.h"

namespace kalvex32 {

std::string StateFolder(bool create) {
    std::string folder;
    if (const char* e = std::getenv("ZEQ_KALVEX32_STATE"); e && *e) {
        folder = e;
    } else {
        char name[48];
        std::snprintf(name, sizeof name, "/tmp/kalvex32-%u", static_cast<unsigned>(geteuid()));
        folder = name;
    }
    if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
    struct stat st {};
    // lstat does not follow a link, so a link under this name is no directory and is refused; 022
    // tests the write bits of group and others.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022))
        return "";
    return folder;
}

std::string FileInFolder(const std::string& dir, const char* name) {
    std::string d = dir;
    // A bare drive also counts as DOS: "C:" and MZEQ.EMI give "C:\MZEQ.EMI" for MapPath.
    bool dos = d.find('\\') != std::string::npos || (d.size() >= 2 && d[1] == ':');
    if (!d.empty() && d.back() != '\\' && d.back() != '/') d += dos ? '\\' : '/';
    return plat::MapPath(d + name);
}

std::string FileInFolder(const uint8_t* dir, const char* name) {
    if (!dir || dir[0] == 0) return {};
    return FileInFolder(std::string(reinterpret_cast<const char*>(dir + 1), dir[0]), name);
}

bool ReadWholeFile(const std::string& path, std::string& out, bool noFollow) {
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

bool ReplaceFile(const std::string& path, const void* data, size_t size, mode_t mode) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
    // close is checked too, since a delayed write error may surface only there.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace kalvex32
