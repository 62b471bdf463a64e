// The period archive.  See period_archive.h.
#include "store/archive/period_archive.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codec/dictionary_codec.h"
#include "store/config/post_office.h"
#include "store/util/checksum.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// Keeps the archive of each day as a pair of files: a data file of entries, each a header followed
// by its bytes, and an index of fixed-size entries pointing into it. One global state holds the
// open pair, the index cache and the file being added, and the codec callbacks reach their input
// and output through it. A pair has to be opened before anything is added or searched, and opening
// also resets the cipher keys. Adding writes the data first and the index entry last, and a
// consignment ends with its cover record. The marking operations walk the index by cover name and
// rewrite the matching record where it stands.
constexpr uint32_t kSampleSize = 2048;
constexpr uint32_t kCachedEntries = 20;
constexpr uint32_t kCopyPiece = 32768;
constexpr uint32_t kCoverSize = sizeof(CoverRecord);

// One pair is open at a time: opening another closes the current one. The codec callbacks ignore
// their context argument and work on this state instead.
struct OpenArchiveState {
    int32_t index = -1;
    int32_t data = -1;
    int mode = 0;
    // Start of the range that an append locks. The index grows while files are added, so unlocking
    // needs this stored value and not the current length.
    uint32_t indexLengthAtOpen = 0;
    uint32_t dataLengthAtOpen = 0;
    char indexPath[kDosPathSize] = {};
    char dataPath[kDosPathSize] = {};
    // Borrowed from the caller of OpenArchive and not freed here, so it has to outlive the adding.
    // Null means that files are stored without compression.
    char* workArea = nullptr;
    uint16_t dictionarySize = 4096;
    uint16_t compressionKind = kLiteralAscii;
    // Index cache: up to 20 entries read at cachePosition.
    uint8_t cache[kCachedEntries * sizeof(ArchiveIndexEntry)] = {};
    uint32_t cachePosition = 0;
    // Counts whole entries only; the bytes of a torn last entry are left out.
    uint32_t cacheBytes = 0;
    bool cacheValid = false;
    // The file being added.
    ArchiveEntryHeader header = {};
    ArchiveIndexEntry entry = {};
    uint8_t sample[kSampleSize] = {};
    uint32_t sampleLength = 0;
    // Bytes of the sample already handed out. The trial and the real pass share this counter, so
    // it is set back to 0 before each.
    uint32_t sampleGiven = 0;
    bool samplePending = false;
    int32_t source = -1;
    // Running value, not yet complemented; the entry header receives its complement.
    uint32_t crc = 0xFFFFFFFF;
    bool crcOn = false;
    bool writeShort = false;
    uint32_t trialBytes = 0;
};

OpenArchiveState Archive;

const uint8_t* KeyBase() { return PostOfficeKeyField(PostOfficeCfg); }

// Resets the handle to -1, so closing a second time does nothing.
void CloseHandle(int32_t& handle) {
    if (handle >= 0) CloseCipherFile(handle);
    handle = -1;
}

// Writes a copy, so that the caller's bytes stay plain.
bool WriteAll(int32_t handle, const void* bytes, uint32_t n) {
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
    return WriteCipherFileInPlace(handle, copy.data(), n) == static_cast<int32_t>(n);
}

bool ReadAll(int32_t handle, void* bytes, uint32_t n) {
    return ReadCipherFile(handle, bytes, n) == static_cast<int32_t>(n);
}

// Writes a length byte and then the text, so the field needs capacity + 1 bytes. Longer text is
// cut to the capacity, and bytes behind the text keep their old values.
void SetLpText(uint8_t* field, size_t capacity, const char* text) {
    size_t n = std::min(std::strlen(text), capacity);
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text, n);
}

// Counts the bytes that mark a sample as binary: below 9, 11, 12, 14 to 31.
uint16_t LiteralModeOf(const uint8_t* sample, uint32_t n) {
    // One percent of the sample, but at least 1, may be such bytes. A full sample of 2048 gives
    // 20, so the 21st makes it binary; below 200 bytes the second one does. An empty sample counts
    // as ASCII.
    uint32_t threshold = std::max<uint32_t>(n / 100, 1);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = sample[i];
        if (b < 9 || b == 11 || b == 12 || (b >= 14 && b <= 31)) {
            if (++count > threshold) return kLiteralBinary;
        }
    }
    return kLiteralAscii;
}

// --- codec callbacks -------------------------------------------------------

