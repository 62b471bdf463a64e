// Owners of what the inbound processing gets from the allocating calls of
// the mail layer: a heap text (freed with free) and a collection (freed
// with CollFree, its items too), both let go on every return.
#pragma once

#include <cstdlib>

#include "store/util/collection.h"

namespace inbound {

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

}  // namespace inbound
