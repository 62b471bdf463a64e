// The list of X.28 PADs that telephone lines dial to reach X.25 partners:
// the file "MZEQ.X28" in the mail home folder, written by the set-up wizard.
//
// File (little-endian): 11 header bytes (not interpreted), u16 record count
// n, then n records of 86 bytes.  The file is valid only when its size is
// exactly 13 + 86 x n.  Texts in a record are length-prefixed.
//
// Successive calls rotate through the PADs by the destination's DialIndex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/util/collection.h"

#pragma pack(push, 1)
struct PadRecord {
    uint8_t Note[31];        // at most 30 characters (shown by the wizard)
    uint8_t Telephone[31];   // the PAD's number, at most 30 characters
    uint8_t Nui[17];         // network user identification, at most 16
    uint8_t Password[7];     // at most 6 characters
};
#pragma pack(pop)
static_assert(sizeof(PadRecord) == 86);
static_assert(offsetof(PadRecord, Telephone) == 31);
static_assert(offsetof(PadRecord, Nui) == 62);
static_assert(offsetof(PadRecord, Password) == 79);

constexpr size_t kPadHeaderSize = 11;
constexpr size_t kPadFileHeadSize = 13;   // header and count
constexpr const char* kPadListFileName = "MZEQ.X28";

struct PadList {
    Collection* Records;   // of heap PadRecord copies
};

// The list of the file in the mail home folder (possibly empty); none when
// memory runs out.
PadList* LoadPadList();
// The list of a file image (the reader of LoadPadList); none when memory
// runs out.
PadList* ReadPadListBytes(const uint8_t* data, size_t size);
int FreePadList(PadList* list);
// A heap copy of the record DialIndex chooses (the caller frees it with
// free()), none when the list is empty; DialIndex moves to the next record.
PadRecord* GetPadEntry(uint8_t* dialIndex);

// Writes the list file at path (a DOS path): header bytes (11, may be none
// for zeros) and the records.  1 written, 0 not.
int WritePadList(const char* path, const uint8_t* header, const PadRecord* records, uint16_t count);
// Fills a record's text field (length-prefixed, cut to its field).
void SetPadText(uint8_t* field, size_t fieldSize, const char* text);
// The text of a record field, zero-terminated, into out (fieldSize bytes).
void PadText(char* out, const uint8_t* field, size_t fieldSize);
