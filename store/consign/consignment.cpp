// Consignment numbering, cover records, address files, attachment lists.
#include "store/consign/consignment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "store/util/win_text.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// Log texts, in the gateway's Windows code page.
constexpr WinText kCoverReading("Čtení průvodky");
constexpr WinText kCoverCheckFailed("- neprošel test průvodky.");
constexpr WinText kBadParticipantName("- nepřípustné jméno účastníka.");

// One budget for a whole call, shared by failed opens, refused locks and failed writes. With
// pauses of 0 to 34 ms it amounts to at most 99 pauses, about 3.4 seconds of sleeping, before a
// failure to open or write is given up.
constexpr int kCounterAttempts = 100;
// Length of the lock range. It starts at offset 0 and reaches past the counter's four bytes, so
// the same range serves for a counter that is still empty.
constexpr uint32_t kWholeFile = 0x7FFFFFFF;

// The first character of a code has no letters to choose from, which leaves 27 characters. The
// order of both alphabets is the numeric value of each character: moving or adding one changes the
// number of every stored code that uses it.
const char kFirstAlphabet[] = "!#$%&'()-0123456789@^_`{}~\x7F";
// Holds capital letters only: NumberToCode lowers them on output and CodeToNumber raises them
// again before searching. In base 52 the last character, index 52, is not produced.
const char kSecondAlphabet[] = "!#$%&'()-0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`{}~\x7F";
constexpr int kFirstSize = 27;
constexpr int kSecondSize = 53;
// The terminating NUL is counted by sizeof and is not part of the alphabet.
static_assert(sizeof kFirstAlphabet - 1 == kFirstSize);
static_assert(sizeof kSecondAlphabet - 1 == kSecondSize);

// Compared with a lowered name, so the entries must stay in lower case.
const char* const kPartExtensions[] = {".sou", ".so3", ".spl", ".adr", ".ad3", ".ret", ".dis"};

using FileHandle = plat::ScopedFile;

using CipherHandle = CipherFileHandle;

// Sleeps between attempts on the counter come from a generator seeded per
// process, so that processes that start together do not retry in step.
std::minstd_rand& RetryRandom() {
    static std::minstd_rand generator(static_cast<uint32_t>(getpid()) * 2654435761u ^
                                      static_cast<uint32_t>(plat::TickMs()));
    return generator;
}

// A pause of 0 to 34 milliseconds.
void RetryPause() { plat::SleepMs(static_cast<uint32_t>(RetryRandom()() % 35)); }

// Null while no configuration is loaded. The attachment-list reader and writer stop on null; the
// size functions go on with KeyOrEmpty instead.
const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : nullptr; }

// Empty key base (length 0) for when no configuration is loaded.
const uint8_t kNoKey[17] = {0};

// Gives the key set-up calls a valid pointer to 17 bytes in every case, so they are not handed a
// null.
const uint8_t* KeyOrEmpty(const uint8_t* key) { return key ? key : kNoKey; }

// Exact comparison: the caller raises letters to capitals first when it searches the second
// alphabet.
int FindIndex(const char* alphabet, int size, char c) {
    for (int i = 0; i < size; ++i)
        if (alphabet[i] == c) return i;
    return -1;
}


// Cuts a length-prefixed field to max characters; true when it was cut.
bool CutField(uint8_t* field, uint8_t max) {
    // Only the length byte is changed; the characters behind the cut stay in the record. A name
    // field with length byte 45 and a max of 30 becomes 30 and reports true.
    if (field[0] <= max) return false;
    field[0] = max;
    return true;
}

// The length is taken through LpLength with the field's width, so a length byte that has not been
// through CutField is handled too. An empty field passes, since a participant may lack an id or an
// office.
bool SafeField(const uint8_t* field, size_t width) {
    size_t n = LpLength(field, width);
    if (n == 0) return true;
    return plat::IsSafeName(std::string_view(reinterpret_cast<const char*>(field + 1), n));
}

// ---- numbering ---------------------------------------------------------------

