/*
 * Turns one received message into one recipient's consignment, a group of files with a common base
 * name in a mailbox, the unsorted mail or the output queue. DeliverToMailbox picks the folder with
 * ConsignmentTarget, sets the keys and cipher modes, then writes the letter, the attachments, the
 * address pair and finally the cover, whose presence marks the consignment as whole. A guard
 * object holds the open handles and deletes the group on an early return, so a failed delivery can
 * be tried again. Archiving and accounting come after the cover and no longer change the result.
 */
#include "inet/inbound/mailbox_delivery.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inet/accounting/accounting.h"
#include "inet/encoding/transfer_encoding.h"
#include "inet/inbound/address_mapping.h"
#include "inet/inbound/command_file.h"
#include "inet/mail/heap_owners.h"
#include "inet/mime/mime_body.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/archive/period_archive.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

constexpr uint16_t kAdrTypeInternet = 3;
// WriteAdrPair writes this many bytes for a record type other than 0 and 1, so the caller's buffer
// must be at least this long.
constexpr size_t kAdrTextBody = 256;

using mailheap::HeapText;

// The consignment's files while it is written; on failure every file of the
// base is removed.
class ConsignmentFiles {
public:
    explicit ConsignmentFiles(std::string base) : base_(std::move(base)) {}
    // Handles are closed before the files are deleted. The mask takes whatever has this base name,
    // attachments and temporary cover included, so the base must belong to this delivery alone.
    ~ConsignmentFiles() {
        CloseAll();
        if (!kept_) DeleteByMask((base_ + ".*").c_str());
    }
    void CloseAll() {
        // Zero or a negative value means that no file is open. Each handle is zeroed once closed,
        // so a second call does nothing.
        for (int32_t* h : {&letter, &list, &longList, &adr, &ad3})
            if (*h > 0) {
                CloseCipherFile(*h);
                *h = 0;
            }
    }
    void Keep() { kept_ = true; }
    int32_t letter = 0, list = 0, longList = 0, adr = 0, ad3 = 0;
private:
    std::string base_;
    bool kept_ = false;
};

// Takes off all trailing separators, so that a name appended with its own backslash never gets
// two: "D:\POST\" becomes "D:\POST". Null gives an empty string.
std::string NoSlash(const char* folder) {
    std::string s = folder ? folder : "";
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

// The cover record (key set 1 with keyBase and number, mode 0) written under
// a temporary name and renamed to path.
bool WriteCoverInPlace(const CoverRecord* cover, const std::string& path, const uint8_t* keyBase, int32_t number) {
    // Path must end in a four-character extension: "base.zas" gives "base.~zs". The temporary file
    // stays in the same folder and under the same base, so a rename is enough and the guard's mask
    // covers it too.
    std::string temp = path.substr(0, path.size() - 4) + ".~zs";
    // The key set is chosen here on each call, because the second write of a cover comes after the
    // archiving and must not depend on the key state left by it.
    SetCipherKeySet1(keyBase, number);
    int32_t h = OpenCipherFile(1, kCipherStream, temp.c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) return false;
    CoverRecord copy = *cover;
    int32_t n = WriteCipherFile(h, &copy, sizeof copy);
    // The cover's file time is its creation time; set on the written file
    // (a stream-mode close writes nothing more), the rename keeps it.
    const int64_t t = plat::FromDosTime(cover->Created);
    const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    // A time that cannot be converted or set is only logged; the cover is still valid without it.
    if (t == -1 || ::futimens(h, times) != 0)
        LogMasked(LOG_DELIVERY, "    *Nelze nastavit datum cas : %s\n", path.c_str());
    int closed = CloseCipherFile(h);
    // The tests run from left to right, so the rename happens only after a full write and a good
    // close. Until then a cover already at path is untouched.
    if (n != static_cast<int32_t>(sizeof copy) || closed != 0 || plat::RenameFile(temp, path) != 0) {
        plat::RemoveFile(temp);
        return false;
    }
    return true;
}

// An accounting field made of an address: the separator and control
// characters could add fields or records of their own.
std::string AccountingText(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s) {
        // Compared as unsigned, since accented bytes above 0x7F would be negative in a signed char
        // and count as control characters. Thus 0xE1 stays, while "a|b" followed by a line feed
        // becomes "a_b_".
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '|' || u < 0x20 || u == 0x7F) c = '_';
    }
    return s;
}

