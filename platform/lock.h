// Byte-range locks between processes and between handles of one process.
//
// Linux open-file-description locks (F_OFD_SETLK): they conflict across
// processes and across separately opened handles in one process, as Windows
// locks do, and closing another handle of the same file does not drop them.
// Both calls are non-blocking; callers retry as their own rules say.
#pragma once

#include <cstdint>

namespace plat {

// true when the range was locked (exclusively); false when another holder
// has any part of it (errno EAGAIN) or on error.  The handle must be open for
// writing (EBADF otherwise); a length of 0 is refused (EINVAL).  The file
// position is not moved.
bool LockRange(int handle, uint64_t offset, uint64_t length);
bool UnlockRange(int handle, uint64_t offset, uint64_t length);

}  // namespace plat