// The number when no counter can be used: the time, never the same twice
// in this process.
uint32_t NumberFromTime(const std::string& path) {
    static uint32_t lastFallback = 0;
    // Stamps can repeat or run backwards between calls, hence the comparison with the last number
    // given. Two calls that both read stamp S return S and S + 1, and a third returns S + 2.
    uint32_t value = NowStamp();
    if (value <= lastFallback) value = lastFallback + 1;
    lastFallback = value;
    // Logs errno as the failed call left it, so a caller must not do anything that changes it
    // between the failure and this call.
    LogAlways("NextConsignmentNumber: %s nelze pouzit (errno=%d), cislo %08lx z casu.\n", path.c_str(), errno,
              static_cast<unsigned long>(value));
    return value;
}

}  // namespace

// Takes the next number by a read, add and write under one lock. The file keeps the last number
// given: with 0x10 stored, the call writes 0x11 and returns 0x11. All paths that cannot use the
// counter end in NumberFromTime, so the caller gets a number in any case.
uint32_t NextConsignmentNumber() {
    char folder[kDosPathSize];
    const char* office = PostOfficeCfg ? PostOfficeCfg->PostovniAdresar : "";
    CopyDirPath(folder, office);
    // A folder that does not fit its field has no counter: not one in the
    // current folder either.
    if (!folder[0]) {
        // No system call has failed here; errno is set so that the log line of NumberFromTime
        // tells the reason.
        errno = ENAMETOOLONG;
        return NumberFromTime(std::string(office) + "mzeq.lzs");
    }
    std::string path = std::string(folder) + "mzeq.lzs";

    // Shared by the three kinds of failure below. A long wait for the lock can use it up, after
    // which a single failed open or write falls back to the time.
    int budget = kCounterAttempts;
    bool reported = false;
    bool createTried = false;
    for (;;) {
        // Opened afresh on each pass and closed when the pass ends, so no lock or file position is
        // carried from one attempt to the next.
        FileHandle file(plat::OpenFile(path, O_RDWR | plat::kOpenBinary));
        if (!file.ok() && errno == ENOENT && !createTried) {
            // A missing counter is created exclusively, empty; whoever then
            // holds the lock first gives it its first value.  So a counter is
            // never started twice, and no process ever reads a counter that
            // is not yet written.
            createTried = true;
            // With O_EXCL this fails when another process has created the counter in the meantime.
            // That result is ignored on purpose of the loop: the next pass opens whichever file is
            // there, and a real failure shows up as a failed open that uses the budget.
            int created = plat::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | plat::kOpenBinary);
            if (created >= 0) plat::CloseFile(created);
            continue;
        }
        if (!file.ok()) {
            // Without the counter no number is certain to be new; this is
            // only reached when the file can be neither opened nor created.
            if (--budget <= 0) return NumberFromTime(path);
            RetryPause();
            continue;
        }
        if (!LockRange(path.c_str(), file.get(), 0, kWholeFile)) {
            // A holder keeps the lock for one read and one write, and the lock
            // ends with the holder's handle: wait for it rather than hand out
            // a number that the counter may give as well.
            if (--budget <= 0 && !reported) {
                // Reported once per call. After that the loop keeps waiting for the lock without a
                // limit.
                LogAlways("NextConsignmentNumber: %s je zamcen, cekam.\n", path.c_str());
                reported = true;
            }
            // Closed before the pause, not at the end of the pass, so that the handle is not held
            // open while this process sleeps.
            file.reset();
            RetryPause();
            continue;
        }
        uint32_t value = 0;
        // Four bytes are a usable counter. Zero bytes are a newly created file and start without a
        // message; one to three bytes, or a failed read, are logged as damage and start anew as
        // well.
        long got = plat::ReadFile(file.get(), &value, sizeof value);
        if (got == static_cast<long>(sizeof value)) {
            value += 1;
        } else {
            if (got != 0)
                LogAlways("NextConsignmentNumber: %s poskozen (%ld B), zacinam znovu.\n", path.c_str(), got);
            // A new or damaged counter starts at the present time stamp, so it does not fall back
            // to small numbers.
            value = NowStamp();
        }
        // The read has moved the position, so without the seek the new value would be appended
        // behind the old one. The value must be stored before the lock is given up, or the next
        // holder would read the old number.
        bool written = plat::SeekFile(file.get(), 0, SEEK_SET) == 0 &&
                       plat::WriteFile(file.get(), &value, sizeof value) == static_cast<long>(sizeof value);
        // Released before the result is looked at, so a failed write gives the lock back as well.
        UnlockRange(path.c_str(), file.get(), 0, kWholeFile);
        if (!written) {
            // The number was not recorded, so it is not ours to give.  A
            // counter that cannot be written within the budget (a full disk)
            // is given up on like one that cannot be opened: waiting would
            // never end.
            if (--budget <= 0) {
                LogAlways("NextConsignmentNumber: zapis do %s selhal (errno=%d).\n", path.c_str(), errno);
                return NumberFromTime(path);
            }
            file.reset();
            RetryPause();
            continue;
        }
        return value;
    }
}

