#include "platform/dir_names.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

#include <dirent.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace plat {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Reads the folder itself.
bool ScanFolder(const std::string& folder, std::string_view name, std::string& found) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return false;
    bool have = false;
    while (struct dirent* e = readdir(d)) {
        std::string_view entry(e->d_name);
        if (!EqualNoCase(entry, name)) continue;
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
bool IsLocalFileSystem(const std::string& folder) {
    struct statfs fs;
    if (statfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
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

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr size_t kMaxFolders = 128;

class NameCache {
public:
    // 1 found, 0 not there, -1 no answer from the cache (read the folder).
    int Find(const std::string& folder, std::string_view name, std::string& found) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Ready()) return -1;
        int wd = inotify_add_watch(fd_, folder.empty() ? "." : folder.c_str(), kWatchMask);
        if (wd < 0) return -1;
        Drain();
        auto it = folders_.find(wd);
        if (it == folders_.end()) {
            // The watch is in place before the folder is read, so nothing
            // done after the reading goes unseen.
            Folder f;
            f.cached = IsLocalFileSystem(folder) && Read(folder, f);
            if (!f.cached) f.names.clear();
            if (folders_.size() >= kMaxFolders) EvictOldest();
            it = folders_.emplace(wd, std::move(f)).first;
        }
        Folder& f = it->second;
        f.lastUse = ++useClock_;
        if (!f.cached) return -1;
        auto n = f.names.find(Lowered(name));
        if (n == f.names.end() || n->second.empty()) return 0;
        found = *n->second.begin();
        return 1;
    }

private:
    struct Folder {
        bool cached = false;
        uint64_t lastUse = 0;
        std::unordered_map<std::string, std::set<std::string>> names;   // lower-cased -> spellings
    };

    bool Ready() {
        pid_t self = getpid();
        if (fd_ >= 0 && owner_ == self) return true;
        if (fd_ >= 0) {
            // A child of fork() shares the parent's inotify queue: reading it
            // would take the parent's events.  Start a queue of its own.
            close(fd_);
            fd_ = -1;
            folders_.clear();
        }
        if (failed_ && owner_ == self) return false;
        owner_ = self;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        failed_ = fd_ < 0;
        return !failed_;
    }

    static bool Read(const std::string& folder, Folder& f) {
        DIR* d = opendir(folder.empty() ? "." : folder.c_str());
        if (!d) return false;
        while (struct dirent* e = readdir(d)) f.names[Lowered(e->d_name)].insert(e->d_name);
        closedir(d);
        return true;
    }

    void Drain() {
        alignas(struct inotify_event) char buf[65536];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;   // EAGAIN: nothing more queued
            }
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
                Apply(*ev);
            }
        }
    }

    void Apply(const struct inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost: nothing cached can be trusted.
            for (auto& [wd, f] : folders_) inotify_rm_watch(fd_, wd);
            folders_.clear();
            return;
        }
        auto it = folders_.find(ev.wd);
        if (it == folders_.end()) return;
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // Gone or moved elsewhere: forget it (the watch, if any, stays
            // harmlessly until the folder is looked up again).
            folders_.erase(it);
            return;
        }
        if (!it->second.cached || ev.len == 0) return;
        std::string name(ev.name);   // NUL-padded by the kernel
        std::string key = Lowered(name);
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            it->second.names[key].insert(name);
        } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
            auto n = it->second.names.find(key);
            if (n != it->second.names.end()) {
                n->second.erase(name);
                if (n->second.empty()) it->second.names.erase(n);
            }
        }
    }

    void EvictOldest() {
        auto oldest = folders_.begin();
        for (auto it = folders_.begin(); it != folders_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        if (oldest == folders_.end()) return;
        inotify_rm_watch(fd_, oldest->first);
        folders_.erase(oldest);
    }

    std::mutex mutex_;
    int fd_ = -1;
    pid_t owner_ = 0;
    bool failed_ = false;
    uint64_t useClock_ = 0;
    std::unordered_map<int, Folder> folders_;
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
