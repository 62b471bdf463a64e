// Messages split into parts of type message/partial: each part's pair of
// files waits in the folder "split.<code>" of the incoming folder (the code
// is made from the part's "id" parameter) until every part 1 .. total is
// there; then the parts are joined into one ordinary pair of the incoming
// folder (the outer header of part 1 without its content fields and
// Subject, then the bodies in order), and the parts are removed.
//
// The parts come from outside.  One id keeps at most kSplitPartsMax parts
// waiting, and a part that could never complete a message (number 0, a
// number or total above kSplitPartsMax, a number above the known total or
// one already waiting) is not filed: the inbound processing delivers it as
// the message it is, so nothing is lost and a flood of parts with one id
// cannot grow a split folder without bound.
//
// The part lists are sorted collections (NewSortedColl): Collections whose
// find, insert and search slots keep the items in the order of their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/util/collection.h"

constexpr uint16_t kSplitPartsMax = 500;
constexpr size_t kSplitIdMax = 255;
constexpr size_t kSplitNameMax = 12;

struct SplitPartEntry {
    char commandName[kSplitNameMax + 1];
    char dataName[kSplitNameMax + 1];
    uint16_t number;
};

struct SplitMessageEntry {
    char id[kSplitIdMax + 1];
    uint16_t total;
    Collection* parts;   // SplitPartEntry, ascending by number
};

// --- sorted collections ------------------------------------------------------
Collection* NewSortedColl(int32_t capacity, int32_t growStep);
int32_t SortedSearch(Collection* coll, void* key, int32_t* index);   // 1 found, 0 not
int32_t SortedIndexOf(Collection* coll, void* item);                 // index, -1
int32_t SortedInsert(Collection* coll, void* item);                  // 0, -1, -2
int32_t CompareKeyValues(void* key1, void* key2);
void* ItemKey(void* item);

// --- part and message entries ------------------------------------------------
// Null when a name or the id does not fit its field (or without memory).
SplitPartEntry* NewSplitPartEntry(const char* commandName, const char* dataName, uint16_t number);
SplitMessageEntry* NewSplitMessageEntry(const char* id, uint16_t total, Collection* parts);
void FreeSplitMessageEntry(void* entry);
Collection* NewSplitPartList(int32_t capacity, int32_t growStep);
int32_t CompareSplitParts(void* a, void* b);

// out holds 4 bytes.
char* SplitFolderCode(char* out, const char* id);

// The "id", "number" and "total" parameters of a part's header read from an
// open data file (a first "From " line is passed over).  1 when the header
// names an id and a number, 0 otherwise.  Absent total: 0.
int ReadSplitPartInfo(int32_t handle, std::string* id, uint32_t* number, uint32_t* total);

void ProcessSplitMessage(const char* code, int* restart);
int CheckSplitMessage(const char* code, Collection** list);
int ReuniteSplitMessage(SplitMessageEntry* entry);

// Whether a part with this id and number may wait in folder "split.<code>"
// for its other parts (see above).
bool MayFileSplitPart(const char* id, uint32_t number, uint32_t total);

// Command files of joined messages not yet put into place by an interrupted
// join ("*.xj" of the incoming folder) are put into place.
void FinishInterruptedJoins();
