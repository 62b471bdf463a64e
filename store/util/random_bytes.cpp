/*
 * Fills a buffer from getrandom, which may deliver it in pieces, and leaves whatever remains after
 * a failure to std::random_device.
 */
#include "store/util/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

void RandomBytes(uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        // An interrupted call stored nothing, so the same range is asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out += got;
        n -= static_cast<size_t>(got);
    }
    if (n == 0) return;
    std::random_device device;   // getrandom unavailable: the library's source
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(device());
}