void InitCoverRecord(CoverRecord* cover) {
    // Must come first: it gives all texts length 0 and clears the flags and counters before the
    // few fields below are set.
    std::memset(cover, 0, sizeof *cover);
    uint32_t now = NowStamp();
    // One stamp is read and shared, so the four times of a new record agree exactly.
    cover->Created = cover->Changed = cover->NotBefore = cover->FirstTime = now;
    // Each call uses up a number of the counter, even when the record is thrown away later.
    cover->Number = cover->FirstNumber = NextConsignmentNumber();
    cover->End = kNeverTime;
}

// The text lies in one static buffer: the next call overwrites it, so two results cannot be used
// in one expression. A record without a number shows its creation stamp; number 0x1A2B gives
// "00001a2b".
const char* ConsignmentNumberText(const CoverRecord* cover) {
    static char text[16];
    uint32_t n = cover->Number ? cover->Number : cover->Created;
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(n));
    return text;
}

// ---- attachment codes ------------------------------------------------------

char* NumberToCode(char* out, int32_t n, int base52) {
    // Any nonzero argument means base 52, so a caller can pass the masked flag COVER_BASE52 as it
    // is.
    int b = base52 ? 52 : 53;
    // Beyond the last code the first alphabet would be overrun: no code.
    if (n < 0 || n >= kFirstSize * b * b) return out;
    // The number is split into three digits. In base 53, 3000 is 1 * 2809 + 191, and 191 is 3 * 53
    // + 32, so the digits 1, 3 and 32 give "#%m". CodeToNumber turns it back with (1 * 53 + 3) *
    // 53 + 32.
    out[0] = kFirstAlphabet[n / (b * b)];
    int r = n % (b * b);
    out[1] = plat::AsciiLower(kSecondAlphabet[r / b]);
    out[2] = plat::AsciiLower(kSecondAlphabet[r % b]);
    out[3] = '\0';
    return out;
}

int32_t CodeToNumber(const char* code, int base52) {
    int b = base52 ? 52 : 53;
    if (!code || !code[0]) return -1;
    // The first character is searched as it stands, because its alphabet has no letters whose case
    // could differ.
    int first = FindIndex(kFirstAlphabet, kFirstSize, code[0]);
    if (first < 0) return -1;
    int second = code[1] ? FindIndex(kSecondAlphabet, kSecondSize, plat::AsciiUpper(code[1])) : -1;
    int third = (code[1] && code[2]) ? FindIndex(kSecondAlphabet, kSecondSize, plat::AsciiUpper(code[2])) : -1;
    return (first * b + second) * b + third;
}

// ---- cover records -----------------------------------------------------------

int GetCoverPriority(const CoverRecord* cover) {
    // Low is tested first, so a record that carries both bits counts as low. The results are 0 for
    // low, 1 for normal and 2 for high.
    if (cover->Flags2 & COVER2_LOW_PRIORITY) return 0;
    if (cover->Flags2 & COVER2_HIGH_PRIORITY) return 2;
    return 1;
}

void SetCoverPriority(int value, CoverRecord* cover) {
    // Both bits are cleared first, so at most one is set afterwards. Here 1 means low and 2 means
    // high, and another value leaves normal: a record set with 1 reads back from GetCoverPriority
    // as 0.
    cover->Flags2 = static_cast<uint16_t>(cover->Flags2 & ~(COVER2_LOW_PRIORITY | COVER2_HIGH_PRIORITY));
    if (value == 1) cover->Flags2 |= COVER2_LOW_PRIORITY;
    else if (value == 2) cover->Flags2 |= COVER2_HIGH_PRIORITY;
}

int IsDeliveryReport(const CoverRecord* cover) {
    return (cover->Adresat.Kind == 'P' || (cover->Flags2 & COVER2_DELIVERY_REPORT)) ? 1 : 0;
}

