// Whole-file replacement through a private temporary file: see replace_file.h.
#include "store/util/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "store/util/random_bytes.h"

namespace {

constexpr size_t kRandomBytes = 6;   // 12 hex digits
constexpr int kNameAttempts = 8;

// A descriptor of this module, closed on every return.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void Reset(int fd) {
        Close();
        fd_ = fd;
    }
    int Close() {
        int r = 0;
        if (fd_ >= 0) r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

std::string RandomSuffix() {
    uint8_t r[kRandomBytes];
    RandomBytes(r, sizeof r);
    char text[2 * kRandomBytes + 1];
    for (size_t i = 0; i < kRandomBytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", r[i]);
    return text;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether entry is "<name>.<12 hex digits>.tmp" (the name without regard to
// ASCII case, as the target's own name is found).
bool IsTemporaryOf(const std::string& entry, const std::string& name) {
    const size_t tail = 1 + 2 * kRandomBytes + 4;
    if (entry.size() != name.size() + tail) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (Lower(entry[i]) != Lower(name[i])) return false;
    size_t at = name.size();
    if (entry[at++] != '.') return false;
    for (size_t i = 0; i < 2 * kRandomBytes; ++i, ++at) {
        const char c = entry[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return entry.compare(at, 4, ".tmp") == 0;
}

struct Target {
    std::string linux;    // the mapped path
    std::string folder;   // its folder, ending in '/' ("" for the current one)
    std::string name;     // its last component
};

bool SplitTarget(std::string_view path, Target& t) {
    if (!plat::MapPath(path, t.linux) || t.linux.empty() || t.linux.back() == '/') return false;
    const size_t slash = t.linux.rfind('/');
    t.folder = slash == std::string::npos ? "" : t.linux.substr(0, slash + 1);
    t.name = slash == std::string::npos ? t.linux : t.linux.substr(slash + 1);
    return !t.name.empty();
}

// The lock that marks a temporary file as its writer's.
bool HoldWriterLock(int fd) { return plat::LockRange(fd, 0, 1); }

int RemoveLeftoversOf(const Target& t) {
    DIR* d = ::opendir(t.folder.empty() ? "." : t.folder.c_str());
    if (!d) return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (!IsTemporaryOf(entry, t.name)) continue;
        const std::string full = t.folder + entry;
        // Opened without following a link and without waiting on a device:
        // only a plain file that no live writer holds is removed.
        Descriptor fd(::open(full.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok()) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!HoldWriterLock(fd.get())) continue;
        if (::unlink(full.c_str()) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

bool WriteAll(int fd, const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t put = ::write(fd, p, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Gives the unnamed file of fd a fresh temporary name; false when the file
// system cannot do it.
bool LinkUnnamed(int fd, const Target& t, std::string& temporary) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary = t.folder + t.name + "." + RandomSuffix() + ".tmp";
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) continue;
        // Without /proc the descriptor itself may be linked (needs privilege).
        if (::linkat(fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno == EEXIST) continue;
        return false;
    }
    return false;
}

// A named temporary file, created only where nothing of that name exists.
int CreateNamed(const Target& t, std::string& temporary) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary = t.folder + t.name + "." + RandomSuffix() + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

int RemoveReplaceLeftovers(std::string_view path) {
    Target t;
    if (!SplitTarget(path, t)) return 0;
    return RemoveLeftoversOf(t);
}

int ReplaceFileContents(std::string_view path, const void* bytes, size_t size, bool sync) {
    Target t;
    if (!SplitTarget(path, t)) return REPLACE_NOT_CREATED;
    RemoveLeftoversOf(t);

    // Unnamed while it is written; a name only for the rename.
    std::string temporary;
    Descriptor fd(::open(t.folder.empty() ? "." : t.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.ok()) {
        // Held until the rename is done: a cleaner never takes this file.
        HoldWriterLock(fd.get());
        if (!WriteAll(fd.get(), bytes, size) || (sync && ::fsync(fd.get()) != 0)) return REPLACE_NOT_WRITTEN;
        if (!LinkUnnamed(fd.get(), t, temporary)) fd.Close();   // written again below, under a name
    }
    if (!fd.ok()) {
        fd.Reset(CreateNamed(t, temporary));
        if (!fd.ok()) return REPLACE_NOT_CREATED;
        if (!HoldWriterLock(fd.get())) {
            ::unlink(temporary.c_str());
            return REPLACE_NOT_CREATED;
        }
        if (!WriteAll(fd.get(), bytes, size) || (sync && ::fsync(fd.get()) != 0)) {
            ::unlink(temporary.c_str());
            return REPLACE_NOT_WRITTEN;
        }
    }
    if (plat::RenameFile(temporary, path) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return REPLACE_NOT_RENAMED;
    }
    return REPLACE_DONE;
}
