// libFuzzer program for one entry of fuzz_entries.h, chosen at build time
// (ZEQ_FUZZ_ENTRY names the function).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zeqfuzz::ZEQ_FUZZ_ENTRY(data, size);
}