// Copies the header lines of the data file (read again from its start) into
// the letter, up to and including the first empty line.
bool CopyHeaderLines(int32_t dataHandle, MailStream* in, int32_t letter, MailStream* out) {
    char line[kHeaderLineMax + 1];
    while (StreamReadLine(dataHandle, line, in, kHeaderLineMax)) {
        // The line is stored before it is tested for being empty, so the blank separator also
        // reaches the letter and the input stands at the first body line. A message that ends
        // within its header is accepted as well.
        if (!StreamPutLine(letter, line, out)) return false;
        if (!line[0]) break;
    }
    return out->error == 0;
}

// The body of a message without MIME-Version: line by line, uuencoded files
// taken out as attachments.
bool CopyPlainBody(int32_t dataHandle, MailStream* in, int32_t letter, MailStream* out, MimeOutput* output) {
    char line[kHeaderLineMax + 1];
    bool have = StreamReadLine(dataHandle, line, in, kHeaderLineMax) != 0;
    while (have) {
        HeapText name;
        name.p = UuBeginName(line);
        // A null name means an ordinary text line. Otherwise the extraction reads on from the same
        // input stream, and the loop continues behind what it consumed.
        if (name.p) {
            int lineLeft = 0;
            if (ExtractUuencodedFile(name.p, line, dataHandle, in, letter, out, output, &lineLeft, nullptr) < 0)
                return false;
            if (lineLeft) {
                // The begin line did not start a block that decodes, or the
                // block ended with another line: that line is text.
                if (!StreamPutLine(letter, line, out)) return false;
            }
        } else if (!StreamPutLine(letter, line, out)) {
            return false;
        }
        have = StreamReadLine(dataHandle, line, in, kHeaderLineMax) != 0;
    }
    LogMasked(LOG_DELIVERY, "    *rfc822 letter written\n");
    return out->error == 0;
}

}  // namespace

// Creates the address file and its companion, each starting with a three-byte signature. Both
// handles are handed over only on success; on failure they are zero and neither file remains.
int CreateAdrPair(const char* adrPath, int32_t* adr, int32_t* ad3) {
    *adr = *ad3 = 0;
    int32_t a = OpenCipherFile(1, CipherWriteMode, adrPath, kCipherOpenCreateTruncWrite);
    if (a < 0) return 1;
    if (WriteCipherFile(a, "ADR", 3) != 3) {
        CloseCipherFile(a);
        plat::RemoveFile(adrPath);
        return 1;
    }
    std::string companion = adrPath;
    // Only the last character differs, so adrPath must end in the address file's extension:
    // "base.adr" gives "base.ad3".
    companion.back() = '3';
    int32_t b = OpenCipherFile(1, CipherWriteMode, companion.c_str(), kCipherOpenCreateTruncWrite);
    if (b < 0) {
        CloseCipherFile(a);
        plat::RemoveFile(adrPath);
        return 1;
    }
    if (WriteCipherFile(b, "AD3", 3) != 3) {
        CloseCipherFile(a);
        CloseCipherFile(b);
        plat::RemoveFile(adrPath);
        plat::RemoveFile(companion);
        return ADR_SIGNATURE_NOT_WRITTEN;
    }
    *adr = a;
    *ad3 = b;
    return 0;
}