// Repairs the record in place and still returns 0 when anything was cut. No check returns early,
// so one call leaves all four texts within their fields. Each limit is the field's width less the
// length byte.
int CheckUcastnik(ParticipantRecord* p) {
    int ok = 1;
    if (CutField(p->JmenoUcastnika, 30)) {
        LogMasked(LOG_GENERAL, "CheckUcastnik - chybne JmenoUcastnika.\n");
        ok = 0;
    }
    if (CutField(p->JmenoPosty, 8)) {
        LogMasked(LOG_GENERAL, "CheckUcastnik - chybne JmenoPosty.\n");
        ok = 0;
    }
    if (CutField(p->IDUcastnika, 8)) {
        LogMasked(LOG_GENERAL, "CheckUcastnik - chybne IDUcastnika.\n");
        ok = 0;
    }
    if (CutField(p->TelefonniCislo, 20)) {
        LogMasked(LOG_GENERAL, "CheckUcastnik - chybne TelefonniCislo.\n");
        ok = 0;
    }
    return ok;
}

// Like CheckUcastnik it runs through to the end, so the sender, carrier, addressee and subject are
// all cut to size even when the first of them was bad.
int CheckZAS(CoverRecord* cover) {
    int ok = 1;
    if (!CheckUcastnik(&cover->Odesilatel)) {
        LogMasked(LOG_GENERAL, "CheckZAS - chybny Odesilatel.\n");
        ok = 0;
    }
    if (!CheckUcastnik(&cover->Prenasec)) {
        LogMasked(LOG_GENERAL, "CheckZAS - chybny Prenasec.\n");
        ok = 0;
    }
    if (!CheckUcastnik(&cover->Adresat)) {
        LogMasked(LOG_GENERAL, "CheckZAS - chybny Adresat.\n");
        ok = 0;
    }
    if (CutField(cover->Subject, 60)) {
        LogMasked(LOG_GENERAL, "CheckZAS - chybny Subject.\n");
        ok = 0;
    }
    return ok;
}

int ParticipantNamesSafe(const ParticipantRecord* p) {
    return (SafeField(p->IDUcastnika, 8) && SafeField(p->JmenoPosty, 8)) ? 1 : 0;
}

// A missing, empty or unopenable file returns 0 with the caller's record untouched. Once the file
// is open the record is overwritten, so after a later failure it holds whatever was read and must
// not be used.
int DejPruvodku(CoverRecord* cover, const char* path, int32_t number, const uint8_t* keyBase) {
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0) {
        LogMasked(LOG_GENERAL, "Dej pruvodku: %s neexistuje.\n", path);
        return 0;
    }
    if (st.size == 0 || st.isFolder) {
        // Builds a Unix-style mode word for the log only: a read-only plain file shows as 8124, a
        // writable one as 81b6.
        unsigned mode = (st.isFolder ? 0x4000u : 0x8000u) | (st.readOnly ? 0444u : 0666u);
        LogMasked(LOG_GENERAL, "Dej pruvodku: %s velikost %d mode %x\n", path, static_cast<int>(st.size), mode);
        return 0;
    }
    // The key set is chosen before the file is opened. Set 0 serves for reading and set 1 for
    // writing; number must be the one the file was written with.
    SetCipherKeySet0(KeyOrEmpty(keyBase), number);
    CipherHandle file(OpenCipherFile(0, kCipherStream, path, kCipherOpenRead));
    if (!file.ok()) {
        LogMasked(LOG_GENERAL, "Dej pruvodku: %s nelze otevrit.\n", path);
        return 0;
    }
    LogMasked(LOG_GENERAL, "Dej pruvodku: %s\n", path);
    int result = 1;
    // Cleared so that a short read leaves zeros behind the bytes it delivered, not remains of an
    // earlier record.
    std::memset(cover, 0, sizeof *cover);
    int32_t got = ReadCipherFile(file.get(), cover, sizeof *cover);
    // A wrong size does not return at once: the checks below still run on the cleared rest, and
    // the log then shows everything that is wrong with the file.
    if (got != static_cast<int32_t>(sizeof *cover)) {
        LogMasked(LOG_GENERAL, "Dej pruvodku: %s chyba velikosti %x\n", path, static_cast<unsigned>(got < 0 ? 0 : got));
        result = 0;
    }
    if (!CheckZAS(cover)) {
        LogAlways("%s %s %s\n", kCoverReading.c_str(), path, kCoverCheckFailed.c_str());
        result = 0;
    }
    // Ids and post-office names of a cover become folder and file names later
    // (mailboxes, office records): a cover whose names are not plain names is
    // refused.
    if (!ParticipantNamesSafe(&cover->Odesilatel) || !ParticipantNamesSafe(&cover->Prenasec) ||
        !ParticipantNamesSafe(&cover->Adresat) || !ParticipantNamesSafe(&cover->Fourth)) {
        LogAlways("%s %s %s\n", kCoverReading.c_str(), path, kBadParticipantName.c_str());
        result = 0;
    }
    file.close();
    return result;
}

