/*
 * Keeps one process-wide table of named fuzz entries. Registration objects fill it through their
 * constructor, and a repeated name aborts the program. Targets hands out a sorted copy, while
 * FindTarget points into the table itself.
 */
#include "tests/fuzz/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zeqfuzz {
namespace {

// A function-local table: registrations run during static initialisation,
// in whatever order the objects were linked.
std::vector<Target>& Table() {
    static std::vector<Target> table;
    return table;
}

}  // namespace

Registration::Registration(const char* name, Entry entry) {
    for (const Target& t : Table())
        if (std::string_view(t.name) == name) {
            std::fprintf(stderr, "fuzz target %s registered twice\n", name);
            std::abort();
        }
    Table().push_back({name, entry});
}

std::vector<Target> Targets() {
    std::vector<Target> sorted = Table();
    std::sort(sorted.begin(), sorted.end(),
              [](const Target& a, const Target& b) { return std::string_view(a.name) < b.name; });
    return sorted;
}

// The pointer holds until the next registration, since push_back may move the table's elements.
const Target* FindTarget(std::string_view name) {
    for (const Target& t : Table())
        if (name == t.name) return &t;
    return nullptr;
}

}  // namespace zeqfuzz