// Appends one record to the address file and one matching entry to the companion, keeping the two
// in step by position. Body may be null only for type 1, which has no body. A failure can leave a
// partial record, so the caller has to drop both files.
int WriteAdrPair(int32_t adr, int32_t ad3, const void* body, uint16_t type, uint16_t extra, const char* longText) {
    uint16_t length = type == 0 ? sizeof(ParticipantRecord) : (type == 1 ? 0 : kAdrTextBody);
    // Three 16-bit values, low byte first: type, body length, flags. Type 3 with its 256-byte body
    // and flags 0 gives 03 00 00 01 00 00.
    uint8_t head[6] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(length),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(extra),
                       static_cast<uint8_t>(extra >> 8)};
    if (WriteCipherFile(adr, head, sizeof head) != static_cast<int32_t>(sizeof head)) return 1;
    if (length && WriteCipherFile(adr, body, length) != length) return 1;
    size_t n = longText ? std::strlen(longText) : 0;
    uint8_t entry[256];
    // One byte holds the length, so a text over 255 bytes is left out, not cut. The zero byte is
    // still written to keep one entry per record; "abc" gives 03 61 62 63.
    entry[0] = n > 255 ? 0 : static_cast<uint8_t>(n);
    if (entry[0]) std::memcpy(entry + 1, longText, entry[0]);
    if (WriteCipherFile(ad3, entry, entry[0] + 1u) != static_cast<int32_t>(entry[0] + 1u)) return 1;
    return 0;
}

// Folder must have room for kDosPathSize bytes. The unsorted mark is tested first and wins over an
// office name; both of those targets keep key number 0 and local false. Nothing is created here,
// only the path is worked out.
bool ConsignmentTarget(const MailAddressRec* recipient, char* folder, int32_t* keyNumber, bool* local) {
    folder[0] = '\0';
    *keyNumber = 0;
    *local = false;
    const PostOfficeConfig* cfg = PostOfficeCfg;
    if (!cfg) return false;
    std::string id = recipient->mailboxId;
    std::string target;
    if (CompareNoCase(id.c_str(), "NEZARAZE") == 0) {
        target = NoSlash(cfg->AdresarSGate) + "\\nezaraz";
    } else if (recipient->office[0]) {
        if (!plat::IsSafeName(recipient->office)) return false;
        target = NoSlash(cfg->AdresarSGate) + "\\vystupni";
    } else {
        if (!IsMailboxIdText(id.c_str())) return false;
        LowerAscii(id.data());
        // Tested after lowering, so "S" and "s" are treated alike. The first letter decides both
        // the parent folder and the way the key number is read from the id.
        const bool service = id[0] == 's';
        target = NoSlash(service ? cfg->AdresarSeSchrankami : cfg->PostovniAdresar) + "\\" + id;
        *keyNumber = static_cast<int32_t>(service ? UserIdNumber(id.c_str()) : HexToNumber(id.c_str()));
        *local = true;
    }
    // Leaves at least 14 characters for the backslash and a file name, besides the terminator.
    if (target.size() >= kDosPathSize - 14) return false;
    std::snprintf(folder, kDosPathSize, "%s", target.c_str());
    return true;
}