// Opening truncates the file, so a failed write leaves nothing of an earlier cover at this path. A
// failed close counts as a failed write.
int WriteCoverFile(const CoverRecord* cover, const char* path, const uint8_t* keyBase) {
    SetCipherKeySet1(KeyOrEmpty(keyBase), 0);
    CipherHandle file(OpenCipherFile(1, kCipherStream, path, kCipherOpenCreateTruncWrite));
    if (!file.ok()) return 0;
    bool whole = WriteCipherFile(file.get(), cover, sizeof *cover) == static_cast<int32_t>(sizeof *cover);
    bool closed = file.close() == 0;
    return (whole && closed) ? 1 : 0;
}

// ---- address files -----------------------------------------------------------

int OpenAdrFile(const char* path, int* handle, int* current) {
    *handle = -1;
    *current = 0;
    // Key set 0 and CipherReadMode must have been set by the caller; this function only uses them.
    int32_t h = OpenCipherFile(0, CipherReadMode, path, O_RDWR);
    if (h < 0) {
        LogMasked(LOG_FILES, "Chyba pri otevreni ADR: '%s', errno=%d\n", path, errno);
        return ADR_NOT_OPENED;
    }
    char signature[3];
    // A file shorter than three bytes is refused whatever its format. The handle is closed here
    // and the caller's stays -1, so the caller closes only after ADR_OK.
    if (ReadCipherFile(h, signature, 3) != 3) {
        CloseCipherFile(h);
        return ADR_NO_SIGNATURE;
    }
    if (std::memcmp(signature, "ADR", 3) == 0) {
        *current = 1;
    } else {
        // An old file has no signature: the three bytes just read belong to its first record and
        // must be read again.
        SeekCipherFile(h, 0);
    }
    *handle = h;
    return ADR_OK;
}

int CreateAdrFile(const char* path, int* handle) {
    *handle = -1;
    // Uses key set 1 and CipherWriteMode as the caller left them.
    int32_t h = OpenCipherFile(1, CipherWriteMode, path, kCipherOpenCreateTruncWrite);
    if (h < 0) return ADR_NOT_OPENED;
    if (WriteCipherFile(h, "ADR", 3) != 3) {
        // Closed before it is removed; a file without its signature would otherwise be taken for
        // an old one.
        CloseCipherFile(h);
        plat::RemoveFile(path);
        return ADR_SIGNATURE_NOT_WRITTEN;
    }
    *handle = h;
    return ADR_OK;
}

namespace {
// Gives 71 bytes for a participant, 256 for the text types and 0 for the rest. Writer and reader
// both take body sizes from here, so they must change together.
uint16_t AdrBodySize(uint16_t type) {
    if (type == 0) return sizeof(ParticipantRecord);
    if (type == 2 || type == 3) return 256;
    return 0;
}
}  // namespace

int WriteAdrRecord(int handle, const void* body, uint16_t type, uint16_t extra) {
    // The head carries the body's length; it is known before the body is
    // written, so the record goes out in one piece (a block-mode file opened
    // for writing only could not read back a block to patch it).
    uint16_t length = AdrBodySize(type);
    // Room for the head and the largest body, 6 + 256 bytes. A new body type longer than 256 bytes
    // needs a larger buffer.
    uint8_t record[sizeof(AdrRecord) + 256];
    AdrRecord head{type, length, extra};
    std::memcpy(record, &head, sizeof head);
    // For types 2 and 3 the full 256 bytes are copied, so body must point to that many even for a
    // short text. For a type without a body it may be null.
    if (length) std::memcpy(record + sizeof head, body, length);
    uint32_t n = static_cast<uint32_t>(sizeof head + length);
    return WriteCipherFile(handle, record, n) == static_cast<int32_t>(n) ? 0 : 1;
}

