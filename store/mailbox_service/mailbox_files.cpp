/*
 * Reads and writes the fixed-size records around a mailbox: request letters, selection files,
 * contents lists, pick-up logs and the password carried inside a cover record. The Parse functions
 * work on bytes already in memory, step through them with ByteReader and note in flags and counts
 * how far they got, while the other readers and the writers go through cipher files. Those depend
 * on shared state: key sets and the read or write mode are set before a file is opened here and
 * are not put back afterwards. Texts are mostly short strings, a length byte and then the
 * characters, and are capped to their field when copied.
 */
#include "store/mailbox_service/mailbox_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/mailbox_service/mailbox_internal.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

using mailboxsvc::CipherFile;

namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters: the
// bytes 34 12 give 0x1234.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Dword(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A short string of a field of `field` characters, capped, into a 49-byte
// password record.
void CopyCapped(uint8_t* target, const uint8_t* source, size_t field) {
    size_t n = LpLength(source, field);
    // Clears the length byte and the whole field, so target needs field + 1 bytes (9 for an office
    // name of 8) and nothing of an earlier text stays behind the new one.
    std::memset(target, 0, field + 1);
    target[0] = static_cast<uint8_t>(n);
    std::memcpy(target + 1, source + 1, n);
}

// A reader over bytes that never reads past them.
struct ByteReader {
    // Borrowed, not copied: the pointers handed out by Take are valid only as long as the caller's
    // buffer.
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool Take(size_t n, const uint8_t** p) {
        // pos never exceeds size, so the subtraction cannot wrap, whereas pos + n could for a
        // large n. After a short read, later calls for one byte or more fail too.
        if (size - pos < n) {
            pos = size;   // a short read leaves the file at its end
            return false;
        }
        *p = data + pos;
        pos += n;
        return true;
    }
};

// count keeps the announced number while items holds the whole records that were really there, so
// a list cut short shows as items->size() below *count. When the count itself is cut off, *count
// is left untouched.
void ReadRefList(ByteReader& r, bool* countRead, uint16_t* count, std::vector<ConsignmentRefItem>* items) {
    const uint8_t* p;
    *countRead = r.Take(2, &p);
    if (!*countRead) return;
    *count = Word(p);
    // The count comes from the data, so the advance reservation is capped at 1024 items; a longer
    // list still grows through push_back.
    items->reserve(*count < 1024 ? *count : 1024);
    for (uint32_t i = 0; i < *count; ++i) {
        if (!r.Take(sizeof(ConsignmentRef), &p)) break;
        items->push_back(DecodeConsignmentRef(p));
    }
}

// Null while no configuration is loaded. WriteContentsList returns before it gets that far; the
// pick-up functions pass the result through KeyOrNone, so that a pointer to 17 readable bytes is
// handed on in its place.
const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : nullptr; }
const uint8_t kNoKey[17] = {};
const uint8_t* KeyOrNone(const uint8_t* key) { return key ? key : kNoKey; }

// Keeps folder and base name and puts .vyb in place of the extension. A path of kDosPathSize
// characters or more gives an empty string, which RecordPickup answers with 0 and AlreadyPickedUp
// with 1.
std::string VybPath(const char* path) {
    char folder[kDosPathSize * 2], base[kDosPathSize * 2], ext[kDosPathSize * 2];
    if (std::strlen(path) >= kDosPathSize) return std::string();
    SplitPathExt(path, folder, base, ext);
    return std::string(folder) + base + ".vyb";
}

}  // namespace

// --- request letter ---------------------------------------------------------------

int IsRequestHeader(const uint8_t* bytes27) {
    // The first byte is the length of the text, the other 26 are compared as they stand, so the
    // caller must supply 27 readable bytes.
    return bytes27[0] == 26 && std::memcmp(bytes27 + 1, kRequestHeaderText, 26) == 0 ? 1 : 0;
}

// The 45 bytes are Changed at 0 to 3, a length byte at 4 and up to 40 characters from 5. Sender
// becomes a C string because the reference matchers use strlen and strcmp on it.
ConsignmentRefItem DecodeConsignmentRef(const uint8_t* record45) {
    ConsignmentRefItem item;
    item.Changed = Dword(record45);
    size_t n = LpLength(record45 + 4, 40);
    std::memcpy(item.Sender, record45 + 5, n);
    item.Sender[n] = '\0';
    return item;
}

