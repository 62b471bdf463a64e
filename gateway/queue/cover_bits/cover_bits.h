// The one writer that sets or clears bits of a cover record's first flag
// word in place, under a byte-range lock of the whole file (the mail client
// and other gateways touch the same records), and the registration of the
// gateway's services that the store's outgoing bookkeeping calls.
//
// Flag 0x2000 means "on its way over the line whose number the line byte
// holds": setting it stores this gateway's line number (FaxGlob), clearing
// it stores 0.  A cover already on its way over another line is not claimed
// a second time: setting 0x2000 on it is refused (result 0).
#pragma once

#include <cstdint>

struct CoverRecord;

// cover: 430 bytes, read into when read is non-zero, else written as it is
// (with the bits applied).  keepDate: the file gets the cover's creation
// time afterwards.  1 when the record was written whole, else 0 (the file
// missing, locked by another holder, on line elsewhere, or a short write).
int NastavBit(CoverRecord* cover, const char* path, uint16_t bits, int set, int32_t keyNumber, int read,
              int keepDate, const uint8_t* keyBase);

// Registers NastavBit and the line settings (FaxGlob: PutOff, Cleanup,
// PrackomCleanup, LineNumber) with the store's bookkeeping.
void InstallBookkeepingHooks();
