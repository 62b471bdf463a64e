// Speeds that have no B<n> constant (128000, 256000 and odd values below
// 57600), set through termios2 and BOTHER.  Kept apart because the kernel's
// termios2 header cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstdint>

namespace plat::detail {

int SetCustomSpeed(int fd, uint32_t speed) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = speed;
    t.c_ospeed = speed;
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int GetCustomSpeed(int fd, uint32_t& speed) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    speed = t.c_ospeed;
    return 0;
}

}  // namespace plat::detail