// Stops at the first of the header, command word and password record that is missing. The Read
// flags tell what was there and the Announced flags what the command word promised, so a truncated
// part shows as announced but not read.
void ParseRequestLetter(const uint8_t* data, size_t size, RequestLetter* out) {
    *out = RequestLetter();
    ByteReader r{data, size};
    const uint8_t* p;
    if (!r.Take(kRequestHeaderSize, &p)) return;
    out->headerRead = true;
    out->headerOk = IsRequestHeader(p) != 0;
    if (!out->headerOk) return;
    if (!r.Take(2, &p)) return;
    out->wordRead = true;
    out->command = Word(p);
    if (!r.Take(kPasswordRecordSize, &p)) return;
    out->passwordRead = true;
    CopyCapped(out->password, p, kPasswordMax);
    const uint16_t c = out->command;
    // The last four bytes are where they are, whatever comes before them.
    if (c & REQ_DELIVERY_REPORTS) {
        out->sinceRead = size >= 4;
        // Indexed from the end and not through r, so the position for the lists below does not
        // move: in 100 bytes this is offsets 96 to 99.
        if (out->sinceRead) out->since = Dword(data + size - 4);
    }
    out->list1Announced = (c & (REQ_HAND_OUT_LISTED | REQ_DELETE_LISTED | REQ_DELETE_LIST2)) != 0;
    out->newPasswordAnnounced = (c & REQ_CHANGE_PASSWORD) != 0;
    // REQ_DELETE_LIST2 alone announces only list1; together with REQ_HAND_OUT_LISTED it announces
    // both lists.
    out->list2Announced = (c & REQ_DELETE_LIST2) && (c & REQ_HAND_OUT_LISTED);
    // The three reads follow the order of the parts in the letter: list1, new password, list2. As
    // r only moves forward, another order would decode one part as another.
    if (out->list1Announced) ReadRefList(r, &out->list1CountRead, &out->list1Count, &out->list1);
    if (out->newPasswordAnnounced && r.Take(kPasswordRecordSize, &p)) {
        out->newPasswordRead = true;
        CopyCapped(out->newPassword, p, kPasswordMax);
    }
    if (out->list2Announced) ReadRefList(r, &out->list2CountRead, &out->list2Count, &out->list2);
}

// --- selection file and file list ---------------------------------------------------

void ParseSelectionFile(const uint8_t* data, size_t size, SelectionFile* out) {
    *out = SelectionFile();
    ByteReader r{data, size};
    const uint8_t* p;
    if (!r.Take(kRequestHeaderSize, &p) || !IsRequestHeader(p)) return;
    out->headerOk = true;
    if (!r.Take(2, &p)) return;
    out->countRead = true;
    out->count = Word(p);
    // count stays as announced, and items.size() tells how many whole records followed.
    for (uint32_t i = 0; i < out->count; ++i) {
        if (!r.Take(sizeof(SelectionItem), &p)) break;
        out->items.push_back(SelectionItem{Dword(p), Dword(p + 4)});
    }
}

// The short name takes bytes 0 to 12 and the time bytes 13 to 16; bytes 17 to 20 are not looked
// at. name needs room for 12 characters and the terminator.
void DecodeClientFileRecord(const uint8_t* record21, char* name, uint32_t* time) {
    size_t n = LpLength(record21, 12);
    std::memcpy(name, record21 + 1, n);
    name[n] = '\0';
    // A NUL inside the name ends it: what follows never reaches a path.
    LowerAscii(name);
    *time = Dword(record21 + 13);
}

// Null means that the collection could not be made. A short read, a lack of memory or a failed
// append only ends the loop, and the items gathered so far are returned, so the caller must not
// take n for the number of items.
Collection* ReadConsignmentRefs(uint16_t n, int32_t handle) {
    Collection* c = NewColl(n, 1);
    if (!c) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t record[sizeof(ConsignmentRef)];
        if (ReadCipherFile(handle, record, sizeof record) != static_cast<int32_t>(sizeof record)) break;
        auto* item = static_cast<ConsignmentRefItem*>(std::malloc(sizeof(ConsignmentRefItem)));
        if (!item) break;
        *item = DecodeConsignmentRef(record);
        // After a nonzero result the item is freed here; after 0 it is left to the collection.
        if (CollAppend(c, item) != 0) {
            std::free(item);
            break;
        }
    }
    return c;
}

