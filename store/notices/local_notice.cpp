/*
 * Writes a notice, a text letter (".dop") with its cover record (".zas"), into a mailbox folder of
 * the local post office. SendLocalNotice serves one addressee; SendLocalNoticeToAll goes through
 * BroadcastNotice, which repeats the notice for each user number from LoadRightsTable. Both routes
 * end in WriteLocalNotice, which builds the two files in WorkFolder and copies the letter first
 * and the cover last, so a cover never arrives before its letter. PostOfficeCfg, the cipher key
 * sets and the read and write modes are process-wide, so keys and modes must be set before each
 * step that uses them, and a guard puts the state back.
 */
#include "store/notices/local_notice.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/notices/work_folder.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

namespace {

// The number 1 as eight hexadecimal digits. It must agree with the 1 given to SetCipherKeySet1 for
// the owner and with the first entry of LoadRightsTable.
constexpr const char* kOwnerId = "00000001";

// These texts are in Windows-1250 and must pass through ToMailText before they join a letter.
constexpr WinText kDeliveryReport("Doručenka");
constexpr WinText kConsignment("Zásilka");
constexpr WinText kSubjectWord("Věc : ");
constexpr WinText kLocalAddress("Lokální adresa : ");
constexpr WinText kTimeWord("Čas");

// PostOfficeCfg and the cipher layer's key state, restored on every return.
class NoticeStateGuard {
public:
    explicit NoticeStateGuard(PostOfficeConfig* config) : saved_(PostOfficeCfg) { PostOfficeCfg = config; }
    ~NoticeStateGuard() { PostOfficeCfg = saved_; }
    NoticeStateGuard(const NoticeStateGuard&) = delete;
    NoticeStateGuard& operator=(const NoticeStateGuard&) = delete;

private:
    // Declared before saved_, so it is constructed before PostOfficeCfg changes and destroyed
    // after PostOfficeCfg is back.
    CipherStateScope cipher_;
    PostOfficeConfig* saved_;
};

using CipherHandle = CipherFileHandle;

// Deletes WorkFolder + "<name>.*" when the notice is done, whatever the path.
class TemporaryFiles {
public:
    // Declare this before any handle on the files it covers: locals are destroyed in reverse
    // order, so the handles go first and the deletion comes last.
    explicit TemporaryFiles(std::string mask) : mask_(std::move(mask)) {}
    ~TemporaryFiles() { DeleteByMask(mask_.c_str()); }
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;

private:
    std::string mask_;
};

struct CollectionDeleter {
    // Lets the early returns of the senders release the collection without a call of their own.
    void operator()(Collection* c) const { CollFree(c); }
};
using CollectionPtr = std::unique_ptr<Collection, CollectionDeleter>;

// The result points into the field and copies nothing: it is valid only while the record lives,
// and it changes when the field is overwritten.
std::string_view Field(const uint8_t* field, size_t width) {
    return std::string_view(reinterpret_cast<const char*>(field + 1), LpLength(field, width));
}

// Longer text is cut: 12 characters into a field of width 8 store length 8 and the first 8. Bytes
// beyond the new text keep their old content, and no NUL is added.
void SetField(uint8_t* field, size_t width, std::string_view text) {
    size_t n = text.size() < width ? text.size() : width;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

using plat::SameNoCase;

// A Windows-1250 text in the mail code page.
std::string ToMailText(std::string_view windowsText) {
    // Converted in place in a copy, so the caller's text stays as it was and the length does not
    // change.
    std::string s(windowsText);
    ConvertCp4Table0(s.data(), 1);
    return s;
}

std::string TimeText(uint32_t packed) {
    DateTimeParts p;
    UnpackDosDateTime(&p, packed);
    char text[64];
    // Only the minutes are padded: day 5, month 3, 9 hours 7 minutes begins "5.3." and ends
    // "9:07".
    std::snprintf(text, sizeof text, "%hd.%hd.%hd %hd:%02hd", p.day, p.month, p.year, p.hour, p.minute);
    return text;
}

// The letter of a notice, line by line, in the mail code page.
std::string BuildLetter(const CoverRecord* cover, const char* title, Collection* lines, int timeOnly) {
    const ParticipantRecord& s = cover->Odesilatel;
    const ParticipantRecord& a = cover->Adresat;
    const ParticipantRecord& f = cover->Fourth;
    auto name = [](const ParticipantRecord& p) { return std::string(Field(p.JmenoUcastnika, 30)); };
    auto office = [](const ParticipantRecord& p) { return std::string(Field(p.JmenoPosty, 8)); };
    auto id = [](const ParticipantRecord& p) { return std::string(Field(p.IDUcastnika, 8)); };
    std::string letter;
    std::string created = TimeText(cover->Created);
    if (timeOnly) {
        letter += ToMailText(kTimeWord.c_str()) + created + "\r\n";
    } else {
        letter += ToMailText(IsDeliveryReport(cover) ? kDeliveryReport.c_str() : kConsignment.c_str()) + "\r\n";
        letter += ToMailText(std::string(kSubjectWord.c_str()) + (title ? title : "")) + "\r\n";
        // When Fourth has a name it takes the "od" line with its own ID, and Odesilatel moves to
        // the local address line. The ID line after this choice belongs to Odesilatel in both
        // cases.
        if (LpLength(f.JmenoUcastnika, 30) > 0) {
            letter += "od : " + name(f) + "@" + office(f) + "\r\n";
            letter += " ID : " + id(f) + "\r\n";
            letter += ToMailText(kLocalAddress.c_str()) + name(s) + "@" + office(s) + "\r\n";
        } else {
            letter += "od : " + name(s) + "@" + office(s) + "\r\n";
        }
        letter += " ID : " + id(s) + "\r\n";
        // For kinds 'F' and 'Z' a fixed word stands where the post office name would be.
        std::string where = a.Kind == 'F' ? "FAX" : a.Kind == 'Z' ? "ZMODEM" : office(a);
        letter += "Pro : " + name(a) + "@" + where + "\r\n";
        letter += " ID : " + id(a) + "\r\n";
        letter += " Ze : " + created + "\r\n";
    }
    if (lines) {
        for (int32_t i = 0; i < lines->count; ++i) {
            const char* line = static_cast<const char*>(lines->items[i]);
            // A null item still yields an empty line.
            letter += ToMailText(line ? line : "") + "\r\n";
        }
    }
    return letter;
}

// The mailbox folder of an addressee id.
std::string MailboxFolder(const PostOfficeConfig* config, std::string_view id) {
    char folder[kDosPathSize];
    CopyDirPath(folder, (!id.empty() && id[0] == 'S') ? config->AdresarSeSchrankami : config->PostovniAdresar);
    // A folder that does not fit leaves no mailbox, never one below the
    // current folder.
    if (folder[0] == '\0') return std::string();
    std::string lower(id);
    LowerAscii(lower.data());
    return std::string(folder) + lower + "\\";
}

// Changes only the id and the two names; Kind and the telephone number of the addressee stay.
void AddressToOwner(CoverRecord* n, const PostOfficeConfig* config) {
    SetField(n->Adresat.IDUcastnika, 8, kOwnerId);
    SetField(n->Adresat.JmenoUcastnika, 30, kOwnerMailboxName);
    SetField(n->Adresat.JmenoPosty, 8, Field(config->Record.PostOfficeName, 8));
}

// The field is copied into a full-size short string with its length taken through LpLength, so the
// conversion works on at most 8 characters. "0000001A" gives 26.
uint32_t IdNumber(const uint8_t* field) {
    uint8_t s[256] = {};
    size_t n = LpLength(field, 8);
    s[0] = static_cast<uint8_t>(n);
    std::memcpy(s + 1, field + 1, n);
    return LpHexToNumber(s);
}

// A partial write counts as a failure.
bool WriteAll(int32_t handle, const void* data, size_t size) {
    return WriteCipherFile(handle, data, static_cast<uint32_t>(size)) == static_cast<int32_t>(size);
}

}  // namespace

// Returns 0 when the file was copied or skipped as a lock file, 2 when source and target are the
// same file, otherwise the result of CopyCipherFile. With keepModes 0 both cipher modes are left
// at 255, so a caller that needs other modes afterwards must set them again.
int CopyToMailbox(const char* source, const char* target, const char* /*source2*/, const char* /*target2*/,
                  int keepModes) {
    std::string lower(source);
    LowerAscii(lower.data());
    if (lower.find(".lck") != std::string::npos) {
        LogMasked(LOG_GENERAL, "Skipped %s\n", source);
        return 0;
    }
    if (keepModes == 0) CipherReadMode = CipherWriteMode = 255;
    // The copy opens its target truncated after its source: onto itself it
    // would empty the file.
    std::string from, to;
    struct stat a, b;
    // Device and inode are compared rather than the paths, so two spellings of one file are
    // recognised. A target that does not exist yet fails its stat and goes on to the copy.
    if (plat::MapPath(source, from) && plat::MapPath(target, to) && ::stat(from.c_str(), &a) == 0 &&
        ::stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return 2;
    int r = CopyCipherFile(target, source);
    if (r == 0) {
        plat::FileStat st;
        // The copy takes over the source's times; a failure here does not change the result.
        if (plat::StatPath(source, st) == 0) plat::SetFileTimes(target, st.atime, st.mtime);
    }
    return r;
}

// Returns 1 only when both letter and cover are in the mailbox. A nonzero user names the addressee
// directly; with 0 the notice goes back to the sender of cover, or to the owner.
int WriteLocalNotice(PostOfficeConfig* config, const CoverRecord* cover, const char* title, Collection* lines,
                     int timeOnly, uint32_t user) {
    NoticeStateGuard state(config);
    const uint8_t* key = PostOfficeKeyField(config);
    uint8_t mode = static_cast<uint8_t>(config->Record.FileCipherMode);
    std::string_view thisOffice = Field(config->Record.PostOfficeName, 8);

    CoverRecord n;
    // Must come before the other fields are set; n.Number, read further down, also names the
    // files.
    InitCoverRecord(&n);
    SetField(n.Odesilatel.JmenoUcastnika, 30, kNoticeSenderName);
    SetField(n.Odesilatel.JmenoPosty, 8, thisOffice);
    n.Odesilatel.Kind = 'G';
    n.Adresat.Kind = 'V';
    SetField(n.Adresat.TelefonniCislo, 20, Field(cover->Odesilatel.TelefonniCislo, 20));
    n.AttachmentCount = 0;
    n.Flags = COVER_LETTER;
    n.Attempts = 0;
    std::string subject = ToMailText(title ? title : "");
    SetField(n.Subject, 60, subject);
    // Records the mode with which the letter file is opened below.
    n.CipherMode = mode;

    const ParticipantRecord& sender = cover->Odesilatel;
    // The owner receives the notice when the sender has no id, even if user is given, or when no
    // user is given and the sender belongs to another office. With user 0, a sender at "BRNO" and
    // this office "PRAHA", it goes to the owner; with user 26 and a sender id present, it goes to
    // user 26.
    bool toOwner = LpLength(sender.IDUcastnika, 8) == 0 ||
                   (user == 0 && !SameNoCase(Field(sender.JmenoPosty, 8), thisOffice));
    if (toOwner) {
        AddressToOwner(&n, config);
    } else if (user != 0) {
        char id[16];
        // Eight digits hold any 32-bit number and fill the id field exactly: 26 becomes
        // "0000001A".
        std::snprintf(id, sizeof id, "%08lX", static_cast<unsigned long>(user));
        SetField(n.Adresat.IDUcastnika, 8, id);
        SetField(n.Adresat.JmenoUcastnika, 30, kAdminName);
        SetField(n.Adresat.JmenoPosty, 8, thisOffice);
    } else {
        SetField(n.Adresat.JmenoUcastnika, 30, Field(sender.JmenoUcastnika, 30));
        SetField(n.Adresat.IDUcastnika, 8, Field(sender.IDUcastnika, 8));
        SetField(n.Adresat.JmenoPosty, 8, Field(sender.JmenoPosty, 8));
    }
    std::string_view addresseeId = Field(n.Adresat.IDUcastnika, 8);
    // The id names a folder: one that is not a plain name has no mailbox.
    if (!plat::IsSafeName(addresseeId)) return 0;
    std::string mailbox = toOwner ? MailboxFolder(config, kOwnerId) : MailboxFolder(config, addresseeId);
    // Both key sets start with the addressee's number; they part only if the letter has to be
    // passed on to the owner.
    SetCipherKeySet0(key, static_cast<int32_t>(IdNumber(n.Adresat.IDUcastnika)));
    SetCipherKeySet1(key, static_cast<int32_t>(IdNumber(n.Adresat.IDUcastnika)));
    CipherReadMode = CipherWriteMode = mode;

    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(n.Number));
    // Checked before anything is written. A missing mailbox ends the notice here; the owner stands
    // in only when copying the letter fails.
    if (mailbox.empty() || !FolderExists(mailbox.c_str())) return 0;

    std::string work(WorkFolder);
    TemporaryFiles temporary(work + name + ".*");
    std::string tempZas = work + name + ".zas", tempDop = work + name + ".dop";
    // Opened now but written only after the letter is delivered, because the addressee in n may
    // still change to the owner.
    CipherHandle zas(OpenCipherFile(1, kCipherStream, tempZas.c_str(), kCipherOpenCreateTruncWrite));
    if (!zas.ok()) return 0;
    {
        CipherHandle dop(OpenCipherFile(1, mode, tempDop.c_str(), kCipherOpenCreateTruncWrite));
        if (!dop.ok()) return 0;
        std::string letter = BuildLetter(cover, title, lines, timeOnly);
        bool written = WriteAll(dop.get(), letter.data(), letter.size());
        // close() is evaluated first, so the file is closed even after a failed write, and an
        // error on closing also stops the notice. The letter must be closed before it is copied.
        if (dop.close() != 0 || !written) return 0;
    }

    std::string letterTarget = mailbox + name + ".dop";
    if (CopyToMailbox(tempDop.c_str(), letterTarget.c_str(), tempDop.c_str(), letterTarget.c_str(), 0) != 0) {
        // This test must stay ahead of AddressToOwner: addresseeId points into n and would
        // afterwards show the owner's characters.
        if (addresseeId == kOwnerId) return 0;
        // The owner gets the notice instead, its letter enciphered anew from
        // the first addressee's key to the owner's.
        AddressToOwner(&n, config);
        // Only set 1 moves to the owner's number. Set 0 keeps the first addressee's, under which
        // the temporary letter was written.
        SetCipherKeySet1(key, 1);
        mailbox = MailboxFolder(config, kOwnerId);
        if (mailbox.empty()) return 0;
        letterTarget = mailbox + name + ".dop";
        // The first copy left both modes at 255, so they are set back to the letter's mode;
        // keepModes 1 then makes the second copy use them.
        CipherReadMode = CipherWriteMode = mode;
        if (CopyToMailbox(tempDop.c_str(), letterTarget.c_str(), tempDop.c_str(), letterTarget.c_str(), 1) != 0)
            return 0;
    }
    LogMasked(LOG_GENERAL, "Po sendfile.\n");

    // The record is stored as its memory image, so the layout of CoverRecord is the file format.
    bool whole = WriteAll(zas.get(), &n, sizeof n);
    bool closed = zas.close() == 0;
    CipherWriteMode = 0;
    std::string coverTarget = mailbox + name + ".zas";
    if (!whole || !closed ||
        CopyToMailbox(tempZas.c_str(), coverTarget.c_str(), tempZas.c_str(), coverTarget.c_str(), 0) != 0) {
        // A letter without its cover is no notice: take it back out.
        DeleteByMask((mailbox + name + ".*").c_str());
        return 0;
    }
    return 1;
}

int SendLocalNotice(PostOfficeConfig* config, const CoverRecord* cover, const char* line1, const char* title,
                    const char* line2, int timeOnly, uint32_t user) {
    CollectionPtr lines(NewColl(2, 1));
    if (!lines) return 0;
    for (const char* line : {line1, line2}) {
        // A null or empty line becomes one blank, so the letter gets two lines after its heading
        // in any case.
        char* copy = DupString((line && *line) ? line : " ");
        if (!copy || CollAppend(lines.get(), copy) != 0) {
            // The copy is freed here only while it is not yet in the collection; when DupString
            // gave null, free does nothing.
            std::free(copy);
            return 0;
        }
    }
    return WriteLocalNotice(config, cover, title, lines.get(), timeOnly, user);
}

// Each user gets a separate notice, and the result of each is ignored, so one mailbox that fails
// does not keep the others from theirs.
void BroadcastNotice(PostOfficeConfig* config, const CoverRecord* cover, const char* title, Collection* lines,
                     int timeOnly) {
    // A notice about a consignment needs a sender id with a nonzero number; a time-only notice
    // does not.
    if (IdNumber(cover->Odesilatel.IDUcastnika) == 0 && timeOnly == 0) return;
    uint32_t* users = nullptr;
    int count = 0;
    int loaded;
    {
        // The guard lasts only while the table is read; WriteLocalNotice sets up its own for each
        // user.
        NoticeStateGuard state(config);
        loaded = LoadRightsTable(&users, &count);
    }
    if (!loaded) return;
    for (int i = 0; i < count; ++i) {
        CoverRecord record;
        if (timeOnly) {
            InitCoverRecord(&record);
            // One blank makes the id non-empty. With an empty one WriteLocalNotice would send each
            // of these notices to the owner instead of to users[i].
            SetField(record.Odesilatel.IDUcastnika, 8, " ");
        } else {
            record = *cover;
        }
        WriteLocalNotice(config, &record, title, lines, timeOnly, users[i]);
    }
    std::free(users);
}

// The 1 returned says that the lines were built and the broadcast was run, not that any mailbox
// received it. Unlike in SendLocalNotice, a null or empty line stays empty.
int SendLocalNoticeToAll(PostOfficeConfig* config, const CoverRecord* cover, const char* line1, const char* title,
                         const char* line2, int timeOnly) {
    CollectionPtr lines(NewColl(1, 1));
    if (!lines) return 0;
    for (const char* line : {line1, line2}) {
        char* copy = DupString(line ? line : "");
        if (!copy || CollAppend(lines.get(), copy) != 0) {
            std::free(copy);
            return 0;
        }
    }
    BroadcastNotice(config, cover, title, lines.get(), timeOnly);
    return 1;
}

// On success the caller owns *users and releases it with std::free; on failure it stays null with
// a count of 0.
int LoadRightsTable(uint32_t** users, int* count) {
    *users = nullptr;
    *count = 0;
    std::unique_ptr<ConfigRecord> record(new (std::nothrow) ConfigRecord);
    if (!record) return 0;
    UserRightsEntry* entries = nullptr;
    int n = 0;
    if (ReadEmiFile(record.get(), &entries, &n, 0, GetHomeDir()) != 0) return 0;
    // One place more than the entries read, for the number 1 that heads the list; with no entries
    // the list is just that 1.
    auto* list = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (static_cast<size_t>(n) + 1)));
    if (!list) {
        FreeRightsEntries(entries);
        return 0;
    }
    int k = 0;
    list[k++] = 1;
    // Both bits must be set: Rights 0x4001 is taken, 0x4000 alone is not. Number 1 is passed over
    // because it already heads the list, and a second entry would send its notice twice.
    for (int i = 0; i < n; ++i)
        if ((entries[i].Rights & 0x0001) && (entries[i].Rights & 0x4000) && entries[i].UserNumber != 1)
            list[k++] = entries[i].UserNumber;
    FreeRightsEntries(entries);
    *users = list;
    *count = k;
    return 1;
}
