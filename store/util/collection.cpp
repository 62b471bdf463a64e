/*
 * Keeps an array of item pointers that grows on insertion and reports errors and frees items
 * through the procedure slots set by NewColl. Appending goes through CollInsertAt, which calls
 * CollSetLimit when the array is full. Removing only drops a pointer, while the freeing functions
 * also pass the item to the freeItem slot, so that slot must match how the items were allocated.
 */
#include "store/util/collection.h"

#include <cstdlib>
#include <cstring>

#include "store/util/log.h"

Collection* NewColl(int32_t capacity, int32_t growStep) {
    // The zeroed header is a valid empty collection for CollSetLimit, and it leaves the slots of
    // the ordered form null.
    auto* coll = static_cast<Collection*>(std::calloc(1, sizeof(Collection)));
    if (!coll) return nullptr;
    if (CollSetLimit(coll, capacity) != 0) {
        std::free(coll);
        return nullptr;
    }
    coll->growStep = growStep;
    coll->error = CollDefaultError;
    coll->freeItem = CollDefaultFreeItem;
    coll->destroy = CollFree;
    coll->find = CollIndexOf;
    coll->insert = CollAppend;
    return coll;
}

int CollSetLimit(Collection* coll, int32_t n) {
    // The limit never drops below count, so shrinking loses no items: with 5 items a request for 2
    // gives 5.
    int32_t m = n > coll->count ? n : coll->count;
    if (m > kCollMaxCapacity) m = kCollMaxCapacity;
    if (m < 0) m = 0;
    if (m == coll->capacity) return 0;
    void** array = nullptr;
    if (m > 0) {
        // The new array is obtained before the old one is released, so a failure leaves the
        // collection as it was.
        array = static_cast<void**>(std::malloc(static_cast<size_t>(m) * sizeof(void*)));
        if (!array) return 1;
        if (coll->count > 0) std::memcpy(array, coll->items, static_cast<size_t>(coll->count) * sizeof(void*));
    }
    if (coll->capacity != 0) std::free(coll->items);
    coll->items = array;
    coll->capacity = m;
    return 0;
}

void* CollAt(Collection* coll, int32_t index) {
    if (index < 0 || index >= coll->count) {
        coll->error(-1, index);
        return nullptr;
    }
    return coll->items[index];
}

int CollInsertAt(Collection* coll, int32_t index, void* item) {
    // index equal to count is allowed and means append.
    if (index < 0 || index > coll->count) {
        coll->error(-1, index);
        return -1;
    }
    if (coll->count == coll->capacity) {
        // Added in 64 bits, since capacity plus a large growStep can exceed int32_t before the cap
        // applies.
        int64_t wanted = static_cast<int64_t>(coll->capacity) + coll->growStep;
        if (wanted > kCollMaxCapacity) wanted = kCollMaxCapacity;
        CollSetLimit(coll, static_cast<int32_t>(wanted));
        // Comparing capacities catches a failed allocation, a growStep of 0 and a collection
        // already at the maximum alike. The item is then not stored and stays with the caller.
        if (coll->capacity == coll->count) {
            coll->error(-2, index);
            return -2;
        }
    }
    if (coll->count > index)
        std::memmove(coll->items + index + 1, coll->items + index,
                     static_cast<size_t>(coll->count - index) * sizeof(void*));
    coll->items[index] = item;
    ++coll->count;
    return 0;
}

int CollAppend(Collection* coll, void* item) { return CollInsertAt(coll, coll->count, item); }

int CollRemoveAt(Collection* coll, int32_t index) {
    if (index < 0 || index >= coll->count) {
        coll->error(-1, index);
        return 1;
    }
    // Removing the last item moves zero bytes; the capacity is left alone.
    std::memmove(coll->items + index, coll->items + index + 1,
                 static_cast<size_t>(coll->count - index - 1) * sizeof(void*));
    --coll->count;
    return 0;
}

void CollFreeAt(Collection* coll, int32_t index) {
    // Fetched first, because the removal overwrites the slot.
    void* item = CollAt(coll, index);
    bool removed = CollRemoveAt(coll, index) == 0;
    // A bad index leaves nothing to free; a user's free-item procedure is
    // never handed a null pointer.
    if (removed) coll->freeItem(item);
}

// The array is kept, so the collection can be filled again.
void CollFreeAll(Collection* coll) {
    for (int32_t i = 0; i < coll->count; ++i) coll->freeItem(coll->items[i]);
    coll->count = 0;
}

void CollFree(Collection* coll) {
    if (!coll) return;
    if (coll->capacity != 0) {
        CollFreeAll(coll);
        std::free(coll->items);
    }
    std::free(coll);
}

// Compares pointers, not contents, and returns the first match.
int32_t CollIndexOf(Collection* coll, void* item) {
    for (int32_t i = 0; i < coll->count; ++i)
        if (coll->items[i] == item) return i;
    return -1;
}

void CollDefaultError(int32_t code, int32_t index) { LogAlways("Co Error: %5d %5d\n", code, index); }

// Suits items from malloc, such as DupString results; others need their own freeItem slot.
void CollDefaultFreeItem(void* item) {
    if (item) std::free(item);
}

char* DupString(const char* text) {
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}
