#include "platform/lock.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>

namespace plat {

namespace {

bool SetRange(int handle, short type, uint64_t offset, uint64_t length) {
    // A length of 0 would mean "to the end of all time" to the system, which
    // is not what a caller asking for no bytes means.
    if (handle < 0 || length == 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
        length > static_cast<uint64_t>(INT64_MAX) - offset) {
        errno = handle < 0 ? EBADF : EINVAL;
        return false;
    }
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;   // required for open-file-description locks
    int r;
    do {
        r = fcntl(handle, F_OFD_SETLK, &fl);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EACCES) errno = EAGAIN;
    return false;
}

}  // namespace

bool LockRange(int handle, uint64_t offset, uint64_t length) {
    return SetRange(handle, F_WRLCK, offset, length);
}

bool UnlockRange(int handle, uint64_t offset, uint64_t length) {
    return SetRange(handle, F_UNLCK, offset, length);
}

}  // namespace plat