// Keeps the same contract as ReadConsignmentRefs: null without a collection, otherwise possibly
// fewer than n items.
Collection* ReadSelectionItems(uint16_t n, int32_t handle) {
    Collection* c = NewColl(n, 1);
    if (!c) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t record[sizeof(SelectionItem)];
        if (ReadCipherFile(handle, record, sizeof record) != static_cast<int32_t>(sizeof record)) break;
        auto* item = static_cast<SelectionItem*>(std::malloc(sizeof(SelectionItem)));
        if (!item) break;
        item->Number = Dword(record);
        item->Flags = Dword(record + 4);
        if (CollAppend(c, item) != 0) {
            std::free(item);
            break;
        }
    }
    return c;
}

// --- contents list --------------------------------------------------------------

void ContentsSenderText(const CoverRecord* cover, char* text) {
    // The name is shortened in this copy, since the cover is const and its field has a length byte
    // instead of a terminator. text needs 31 bytes.
    char name[32];
    size_t n = LpLength(cover->Odesilatel.JmenoUcastnika, 30);
    std::memcpy(name, cover->Odesilatel.JmenoUcastnika + 1, n);
    name[n] = '\0';
    // Only the name is shortened, so the office part stays whole. RefSenderMatches builds the same
    // text again; with another limit, references taken from lists written earlier would no longer
    // match for long names.
    ShortenText(name, 21);
    // 21 + 1 + 8 characters: always within the 30 of the field.
    size_t o = LpLength(cover->Odesilatel.JmenoPosty, 8);
    size_t k = std::strlen(name);
    std::memcpy(text, name, k);
    text[k++] = '@';
    std::memcpy(text + k, cover->Odesilatel.JmenoPosty + 1, o);
    text[k + o] = '\0';
}

void FillContentsEntry(ContentsEntry* entry, const CoverRecord* cover, uint32_t size) {
    // Clears the unused end of Sender as well. WriteContentsList passes an uninitialised entry and
    // then writes the whole record to disk.
    std::memset(entry, 0, sizeof *entry);
    entry->Changed = cover->Changed;
    char sender[31];
    ContentsSenderText(cover, sender);
    size_t n = std::strlen(sender);
    entry->Sender[0] = static_cast<uint8_t>(n);
    std::memcpy(entry->Sender + 1, sender, n);
    CopyCapped(entry->Subject, cover->Subject, 60);
    entry->Flags = cover->Flags;
    // Only the low 16 bits fit the field: 0x10001 would be stored as 1.
    entry->AttachmentCount = static_cast<uint16_t>(cover->AttachmentCount & 0xFFFF);
    entry->Size = size;
}