int ReadAdrRecordHead(int handle, int current, uint16_t* type, uint16_t* extra, uint16_t* length) {
    if (!current) {
        // Old records have no head. One is made up without reading, so the position stays at the
        // record and the body can be read or skipped as in a current file. The end has to be found
        // by position, because no read can fail here.
        if (TellCipherFile(handle) >= CipherFileLength(handle)) return 1;
        *type = 0;
        *extra = 0;
        *length = sizeof(OldAdrRecord);
        return 0;
    }
    AdrRecord head;
    // The end of the list and a head that is cut short give the same result, 1.
    if (ReadCipherFile(handle, &head, sizeof head) != static_cast<int32_t>(sizeof head)) return 1;
    *type = head.Type;
    *length = head.Length;
    *extra = head.Extra;
    return 0;
}

int ReadAdrRecordBody(int handle, int current, uint16_t type, AdrRecordBody* body) {
    // The size follows from the type, not from the length in the head; a caller that finds a
    // longer length skips the rest itself. In an old file 72 bytes are read whatever the type.
    uint32_t n = current ? AdrBodySize(type) : sizeof(OldAdrRecord);
    if (n == 0) return 0;
    return ReadCipherFile(handle, body, n) == static_cast<int32_t>(n) ? 0 : 1;
}

// Counts from the present position, so it must be called directly behind the head, or with only
// the unread rest after part of the body.
void SkipAdrRecord(int handle, uint16_t length) { SeekCipherFile(handle, TellCipherFile(handle) + length); }

int ReadNextAdrAddress(int handle, int current, uint16_t* extra, char* text) {
    uint16_t type = 0, length = 0;
    while (ReadAdrRecordHead(handle, current, &type, extra, &length) == 0) {
        // Records of an old file come as type 0 and are all skipped here, so an old file yields no
        // address.
        if (type != 3) {
            SkipAdrRecord(handle, length);
            continue;
        }
        uint8_t body[256] = {};
        // A stored length of 300 reads 256 bytes and skips the other 44, which leaves the position
        // at the next head.
        uint16_t take = length < sizeof body ? length : sizeof body;
        if (ReadCipherFile(handle, body, take) != take) return 1;
        if (length > take) SkipAdrRecord(handle, static_cast<uint16_t>(length - take));
        LpStrToC(text, body);
        return 0;
    }
    return 1;
}

// ---- attachment lists ----------------------------------------------------------

int ReadAttachmentRecord(AttachmentRecord* record, const CoverRecord* cover, const char* path, int32_t number) {
    char folder[kDosPathSize * 2], base[kDosPathSize * 2], ext[kDosPathSize * 2];
    // Tested before the split: no piece of a path this short can outgrow its buffer.
    if (std::strlen(path) >= kDosPathSize) return 2;
    SplitPathExt(path, folder, base, ext);
    int32_t index = CodeToNumber(ext[0] == '.' ? ext + 1 : ext, cover->Flags & COVER_BASE52);
    // Tests for any negative value, not only -1: a code of just "!" in base 53 computes to (0 * 53
    // - 1) * 53 - 1 = -54.
    if (index < 0) return 1;
    const uint8_t* key = OfficeKey();
    if (!key) return 2;
    SetCipherKeySet0(key, number);
    std::string list = std::string(folder) + base + ".sou";
    CipherHandle file(OpenCipherFile(0, cover->CipherMode, list.c_str(), kCipherOpenRead));
    if (!file.ok()) return 2;
    // The attachment's code is its place in the list: index 3 starts at 3 * 89 = 267.
    // WriteAttachmentList keeps to this by writing the records without a head or gaps.
    SeekCipherFile(file.get(), static_cast<uint32_t>(index) * sizeof(AttachmentRecord));
    int32_t got = ReadCipherFile(file.get(), record, sizeof *record);
    return got == static_cast<int32_t>(sizeof *record) ? 0 : 2;
}

