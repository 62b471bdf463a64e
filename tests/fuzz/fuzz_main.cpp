// The libFuzzer program: one program for every target; the environment
// variable ZEQ_FUZZ_TARGET names the one to run.
//   ZEQ_FUZZ_TARGET=sms build-fuzz/tests/fuzz/zeq_fuzz -max_len=400 new/ tests/fuzz/corpus/sms
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_target.h"

namespace {
zeqfuzz::Entry g_entry = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* name = std::getenv("ZEQ_FUZZ_TARGET");
    const zeqfuzz::Target* target = name ? zeqfuzz::FindTarget(name) : nullptr;
    if (!target) {
        std::fprintf(stderr, "ZEQ_FUZZ_TARGET must name one of:");
        for (const zeqfuzz::Target& t : zeqfuzz::Targets()) std::fprintf(stderr, " %s", t.name);
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    g_entry = target->entry;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return g_entry(data, size);
}
