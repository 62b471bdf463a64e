// The fuzz targets: each reader of outside input has one entry function that
// takes arbitrary bytes, hands them to the reader the way a foreign post
// office, a hostile peer or a damaged disk would, and returns 0.  A fault
// shows as a sanitizer report or an abort (an entry aborts itself where a
// reader breaks a promise of its interface).
//
// Every entry registers itself under the name of its corpus folder
// (tests/fuzz/corpus/<name>/):
//
//     ZEQ_FUZZ_TARGET(sms, SmsInput);
//
// The same entries serve the libFuzzer program (fuzz_main.cpp, built by clang
// with -DZEQ_FUZZ=ON; the environment variable ZEQ_FUZZ_TARGET picks the
// entry) and the regression test that replays every corpus in the normal
// sanitizer build.  A new target is a new file in tests/fuzz/targets/ and a
// new corpus folder; nothing else changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zeqfuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // folder below tests/fuzz/corpus
    Entry entry;
};

struct Registration {
    Registration(const char* name, Entry entry);
};

// Every registered target, sorted by name.
std::vector<Target> Targets();
// The target of that name, or nullptr.
const Target* FindTarget(std::string_view name);

}  // namespace zeqfuzz

#define ZEQ_FUZZ_TARGET(name, entry) \
    static const ::zeqfuzz::Registration zeq_fuzz_registration_##name{#name, entry}