int WriteAttachmentList(const char* base, const CoverRecord* cover, int32_t number,
                        const AttachmentRecord* records, uint32_t count) {
    const uint8_t* key = OfficeKey();
    if (!key) return 0;
    SetCipherKeySet1(key, number);
    std::string path = std::string(base) + ".sou";
    CipherHandle file(OpenCipherFile(1, cover->CipherMode, path.c_str(), kCipherOpenCreateTruncWrite));
    if (!file.ok()) return 0;
    // A failed record returns at once; the handle then closes itself, and the shortened list stays
    // on disk for the caller to deal with.
    for (uint32_t i = 0; i < count; ++i) {
        if (WriteCipherFile(file.get(), &records[i], sizeof records[i]) != static_cast<int32_t>(sizeof records[i]))
            return 0;
    }
    return file.close() == 0 ? 1 : 0;
}

// ---- part files and sizes --------------------------------------------------

int IsPackagePartName(const char* name, int withZas) {
    char lower[128];
    // A name of 127 or more characters is copied without a NUL, so the line below sets one. An
    // extension behind that point is not seen.
    std::strncpy(lower, name, 127);
    lower[127] = '\0';
    LowerAscii(lower);
    // The extension is looked for anywhere in the name, so "x.sou.bak" counts as a part too.
    for (const char* ext : kPartExtensions)
        if (std::strstr(lower, ext)) return 1;
    return (withZas && std::strstr(lower, ".zas")) ? 1 : 0;
}

uint32_t LetterSize(uint8_t mode, int32_t number, const char* base) {
    // CipherFileSize takes only a path, so the mode goes through the global, which stays changed
    // after the return.
    CipherReadMode = mode;
    SetCipherKeySet0(KeyOrEmpty(OfficeKey()), number);
    std::string path = std::string(base) + ".dop";
    return CipherFileSize(path.c_str());
}

uint32_t AttachmentsSize(uint8_t mode, int32_t number, const char* base) {
    SetCipherKeySet0(KeyOrEmpty(OfficeKey()), number);
    std::string path = std::string(base) + ".sou";
    CipherHandle file(OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead));
    if (!file.ok()) return 0;
    uint32_t total = 0;
    AttachmentRecord record;
    // Adds up the sizes noted in the list, not the sizes of files on disk. The loop ends at the
    // first record that is not whole, and a list that cannot be opened counts as 0.
    while (ReadCipherFile(file.get(), &record, sizeof record) == static_cast<int32_t>(sizeof record))
        total += record.Size;
    return total;
}

uint32_t PackageSize(uint8_t mode, int32_t number, const char* folder, const char* name) {
    // Every part is sized in the consignment's own mode.
    CipherReadMode = mode;
    SetCipherKeySet0(KeyOrEmpty(OfficeKey()), number);
    std::string dir = folder;
    // An empty folder is left empty, since a lone backslash would point to the root of the drive.
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    std::vector<plat::DirEntry> found;
    if (!plat::SearchFolder(dir + name + ".*", found)) return 0;
    uint32_t total = 0;
    for (const plat::DirEntry& e : found) {
        if (e.isFolder) continue;
        // Every file that matches counts, the cover record and the attachment list included, not
        // just letter and attachments.
        total += CipherFileSize((dir + e.name).c_str());
    }
    return total;
}

int SameParticipant(const ParticipantRecord* a, const ParticipantRecord* b) {
    // Each field gives at most 8 characters and a NUL, since LpLength is held to the field's
    // width.
    char x[16], y[16];
    auto text = [](char* out, const uint8_t* field, size_t width) {
        size_t n = LpLength(field, width);
        std::memcpy(out, field + 1, n);
        out[n] = '\0';
        return out;
    };
    if (CompareNoCase(text(x, a->IDUcastnika, 8), text(y, b->IDUcastnika, 8)) != 0) return 0;
    if (CompareNoCase(text(x, a->JmenoPosty, 8), text(y, b->JmenoPosty, 8)) != 0) return 0;
    return 1;
}

int IsOtherPackageFile(uint32_t number, const char* path) {
    char base[256], ext[256];
    BaseName(base, path);
    FileExtension(ext, path);
    // A hexadecimal base name decides alone, whatever the extension: for number 0x12AB,
    // "000012ab.sou" gives 0 and "000012ac.sou" gives 1.
    if (IsHexText(base)) return HexToNumber(base) != number ? 1 : 0;
    UpperAscii(ext);
    return std::strstr(ext, "ZAS") ? 1 : 0;
}
