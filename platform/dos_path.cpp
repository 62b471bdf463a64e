#include "platform/dos_path.h"

#include "platform/ascii.h"
#include "platform/dir_names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// The drive table.  Never destroyed: threads that still open files while
// the process exits (during the destruction of static objects) map paths.
struct DriveTable {
    std::mutex mutex;
    std::array<std::string, 26> roots;   // "" = not set in the table
};

DriveTable& Drives() {
    static DriveTable* table = new DriveTable;
    return *table;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int DriveIndex(char c) { return (c >= 'a' ? c - 'a' : c - 'A'); }
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
using plat::AsciiLower;

// Removes trailing '/' (but keeps a lone "/").
std::string TrimTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The Linux folder of a drive: the table first, then ZEQ_DRIVE_<X>.
std::string DriveRoot(char drive) {
    int i = DriveIndex(drive);
    {
        DriveTable& t = Drives();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.roots[i].empty()) return t.roots[i];
    }
    char name[] = "ZEQ_DRIVE_X";
    name[10] = static_cast<char>('A' + i);
    const char* env = std::getenv(name);
    if (env && *env) return TrimTrailingSlashes(env);
    return std::string();
}

bool EntryExists(const std::string& path) {
    struct stat st;
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void SetDriveRoot(char drive, const std::string& linuxFolder) {
    if (!IsDriveLetter(drive)) return;
    DriveTable& t = Drives();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.roots[DriveIndex(drive)] = linuxFolder.empty() ? std::string() : TrimTrailingSlashes(linuxFolder);
}

void ClearDriveRoots() {
    DriveTable& t = Drives();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& r : t.roots) r.clear();
}

bool MapPath(std::string_view dosPath, std::string& linuxPath) {
    linuxPath.clear();
    if (dosPath.empty()) return false;
    // A NUL inside would silently cut the path at the system call.
    if (dosPath.find('\0') != std::string_view::npos) return false;

    std::string out;
    std::string_view rest = dosPath;
    if (rest.size() >= 2 && rest[1] == ':' && IsDriveLetter(rest[0])) {
        out = DriveRoot(rest[0]);
        if (out.empty()) return false;
        rest.remove_prefix(2);
        if (out == "/") out.clear();   // components are appended as "/name"
    } else if (IsSeparator(rest[0])) {
        out.clear();                   // from the Linux root
    } else {
        out = ".";
    }
    const bool rootOnly = rest.find_first_not_of("\\/") == std::string_view::npos;
    const bool trailing = !rest.empty() && IsSeparator(rest.back());

    // "." and ".." are taken by name, as Windows does, so that a ".." after
    // a folder not (yet) there, or after a link, means the folder written
    // before it.  No ".." leads above the start: a drive root or the Linux
    // root stays where it is; a relative path keeps its leading "..".
    const bool relative = out == ".";
    // Once one component does not exist, nothing below it does either: the
    // rest keeps its spelling without further look-ups.  missingFrom is the
    // number of components from which on that holds (npos: all exist).
    std::vector<size_t> starts;   // where each component's "/" is in out
    size_t missingFrom = std::string::npos;
    size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && IsSeparator(rest[pos])) ++pos;
        if (pos >= rest.size()) break;
        size_t end = pos;
        while (end < rest.size() && !IsSeparator(rest[end])) ++end;
        std::string_view comp = rest.substr(pos, end - pos);
        pos = end;

        if (comp == ".") continue;
        if (comp == "..") {
            const bool canPop = !starts.empty() && out.compare(starts.back(), 3, "/..") != 0;
            if (canPop) {
                out.resize(starts.back());
                starts.pop_back();
                if (missingFrom != std::string::npos && starts.size() <= missingFrom) missingFrom = std::string::npos;
                continue;
            }
            if (!relative) continue;   // at the root already
            starts.push_back(out.size());
            out += "/..";
            continue;
        }
        std::string folder = out.empty() ? std::string("/") : out;
        std::string candidate = out + "/" + std::string(comp);
        starts.push_back(out.size());
        if (missingFrom != std::string::npos || EntryExists(candidate)) {
            out = std::move(candidate);
            continue;
        }
        std::string found;
        if (FindNameNoCase(folder, comp, found)) {
            out += "/" + found;
        } else {
            out = std::move(candidate);
            missingFrom = starts.size() - 1;
        }
    }

    if (out.empty()) {
        out = "/";
    } else if (out == ".") {
        // a relative path that named no component ("" was refused above)
    } else if (out.compare(0, 2, "./") == 0) {
        out.erase(0, 2);
    }
    if (trailing && !rootOnly && out.back() != '/') out += '/';
    if (rootOnly && out != "/" && out.back() != '/' && !rest.empty()) out += '/';
    linuxPath = std::move(out);
    return true;
}

std::string MapPath(std::string_view dosPath) {
    std::string out;
    if (!MapPath(dosPath, out)) return std::string();
    return out;
}

