// Collection: the growable array of item pointers that package lists,
// destination lists, address lists and the mailbox service's lists are built
// on.  Behaviour on errors, on freeing items, on finding and on inserting is
// given by procedure slots in the header, which a user may replace after
// NewColl.  The collection owns its items in the sense that CollFreeAt,
// CollFreeAll and CollFree hand them to the free-item slot.
//
// Results: CollInsertAt/CollAppend 0, -1 bad index, -2 cannot grow;
// CollRemoveAt 0 or 1 (bad index); CollSetLimit 0 or 1 (no memory); null from
// CollAt on a bad index and from NewColl when memory runs out.  Every bad
// index and failed growth is reported through the error slot first (code -1 or
// -2 with the index); the default writes "Co Error: %5d %5d" to the log.
#pragma once

#include <cstdint>

struct Collection;

typedef void (*CollErrorProc)(int32_t code, int32_t index);
typedef void (*CollFreeItemProc)(void* item);
typedef void (*CollDestroyProc)(Collection* coll);
typedef int32_t (*CollFindProc)(Collection* coll, void* item);
typedef int32_t (*CollInsertProc)(Collection* coll, void* item);
// Slots of the ordered form; no operation here reads them.
typedef int32_t (*CollCompareProc)(void* key1, void* key2);
typedef void* (*CollKeyOfProc)(void* item);
typedef int32_t (*CollSearchProc)(Collection* coll, void* key, int32_t* index);

constexpr int32_t kCollMaxCapacity = 0x1FFFFFFF;

struct Collection {
    void** items;        // capacity entries; null when capacity is 0
    int32_t count;       // items in use
    int32_t capacity;    // entries allocated, at most kCollMaxCapacity
    int32_t growStep;    // entries added when an insert finds the array full
    CollErrorProc error;
    CollFreeItemProc freeItem;
    CollDestroyProc destroy;
    CollFindProc find;
    CollInsertProc insert;
    int32_t duplicates;  // ordered form: whether equal keys may coexist
    CollCompareProc compare;
    CollKeyOfProc keyOf;
    CollSearchProc search;
};

Collection* NewColl(int32_t capacity, int32_t growStep);
int CollSetLimit(Collection* coll, int32_t n);
void* CollAt(Collection* coll, int32_t index);
int CollInsertAt(Collection* coll, int32_t index, void* item);
int CollAppend(Collection* coll, void* item);
int CollRemoveAt(Collection* coll, int32_t index);
// Removes the item at index and hands it to the free-item slot; after a bad
// index (reported twice, by CollAt and CollRemoveAt) nothing is freed.
void CollFreeAt(Collection* coll, int32_t index);
void CollFreeAll(Collection* coll);
void CollFree(Collection* coll);
int32_t CollIndexOf(Collection* coll, void* item);
void CollDefaultError(int32_t code, int32_t index);
void CollDefaultFreeItem(void* item);
// Heap copy of a NUL-terminated text (free with free()); null when memory runs out.
char* DupString(const char* text);
