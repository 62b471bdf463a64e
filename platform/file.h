// Files for the libraries: low-level handles as the C run-time gives them.
//
// Open flags are the POSIX O_* flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
// O_TRUNC, O_EXCL, O_APPEND); kOpenBinary is 0 and kOpenText asks for the
// DOS text translation of writes (each "\n" written becomes "\r\n"), which only
// WriteFile on a handle opened with it performs.  Every path is a DOS path
// mapped by dos_path.h.  Failures return -1 with errno set.
//
// Handles are never 0, 1 or 2 (callers keep 0 for "no file", and a process
// started without standard streams would otherwise hand those out) and are
// not inherited by programs the process starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>

namespace plat {

constexpr int kOpenBinary = 0;
constexpr int kOpenText = 0x40000000;  // never a POSIX flag bit on Linux

// An existing read-only file (no write permission for its owner, see
// SetReadOnly) is not opened for writing or truncation (EACCES), also when the
// process runs as the superuser; a file created read-only may be written
// through the handle that created it.
int OpenFile(std::string_view path, int flags, int permissions = 0666);
int CloseFile(int handle);
long ReadFile(int handle, void* buffer, size_t count);
// Writes all of count bytes (retrying short writes) and returns count, or
// -1.  In text mode the translated bytes go out in one system call, so that
// lines appended (O_APPEND) by several processes never interleave.
long WriteFile(int handle, const void* buffer, size_t count);
// Reads until count bytes are in or the file ends, retrying short reads;
// the number of bytes read, or -1 on an error.
long ReadFully(int handle, void* buffer, size_t count);
// True when exactly count bytes were read.
inline bool ReadExactly(int handle, void* buffer, size_t count) {
    return ReadFully(handle, buffer, count) == static_cast<long>(count);
}
// True when all count bytes were written (WriteFile retries short writes).
inline bool WriteFully(int handle, const void* buffer, size_t count) {
    return WriteFile(handle, buffer, count) == static_cast<long>(count);
}
int64_t SeekFile(int handle, int64_t offset, int whence);
int TruncateHandle(int handle, int64_t length);
int64_t HandleSize(int handle);
int SyncHandle(int handle);

struct FileStat {
    bool isFolder = false;
    bool readOnly = false;
    uint64_t size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
};
// 0 and the status, or -1 (errno) when the path does not exist.
int StatPath(std::string_view path, FileStat& out);
int StatHandle(int handle, FileStat& out);

// Refuses (EACCES) a read-only file and (EISDIR) a folder, as on Windows.
int RemoveFile(std::string_view path);
// Replaces an existing target in one step (a file written beside another and
// renamed over it is seen either old or new); the target's name is found
// without regard to case like any other path, so no second case variant
// appears.  A read-only target is not replaced (EACCES).  A rename that only
// changes the case of the name is carried out.
int RenameFile(std::string_view from, std::string_view to);
int MakeFolder(std::string_view path);
int RemoveFolder(std::string_view path);
int SetReadOnly(std::string_view path, bool readOnly);

// Sets access and modification time (seconds since the epoch).
int SetFileTimes(std::string_view path, int64_t atime, int64_t mtime);

// Copies a file byte for byte and gives the copy the source's modification
// time.  Refuses (-1, errno EINVAL) when both paths name the same file
// (same device and inode, so links and case variants count), so a copy can
// never empty its own source.  A read-only target is kept (EACCES).  A copy
// that fails part-way leaves no target.
int CopyFileKeepTime(std::string_view from, std::string_view to);

// Packed DOS local date and time (date in the high word) from and to seconds
// since the epoch, through the clock's local time (clock.h).  A time that does
// not fit 1980..2107 packs to 0; an invalid packed value unpacks to -1.
uint32_t ToDosTime(int64_t t);
int64_t FromDosTime(uint32_t packed);

// A file handle that is closed on every return.  The closer defaults to
// CloseFile; a module that opens through its own trace passes its own.
// Negative handles mean "none".
class ScopedFile {
public:
    using Closer = int (*)(int handle);
    explicit ScopedFile(int handle = -1, Closer closer = CloseFile) : handle_(handle), closer_(closer) {}
    ~ScopedFile() { close(); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    ScopedFile(ScopedFile&& other) noexcept : handle_(other.release()), closer_(other.closer_) {}
    ScopedFile& operator=(ScopedFile&& other) noexcept {
        if (this != &other) {
            close();
            closer_ = other.closer_;
            handle_ = other.release();
        }
        return *this;
    }

    int get() const { return handle_; }
    bool ok() const { return handle_ >= 0; }
    // Closes now: the closer's result, or 0 when no handle was held (closing
    // twice is no error).
    int close() {
        int h = release();
        return h >= 0 ? closer_(h) : 0;
    }
    // Closes the handle held so far (its result is lost) and takes the new one.
    void reset(int handle = -1) {
        close();
        handle_ = handle;
    }
    // Gives the handle up without closing it.
    int release() {
        int h = handle_;
        handle_ = -1;
        return h;
    }

private:
    int handle_;
    Closer closer_;
};

}  // namespace plat
