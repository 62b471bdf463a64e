// File helpers shared by the cache and user readers of this folder.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace directory_io {

// A file opened read-only (or as asked) through the handle trace, closed on
// every return.
class TracedFile : public plat::ScopedFile {
public:
    TracedFile(const std::string& path, int flags)
        : ScopedFile(TraceOpen(path.c_str(), flags | plat::kOpenBinary), TraceCloseFile) {}
    // A handle opened otherwise and already recorded in the handle trace.
    explicit TracedFile(int handle) : ScopedFile(handle, TraceCloseFile) {}
    // Bytes read into buffer, retrying short reads until count or the end; -1 on error.
    long read(void* buffer, size_t count) { return plat::ReadFully(get(), buffer, count); }
    bool readAll(void* buffer, size_t count) { return plat::ReadExactly(get(), buffer, count); }
    bool write(const void* buffer, size_t count) { return plat::WriteFully(get(), buffer, count); }
    int64_t size() const { return plat::HandleSize(get()); }
    bool seek(uint32_t offset) { return plat::SeekFile(get(), offset, SEEK_SET) == static_cast<int64_t>(offset); }
};

// The record at offset of a data file, read through its type: true when it
// was read whole (a short read leaves the bytes that were there).
template <typename Record>
bool ReadRecordAt(TracedFile& file, uint32_t offset, Record& record) {
    return file.seek(offset) && file.readAll(&record, sizeof record);
}

// The mail home folder + name.
inline std::string HomeFile(const char* name) {
    std::string path = GetHomeDir();
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + name;
}

// Whether two paths name one existing file (links and case variants count).
inline bool SameFile(const std::string& a, const std::string& b) {
    std::string la, lb;
    if (!plat::MapPath(a, la) || !plat::MapPath(b, lb)) return false;
    struct stat sa, sb;
    if (::stat(la.c_str(), &sa) != 0 || ::stat(lb.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace directory_io
