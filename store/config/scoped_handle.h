// A file handle that is closed on every return: a platform handle, or one
// opened through the handle trace (give TraceClose as the closer).  Used by
// the configuration, folder and consignment modules.
#pragma once

#include "platform/file.h"

namespace storefile {

inline void ClosePlatformHandle(int handle) { plat::CloseFile(handle); }

class ScopedHandle {
public:
    using Closer = void (*)(int);
    explicit ScopedHandle(int handle = -1, Closer close = ClosePlatformHandle) : handle_(handle), close_(close) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    // Closes the handle held so far and takes the new one.
    void reset(int handle = -1) {
        if (handle_ >= 0) close_(handle_);
        handle_ = handle;
    }
    int get() const { return handle_; }
    bool ok() const { return handle_ >= 0; }

private:
    int handle_;
    Closer close_;
};

}  // namespace storefile