// Returns 1 for a finished list, 0 when no consignment qualified and 255 on failure. The file gets
// a header with Count 0, one entry for each accepted cover, then a second header with the serials,
// and at the end the count is patched into the first header. A run that stops before the patch
// therefore leaves Count 0, and a result of 0 leaves a file that holds just the header.
int WriteContentsList(const char* mailboxFolder, const char* fileName, const char* userId) {
    if (!PostOfficeCfg) return 255;
    const uint32_t userNumber = HexToNumber(userId);
    SetCipherKeySet1(OfficeKey(), static_cast<int32_t>(userNumber));
    CipherWriteMode = static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode);
    const std::string path = std::string(WorkFolder) + fileName;
    CipherFile file(OpenCipherFile(1, CipherWriteMode, path.c_str(), kCipherOpenCreateTruncWrite));
    if (!file.ok()) return 255;

    // The serial list; without memory for it the trailer is left out.
    std::vector<ContentsSerialItem> serials;
    bool withSerials = true;

    ContentsListHeader head{};
    head.Text[0] = 32;
    std::memcpy(head.Text + 1, kContentsHeaderText, 32);
    CopyCapped(head.Office, PostOfficeCfg->Record.PostOfficeName, 8);
    {
        size_t n = std::strlen(userId) < 8 ? std::strlen(userId) : 8;
        head.UserId[0] = static_cast<uint8_t>(n);
        std::memcpy(head.UserId + 1, userId, n);
    }
    // A write counts only when it is complete; a partial one is treated as a failure.
    auto write = [&](const void* p, uint32_t n) { return WriteCipherFile(file.get(), p, n) == static_cast<int32_t>(n); };
    const uint32_t countPosition = offsetof(ContentsListHeader, Count);
    if (!write(&head, sizeof head)) return 255;

    uint16_t count = 0;
    std::vector<plat::DirEntry> found;
    plat::SearchFolder(std::string(mailboxFolder) + "*.zas", found);
    for (const plat::DirEntry& e : found) {
        if (e.isFolder) continue;
        char base[kDosPathSize * 2];
        BaseName(base, e.name.c_str());
        // The base name must be a hexadecimal number, because HexToNumber turns it into the serial
        // below.
        if (!IsHexText(base) || !*base) continue;
        const std::string zas = std::string(mailboxFolder) + e.name;
        CoverRecord cover;
        // A cover that cannot be read is skipped, so that one such file does not stop the whole
        // list.
        if (!DejPruvodku(&cover, zas.c_str(), static_cast<int32_t>(userNumber), OfficeKey())) continue;
        // All nine bytes of the id must be nonzero, so an empty or zero-filled one is passed over,
        // as is a cover whose TelefonniCislo starts with a nonzero byte.
        bool idSet = true;
        for (int i = 0; i < 9; ++i)
            if (cover.Adresat.IDUcastnika[i] == 0) idSet = false;
        if (!idSet || cover.Adresat.TelefonniCislo[0] != 0) continue;
        const std::string consBase = std::string(mailboxFolder) + base;
        const uint32_t size = AttachmentsSize(cover.CipherMode, static_cast<int32_t>(userNumber), consBase.c_str()) +
                              LetterSize(cover.CipherMode, static_cast<int32_t>(userNumber), consBase.c_str());
        ContentsEntry entry;
        FillContentsEntry(&entry, &cover, size);
        // Tested before the increment, so count cannot wrap to 0; the list ends at 65535 entries
        // and is still completed normally.
        if (count == 0xFFFF) break;   // the count field holds no more
        ++count;
        if (!write(&entry, sizeof entry)) {
            LogMasked(LOG_MAILBOX, "Chyba zapisu seznamu na disk.\n");
            return 255;
        }
        if (withSerials) {
            // push_back throws when memory runs out. The entries go on without serials, and the
            // partial list is dropped because the trailer needs one serial for each entry.
            try {
                serials.push_back(ContentsSerialItem{HexToNumber(base), 0});
            } catch (...) {
                withSerials = false;
                serials.clear();
            }
        }
    }
    if (count == 0) return 0;
    LogMasked(LOG_MAILBOX, "To seznam pocet : %hd\n", static_cast<short>(count));
    if (withSerials) {
        // The trailer repeats the header with the final count. Once the first header is patched
        // the two are equal byte for byte, which ParseContentsList reports as trailerMatches.
        head.Count = count;
        if (!write(&head, sizeof head)) return 255;
        for (const ContentsSerialItem& s : serials)
            if (!write(&s, sizeof s)) return 255;
    }
    SeekCipherFile(file.get(), countPosition);
    if (!write(&count, sizeof count)) return 255;
    LogMasked(LOG_MAILBOX, "Mailbox : Seznam O.K.\n");
    return 1;
}

void ParseContentsList(const uint8_t* data, size_t size, ContentsList* out) {
    *out = ContentsList();
    ByteReader r{data, size};
    const uint8_t* p;
    if (!r.Take(sizeof(ContentsListHeader), &p)) return;
    ContentsListHeader head;
    std::memcpy(&head, p, sizeof head);
    out->headerOk = head.Text[0] == 32 && std::memcmp(head.Text + 1, kContentsHeaderText, 32) == 0;
    if (!out->headerOk) return;
    CopyCapped(out->office, head.Office, 8);
    CopyCapped(out->userId, head.UserId, 8);
    out->count = head.Count;
    // Entries are added one by one, so a list cut short keeps its whole entries and leaves both
    // trailer flags false.
    for (uint32_t i = 0; i < out->count; ++i) {
        if (!r.Take(sizeof(ContentsEntry), &p)) return;
        ContentsEntry e;
        std::memcpy(&e, p, sizeof e);
        out->entries.push_back(e);
    }
    if (!r.Take(sizeof(ContentsListHeader), &p)) return;
    ContentsListHeader second;
    std::memcpy(&second, p, sizeof second);
    std::vector<ContentsSerialItem> serials;
    // The trailer's own count governs this loop. The serials are gathered aside and handed over
    // only when all are there, so out->serials is either complete or empty.
    for (uint32_t i = 0; i < second.Count; ++i) {
        if (!r.Take(sizeof(ContentsSerialItem), &p)) return;
        serials.push_back(ContentsSerialItem{Dword(p), Dword(p + 4)});
    }
    out->trailerPresent = true;
    out->trailerMatches = std::memcmp(&second, &head, sizeof head) == 0;
    out->serials = std::move(serials);
}

