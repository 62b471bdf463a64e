// Owners of what the allocating calls of the mail layer hand out: a heap
// text (freed with free) and a collection such as a header list (freed with
// CollFree, its items too), both let go on every return.
#pragma once

#include <cstdlib>

#include "store/util/collection.h"

namespace mailheap {

struct HeapText {
    char* p = nullptr;
    ~HeapText() { std::free(p); }
    const char* c() const { return p ? p : ""; }
};

struct ListGuard {
    Collection* list = nullptr;
    ~ListGuard() {
        if (list) CollFree(list);
    }
};

}  // namespace mailheap