std::string ToDosPath(std::string_view linuxPath) {
    std::string abs(linuxPath);
    if (abs.empty() || abs[0] != '/') {
        char buf[PATH_MAX];
        std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
        abs = abs.empty() ? cwd : cwd + "/" + abs;
    }
    // Collapse repeated separators and drop a trailing one.
    std::string clean;
    clean.reserve(abs.size());
    for (char c : abs) {
        if (c == '/' && !clean.empty() && clean.back() == '/') continue;
        clean += c;
    }
    clean = TrimTrailingSlashes(clean);

    // The most specific drive whose root holds the path.
    int bestDrive = -1;
    size_t bestLen = 0;
    for (int i = 0; i < 26; ++i) {
        std::string given = DriveRoot(static_cast<char>('A' + i));
        if (given.empty()) continue;
        // The current folder comes back without symbolic links, so try the
        // root as given and as the system resolves it.
        std::string roots[2] = {given, std::string()};
        char real[PATH_MAX];
        if (realpath(given.c_str(), real) && given != real) roots[1] = real;
        for (const std::string& root : roots) {
            if (root.empty()) continue;
            bool inside = root == "/" || clean == root ||
                          (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 &&
                           clean[root.size()] == '/');
            if (inside && (bestDrive < 0 || root.size() > bestLen)) {
                bestDrive = i;
                bestLen = root.size();
            }
        }
    }
    std::string tail;
    std::string out;
    if (bestDrive >= 0) {
        tail = bestLen == 1 ? clean.substr(1) : clean.substr(std::min(clean.size(), bestLen + 1));
        out = std::string(1, static_cast<char>('A' + bestDrive)) + ":\\";
    } else {
        tail = clean.substr(1);
        out = "\\";
    }
    for (char& c : tail)
        if (c == '/') c = '\\';
    return out + tail;
}

std::string CurrentDosFolder() {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::string();
    return ToDosPath(buf);
}

bool SetCurrentFolder(std::string_view dosPath) {
    std::string p;
    if (!MapPath(dosPath, p)) return false;
    return chdir(p.c_str()) == 0;
}

bool IsSafeName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name == "." || name == "..") return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        // Separators and drives steer the path; wildcards would make the
        // name select other files when it is used as a search mask.
        if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?') return false;
    }
    return true;
}

namespace {

// Whether the rest of the mask may stand for "no extension": a '.' followed
// only by '*'s (or nothing).
bool DotMayMatchNothing(std::string_view mask, size_t i) {
    for (size_t k = i + 1; k < mask.size(); ++k)
        if (mask[k] != '*') return false;
    return true;
}

}  // namespace

bool WildcardMatch(std::string_view mask, std::string_view name) {
    const size_t m = mask.size();
    const size_t n = name.size();
    const bool nameHasDot = name.find('.') != std::string_view::npos;
    // ok[i][j]: mask[i..] matches name[j..].  Filled from the back.
    std::vector<uint8_t> ok((m + 1) * (n + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint8_t& { return ok[i * (n + 1) + j]; };
    at(m, n) = 1;
    for (size_t ii = m; ii-- > 0;) {
        const char mc = mask[ii];
        for (size_t jj = n + 1; jj-- > 0;) {
            bool r = false;
            const bool more = jj < n;
            if (mc == '*') {
                r = at(ii + 1, jj) || (more && at(ii, jj + 1));
            } else if (mc == '?') {
                if (more && at(ii + 1, jj + 1)) r = true;
                // At the end of the name or of its base, a '?' that ends a
                // run of '?'s in the mask (before a '.' or the end) may stand
                // for a missing character: "*.vs?" matches "x.vs".
                else if ((!more || name[jj] == '.') &&
                         (ii + 1 == m || mask[ii + 1] == '.' || mask[ii + 1] == '?'))
                    r = at(ii + 1, jj);
            } else if (mc == '.') {
                if (more && name[jj] == '.' && at(ii + 1, jj + 1)) r = true;
                // "*.*", "base.*" and "base." also match a name without a dot.
                else if (!more && !nameHasDot && DotMayMatchNothing(mask, ii))
                    r = true;
            } else {
                r = more && AsciiLower(mc) == AsciiLower(name[jj]) && at(ii + 1, jj + 1);
            }
            at(ii, jj) = r ? 1 : 0;
        }
    }
    return at(0, 0) != 0;
}

bool SearchFolder(std::string_view dosMask, std::vector<DirEntry>& out) {
    out.clear();
    size_t cut = dosMask.find_last_of("\\/");
    std::string_view folderPart;
    std::string_view mask;
    if (cut != std::string_view::npos) {
        folderPart = dosMask.substr(0, cut + 1);
        mask = dosMask.substr(cut + 1);
    } else if (dosMask.size() >= 2 && dosMask[1] == ':' && IsDriveLetter(dosMask[0])) {
        folderPart = dosMask.substr(0, 2);
        mask = dosMask.substr(2);
    } else {
        mask = dosMask;
    }
    std::string folder;
    if (folderPart.empty()) {
        folder = ".";
    } else if (!MapPath(folderPart, folder)) {
        errno = ENOENT;
        return false;
    }
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    if (folder.back() != '/') folder += '/';
    while (struct dirent* e = readdir(d)) {
        std::string_view name(e->d_name);
        if (mask.empty() || !WildcardMatch(mask, name)) continue;
        DirEntry entry;
        entry.name.assign(name);
        std::string full = folder + entry.name;
        struct stat st;
        // Like a DOS search, report what a link points to; a dangling link
        // is reported as itself.
        if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) continue;
        entry.isFolder = S_ISDIR(st.st_mode);
        entry.readOnly = (st.st_mode & S_IWUSR) == 0;
        entry.size = entry.isFolder ? 0 : static_cast<uint64_t>(st.st_size);
        entry.mtime = st.st_mtim.tv_sec;
        entry.atime = st.st_atim.tv_sec;
        entry.ctime = st.st_ctim.tv_sec;
        out.push_back(std::move(entry));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return true;
}

}  // namespace plat