// --- references ------------------------------------------------------------------

int RefTimeMatches(const ConsignmentRefItem* ref, const CoverRecord* cover) {
    return ref->Changed == cover->Changed ? 1 : 0;
}

int RefNameMatches(const ConsignmentRefItem* ref, const CoverRecord* cover) {
    size_t n = LpLength(cover->Odesilatel.JmenoUcastnika, 30);
    // The lengths are compared first, which keeps memcmp inside both texts and stops "AB" from
    // matching "ABC".
    return std::strlen(ref->Sender) == n && std::memcmp(ref->Sender, cover->Odesilatel.JmenoUcastnika + 1, n) == 0
               ? 1
               : 0;
}

// Compares with the shortened name@office text of a contents list, where RefNameMatches takes the
// full name without an office.
int RefSenderMatches(const ConsignmentRefItem* ref, const CoverRecord* cover) {
    char text[31];
    ContentsSenderText(cover, text);
    return std::strcmp(ref->Sender, text) == 0 ? 1 : 0;
}

// --- pick-up log ---------------------------------------------------------------------

int RecordPickup(const CoverRecord* request, const char* path, uint32_t userNumber, uint32_t requestNumber,
                 uint8_t mode) {
    SetCipherKeySet0(KeyOrNone(OfficeKey()), static_cast<int32_t>(userNumber));
    SetCipherKeySet1(KeyOrNone(OfficeKey()), static_cast<int32_t>(userNumber));
    // Both modes stay changed after the return, so a caller that goes on with another cipher file
    // must set its own.
    CipherReadMode = CipherWriteMode = mode;
    const std::string log = VybPath(path);
    if (log.empty()) return 0;
    CipherFile file(OpenCipherFile(1, mode, log.c_str(), O_RDWR));
    // Creation is tried only when the plain open fails, and neither call truncates, so earlier
    // records are kept.
    if (!file.ok()) file.reset(OpenCipherFile(1, mode, log.c_str(), O_RDWR | O_CREAT));
    if (!file.ok()) return 0;
    PickupRecord record{};
    record.RequestNumber = requestNumber;
    record.Requester = LpHexToNumber(request->Odesilatel.IDUcastnika);
    CopyCapped(record.RequesterOffice, request->Odesilatel.JmenoPosty, 8);
    SeekCipherFile(file.get(), CipherFileLength(file.get()));
    const bool ok = WriteCipherFile(file.get(), &record, sizeof record) == static_cast<int32_t>(sizeof record);
    // close stands first in the condition, so the file is closed after a failed write too and an
    // error on closing also gives 0.
    if (file.close() != 0 || !ok) return 0;
    LogMasked(LOG_MAILBOX, "Vyber : %s\n", log.c_str());
    LogMasked(LOG_MAILBOX, "%s\n%lx", log.c_str(), static_cast<unsigned long>(requestNumber));
    LogMasked(LOG_MAILBOX, "%s\n", mailboxsvc::ShortText(request->Odesilatel.IDUcastnika, 8).c_str());
    LogMasked(LOG_MAILBOX, "%s\n", mailboxsvc::ShortText(record.RequesterOffice, 8).c_str());
    return 1;
}