// Writes the consignment for the recipient standing at position index of recipients. The data file
// is read from its start on each call, so one open handle serves several recipients in turn. A
// null mimeVersion selects the plain body path.
int DeliverToMailbox(const MailAddressRec* recipient, HeaderList* headers, Collection* recipients,
                     const MailAddressRec* sender, int index, const char* mimeVersion, int32_t dataHandle,
                     MailStream* dataStream) {
    PostOfficeConfig* cfg = PostOfficeCfg;
    if (!cfg || !recipient) return DELIVER_NOT_WRITTEN;
    CipherStateScope cipherScope;
    HeapText recipientText;
    AddressText(&recipientText.p, recipient);

    // 1. The cover and its envelope.
    CoverRecord cover;
    InitCoverRecord(&cover);
    if (UsesBase52Codes(cfg)) cover.Flags |= COVER_BASE52;
    // The same low byte goes into the cover and into CipherWriteMode below, so the cover records
    // the mode its files were written with.
    const uint8_t fileMode = static_cast<uint8_t>(cfg->Record.FileCipherMode & 0xFF);
    cover.CipherMode = fileMode;
    uint16_t word = 0;
    EnvelopeFromHeaders(headers, sender, recipient, 0, &cover, &word, mimeVersion ? 1 : 0);

    // 2. The target folder.
    char folder[kDosPathSize];
    int32_t keyNumber = 0;
    bool local = false;
    if (!ConsignmentTarget(recipient, folder, &keyNumber, &local)) {
        LogAlways("Poštovní schránku uživatele '%s' (ID=%s) se nepodařilo založit.\n", recipientText.c(),
                  recipient->mailboxId);
        return DELIVER_NO_FOLDER;
    }
    if (local && !FolderExists(folder) && MakeDirs(folder) != 0) {
        LogAlways("Poštovní schránku uživatele '%s' (ID=%s) se nepodařilo založit.\n", recipientText.c(),
                  recipient->mailboxId);
        LogAlways("Adresář '%s' nelze vytvořit.\n", folder);
        return DELIVER_NO_FOLDER;
    }
    // For the gateway folders a failed creation counts as a write failure, not as a missing
    // mailbox.
    if (!local && !FolderExists(folder) && MakeDirs(folder) != 0) return DELIVER_NOT_WRITTEN;
    // Must follow EnvelopeFromHeaders, which is given the cover to fill: here the addressee
    // becomes the other office, with an empty participant id. The accounting line further down
    // relies on that empty id.
    if (recipient->office[0]) {
        CutToLpStr(cover.Adresat.JmenoPosty, 8, recipient->office);
        cover.Adresat.IDUcastnika[0] = 0;
        cover.Adresat.Kind = 'V';
    }
    const bool unsorted = CompareNoCase(recipient->mailboxId, "NEZARAZE") == 0;

    // 3. Keys and modes of the consignment's files.
    const uint8_t* key = PostOfficeKeyField(cfg);
    SetCipherKeySet0(key, -1);
    SetCipherKeySet1(key, keyNumber);
    CipherReadMode = kCipherPlain;
    CipherWriteMode = fileMode;
    const std::string base = std::string(folder) + "\\" + ConsignmentNumberText(&cover);
    const std::string coverPath = base + ".zas";
    if (FileExists(coverPath.c_str())) return DELIVER_NOT_WRITTEN;   // never over another consignment
    // Created only after the check above. Were it made earlier, that return would delete the files
    // of the consignment already using this number.
    ConsignmentFiles files(base);

    // 4.-5. The letter begins with the message's header as received.
    const std::string letterPath = base + ".dop";
    LogMasked(LOG_DELIVERY, "    *Zaklad jmena:%s\n", base.c_str());
    LogMasked(LOG_DELIVERY, "    *pom:%s\n", letterPath.c_str());
    files.letter = OpenCipherFile(1, CipherWriteMode, letterPath.c_str(), kCipherOpenCreateTruncWrite);
    if (files.letter < 0) {
        files.letter = 0;
        return DELIVER_NOT_WRITTEN;
    }
    MailStream letter;
    StreamInit(&letter, STREAM_CIPHER);
    letter.crlf = 1;
    MailStream in;
    StreamInit(&in, STREAM_PLAIN);
    StreamSeek(dataHandle, &in, 0);
    (void)dataStream;
    if (!CopyHeaderLines(dataHandle, &in, files.letter, &letter)) return DELIVER_NOT_WRITTEN;
    LogMasked(LOG_DELIVERY, "    *headers written\n");

    // 6.-7. The body.
    MimeOutput output{base.c_str(), 0, 0, 0};
    bool bodyOk;
    if (!mimeVersion) {
        bodyOk = CopyPlainBody(dataHandle, &in, files.letter, &letter, &output);
    } else {
        int32_t messages = 0, partFolders = 0;
        ParseMimeBody(dataHandle, &in, "", headers, 0, 0, &output, files.letter, &letter, "", "TEXT", "PLAIN",
                      &messages, &partFolders);
        LogMasked(LOG_DELIVERY, "    *mime message processed\n");
        bodyOk = true;
    }
    // Taken over before bodyOk is looked at, so that after a failed body the guard closes the
    // lists before it deletes them.
    files.list = output.listHandle;
    files.longList = output.longListHandle;

    // 8. The letter closed whole.
    if (!bodyOk || letter.error || StreamFlush(files.letter, &letter) != 1) return DELIVER_NOT_WRITTEN;
    if (FlushCipherFile(files.letter) != 0) return DELIVER_NOT_WRITTEN;
    // Measured after both flushes; bytes still buffered would be missing from the size that
    // decides the next step.
    const uint32_t letterSize = CipherFileLength(files.letter);
    int32_t closing = files.letter;
    // Cleared before the close, so a failing close is not repeated by the guard.
    files.letter = 0;
    if (CloseCipherFile(closing) != 0) return DELIVER_NOT_WRITTEN;

    // 9. A long letter becomes the attachment "MESSAGE".
    int32_t count = output.attachmentCount;
    if (letterSize > kLetterMax) {
        char code[4] = "";
        // The current count is the next free number: after two attachments (0 and 1) the letter
        // gets number 2 and the count becomes 3. An empty code means the number could not be
        // expressed.
        NumberToCode(code, count, UsesBase52Codes(cfg));
        if (!code[0]) return DELIVER_NOT_WRITTEN;
        const std::string target = base + "." + code;
        if (plat::RenameFile(letterPath, target) != 0) return DELIVER_NOT_WRITTEN;
        if (files.list <= 0) {
            files.list = OpenCipherFile(1, CipherWriteMode, (base + ".sou").c_str(), kCipherOpenCreateTruncWrite);
            if (files.list < 0) {
                files.list = 0;
                return DELIVER_NOT_WRITTEN;
            }
        }
        AttachmentRecord record{};
        CutToLpStr(record.Name, 80, "MESSAGE");
        record.Time = FileDword(NowDosDateTime(nullptr));
        record.Size = FileDword(letterSize);
        if (WriteCipherFile(files.list, &record, sizeof record) != static_cast<int32_t>(sizeof record))
            return DELIVER_NOT_WRITTEN;
        // The long-name list, when the parts made one, keeps one entry per record.
        if (files.longList > 0) {
            // A length byte and the seven letters of the name, the same entry form that
            // WriteAdrPair uses.
            uint8_t entry[8] = {7, 'M', 'E', 'S', 'S', 'A', 'G', 'E'};
            if (WriteCipherFile(files.longList, entry, sizeof entry) != static_cast<int32_t>(sizeof entry))
                return DELIVER_NOT_WRITTEN;
        }
        ++count;
        // The letter file was renamed away, so the cover must no longer announce one.
        cover.Flags &= static_cast<uint16_t>(~COVER_LETTER);
        LogMasked(LOG_DELIVERY, "   *Zasilka zapsána jako připojený soubor (velikost %ul>65500)\n", letterSize);
    }

    // 10. The attachment lists closed.
    for (int32_t* h : {&files.list, &files.longList}) {
        if (*h <= 0) continue;
        int32_t handle = *h;
        *h = 0;
        if (CloseCipherFile(handle) != 0) return DELIVER_NOT_WRITTEN;
    }
    cover.AttachmentCount = static_cast<uint32_t>(count);

    // 11. Address file and its long-address companion.
    if (CreateAdrPair((base + ".adr").c_str(), &files.adr, &files.ad3) != 0) {
        files.adr = files.ad3 = 0;
        LogMasked(LOG_DELIVERY, "    *Chyba při zakládání ADR souboru !\n");
        return DELIVER_NOT_WRITTEN;
    }
    // The address file gets the complete address, cut to 255 characters in a zeroed body; the
    // companion gets the decoded header text.
    auto writeAddress = [&](const MailAddressRec* a, uint16_t flags, const char* label) {
        uint8_t body[kAdrTextBody] = {};
        HeapText text;
        AddressText(&text.p, a);
        CutToLpStr(body, 255, text.c());
        LogMasked(LOG_DELIVERY, label, a->text ? a->text : "");
        HeapText decoded;
        if (a->text) decoded.p = DecodeHeaderWords(a->text);
        if (decoded.p) LogMasked(LOG_DELIVERY, label, decoded.p);
        return WriteAdrPair(files.adr, files.ad3, body, kAdrTypeInternet, flags, decoded.c()) == 0;
    };
    for (int32_t i = 0; recipients && i < recipients->count; ++i) {
        const auto* r = static_cast<const MailAddressRec*>(recipients->items[i]);
        // Blind-copy recipients are left out of the list, which would otherwise disclose them to
        // the reader.
        if (!r || r->kind == ADDRESS_BCC) continue;
        uint16_t flags = r->kind == ADDRESS_CC ? ADDRESS_FLAG_CC : (r->kind == ADDRESS_REPLY_TO ? ADDRESS_FLAG_REPLY_TO : 0);
        // Positions count the skipped entries too, so i stays comparable with index. With index 1
        // of three recipients, entries 0 and 2 get the flag.
        if (i != index) flags |= ADDRESS_FLAG_OTHER;
        if (!writeAddress(r, flags, "    *whole address: %s\n")) return DELIVER_NOT_WRITTEN;
    }
    if (sender && !writeAddress(sender, ADDRESS_FLAG_SENDER, "    *sender whole address: %s\n"))
        return DELIVER_NOT_WRITTEN;
    for (int32_t* h : {&files.adr, &files.ad3}) {
        int32_t handle = *h;
        *h = 0;
        if (CloseCipherFile(handle) != 0) return DELIVER_NOT_WRITTEN;
    }
    LogMasked(LOG_DELIVERY, "   *ADR soubor(y) zapsán.\n");

    // 13. The cover, last: the consignment is now whole.  (The archive
    // needs the cover on disk, so it follows, and a cover the archive
    // changed is written again.)
    if (!WriteCoverInPlace(&cover, coverPath, key, keyNumber)) return DELIVER_NOT_WRITTEN;
    // From here the consignment counts as delivered. An error in the archiving or accounting must
    // not delete it or make the caller deliver it twice.
    files.Keep();
    LogMasked(LOG_DELIVERY, "    *Zapsána zásilka: %s\n", base.c_str());

    // 12. Archive of a local consignment.
    if (local && !unsorted) {
        int content = ConfigFlagWord(cfg, kFlagWordDeliveredContent);
        int attach = ConfigFlagWord(cfg, kFlagWordDeliveredAttach);
        // With this option, and no confirmation requested, the content setting is limited to 1 (2
        // becomes 1, 0 stays 0) and the attachment setting is cleared.
        if ((cfg->Record.ArchiveOptions & 0x02) && !(cover.Flags & COVER_CONFIRM_REQUESTED)) {
            if (content > 1) content = 1;
            attach = 0;
        }
        CoverRecord before = cover;
        {
            CipherStateScope archiveScope;
            ArchiveConsignment(&cover, base.c_str(), content, attach);
        }
        LogMasked(LOG_DELIVERY, "   *Zasilka zaarchivována.\n");
        if (std::memcmp(&before, &cover, sizeof cover) != 0) {
            // A failure is only logged, since the first cover is still in place and readable.
            if (!WriteCoverInPlace(&cover, coverPath, key, keyNumber))
                LogAlways("Chyba při zápisu do souboru '%s'.\n", coverPath.c_str());
        }
    }

    // Accounting of VANZEQ post offices.
    char officeName[16];
    LpStrToC(officeName, cfg->Record.PostOfficeName);
    // Only the first six characters count, so a name such as "VANZEQ2" matches too.
    if (std::strncmp(officeName, "VANZEQ", 6) == 0) {
        if (AcctOpen()) {
            std::string id = LpText(cover.Adresat.IDUcastnika, 8);
            std::string office = LpText(cover.Adresat.JmenoPosty, 8);
            // Without a participant id the office name stands alone; otherwise the two are joined
            // with "@".
            AcctWriteField((id.empty() ? office : id + "@" + office).c_str());
            char middle[128];
            // The size is that of the received data file, not of the letter or its attachments.
            std::snprintf(middle, sizeof middle, "I|1|0|%s|%ld||||", AcctDateText(),
                          static_cast<long>(FileSizeByHandle(dataHandle)));
            AcctWrite(middle);
            HeapText from;
            AddressText(&from.p, sender);
            // Both addresses can hold text taken from the message, so they pass through
            // AccountingText to keep the record on one line with its fixed number of fields.
            AcctWriteField(AccountingText(from.c()).c_str());
            AcctWrite(AccountingText(recipientText.c()).c_str());
            AcctWrite("\r\n");
            AcctClose();
        } else {
            LogMasked(LOG_DELIVERY, "    *Chyba pri otevreni VAN.LOG.\n");
        }
    }
    return DELIVER_OK;
}
