// Cover flag bits under a whole-file lock.
#include "gateway/queue/cover_bits/cover_bits.h"

#include <cerrno>

#include "gateway/main/fax_glob.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// Length of the lock range from offset 0, large enough to cover the record and anything after it.
constexpr uint32_t kWholeFile = 0x7FFFFFFF;
const uint8_t kNoKey[17] = {0};

uint8_t OwnLine() { return FaxGlobPtr ? FaxGlobPtr->LineNumber : 0; }

// Without FaxGlobPtr the settings in out stay as the caller filled them.
void SettingsFromFaxGlob(OutgoingSettings* out) {
    if (!FaxGlobPtr) return;
    out->PutOff = FaxGlobPtr->PutOff;
    out->Cleanup = FaxGlobPtr->Cleanup;
    out->PrackomCleanup = FaxGlobPtr->PrackomCleanup;
    out->LineNumber = FaxGlobPtr->LineNumber;
}

}  // namespace

// Opens the record, locks it, optionally reads it, changes the flags in cover and writes all of
// cover back. With read 0 the caller's copy replaces the stored record, so it must be complete and
// current.
int NastavBit(CoverRecord* cover, const char* path, uint16_t bits, int set, int32_t keyNumber, int read,
              int keepDate, const uint8_t* keyBase) {
    if (!cover || !path) return 0;
    const uint8_t* key = keyBase ? keyBase : kNoKey;
    SetCipherKeySet1(key, keyNumber);
    SetCipherKeySet0(key, keyNumber);
    CipherWriteMode = 0;
    CipherReadMode = 0;
    int32_t file = OpenCipherFile(0, 0, path, O_RDWR);
    if (file < 0) {
        LogMasked(LOG_QUEUE, "Nastav bit - reset2 %s  %d\n", path, errno);
        return 0;
    }
    if (!LockRange(path, file, 0, kWholeFile)) {
        CloseCipherFile(file);
        LogMasked(LOG_QUEUE, "Nastav bit - lock %s\n", path);
        return 0;
    }
    // Every way out after the lock goes through here. The unlock comes first because it needs the
    // file still open; the result is that of the close.
    auto release = [&] {
        UnlockRange(path, file, 0, kWholeFile);
        return CloseCipherFile(file);
    };
    // Only setting COVER_ON_LINE is a claim. The stored record is then read even when read is 0,
    // to see whether another line holds it, but cover is not replaced by it.
    const bool claim = set && (bits & COVER_ON_LINE);
    if (read || claim) {
        CoverRecord current;
        if (ReadCipherFile(file, &current, sizeof current) != static_cast<int32_t>(sizeof current)) {
            release();
            return 0;
        }
        // The read moved the file position; without going back the write would land behind the
        // record instead of over it.
        SeekCipherFile(file, 0);
        // Claimed under the lock: only one line at a time has a cover on its way.
        if (claim && (current.Flags & COVER_ON_LINE) && current.Line != OwnLine()) {
            release();
            LogMasked(LOG_QUEUE, "Nastav bit - linka %d %s\n", current.Line, path);
            return 0;
        }
        if (read) *cover = current;
    }
    if (set) cover->Flags = static_cast<uint16_t>(cover->Flags | bits);
    else cover->Flags = static_cast<uint16_t>(cover->Flags & ~bits);
    // The line byte changes only together with COVER_ON_LINE; setting or clearing other bits
    // leaves it alone.
    if (bits & COVER_ON_LINE) cover->Line = set ? OwnLine() : 0;
    int32_t written = WriteCipherFile(file, cover, sizeof *cover);
    const bool whole = written == static_cast<int32_t>(sizeof *cover);
    if (!whole) LogMasked(LOG_QUEUE, "Nastav bit - write %s %d %d\n", path, errno, static_cast<int>(written));
    if (release() != 0) LogMasked(LOG_QUEUE, "Nastav bit - close %s %d\n", path, errno);
    if (!whole) {
        LogMasked(LOG_QUEUE, "Nastav bit - zapis %s %d %d\n", path, errno, static_cast<int>(written));
        return 0;
    }
    // The date is set after the close, so that the write just done cannot stamp the file again. A
    // failure here is logged and the result stays 1.
    if (keepDate && SetFileDosTime(path, cover->Created) != 0)
        LogMasked(LOG_DELIVERY, "Nelze nastavit datum cas : %s %s", path, DosDateTimeText(cover->Created));
    return 1;
}

void InstallBookkeepingHooks() {
    SetCoverBitsWriter(NastavBit);
    SetOutgoingSettingsSource(SettingsFromFaxGlob);
}