// The result runs against the name: 0 means that the log holds a record with the same request
// number, requester and office. 1 means that no such record was found, which includes a log that
// is absent or cannot be opened.
int AlreadyPickedUp(const CoverRecord* request, const CoverRecord* cover, const char* path, uint32_t userNumber) {
    SetCipherKeySet0(KeyOrNone(OfficeKey()), static_cast<int32_t>(userNumber));
    CipherReadMode = cover->CipherMode;
    const std::string log = VybPath(path);
    if (log.empty()) return 1;
    CipherFile file(OpenCipherFile(0, cover->CipherMode, log.c_str(), O_RDONLY));
    if (!file.ok()) return 1;
    const uint32_t requester = LpHexToNumber(request->Odesilatel.IDUcastnika);
    uint8_t office[9];
    CopyCapped(office, request->Odesilatel.JmenoPosty, 8);
    // The division drops an incomplete record at the end: with records of 20 bytes, a length of 50
    // would give 2.
    const uint32_t records = CipherFileLength(file.get()) / sizeof(PickupRecord);
    for (uint32_t i = 0; i < records; ++i) {
        PickupRecord r;
        if (ReadCipherFile(file.get(), &r, sizeof r) != static_cast<int32_t>(sizeof r)) break;
        uint8_t stored[9];
        CopyCapped(stored, r.RequesterOffice, 8);
        const std::string a = mailboxsvc::ShortText(stored, 8), b = mailboxsvc::ShortText(office, 8);
        LogMasked(LOG_MAILBOX, "%lx == %lx\n", static_cast<unsigned long>(r.RequestNumber),
                  static_cast<unsigned long>(request->Number));
        LogMasked(LOG_MAILBOX, "%lx == %s\n", static_cast<unsigned long>(r.Requester),
                  mailboxsvc::ShortText(request->Odesilatel.IDUcastnika, 8).c_str());
        LogMasked(LOG_MAILBOX, "%s == %s\n", a.c_str(), b.c_str());
        if (r.RequestNumber == request->Number && r.Requester == requester && LpStrDiffers(stored, office) == 0) {
            LogMasked(LOG_MAILBOX, "Zasilka jiz jednou vybrana  %s\n", b.c_str());
            return 0;
        }
    }
    return 1;
}

// --- carried password ----------------------------------------------------------------

const uint8_t* CarriedPasswordKey(int n, const CoverRecord* cover) {
    // One buffer serves all calls, so the key must be used before the next call overwrites it.
    static uint8_t key[256];
    static const uint8_t kAt[2] = {1, '@'};
    const uint8_t* a = cover->Odesilatel.JmenoUcastnika;
    const uint8_t* b = cover->Adresat.JmenoUcastnika;
    // An empty name is replaced by "@", which also keeps la and lb above 0 for the remainders
    // below.
    if (LpLength(a, 30) == 0) a = kAt;
    if (LpLength(b, 30) == 0) b = kAt;
    const size_t la = LpLength(a, 30), lb = LpLength(b, 30);
    if (n < 0) n = 0;
    if (n > 255) n = 255;
    key[0] = static_cast<uint8_t>(n);
    // Odd positions come from a and even ones from b, both indexed by i and wrapped at their own
    // length. With a = "ABC", b = "XY" and n = 5 the key is A, Y, C, Y, B.
    for (int i = 1; i <= n; ++i) key[i] = (i % 2 == 1) ? a[((i - 1) % la) + 1] : b[((i - 1) % lb) + 1];
    return key;
}

void ReadCarriedPassword(const CoverRecord* cover, uint8_t* password) {
    const auto* raw = reinterpret_cast<const uint8_t*>(cover);
    std::memset(password, 0, kPasswordRecordSize);
    const uint8_t length = raw[72];
    // A length beyond the field leaves the password empty, as it was just cleared.
    if (length > kPasswordMax) return;
    password[0] = length;
    // The characters lie in two pieces of the cover: up to 28 from offset 73 and the rest from
    // offset 122. A length of 30 takes 28 from the first piece and 2 from the second, which land
    // at password[29] and password[30].
    const size_t first = length < 28 ? length : 28;
    std::memcpy(password + 1, raw + 73, first);
    if (length >= 29) std::memcpy(password + 29, raw + 122, length - 28u);
    const uint8_t* key = CarriedPasswordKey(length, cover);
    // The XOR covers the characters only, so the length byte is still right when ScrambleLpStr
    // gets the text. Swapping the two steps could change the result.
    for (int i = 1; i <= length; ++i) password[i] ^= key[i];
    // ScrambleLpStr works on a whole short-string buffer.
    uint8_t full[256] = {};
    std::memcpy(full, password, kPasswordRecordSize);
    ScrambleLpStr(full);
    std::memcpy(password, full, kPasswordRecordSize);
}