// The sample first (once), then the rest of the source; every byte handed
// out goes into the CRC while it is on.
uint16_t ArchiveRead(char* buffer, uint16_t* size, void*) {
    uint32_t n = 0;
    if (Archive.samplePending) {
        // One call never mixes the sample with the source. If 4096 bytes are asked for while 2048
        // are pending, it returns 2048 and the next call reads the source, which already stands
        // just behind the sample.
        n = std::min<uint32_t>(*size, Archive.sampleLength - Archive.sampleGiven);
        std::memcpy(buffer, Archive.sample + Archive.sampleGiven, n);
        Archive.sampleGiven += n;
        if (Archive.sampleGiven == Archive.sampleLength) Archive.samplePending = false;
    } else if (Archive.source >= 0) {
        int32_t got = ReadCipherFile(Archive.source, buffer, *size);
        n = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    // Taken over the plain bytes here, before ArchiveWrite gets the same buffer and may encrypt it
    // in place.
    if (Archive.crcOn && n) Archive.crc = Crc32Buffer(n, Archive.crc, buffer);
    return static_cast<uint16_t>(n);
}

void ArchiveWrite(char* buffer, uint16_t* size, void*) {
    int32_t put = WriteCipherFileInPlace(Archive.data, buffer, *size);
    // A short or failed write is remembered in the state, since the codec may go on regardless;
    // ArchiveAddFile looks at it afterwards. A negative result is reported as 0 bytes.
    if (put != *size) {
        Archive.writeShort = true;
        *size = static_cast<uint16_t>(put > 0 ? put : 0);
    }
}

uint16_t TrialRead(char* buffer, uint16_t* size, void*) {
    uint32_t n = std::min<uint32_t>(*size, Archive.sampleLength - Archive.sampleGiven);
    std::memcpy(buffer, Archive.sample + Archive.sampleGiven, n);
    Archive.sampleGiven += n;
    return static_cast<uint16_t>(n);
}

// Only counts the output, so the trial leaves the data file untouched.
void TrialWrite(char*, uint16_t* size, void*) { Archive.trialBytes += *size; }

// --- helpers of the marking operations -------------------------------------

void SetBothKeySetsToOffice() {
    SetCipherKeySet0(KeyBase(), 0);
    SetCipherKeySet1(KeyBase(), 0);
    CipherReadMode = 0;
    CipherWriteMode = 0;
}

// The letters a pair can have: '@' or 0 for the main pair, a letter for an
// alternate one.  The letter comes from a cover record, which may have come
// from another office; any other byte would reach into the path.
bool IsArchiveLetter(char letter) {
    return letter == 0 || letter == '@' || (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

// The entry header that the cursor's entry points to, when it is the
// header of an archived cover record of the entry's name: only such an
// entry is read or rewritten as a cover, so that a damaged index never
// makes a rewrite land on another file's bytes.
bool ReadCoverHeader(const ArchiveCursor* cursor, ArchiveEntryHeader* h) {
    // An empty name marks an entry that holds participant numbers, whose Position is not a file
    // offset. The limit of 12 keeps the name comparison inside its 13-byte field.
    if (Archive.data < 0 || cursor->Entry.Name[0] == 0 || cursor->Entry.Name[0] > 12) return false;
    SeekCipherFile(Archive.data, cursor->Entry.Position);
    if (!ReadAll(Archive.data, h, sizeof *h)) return false;
    return h->Signature == 'A' && h->Version == 100 && h->Method == ARCHIVE_STORED &&
           h->StoredLength == kCoverSize && h->Length == kCoverSize && h->Name[0] <= 12 &&
           CompareArchiveNames(h->Name, cursor->Entry.Name);
}

// Eight hex digits and ".ZAS" fill the 12 characters exactly: 0x1A2B3C gives "001A2B3C.ZAS". The
// output needs 13 bytes with the length byte.
void CoverName(uint8_t* out, uint32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX.ZAS", static_cast<unsigned long>(number));
    SetLpText(out, 12, text);
}

}  // namespace

// The date is in DOS form: 7 bits of years since 1980, 4 of month, 5 of day. 0x5A6F gives 1980 +
// 45, month 3, day 15, so letter 'B' ends the index path in "2025\03\15b.ind". The folder is
// joined as it is and has to bring its own trailing separator. Returns 0 and leaves both outputs
// alone when the letter or the length does not fit.
int ArchivePairPaths(const char* archiveFolder, uint16_t date, char letter, char* indexPath,
                     char* dataPath) {
    if (!IsArchiveLetter(letter)) return 0;
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0f, day = date & 0x1f;
    char base[kDosPathSize + 8];
    int n;
    if (letter != '@' && letter != 0) {
        char lower = plat::AsciiLower(letter);
        n = std::snprintf(base, sizeof base, "%s%04d%c%02d\\%02d%c.", archiveFolder, year, '\\', month, day, lower);
    } else {
        n = std::snprintf(base, sizeof base, "%s%04d%c%02d\\%02d.", archiveFolder, year, '\\', month, day);
    }
    // Room is needed for three letters of extension and the final zero. snprintf returns the full
    // length even when it cut the text, so a cut base is refused here too.
    if (n < 0 || static_cast<size_t>(n) + 3 >= kDosPathSize) return 0;
    std::memcpy(indexPath, base, static_cast<size_t>(n));
    std::memcpy(indexPath + n, "ind", 4);
    std::memcpy(dataPath, base, static_cast<size_t>(n));
    std::memcpy(dataPath + n, "dat", 4);
    return 1;
}

// Opens the pair of a day and reports through the error value, where 0 means open. Append mode
// creates what is missing and locks the index from its current end; other modes do neither. A
// failure leaves both handles closed, and the busy code is the one ArchiveConsignment waits on.
void OpenArchive(uint16_t date, const char* letter, int mode, char* workArea, int* error) {
    // Has to come before the state is overwritten: releasing the old lock needs the old mode, path
    // and index length.
    CloseArchive();
    // Both sets: reads of the pair take set 0, every write set 1.
    SetCipherKeySet0(KeyBase(), 0);
    SetCipherKeySet1(KeyBase(), 0);
    CipherReadMode = 0;
    *error = 0;
    Archive.mode = mode;
    Archive.workArea = workArea;
    Archive.dictionarySize = 4096;
    Archive.compressionKind = kLiteralAscii;
    Archive.cacheValid = false;

    const char* folder = PostOfficeCfg ? PostOfficeCfg->AdresarSArchivem : "";
    if (!*folder) {
        *error = ARCHIVE_NO_FOLDER;
        return;
    }
    if (!IsArchiveLetter(letter ? *letter : 0)) {
        *error = ARCHIVE_NO_ARCHIVE;   // no pair can have that letter
        return;
    }
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0f;
    char monthFolder[kDosPathSize + 16];
    std::snprintf(monthFolder, sizeof monthFolder, "%s%04d%c%02d", folder, year, '\\', month);
    if (mode == ARCHIVE_APPEND) MakeDirs(monthFolder);
    if (!FolderExists(monthFolder) ||
        !ArchivePairPaths(folder, date, letter ? *letter : 0, Archive.indexPath, Archive.dataPath)) {
        *error = ARCHIVE_NO_MONTH_FOLDER;
        return;
    }

    // Data without an index cannot be searched. The opposite case, an index without data, goes on
    // to the creation below, which empties the index.
    if (!FileExists(Archive.indexPath) && FileExists(Archive.dataPath)) {
        *error = ARCHIVE_INCONSISTENT;
        return;
    }
    if (!FileExists(Archive.dataPath)) {
        if (mode != ARCHIVE_APPEND) {
            *error = ARCHIVE_NO_ARCHIVE;
            return;
        }
        // The data file is made exclusively: a writer that loses the race to
        // another creator uses the pair the other made.
        // A pair that could not be made whole is removed again: a data file
        // without its index, or headers cut short, would refuse every later
        // open of the day's pair (error 10) even once the cause is gone.
        int32_t data = OpenCipherFile(0, kCipherStream, Archive.dataPath, O_WRONLY | O_CREAT | O_EXCL | plat::kOpenBinary);
        if (data >= 0) {
            int32_t index = OpenCipherFile(0, kCipherStream, Archive.indexPath,
                                           O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
            if (index < 0) {
                CloseCipherFile(data);
                plat::RemoveFile(Archive.dataPath);
                *error = ARCHIVE_NOT_CREATED;
                return;
            }
            LockRange(Archive.indexPath, index, 0, kArchiveLockEnd);
            ArchiveFileHeader h = {8, {'M', 'A', 'I', 'L', 'Z', 'E', 'Q', 'I'}, 0, date};
            bool ok = WriteAll(index, &h, sizeof h);
            h.Text[7] = 'A';
            ok = WriteAll(data, &h, sizeof h) && ok;
            UnlockRange(Archive.indexPath, index, 0, kArchiveLockEnd);
            CloseCipherFile(index);
            CloseCipherFile(data);
            if (!ok) {
                plat::RemoveFile(Archive.indexPath);
                plat::RemoveFile(Archive.dataPath);
                *error = ARCHIVE_HEADER_NOT_WRITTEN;
                return;
            }
        }
        if (!FileExists(Archive.indexPath) || !FileExists(Archive.dataPath)) {
            *error = !FileExists(Archive.dataPath) ? ARCHIVE_NOT_CREATED : ARCHIVE_INCONSISTENT;
            return;
        }
    }

    Archive.index = OpenCipherFile(0, kCipherStream, Archive.indexPath, O_RDWR | plat::kOpenBinary);
    if (Archive.index < 0) {
        *error = ARCHIVE_BUSY;
        return;
    }
    Archive.indexLengthAtOpen = CipherFileLength(Archive.index);
    // Locking from the end of the index keeps a second appender out while the existing entries
    // stay outside the range. When the lock is refused the index is closed again, so the caller
    // can simply retry.
    if (mode == ARCHIVE_APPEND &&
        !LockRange(Archive.indexPath, Archive.index, Archive.indexLengthAtOpen, kArchiveLockEnd)) {
        CloseHandle(Archive.index);
        *error = ARCHIVE_BUSY;
        return;
    }
    Archive.data = OpenCipherFile(0, kCipherStream, Archive.dataPath, O_RDWR | plat::kOpenBinary);
    if (Archive.data < 0) {
        if (mode == ARCHIVE_APPEND)
            UnlockRange(Archive.indexPath, Archive.index, Archive.indexLengthAtOpen, kArchiveLockEnd);
        CloseHandle(Archive.index);
        *error = ARCHIVE_DATA_NOT_OPENED;
        return;
    }
    Archive.dataLengthAtOpen = CipherFileLength(Archive.data);

    ArchiveFileHeader hi{}, hd{};
    bool ok = ReadAll(Archive.index, &hi, sizeof hi) && ReadAll(Archive.data, &hd, sizeof hd);
    auto textIs = [](const ArchiveFileHeader& h, const char* text) {
        return h.Length <= 8 && std::memcmp(h.Text, text, h.Length) == 0;
    };
    // Both files must carry their own text and the requested date, which catches swapped files or
    // a pair from another day. CloseArchive then also releases the append lock.
    if (!ok || !textIs(hi, "MAILZEQI") || !textIs(hd, "MAILZEQA") || hi.Date != date || hd.Date != date) {
        CloseArchive();
        *error = ARCHIVE_INCONSISTENT;
        return;
    }
    Archive.cacheValid = false;
}

// The lock is released before the index handle it belongs to is closed. Handles already at -1 are
// skipped, so calling this with nothing open is harmless.
void CloseArchive() {
    CloseHandle(Archive.data);
    if (Archive.index >= 0 && Archive.mode == ARCHIVE_APPEND)
        UnlockRange(Archive.indexPath, Archive.index, Archive.indexLengthAtOpen, kArchiveLockEnd);
    CloseHandle(Archive.index);
    Archive.cacheValid = false;
}

// Steps over the file header and already reads the first entry, so a loop can test the end flag
// before its first pass.
void RewindArchiveIndex(ArchiveCursor* cursor, int* end) {
    cursor->Next = sizeof(ArchiveFileHeader);
    ReadArchiveIndex(cursor, end);
}

// Copies the entry at the cursor and moves the cursor on by one. At the end the entry is zeroed
// and the cursor stays where it was. A cursor holds only a position; the cached bytes belong to
// the shared state.
void ReadArchiveIndex(ArchiveCursor* cursor, int* end) {
    const uint32_t at = cursor->Next;
    const uint32_t size = sizeof(ArchiveIndexEntry);
    // The whole entry must lie inside the cache. With 340 bytes cached from P, the entry at P +
    // 323 is the last one served, and P + 340 causes a new read.
    if (!(Archive.cacheValid && at >= Archive.cachePosition && at + size <= Archive.cachePosition + Archive.cacheBytes)) {
        Archive.cacheValid = false;
        int32_t got = -1;
        if (Archive.index >= 0) {
            SeekCipherFile(Archive.index, at);
            got = ReadCipherFile(Archive.index, Archive.cache, sizeof Archive.cache);
        }
        // A torn last entry (fewer than 17 bytes) ends the index like its end.
        if (got < static_cast<int32_t>(size)) {
            std::memset(&cursor->Entry, 0, sizeof cursor->Entry);
            *end = 1;
            return;
        }
        Archive.cachePosition = at;
        // Rounds down to whole entries: 60 bytes read give 3 entries or 51 bytes. The next call
        // then reads at the torn fourth one and reports the end.
        Archive.cacheBytes = static_cast<uint32_t>(got) / size * size;
        Archive.cacheValid = true;
    }
    const uint32_t offset = (at - Archive.cachePosition) / size * size;
    std::memcpy(&cursor->Entry, Archive.cache + offset, size);
    cursor->Next = at + size;
    *end = 0;
}

int ReadArchivedCover(const ArchiveCursor* cursor, CoverRecord* cover) {
    ArchiveEntryHeader h;
    if (!ReadCoverHeader(cursor, &h)) return 0;
    // No seek is needed, because ReadCoverHeader leaves the data file just behind the header,
    // where the record begins.
    return ReadAll(Archive.data, cover, kCoverSize) ? 1 : 0;
}

int RewriteArchivedCover(const ArchiveCursor* cursor, const CoverRecord* cover) {
    struct {
        ArchiveEntryHeader header;
        CoverRecord cover;
    } entry;
    // Padding between the two members would end up in the file and shift the record, so the single
    // write depends on this equality.
    static_assert(sizeof entry == sizeof(ArchiveEntryHeader) + sizeof(CoverRecord));
    if (!ReadCoverHeader(cursor, &entry.header)) return 0;
    // The header's CRC follows the new bytes; header and record go in one write.
    entry.header.Crc = ~Crc32Buffer(kCoverSize, 0xFFFFFFFF, cover);
    entry.cover = *cover;
    // Reading the header moved the file on, so the write has to go back to the start of the entry.
    // The size does not change, and the entries behind it stay intact.
    SeekCipherFile(Archive.data, cursor->Entry.Position);
    return WriteAll(Archive.data, &entry, sizeof entry) ? 1 : 0;
}

// Returns 1 for equal names, unlike strcmp, and ignores ASCII case. The length byte steers the
// loop unchecked, so the caller has to know that it fits the field.
int CompareArchiveNames(const uint8_t* a, const uint8_t* b) {
    if (a[0] != b[0]) return 0;
    for (unsigned i = 1; i <= a[0]; ++i) {
        if (plat::AsciiUpper(a[i]) != plat::AsciiUpper(b[i])) return 0;
    }
    return 1;
}

// Returns the bytes really copied; fewer than n means that the source ended or a write fell short.
// 70000 bytes go in pieces of 32768, 32768 and 4464. A work area, when there is one, serves as the
// buffer and has to hold 32768 bytes.
uint32_t CopyByCallbacks(uint32_t n) {
    std::vector<char> own;
    char* buffer = Archive.workArea;
    if (!buffer) {
        own.resize(kCopyPiece);
        buffer = own.data();
    }
    uint32_t copied = 0;
    while (copied < n) {
        uint32_t want = std::min(n - copied, kCopyPiece);
        uint32_t got = 0;
        // The callbacks move at most 65,535 bytes a call; 32,768 fits.
        uint16_t ask = static_cast<uint16_t>(want);
        got = ArchiveRead(buffer, &ask, nullptr);
        if (got == 0) break;
        uint16_t put = static_cast<uint16_t>(got);
        ArchiveWrite(buffer, &put, nullptr);
        if (put == 0) break;
        copied += put;
        if (put < got) break;
    }
    return copied;
}

// Appends one file to the open pair, imploded when that pays and stored otherwise. The header is
// written twice: first to take its place, then with the final method, CRC and stored length. The
// index entry follows last, so an addition that failed earlier is not listed. The name is turned
// to upper case in the caller's buffer.
void ArchiveAddFile(const char* path, char* name, int* error) {
    char lower[kDosPathSize];
    std::snprintf(lower, sizeof lower, "%s", path);
    LowerAscii(lower);
    if (!FileExists(lower) || Archive.data < 0 || Archive.index < 0) {
        *error = ARCHIVE_SOURCE_MISSING;
        return;
    }
    // The source is only read.
    Archive.source = OpenCipherFile(0, CipherReadMode, lower, O_RDONLY | plat::kOpenBinary);
    if (Archive.source < 0) {
        *error = ARCHIVE_SOURCE_MISSING;
        return;
    }
    const uint32_t length = CipherFileLength(Archive.source);

    // Sample and literal mode.
    int32_t got = ReadCipherFile(Archive.source, Archive.sample, std::min(length, kSampleSize));
    Archive.sampleLength = got > 0 ? static_cast<uint32_t>(got) : 0;
    Archive.compressionKind = LiteralModeOf(Archive.sample, Archive.sampleLength);

    UpperAscii(name);
    ArchiveEntryHeader& h = Archive.header;
    h = ArchiveEntryHeader{};
    h.Signature = 'A';
    h.Version = 100;
    h.Length = length;
    SetLpText(h.Name, 12, name);

    // Trial on the sample.  Without a work area the file is stored.
    uint8_t method = ARCHIVE_IMPLODED;
    if (!Archive.workArea) {
        method = ARCHIVE_STORED;
    } else {
        Archive.trialBytes = 0;
        Archive.sampleGiven = 0;
        uint16_t kind = Archive.compressionKind, dictionary = Archive.dictionarySize;
        ImplodeData(TrialRead, TrialWrite, Archive.workArea, kind, dictionary);
        // Stored when the trial keeps more than 90 percent, in whole numbers: for 2048 bytes, 1863
        // gives 90 and is imploded, 1864 gives 91 and is stored. The length test also avoids a
        // division by zero for an empty file.
        if (Archive.sampleLength > 0 && Archive.trialBytes * 100 / Archive.sampleLength > 90) method = ARCHIVE_STORED;
    }

    // The entry begins at the present end of the data file. The length is taken before writing,
    // because the index entry and the later header rewrite both need this offset.
    const uint32_t position = CipherFileLength(Archive.data);
    Archive.entry = ArchiveIndexEntry{};
    std::memcpy(Archive.entry.Name, h.Name, sizeof h.Name);
    Archive.entry.Position = position;
    SeekCipherFile(Archive.data, position);
    h.Method = method;
    if (!WriteAll(Archive.data, &h, sizeof h)) {
        CloseHandle(Archive.source);
        *error = ARCHIVE_WRITE_SHORT;
        return;
    }
    const uint32_t dataStart = position + sizeof h;
    Archive.crc = 0xFFFFFFFF;
    Archive.crcOn = true;
    Archive.writeShort = false;

    bool store = method == ARCHIVE_STORED;
    if (!store) {
        // Sampling has already moved the source past these bytes, so they are replayed from memory
        // in front of the rest.
        Archive.samplePending = Archive.sampleLength > 0;
        Archive.sampleGiven = 0;
        uint16_t kind = Archive.compressionKind, dictionary = Archive.dictionarySize;
        uint32_t r = ImplodeData(ArchiveRead, ArchiveWrite, Archive.workArea, kind, dictionary);
        const uint32_t stored = TellCipherFile(Archive.data) - dataStart;
        // Imploding is given up when the codec fails, a write fell short or the result is larger
        // than the source; an equal size stays imploded.
        if (r != kImplodeOk || Archive.writeShort || stored > length) store = true;
    }
    if (store) {
        // Again from the first byte, as it is.
        Archive.samplePending = false;
        SeekCipherFile(Archive.source, 0);
        // Drops what the imploding pass wrote. Otherwise a longer attempt would leave bytes behind
        // the stored ones, and the next entry starts at the file's end.
        TruncateCipherFile(Archive.data, dataStart);
        SeekCipherFile(Archive.data, dataStart);
        Archive.crc = 0xFFFFFFFF;
        Archive.writeShort = false;
        if (CopyByCallbacks(length) < length) {
            Archive.crcOn = false;
            CloseHandle(Archive.source);
            *error = ARCHIVE_WRITE_SHORT;
            return;
        }
        method = ARCHIVE_STORED;
    }
    Archive.crcOn = false;
    h.Method = method;
    h.Crc = ~Archive.crc;
    // Derived from the file position, so it has to be computed before the seek back to the header.
    h.StoredLength = TellCipherFile(Archive.data) - dataStart;
    SeekCipherFile(Archive.data, position);
    bool ok = WriteAll(Archive.data, &h, sizeof h);
    CloseHandle(Archive.source);
    if (!ok) {
        *error = ARCHIVE_WRITE_SHORT;
        return;
    }
    *error = 0;

    // A torn entry would shift every later entry off the 17-byte grid.
    const uint32_t indexEnd = CipherFileLength(Archive.index);
    SeekCipherFile(Archive.index, indexEnd);
    if (!WriteAll(Archive.index, &Archive.entry, sizeof Archive.entry)) {
        TruncateCipherFile(Archive.index, indexEnd);
        SeekCipherFile(Archive.index, indexEnd);
        *error = ARCHIVE_WRITE_SHORT;
    }
}

// Appends the cover as a stored entry and lists it with two index entries: one for the file, one
// for its participants. The error is set before any work, so each early return reports a failure.
void ArchiveWriteCover(const CoverRecord* cover, int* error) {
    *error = ARCHIVE_WRITE_SHORT;
    if (Archive.data < 0 || Archive.index < 0) return;
    char name[16];
    std::snprintf(name, sizeof name, "%08lX.ZAS", static_cast<unsigned long>(cover->Number));
    ArchiveEntryHeader h{};
    h.Signature = 'A';
    h.Version = 100;
    h.Method = ARCHIVE_STORED;
    h.Crc = ~Crc32Buffer(kCoverSize, 0xFFFFFFFF, cover);
    h.StoredLength = kCoverSize;
    h.Length = kCoverSize;
    SetLpText(h.Name, 12, name);
    ArchiveIndexEntry file{};
    std::memcpy(file.Name, h.Name, sizeof h.Name);
    file.Position = CipherFileLength(Archive.data);

    SeekCipherFile(Archive.data, file.Position);
    if (!WriteAll(Archive.data, &h, sizeof h) || !WriteAll(Archive.data, cover, kCoverSize)) return;

    ArchiveIndexEntry people{};
    // Length 0 tells name searches to skip this entry. Three participant numbers fill the 12 name
    // bytes, and the fourth takes the place of the position.
    people.Name[0] = 0;
    uint32_t ids[3] = {LpHexToNumber(cover->Adresat.IDUcastnika), LpHexToNumber(cover->Prenasec.IDUcastnika),
                       LpHexToNumber(cover->Odesilatel.IDUcastnika)};
    std::memcpy(people.Name + 1, ids, sizeof ids);
    people.Position = LpHexToNumber(cover->Fourth.IDUcastnika);

    const uint32_t indexEnd = CipherFileLength(Archive.index);
    SeekCipherFile(Archive.index, indexEnd);
    if (!WriteAll(Archive.index, &file, sizeof file) || !WriteAll(Archive.index, &people, sizeof people)) {
        // No half pair of entries stays behind.
        TruncateCipherFile(Archive.index, indexEnd);
        SeekCipherFile(Archive.index, indexEnd);
        return;
    }
    *error = 0;
}

// Archives the parts chosen by the two modes and then the cover. Content mode 1 alone adds just
// the attachment list and the cover; mode 2 also adds the .dop and .adr files. The caller's cover
// is changed: its flags and its archive letter record what was done.
int ArchiveConsignment(CoverRecord* cover, const char* pathBase, int contentMode, int attachmentMode) {
    const bool content = contentMode == 1 || contentMode == 2;
    const bool attachments = attachmentMode >= 1 && attachmentMode <= 4;
    // A mode out of range drops only its own part; with neither in range
    // nothing is archived.
    if (!content && !attachments) return ARCHIVE_DONE;
    if (contentMode == 2) cover->Flags |= COVER_LETTER_ARCHIVED;
    if (attachmentMode >= 2 && attachmentMode <= 4) cover->Flags |= COVER_ATTACHMENTS_ARCHIVED;

    const std::string base = pathBase;
    if (!FileExists((base + ".zas").c_str())) return ARCHIVE_NO_COVER;

    std::unique_ptr<char[]> work(new (std::nothrow) char[kCodecWorkAreaSize]);
    // Imploding needs the work area. Without it the call goes on only when neither the letter
    // files nor the attachments were asked for, and the list is then stored.
    if (!work && (contentMode == 2 || (attachmentMode >= 2 && attachmentMode <= 4))) return ARCHIVE_NO_MEMORY;

    char letter = '@';
    const uint16_t date = static_cast<uint16_t>(cover->Created >> 16);
    int error = 0;
    OpenArchive(date, &letter, ARCHIVE_APPEND, work.get(), &error);
    bool logged = false;
    unsigned retry = 0;
    while (error == ARCHIVE_BUSY) {
        if (!logged) {
            LogMasked(LOG_DELIVERY, "* Waiting for free access to archive...\n");
            logged = true;
        }
        plat::SleepMs(1000);
        OpenArchive(date, &letter, ARCHIVE_APPEND, work.get(), &error);
        if (error == ARCHIVE_BUSY) {
            if (retry % 10 != 0 && ++letter > 'Z') return ARCHIVE_ALL_BUSY;
            ++retry;
        }
    }
    if (error != 0) return ARCHIVE_NOT_OPENED;

    // The marking operations later find the pair by this letter, so it is set before the cover is
    // written.
    cover->ArchiveLetter = static_cast<uint8_t>(letter);
    // These settings must follow OpenArchive, which sets both key sets to the office and clears
    // the read mode. Set 0 now serves the source files, which for kind 'L' depend on the
    // recipient's number, while set 1 keeps writing with the office key.
    if (cover->Adresat.Kind == 'L') SetCipherKeySet0(KeyBase(), static_cast<int32_t>(LpHexToNumber(cover->Adresat.IDUcastnika)));
    SetCipherKeySet1(KeyBase(), 0);
    CipherReadMode = cover->CipherMode;
    CipherWriteMode = 0;

    // Returns whether the file exists, which is how the attachment loop finds its end.
    auto addIfThere = [&](const std::string& path) {
        if (!FileExists(path.c_str())) return false;
        char name[kDosPathSize];
        FileNamePart(name, path.c_str());
        int e = 0;
        ArchiveAddFile(path.c_str(), name, &e);
        return true;
    };
    if (contentMode == 2) {
        addIfThere(base + ".dop");
        addIfThere(base + ".adr");
    }
    const std::string sou = base + ".sou";
    const bool haveList = addIfThere(sou);
    if (haveList && attachmentMode >= 2 && attachmentMode <= 4) {
        bool within = true;
        // Mode 2 has no size limit. Modes 3 and 4 add up the sizes in the list and compare them
        // with the small or the large limit; a total exactly at the limit still passes.
        if (attachmentMode != 2) {
            uint64_t total = 0;
            int32_t list = OpenCipherFile(0, CipherReadMode, sou.c_str(), O_RDONLY | plat::kOpenBinary);
            if (list >= 0) {
                AttachmentRecord record;
                while (ReadAll(list, &record, sizeof record)) total += record.Size;
                CloseCipherFile(list);
            }
            within = total <= (attachmentMode == 3 ? kAttachmentLimitSmall : kAttachmentLimitLarge);
        }
        if (within) {
            const int base52 = (cover->Flags & COVER_BASE52) ? 1 : 0;
            // Attachment extensions are codes counted up from 0. The first code without a file
            // ends the loop, so attachments behind a gap would not be taken.
            for (int32_t i = 0;; ++i) {
                char code[4] = {};
                NumberToCode(code, i, base52);
                if (!code[0] || !addIfThere(base + "." + code)) break;
            }
        } else {
            // Withdraws the flag set at the start, before the cover is written, so that the
            // archived record does not claim attachments that were left out.
            cover->Flags &= static_cast<uint16_t>(~COVER_ATTACHMENTS_ARCHIVED);
        }
    }

    ArchiveWriteCover(cover, &error);
    CloseArchive();
    return error == 0 ? ARCHIVE_DONE : ARCHIVE_COVER_NOT_WRITTEN;
}

// Replaces the archived cover of a consignment with the given one. Returns 1 when a record was
// rewritten, and 0 when the pair did not open, nothing matched or the write failed.
int ArchiveMarkSent(CoverRecord* cover) {
    SetBothKeySetsToOffice();
    // A cover without a number is looked up by its creation time.
    const uint32_t number = cover->Number ? cover->Number : cover->Created;
    const char letter = static_cast<char>(cover->ArchiveLetter);
    int error = 0;
    OpenArchive(static_cast<uint16_t>(cover->Created >> 16), &letter, ARCHIVE_UPDATE, nullptr, &error);
    if (error) {
        LogMasked(LOG_QUEUE, "* Zapis odeslani: Archivni soubor se nepodarilo otevrit!\n");
        return 0;
    }
    uint8_t wanted[13];
    CoverName(wanted, number);
    int result = 0;
    ArchiveCursor cursor{};
    int end = 0;
    for (RewindArchiveIndex(&cursor, &end); !end; ReadArchiveIndex(&cursor, &end)) {
        if (cursor.Entry.Name[0] == 0 || !CompareArchiveNames(cursor.Entry.Name, wanted)) continue;
        CoverRecord archived;
        // An unreadable or different cover does not end the search, since another entry may bear
        // the same name; the participants and the first time and number decide.
        if (!ReadArchivedCover(&cursor, &archived)) continue;
        if (SameParticipant(&archived.Odesilatel, &cover->Odesilatel) &&
            SameParticipant(&archived.Adresat, &cover->Adresat) && archived.FirstTime == cover->FirstTime &&
            archived.FirstNumber == cover->FirstNumber) {
            const uint16_t kept = COVER_LETTER_ARCHIVED | COVER_ATTACHMENTS_ARCHIVED;
            // The two archive flags come from the archived record, which knows what was stored,
            // and the other flags from the new cover. The caller's cover receives the merged value
            // too.
            cover->Flags = static_cast<uint16_t>((cover->Flags & ~kept) | (archived.Flags & kept));
            result = RewriteArchivedCover(&cursor, cover);
            break;
        }
    }
    if (!result)
        LogMasked(LOG_QUEUE, "* Zapis odeslani: %lX.ZAS nebyl v archivu nalezen!\n", static_cast<unsigned long>(number));
    CloseArchive();
    return result;
}

// Finds the archived cover that a confirmation refers to and enters the receipt time there.
// Returns 1 when the record was rewritten, otherwise 0.
int ArchiveMarkReceived(const CoverRecord* cover) {
    // The confirmation comes from another office: its length byte is held
    // to the name field.
    char senderName[sizeof cover->Odesilatel.JmenoUcastnika];
    const int nameLength = std::min<int>(cover->Odesilatel.JmenoUcastnika[0], sizeof senderName - 1);
    std::snprintf(senderName, sizeof senderName, "%.*s", nameLength,
                  reinterpret_cast<const char*>(cover->Odesilatel.JmenoUcastnika + 1));
    LogMasked(LOG_DELIVERY, "* Potvrzeni zasilky pro %s\n", senderName);
    SetBothKeySetsToOffice();

    const uint8_t* own = PostOfficeCfg ? PostOfficeCfg->Record.PostOfficeName : nullptr;
    // Without a configuration no office counts as the own one, and the lookup uses the creation
    // time and number.
    auto isOwn = [&](const uint8_t* office) { return own && CompareArchiveNames(office, own); };
    uint32_t time, number;
    // When the sender is of the own office, and the fourth participant is empty or also of it, the
    // first time and number name the archived cover. In other cases the current ones do. The time
    // picked here also selects the day of the pair.
    if (isOwn(cover->Odesilatel.JmenoPosty) &&
        (cover->Fourth.IDUcastnika[0] == 0 || isOwn(cover->Fourth.JmenoPosty))) {
        time = cover->FirstTime;
        number = cover->FirstNumber;
    } else {
        time = cover->Created;
        number = cover->Number;
    }
    if (number == 0) number = time;

    const char letter = static_cast<char>(cover->ArchiveLetter);
    int error = 0;
    OpenArchive(static_cast<uint16_t>(time >> 16), &letter, ARCHIVE_UPDATE, nullptr, &error);
    if (error) {
        LogMasked(LOG_DELIVERY, "* Zapis prijeti: Archivni soubor se nepodarilo otevrit!\n");
        return 0;
    }
    uint8_t wanted[13];
    CoverName(wanted, number);
    int result = 0;
    ArchiveCursor cursor{};
    int end = 0;
    for (RewindArchiveIndex(&cursor, &end); !end; ReadArchiveIndex(&cursor, &end)) {
        if (cursor.Entry.Name[0] == 0 || !CompareArchiveNames(cursor.Entry.Name, wanted)) continue;
        CoverRecord archived;
        // Here the first entry with the right name decides, and an unreadable one ends the search,
        // unlike in ArchiveMarkSent.
        if (!ReadArchivedCover(&cursor, &archived)) break;
        // Only the receipt time and the confirmed flag change; the rest of the archived record is
        // kept, not replaced by the confirmation's fields.
        archived.ReceiptTime = cover->ReceiptTime;
        archived.Flags |= COVER_CONFIRMED;
        LogMasked(LOG_DELIVERY, "* Zasilka v archivu nalezena - potvrzuje se.\n");
        result = RewriteArchivedCover(&cursor, &archived);
        break;
    }
    if (!result)
        LogMasked(LOG_DELIVERY, "* Zapis prijeti: %lX.ZAS nebyl v archivu nalezen!\n", static_cast<unsigned long>(number));
    CloseArchive();
    return result;
}
