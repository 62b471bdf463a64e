#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/dos_path.h"

namespace plat {

namespace {

// Handles opened with kOpenText.  Never destroyed: threads that still write
// while the process exits (during the destruction of static objects) ask.
struct TextHandles {
    std::mutex mutex;
    std::unordered_set<int> handles;
};

TextHandles& Texts() {
    static TextHandles* texts = new TextHandles;
    return *texts;
}

void MarkText(int handle, bool text) {
    TextHandles& t = Texts();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (text)
        t.handles.insert(handle);
    else
        t.handles.erase(handle);
}

bool IsText(int handle) {
    TextHandles& t = Texts();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.handles.count(handle) != 0;
}

// Maps a path for a file call; sets errno when it does not map.
bool Map(std::string_view path, std::string& out) {
    if (MapPath(path, out)) return true;
    errno = ENOENT;
    return false;
}

// Writes all of count bytes unless an error stops it; returns the number
// written, or -1 when nothing could be written.
long WriteAll(int handle, const char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(handle, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

void FillStat(const struct stat& st, FileStat& out) {
    out.isFolder = S_ISDIR(st.st_mode);
    out.readOnly = (st.st_mode & S_IWUSR) == 0;
    out.size = out.isFolder ? 0 : static_cast<uint64_t>(st.st_size);
    out.mtime = st.st_mtim.tv_sec;
    out.atime = st.st_atim.tv_sec;
}

// Whether an open with these flags would change an existing file (an
// exclusive creation fails on one anyway, with EEXIST).
bool Writes(int flags) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return false;
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

// The read-only mark (no write permission for the owner) protects an
// existing file from writes as it does on Windows, also when the process
// runs as the superuser, whom the system would let write.
bool RefusedAsReadOnly(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return false;
    errno = EACCES;
    return true;
}

// Closes a descriptor on every return path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int OpenFile(std::string_view path, int flags, int permissions) {
    std::string p;
    if (!Map(path, p)) return -1;
    const bool text = (flags & kOpenText) != 0;
    if (Writes(flags) && RefusedAsReadOnly(p)) return -1;
    int fd;
    do {
        fd = ::open(p.c_str(), (flags & ~kOpenText) | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Callers take handle 0 for "no file", and a process started without
    // standard streams would hand out 0..2: keep our handles above them.
    if (fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        ::close(fd);
        if (high < 0) {
            errno = saved;
            return -1;
        }
        fd = high;
    }
    MarkText(fd, text);
    return fd;
}

int CloseFile(int handle) {
    MarkText(handle, false);
    return ::close(handle);
}

long ReadFile(int handle, void* buffer, size_t count) {
    ssize_t n;
    do {
        n = ::read(handle, buffer, count);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long ReadFully(int handle, void* buffer, size_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        long n = ReadFile(handle, p + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long WriteFile(int handle, const void* buffer, size_t count) {
    const char* src = static_cast<const char*>(buffer);
    if (!IsText(handle)) return WriteAll(handle, src, count);

    // Text mode: every "\n" becomes "\r\n".  The translated bytes go out in
    // one write, so that lines appended by several processes stay whole.
    size_t lines = 0;
    for (size_t i = 0; i < count; ++i)
        if (src[i] == '\n') ++lines;
    if (lines == 0) return WriteAll(handle, src, count);

    char small[4096];
    std::vector<char> big;
    char* dst = small;
    const size_t total = count + lines;
    if (total > sizeof small) {
        big.resize(total);
        dst = big.data();
    }
    size_t k = 0;
    for (size_t i = 0; i < count; ++i) {
        if (src[i] == '\n') dst[k++] = '\r';
        dst[k++] = src[i];
    }
    long written = WriteAll(handle, dst, total);
    if (written < 0) return -1;
    if (static_cast<size_t>(written) == total) return static_cast<long>(count);
    // Short write: report how many of the caller's bytes went out whole.
    size_t consumed = 0;
    size_t out = 0;
    while (consumed < count) {
        size_t need = src[consumed] == '\n' ? 2 : 1;
        if (out + need > static_cast<size_t>(written)) break;
        out += need;
        ++consumed;
    }
    return static_cast<long>(consumed);
}

int64_t SeekFile(int handle, int64_t offset, int whence) {
    return static_cast<int64_t>(::lseek(handle, static_cast<off_t>(offset), whence));
}

int TruncateHandle(int handle, int64_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    int r;
    do {
        r = ::ftruncate(handle, static_cast<off_t>(length));
    } while (r < 0 && errno == EINTR);
    return r;
}

int64_t HandleSize(int handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int SyncHandle(int handle) { return ::fsync(handle); }

int StatPath(std::string_view path, FileStat& out) {
    std::string p;
    if (!Map(path, p)) return -1;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return -1;
    FillStat(st, out);
    return 0;
}

int StatHandle(int handle, FileStat& out) {
    struct stat st;
    if (::fstat(handle, &st) != 0) return -1;
    FillStat(st, out);
    return 0;
}

int RemoveFile(std::string_view path) {
    std::string p;
    if (!Map(path, p)) return -1;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    // A read-only file is protected from deletion, as on the file systems
    // the post office was made for.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(p.c_str());
}

int RenameFile(std::string_view from, std::string_view to) {
    std::string src, dst;
    if (!Map(from, src) || !Map(to, dst)) return -1;
    if (src == dst) {
        // The target resolved to the source itself: at most a change of
        // case.  Rename to the spelling the caller gave, if it differs.
        size_t cut = to.find_last_of("\\/");
        std::string_view given = cut == std::string_view::npos ? to : to.substr(cut + 1);
        if (given.empty() || given.find(':') != std::string_view::npos) return 0;
        size_t slash = dst.find_last_of('/');
        std::string respelled = (slash == std::string::npos ? std::string() : dst.substr(0, slash + 1)) +
                                std::string(given);
        if (respelled == src) return 0;
        dst = respelled;
    }
    // A read-only target is protected like a read-only file from deletion.
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        errno = EACCES;
        return -1;
    }
    // An existing target is replaced in one step, so that a file written
    // beside another and renamed over it is seen either old or new.
    return ::rename(src.c_str(), dst.c_str());
}

int MakeFolder(std::string_view path) {
    std::string p;
    if (!Map(path, p)) return -1;
    return ::mkdir(p.c_str(), 0777);
}

int RemoveFolder(std::string_view path) {
    std::string p;
    if (!Map(path, p)) return -1;
    return ::rmdir(p.c_str());
}

int SetReadOnly(std::string_view path, bool readOnly) {
    std::string p;
    if (!Map(path, p)) return -1;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return -1;
    mode_t mode = st.st_mode & 07777;
    if (readOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    return ::chmod(p.c_str(), mode);
}

int SetFileTimes(std::string_view path, int64_t atime, int64_t mtime) {
    std::string p;
    if (!Map(path, p)) return -1;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

int CopyFileKeepTime(std::string_view from, std::string_view to) {
    std::string src, dst;
    if (!Map(from, src) || !Map(to, dst)) return -1;
    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return -1;
    struct stat sst;
    if (::fstat(in.fd, &sst) != 0) return -1;
    if (S_ISDIR(sst.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (RefusedAsReadOnly(dst)) return -1;
    // Open without truncating, so that a target that is the source itself
    // is recognised before anything is lost.
    Fd out;
    out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out.fd < 0) return -1;
    struct stat dstst;
    if (::fstat(out.fd, &dstst) != 0) return -1;
    if (dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino) {
        errno = EINVAL;
        return -1;
    }
    auto fail = [&](int err) {
        // A partial copy is worth nothing: remove it.
        ::close(out.fd);
        out.fd = -1;
        ::unlink(dst.c_str());
        errno = err;
        return -1;
    };
    if (::ftruncate(out.fd, 0) != 0) return fail(errno);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        long w = WriteAll(out.fd, buf.data(), static_cast<size_t>(n));
        if (w != n) return fail(w < 0 ? errno : ENOSPC);
    }
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1] = sst.st_mtim;
    if (::futimens(out.fd, ts) != 0) return fail(errno);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(dst.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

uint32_t ToDosTime(int64_t t) {
    struct tm lt;
    if (!LocalTime(t, lt)) return 0;
    int year = lt.tm_year + 1900;
    if (year < 1980 || year > 2107) return 0;
    uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(lt.tm_mon + 1) << 5) |
                    static_cast<uint32_t>(lt.tm_mday);
    // A leap second (60) still fits the 5-bit field of halved seconds.
    uint32_t time = (static_cast<uint32_t>(lt.tm_hour) << 11) | (static_cast<uint32_t>(lt.tm_min) << 5) |
                    static_cast<uint32_t>(lt.tm_sec / 2);
    return (date << 16) | time;
}

int64_t FromDosTime(uint32_t packed) {
    const int year = 1980 + static_cast<int>(packed >> 25);
    const int month = static_cast<int>((packed >> 21) & 0x0F);
    const int day = static_cast<int>((packed >> 16) & 0x1F);
    const int hour = static_cast<int>((packed >> 11) & 0x1F);
    const int minute = static_cast<int>((packed >> 5) & 0x3F);
    const int second = static_cast<int>(packed & 0x1F) * 2;
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 58) return -1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > monthDays) return -1;
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    return MakeLocalTime(parts);
}

}  // namespace plat
