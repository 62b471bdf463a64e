// Fuzz target of the delivery's readers of received files: a part list
// "<number>.spl" of a split group and a mailbox's "mzeq.lek".  The first
// byte chooses the reader; the rest is the file.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/delivery/delivery.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

int DeliveryFilesInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    uint32_t n = static_cast<uint32_t>(size - 1);
    if (data[0] & 1) {
        uint16_t flags = LekFlagsFromBytes(body, n);
        if (n != kLokalEMKonfigSize && flags != kLekDefaultFlags) std::abort();
        return 0;
    }
    int max = static_cast<int>(n / 8);
    std::vector<char> numbers(static_cast<size_t>(max) * 9 + 9);
    int count = ParsePartList(body, n, reinterpret_cast<char(*)[9]>(numbers.data()), max);
    if (count != -1 && count != max) std::abort();
    for (int i = 0; i < count; ++i) {
        const char* t = numbers.data() + i * 9;
        if (t[8] != 0) std::abort();
        for (int k = 0; k < 8; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(t[k])) || std::isupper(static_cast<unsigned char>(t[k])))
                std::abort();
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(delivery_files, DeliveryFilesInput);
