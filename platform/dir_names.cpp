#include "platform/dir_names.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/ascii.h"

namespace plat {

namespace {

using plat::SameNoCase;

std::string Lowered(std::string_view s) { return plat::AsciiLowered(s); }

// Reads the folder itself.
bool ScanFolder(const std::string& folder, std::string_view name, std::string& found) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return false;
    bool have = false;
    while (struct dirent* e = readdir(d)) {
        std::string_view entry(e->d_name);
        if (!SameNoCase(entry, name)) continue;
        if (!have || entry < std::string_view(found)) {
            found.assign(entry);
            have = true;
        }
    }
    closedir(d);
    return have;
}

// File systems on which every change passes through this machine's kernel,
// so that inotify reports it.
bool IsLocalType(unsigned long type) {
    switch (type) {
        case EXT4_SUPER_MAGIC:   // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// A folder that moves keeps its names, so its own moves are of no concern:
// the cache is keyed by the folder itself (the watch), not by its path.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr size_t kMaxFolders = 128;
// Names renamed away from one folder and not yet checked (see Apply).
constexpr size_t kMaxUnsure = 4096;

// An open folder, closed on every return path.
struct FolderFd {
    int fd = -1;
    ~FolderFd() {
        if (fd >= 0) close(fd);
    }
};

class NameCache {
public:
    // 1 found, 0 not there, -1 no answer from the cache (read the folder).
    int Find(const std::string& folder, std::string_view name, std::string& found) {
        const char* path = folder.empty() ? "." : folder.c_str();
        // The folder is known by what it is (device and inode), not by its
        // path: a path that comes to mean another folder (a parent renamed,
        // a link changed, a folder replaced) finds that other folder.
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;

        std::lock_guard<std::mutex> lock(mutex_);
        if (!Ready()) return -1;
        // Pending changes first: among them the end of a folder whose inode
        // number was given again to the one just found.
        Drain();
        auto known = byInode_.find(InodeKey{st.st_dev, st.st_ino});
        Folder* f = nullptr;
        if (known != byInode_.end()) {
            f = &folders_.at(known->second);
            if (!f->cached) return -1;
            if (!f->unsure.empty()) {
                FolderFd dir;
                dir.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                struct stat now;
                if (dir.fd < 0 || fstat(dir.fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
                    return -1;   // changed under us: read the folder
                Recheck(dir.fd, *f);
            }
        } else {
            f = Add(path);
            if (!f) return -1;
        }
        f->lastUse = ++useClock_;
        if (!f->cached) return -1;
        auto n = f->names.find(Lowered(name));
        if (n == f->names.end() || n->second.empty()) return 0;
        found = *n->second.begin();
        return 1;
    }

private:
    using InodeKey = std::pair<dev_t, ino_t>;
    struct InodeHash {
        size_t operator()(const InodeKey& k) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(k.first) * 0x9E3779B97F4A7C15ull ^ k.second);
        }
    };

    struct Folder {
        bool cached = false;
        InodeKey inode{};
        uint64_t lastUse = 0;
        std::unordered_map<std::string, std::set<std::string>> names;   // lower-cased -> spellings
        std::vector<std::string> unsure;   // renamed away; may be back (see Apply)
    };

    // Starts to keep a folder: the watch is placed on the open folder itself
    // (through /proc), and before it is read, so that nothing done after the
    // reading goes unseen and the names are those of the folder watched.
    Folder* Add(const char* path) {
        FolderFd dir;
        dir.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (dir.fd < 0 || fstat(dir.fd, &st) != 0) return nullptr;
        const std::string self = "/proc/self/fd/" + std::to_string(dir.fd);
        int wd = inotify_add_watch(fd_, self.c_str(), kWatchMask);
        if (wd < 0) return nullptr;   // watch limit reached, no /proc: read the folder
        const InodeKey key{st.st_dev, st.st_ino};
        if (auto old = folders_.find(wd); old != folders_.end()) {
            // Known after all: the path led to another folder at the second
            // look.  Answer for the folder opened.
            if (old->second.inode == key) {
                Recheck(dir.fd, old->second);
                return &old->second;
            }
            Forget(old);   // a watch number used again: start afresh
        }
        Folder f;
        f.inode = key;
        f.cached = IsLocalFileSystem(dir.fd) && Read(dir.fd, f);
        if (!f.cached) f.names.clear();
        if (folders_.size() >= kMaxFolders) EvictOldest();
        byInode_[f.inode] = wd;
        return &folders_.emplace(wd, std::move(f)).first->second;
    }

    // Drops a folder from the cache (its watch is the caller's business).
    void Forget(std::unordered_map<int, struct Folder>::iterator it) {
        auto k = byInode_.find(it->second.inode);
        if (k != byInode_.end() && k->second == it->first) byInode_.erase(k);
        folders_.erase(it);
    }

    bool Ready() {
        pid_t self = getpid();
        if (fd_ >= 0 && owner_ == self) return true;
        if (fd_ >= 0) {
            // A child of fork() shares the parent's inotify queue: reading it
            // would take the parent's events.  Start a queue of its own.
            close(fd_);
            fd_ = -1;
            folders_.clear();
            byInode_.clear();
        }
        if (failed_ && owner_ == self) return false;
        owner_ = self;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        failed_ = fd_ < 0;
        return !failed_;
    }

    // The kernel dropped events: nothing kept can be trusted.  A new queue
    // also drops every watch of the old one and whatever it still holds.
    void Restart() {
        close(fd_);
        folders_.clear();
        byInode_.clear();
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        failed_ = fd_ < 0;
    }

    static bool IsLocalFileSystem(int dirFd) {
        struct statfs fs;
        if (fstatfs(dirFd, &fs) != 0) return false;
        return IsLocalType(static_cast<unsigned long>(fs.f_type));
    }

    static bool Read(int dirFd, Folder& f) {
        int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        DIR* d = fdopendir(copy);
        if (!d) {
            close(copy);
            return false;
        }
        while (struct dirent* e = readdir(d)) f.names[Lowered(e->d_name)].insert(e->d_name);
        closedir(d);
        return true;
    }

    // Names renamed away that exist again are put back (see Apply).
    static void Recheck(int dirFd, Folder& f) {
        for (const std::string& name : f.unsure) {
            struct stat st;
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) f.names[Lowered(name)].insert(name);
        }
        f.unsure.clear();
    }

    void Drain() {
        alignas(struct inotify_event) char buf[65536];
        while (fd_ >= 0) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;   // EAGAIN: nothing more queued
            }
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    Restart();
                    return;
                }
                Apply(*ev);
            }
        }
    }

    void Apply(const struct inotify_event& ev) {
        auto it = folders_.find(ev.wd);
        if (it == folders_.end()) return;
        if (ev.mask & IN_IGNORED) {
            // The folder was deleted, or its file system unmounted.
            Forget(it);
            return;
        }
        Folder& f = it->second;
        if (!f.cached || ev.len == 0) return;
        std::string name(ev.name);   // NUL-padded by the kernel
        std::string key = Lowered(name);
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            f.names[key].insert(name);
        } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
            auto n = f.names.find(key);
            if (n != f.names.end()) {
                n->second.erase(name);
                if (n->second.empty()) f.names.erase(n);
            }
            // An exchange of two names (RENAME_EXCHANGE) is reported as two
            // renames, the second taking away a name that the first brought:
            // a name renamed away is looked at again before it is denied.
            if (ev.mask & IN_MOVED_FROM) {
                f.unsure.push_back(std::move(name));
                if (f.unsure.size() > kMaxUnsure) {
                    inotify_rm_watch(fd_, it->first);
                    Forget(it);   // read again when next needed
                }
            }
        }
    }

    void EvictOldest() {
        auto oldest = folders_.begin();
        for (auto it = folders_.begin(); it != folders_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        if (oldest == folders_.end()) return;
        inotify_rm_watch(fd_, oldest->first);
        Forget(oldest);
    }

    std::mutex mutex_;
    int fd_ = -1;
    pid_t owner_ = 0;
    bool failed_ = false;
    uint64_t useClock_ = 0;
    std::unordered_map<int, Folder> folders_;             // by watch
    std::unordered_map<InodeKey, int, InodeHash> byInode_;   // watch of each folder kept
};

NameCache& Cache() {
    static NameCache* cache = new NameCache;   // lives until the process ends
    return *cache;
}

}  // namespace

bool FindNameNoCase(const std::string& folder, std::string_view name, std::string& found) {
    int r = Cache().Find(folder, name, found);
    if (r >= 0) return r == 1;
    return ScanFolder(folder, name, found);
}

}  // namespace plat
