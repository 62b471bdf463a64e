/*
 * Carries consignments over SMS in both directions. Outgoing, the package list is walked file by
 * file: a package is claimed through its cover, the cipher mode and keys are set for it, and its
 * letters are cut into messages of one message's length. Incoming, listings, direct deliveries and
 * text-format reads are brought to one form, ListedMessage, and decoded from there, while a PDU
 * read by index comes decoded from SmsReadMessage; both end in StoreReceivedSms. The cipher modes
 * and key sets are global state that must be set before a file is opened. The memory selected on
 * the phone is shared state too, since message indexes count within it. Deleting from the phone
 * follows storing.
 */
#include "gateway/sms/sms_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/line/active_line.h"
#include "gateway/line/line_io.h"
#include "gateway/main/status_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/queue/dial_lookup.h"
#include "gateway/sms/sms_exchange.h"
#include "gateway/sms/sms_pdu.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/sms/sms_session.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/outgoing/outgoing.h"
#include "store/packages/package_list.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

namespace {

constexpr WinText kConnecting("Navazuji spojení");
constexpr WinText kFor("Zásilka pro");
constexpr WinText kSending("- probíhá odesílání...");
constexpr WinText kSent("- odeslána.");
constexpr WinText kNotSent(" nebyla odeslána.");
constexpr WinText kReceived("Přijato");
constexpr WinText kConsignments("zásilek");

constexpr size_t kDialNumberSize = 32;   // a normalised number: 31 characters and the NUL
// How long ReceiveIndicatedSms waits for the message line that follows a "+CMT:" header.
constexpr uint32_t kDeliveryLineMs = 3000;

// ReadListing waits this long before anything has come and changes to g_listNextMs once a first
// line is there.
uint32_t g_listFirstMs = 30000;
uint32_t g_listNextMs = 2000;

std::string MailboxFolder() {
    return FolderWithBackslash(PostOfficeCfg ? PostOfficeCfg->PostovniAdresar : "") + "00000001\\";
}

const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : nullptr; }

// Eight hexadecimal digits in lower case, padded with zeros, so 0x1A2B gives "00001a2b"; this is
// the common base name of a consignment's files.
std::string NumberText(uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(n));
    return b;
}

// Cuts the extension off a path. A dot before the last backslash belongs to a folder name and is
// left alone: "C:\a.b\file" comes back whole, while "C:\a.b\file.dop" gives "C:\a.b\file".
std::string BaseOf(const std::string& path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('\\');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// ---- sending ---------------------------------------------------------------------

// "Zásilka pro <name>@<office> <what>", the texts in code page 4.
void LogConsignment(const CoverRecord& cover, const char* what) {
    // The conversion is done on local copies, because the cover itself must keep its own code
    // page: SendSmsConsignments writes the record back to disk after logging it.
    char name[64], office[16];
    std::snprintf(name, sizeof name, "%s", LpText(cover.Adresat.JmenoUcastnika, 30).c_str());
    std::snprintf(office, sizeof office, "%s", LpText(cover.Adresat.JmenoPosty, 8).c_str());
    ConvertCp4(name, 1);
    ConvertCp4(office, 1);
    LogAlways("%s %s@%s %s\n", kFor.c_str(), name, office, what);
}

// The validity value of a message: the consignment's end time as the phone
// takes it.  Relative periods are the minutes left until the end time; an
// end time that has passed, or none, gives no period.
uint32_t ValidityOf(uint32_t end, int16_t kind) {
    if (end == 0 || end == kNeverDosTime) return 0;
    // An absolute validity is passed on as the packed DOS time itself, even when it has passed;
    // the minutes below are for relative kinds.
    if (kind < 0) return end;
    int64_t until = DosToTimeT(end);
    int64_t now = plat::Now();
    if (until < 0 || until <= now) return 0;
    // Whole minutes, rounded down: an end time 7290 seconds ahead gives 121.
    int64_t minutes = (until - now) / 60;
    // Five minutes is the shortest period given. With 90 seconds left the division gives 1, which
    // is raised to 5; without this, less than a minute would come out as 0, the value that means
    // no period.
    if (minutes < 5) minutes = 5;
    // The cap keeps a far end time within 28 bits before the 64-bit count is narrowed.
    return minutes > 0xFFFFFFF ? 0xFFFFFFF : static_cast<uint32_t>(minutes);
}

// How many characters of text (n bytes) one message of the coding holds.
size_t CharsForOneMessage(const char* text, size_t n, uint8_t coding) {
    // The text holds one byte per character, so UCS2, with two octets for each, fits half of the
    // octet limit: 140 / 2 = 70 characters.
    switch (SmsCodingAlphabet(coding)) {
        case SMS_ALPHABET_UCS2: return n < kSmsMaxOctets / 2 ? n : kSmsMaxOctets / 2;
        case SMS_ALPHABET_8BIT: return n < kSmsMaxOctets ? n : kSmsMaxOctets;
        case SMS_ALPHABET_GSM7: break;
    }
    int septets = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        int k = GsmSeptetsOf(text[i]);
        // A character of two septets is not split between messages. With 159 septets used it would
        // make 161, over the limit of 160, so it opens the next message and this one stays one
        // septet short.
        if (septets + k > kSmsMaxSeptets) break;
        septets += k;
    }
    return i;
}

}  // namespace

void SetSmsListingWaits(uint32_t firstMs, uint32_t nextMs) {
    g_listFirstMs = firstMs;
    g_listNextMs = nextMs;
}

// The caller must have set CipherReadMode and key set 0 for this letter, as SendSmsConsignments
// does from the cover. The letter is read whole into memory first, then cleaned, then cut. A
// letter of 400 plain GSM characters goes as three messages of 160, 160 and 80.
uint8_t SmsSendFile(PortRecord* port, const char* path, const char* number, uint32_t validityValue,
                    int16_t validityKind, uint8_t format, uint8_t coding) {
    std::string text;
    {
        // The inner block closes the letter before the first message is sent, so the file is not
        // held open during the slow exchange with the phone.
        CipherFileHandle h(OpenCipherFile(0, CipherReadMode, path, kCipherOpenRead));
        if (!h.ok()) {
            LogMasked(LOG_SMS, "Cannot open %s\n", path);
            return 0;
        }
        char buffer[4096];
        for (;;) {
            int32_t n = ReadCipherFile(h.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    // One trailing 0xFF goes, and it must go before the conversion and the cutting, or it would
    // count as a character of the last message.
    if (!text.empty() && static_cast<uint8_t>(text.back()) == 0xFF) text.pop_back();
    // A NUL would end the message early: it goes as a blank.
    for (char& c : text)
        if (c == 0) c = ' ';
    // Diacritics go only where the coding carries them.
    if (SmsCodingAlphabet(coding) != SMS_ALPHABET_UCS2) ConvertTable0(text.data());
    // Worked out once for the whole letter, so that all its messages carry the same period however
    // long the sending takes.
    const uint32_t value = ValidityOf(validityValue, validityKind);
    size_t at = 0;
    // An empty text skips the loop and returns this 1, so an empty letter does not hold its
    // consignment back.
    uint8_t result = 1;
    while (at < text.size()) {
        size_t take = CharsForOneMessage(text.data() + at, text.size() - at, coding);
        // Guarantees progress: a take of 0 would leave the position where it is and the loop would
        // not end.
        if (take == 0) take = 1;
        std::string chunk = text.substr(at, take);
        at += take;
        // The position was moved already, so the status shows the bytes including the message
        // about to be sent, out of the size of the text.
        UpdateStatusRecord(StatusRecordPtr, 2, 0xFFFFFFFF, static_cast<int32_t>(at), static_cast<int32_t>(text.size()),
                           -1, -1, nullptr, nullptr, path, -1, -1, STATUS_KIND_SMS);
        result = SmsSend(port, chunk.c_str(), number, value, validityKind, format, coding);
        // The first refusal ends the letter. Messages sent before it are out already, and a later
        // call begins again with the first one.
        if (result != 1) return 0;
    }
    return result;
}

int SendSmsConsignments(PortRecord* port, SeznamSoub* list, int16_t validityKind, uint8_t format, uint8_t coding) {
    // Without a line nothing is claimed, so the consignments stay queued as they are.
    if (!port || !list || !list->List) return 0;
    // Stands before the loop because the loop changes CipherReadMode, CipherWriteMode and both key
    // sets for each package it claims.
    CipherStateScope keepKeys;
    CoverRecord cover{};
    // True while cover, coverPath and number describe the package being sent. It is cleared when a
    // package is finished or given up, so that the next file loads its cover anew.
    bool loaded = false;
    bool anySent = false;
    std::string coverPath;
    char number[kDialNumberSize] = {};
    SeznamFirst(list);
    while (list->List->Current) {
        PackageEntry* entry = list->List->Current;
        const char* current = SeznamCurrentFile(list);
        // A package without a current file has nothing to send; the walk goes on with the next
        // package and ends when there is none.
        if (!current) {
            if (!SeznamNextPackage(list)) break;
            continue;
        }
        const std::string path = current;
        LogMasked(LOG_SMS, "Akt file %s\n", path.c_str());
        // The cover is loaded once per package: further files of the same package number reuse it
        // and keep the number dialled.
        if (!loaded || IsOtherPackageFile(cover.Number, path.c_str())) {
            // Cleared before the checks, so that a package that is skipped does not leave the
            // former package's cover in force for the files after it.
            loaded = false;
            coverPath = BaseOf(path) + ".zas";
            // Each check runs only if the ones before it passed. The order matters: the cover must
            // be read before its flags can be tested, and COVER_ON_LINE is set last, so a package
            // that is already on line or has no readable cover is not marked here.
            bool skip = (entry->Flags & PACKAGE_NO_BOOKING) != 0;
            if (!skip && !DejPruvodku(&cover, coverPath.c_str(), 0, OfficeKey())) skip = true;
            if (!skip && (cover.Flags & COVER_ON_LINE)) skip = true;
            if (!skip && !NastavBit(&cover, coverPath.c_str(), COVER_ON_LINE, 1, 0, 1, 0, OfficeKey())) skip = true;
            if (skip) {
                if (!SeznamNextPackage(list)) break;
                continue;
            }
            loaded = true;
            // SmsSendFile opens the letter with CipherReadMode and key set 0, so both must be set
            // from this cover before the first letter is sent.
            CipherReadMode = CipherWriteMode = cover.CipherMode;
            SetCipherKeySet1(OfficeKey(), 0);
            SetCipherKeySet0(OfficeKey(), 0);
            // Copied into a local buffer because it is needed for each letter of the package and
            // once more after the loop, for the booking.
            std::snprintf(number, sizeof number, "%s", SpravneCislo(cover.Adresat.TelefonniCislo, 0x100));
            LogAlways("%s : %s\n", kConnecting.c_str(), number);
            LogConsignment(cover, kSending.c_str());
            UpdateStatusRecord(StatusRecordPtr, 2, cover.Number, -1, static_cast<int32_t>(entry->Size), -1, -1,
                               LpText(cover.Adresat.IDUcastnika, 8).c_str(),
                               LpText(cover.Adresat.JmenoPosty, 8).c_str(), path.c_str(), -1, -1,
                               STATUS_KIND_SMS);
        }
        char ext[kDosPathSize], name[kDosPathSize];
        LowerAscii(FileExtension(ext, path.c_str()));
        // The cover closes its package. A letter that fails leaves for the next package at once,
        // so reaching the cover means that no letter listed before it was refused, and the entry
        // can be marked as sent.
        if (std::strstr(ext, "zas")) {
            entry->Sent = 1;
            LogConsignment(cover, kSent.c_str());
            RewriteCoverRecord(coverPath.c_str(), &cover, 1);
            loaded = false;
            if (!SeznamNextPackage(list)) break;
            continue;
        }
        // Files with the name of a package part are passed over before the extension is looked at,
        // so they are not logged as attachments.
        if (IsPackagePartName(FileNamePart(name, path.c_str()), 0)) {
            SeznamNextFile(list);
            continue;
        }
        if (std::strcmp(ext, "dop") != 0) {
            // An attachment has no text for a short message: it stays out.
            LogMasked(LOG_SMS, "SMS: %s not sent (attachment)\n", path.c_str());
            SeznamNextFile(list);
            continue;
        }
        UpdateStatusRecord(StatusRecordPtr, 2, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, nullptr, path.c_str(), -1, -1,
                           STATUS_KIND_SMS);
        // A refused letter ends its package for this pass: Sent stays unset, the remaining files
        // are not tried, and the walk goes on with the next package.
        if (SmsSendFile(port, path.c_str(), number, cover.End, validityKind, format, coding) != 1) {
            LogConsignment(cover, kNotSent.c_str());
            loaded = false;
            if (!SeznamNextPackage(list)) break;
            continue;
        }
        anySent = true;
        SeznamNextFile(list);
    }
    ApplyLineSettings();
    std::string carrier = std::string("T:") + number;
    // Follows the loop because the Sent flag of each entry must be settled before the list is
    // booked. The number is the one of the last package claimed.
    MarkPackageSent(list, carrier.c_str());
    UpdateStatusRecord(StatusRecordPtr, anySent ? 3 : 17, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, nullptr, number, -1,
                       -1, STATUS_KIND_SMS);
    // Tells of the pass as a whole; which consignments went out is shown by the Sent flags of the
    // entries.
    return anySent ? 1 : 0;
}

// ---- receiving -------------------------------------------------------------------

bool StoreReceivedSms(const char* originator, const char* text, uint32_t stamp, uint16_t flags) {
    // Without a configuration there is neither a mailbox folder nor a key or cipher mode to write
    // with, so the message is refused and its caller leaves it on the phone.
    if (!PostOfficeCfg) return false;
    CipherStateScope keepKeys;
    const std::string box = MailboxFolder();
    if (!FolderExists(box.c_str()) && MakeDirs(box.c_str()) != 0) return false;
    CoverRecord cover{};
    // Must come before the base name is built, since the number it puts in the cover names both
    // files.
    InitCoverRecord(&cover);
    const std::string base = box + NumberText(cover.Number);
    // Two messages given one number (the counter locked within one second)
    // must not overwrite each other: the second stays on the phone.
    if (FileExists((base + ".zas").c_str()) || FileExists((base + ".dop").c_str())) {
        LogMasked(LOG_SMS, "SMS: %s exists\n", (base + ".zas").c_str());
        return false;
    }
    // The sender's number serves as his name as well as his telephone number, each cut to the
    // length of its field: 30 characters here, 20 below.
    CutToLpStr(cover.Odesilatel.JmenoUcastnika, 30, originator);
    CutToLpStr(cover.Odesilatel.JmenoPosty, 8, "SMS");
    cover.Odesilatel.Kind = 'Q';
    // The first byte of these strings is their length, so this makes the identifier empty.
    cover.Odesilatel.IDUcastnika[0] = 0;
    CutToLpStr(cover.Odesilatel.TelefonniCislo, 20, originator);
    cover.FirstTime = stamp ? stamp : NowDosDateTime(nullptr);
    cover.Counter = 0;
    // The letter below is written in this mode, and the cover records it so that a reader can open
    // the letter.
    cover.CipherMode = static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode);
    // The flags are added to those InitCoverRecord set, not put in their place.
    cover.Flags = static_cast<uint16_t>(cover.Flags | COVER_LETTER | flags);

    // Removes whatever stands under this base name, the partial cover included. It may go by mask
    // because the check above found no cover or letter of another consignment under the same name.
    auto fail = [&] {
        DeleteByMask((base + ".*").c_str());
        return false;
    };
    // Both files below are written with key set 1, so it is filled before the first one is opened;
    // sending reads with key set 0.
    SetCipherKeySet1(OfficeKey(), 1);
    {
        CipherFileHandle h(OpenCipherFile(1, cover.CipherMode, (base + ".dop").c_str(), kCipherOpenCreateTruncWrite));
        if (!h.ok()) return fail();
        const uint32_t n = static_cast<uint32_t>(std::strlen(text));
        // An empty message still gets its letter file, with nothing written in it.
        if (n > 0 && WriteCipherFile(h.get(), text, n) != static_cast<int32_t>(n)) return fail();
        // Closing counts as part of the writing: a letter whose close fails is treated as not
        // written.
        if (h.close() != 0) return fail();
    }
    // A cover in the making must not be taken for a finished one, so it has another extension
    // until it is whole; the mask in fail covers this name too.
    const std::string partial = base + ".~za";
    {
        // The cover has its own fixed mode, kCipherStream, whatever mode the letter has: the
        // letter's mode is stored inside the cover and is not known before the cover has been
        // read.
        CipherFileHandle h(OpenCipherFile(1, kCipherStream, partial.c_str(), kCipherOpenCreateTruncWrite));
        if (!h.ok()) return fail();
        if (WriteCipherFile(h.get(), &cover, sizeof cover) != static_cast<int32_t>(sizeof cover)) return fail();
        if (h.close() != 0) return fail();
    }
    // The last step, and the one that makes the consignment exist for readers of ".zas" files.
    if (plat::RenameFile(partial, base + ".zas") != 0) return fail();
    return true;
}

namespace {

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The fields of an answer line after its colon, split at commas outside
// double quotes, each trimmed and without its quotes.
std::vector<std::string> HeaderFields(const char* line) {
    // A line without a colon is split from its start.
    const char* p = std::strchr(line, ':');
    p = p ? p + 1 : line;
    // The comma inside a quoted time stamp does not split it, so date and time stay one field; an
    // omitted field between two commas stays as an empty one and keeps the positions of those
    // after it.
    return SplitAnswerFields(p, " ");
}

// Digits only, without sign or blank. The limit of nine digits keeps the value at 999999999 or
// less, so the conversions of the callers cannot overflow.
bool IsNumber(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "yy/MM/dd,hh:mm:ss+zz" (the text format's time stamp) as a packed DOS
// date and time; 0 when it is not one.
uint32_t TextStamp(const std::string& date, const std::string& time) {
    int y, mo, d, h, mi, s;
    // Two digits are read at most for each part, and whatever follows the seconds, such as the
    // zone, is ignored: the stamp stays in the time the message shows.
    if (std::sscanf(date.c_str(), "%2d/%2d/%2d", &y, &mo, &d) != 3) return 0;
    if (std::sscanf(time.c_str(), "%2d:%2d:%2d", &h, &mi, &s) != 3) return 0;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 0 || y > 99) return 0;
    // Two-digit years below 79 belong to 2000 and the rest to 1900: 24 gives 2024, 98 gives 1998.
    DateTimeParts parts{static_cast<int16_t>(y < 79 ? 2000 + y : 1900 + y), static_cast<int16_t>(mo),
                        static_cast<int16_t>(d),   static_cast<int16_t>(h),
                        static_cast<int16_t>(mi),  static_cast<int16_t>(s)};
    // Packed DOS dates begin with 1980. After the rule above this turns away just the year 79,
    // which became 1979.
    if (parts.year < 1980) return 0;
    uint32_t out = 0;
    PackDosDateTime(&out, &parts);
    return out;
}

// One message as the phone showed it: a header and the line after it.
struct ListedMessage {
    unsigned index = 0;
    // Decides how DecodeMessage takes the body: as plain text, or as a PDU in hexadecimal digits.
    bool textFormat = false;
    int status = 0;            // 0 unread, 1 read, 2 and 3 the phone's own outgoing
    // In the order of a listing header: index, status, originator, name, stamp. Readers of other
    // answers put empty fields in front to reach the same positions.
    std::vector<std::string> fields;
    std::string body;
    // Set when the line after the header has come. A message without it was cut off and is neither
    // stored nor deleted.
    bool complete = false;
};

// "UNSENT" is looked for before settling on sent, because "STO UNSENT" contains "SENT" as well. A
// name that fits none of the tests counts as read.
int StatusOfText(const std::string& s) {
    if (s.find("UNREAD") != std::string::npos) return 0;
    if (s.find("STO") != std::string::npos) return s.find("UNSENT") != std::string::npos ? 2 : 3;
    return 1;
}

// The header of a listed or delivered message; false when the line is none.
bool TakeHeader(const char* line, ListedMessage* m) {
    // The status field shows the format of the whole message: a number means PDU, a name such as
    // "REC READ" means text. So "+CMGL: 3,1,,24" is message 3, read, in PDU format.
    m->fields = HeaderFields(line);
    if (m->fields.size() < 2 || !IsNumber(m->fields[0])) return false;
    m->index = static_cast<unsigned>(std::strtoul(m->fields[0].c_str(), nullptr, 10));
    const std::string& status = m->fields[1];
    if (IsNumber(status)) {
        m->status = std::atoi(status.c_str());
        m->textFormat = false;
    } else {
        m->status = StatusOfText(status);
        m->textFormat = true;
    }
    return true;
}

// Originator, text and stamp of a message; false when its body is not a
// message of the format its header says.
bool DecodeMessage(const ListedMessage& m, char* originator, char* text, uint32_t* stamp) {
    // The results are emptied first, so a caller that gets false finds no remains of an earlier
    // message in them.
    originator[0] = 0;
    text[0] = 0;
    *stamp = 0;
    if (m.textFormat) {
        // <index>,<status>,<originator>,[<alpha>],"<date>,<time>".
        if (m.fields.size() > 2) std::snprintf(originator, kSmsNumberSize, "%s", m.fields[2].c_str());
        // The stamp is the fifth field, which is there only when the name field was shown, be it
        // empty. Otherwise the stamp stays 0 and StoreReceivedSms takes the present time.
        if (m.fields.size() > 4) {
            const std::string& when = m.fields[4];
            // The quotes kept the stamp together as one field, so its own comma is split here.
            size_t comma = when.find(',');
            if (comma != std::string::npos) *stamp = TextStamp(when.substr(0, comma), when.substr(comma + 1));
        }
        std::snprintf(text, kSmsTextSize, "%s", m.body.c_str());
        return true;
    }
    // A PDU header ends with the length of the message; -1 says that the header gave none.
    int announced = m.fields.empty() || !IsNumber(m.fields.back()) ? -1 : std::atoi(m.fields.back().c_str());
    char hex[kSmsHexSize];
    if (!UnitOfPduLine(hex, m.body.c_str(), announced)) return false;
    char aux[4];
    ParseDeliverPdu(originator, text, stamp, aux, hex);
    return true;
}

void LogCollected(const char* memory, int count) {
    LogAlways("%s (SMS - \"%s\" %s) : %d\n", kReceived.c_str(), memory, kConsignments.c_str(), count);
}

// Writes a command as it is (no upper-casing), CR added.
void WriteCommand(PortRecord* port, const char* command) {
    // Old input is dropped before the command is written; done afterwards, it could take away the
    // start of the answer. The answer is not waited for here: ReadListing takes it line by line,
    // so a long listing need not fit one buffer.
    FlushLineInput(port);
    std::string line = std::string(command) + "\r";
    SendStringDelayed(port, line.c_str());
}

// Reads a listing: the messages until "OK", an error or the time-out.
// true when the listing ended with OK; error: it ended with an error line.
bool ReadListing(PortRecord* port, std::vector<ListedMessage>* out, bool* error) {
    *error = false;
    char line[kSmsAnswerLineSize];
    uint32_t wait = g_listFirstMs;
    // The message still waiting for its body. It points into the vector, whose elements may move
    // when one is added, so it is set anew directly after each push_back.
    ListedMessage* open = nullptr;
    while (WaitAnswerLine(port, line, wait)) {
        wait = g_listNextMs;
        const AnswerLineKind end = AnswerLineEnd(line);
        if (end == ANSWER_LINE_OK) return true;
        if (end == ANSWER_LINE_ERROR) {
            *error = true;
            return false;
        }
        if (StartsWith(line, "AT")) continue;   // the echo of the command
        if (StartsWith(line, "+CMGL:")) {
            ListedMessage m;
            // The body after an unreadable header must not be given to the message before it, so
            // no message is left open.
            if (!TakeHeader(line, &m)) {
                open = nullptr;
                continue;
            }
            out->push_back(m);
            open = &out->back();
            continue;
        }
        if (open && !open->complete) {
            open->body = line;
            open->complete = true;
        }
        // One line is taken as the body; further lines are dropped until the next header.
        open = nullptr;
    }
    // The time-out: error stays false, and the messages that came before it stay in the list, the
    // last one perhaps without its body.
    return false;
}

// The position in the table is the numeric class of the PDU format; a class outside 0..4 lists
// everything.
const char* TextClassName(int8_t statusClass) {
    static const char* names[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
    return statusClass >= 0 && statusClass <= 4 ? names[statusClass] : "ALL";
}

// "AT+CMGR" in the text format, with the time stamp of its header.
bool ReadTextMessage(PortRecord* port, unsigned index, char* originator, char* text, uint32_t* stamp) {
    // Used when the PDU read has failed. The phone is left in the text format afterwards.
    if (!SmsTextModeSupported(port) || !SmsSetFormat(port, 1)) return false;
    char command[32];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CMGR=%u", index);
    if (!AnsweredOk(port, SendAtLine(port, command, answer, true))) return false;
    const char* header = std::strstr(answer, "+CMGR:");
    if (!header) return false;
    // The answer comes as one string, its lines parted by CR: the header runs to the first one,
    // and the body begins after the line ends that follow.
    const char* end = std::strchr(header, '\r');
    std::string head = end ? std::string(header, end) : std::string(header);
    const char* body = end ? end : header + std::strlen(header);
    while (*body == '\r' || *body == '\n') ++body;
    const char* bodyEnd = std::strchr(body, '\r');
    ListedMessage m;
    m.fields = HeaderFields(head.c_str());
    // "+CMGR:" shows no index, so its status stands first. The empty field moves the originator to
    // position 2 and the stamp to position 4, where DecodeMessage looks for them.
    m.fields.insert(m.fields.begin(), std::string());   // the listing's index field
    m.textFormat = true;
    m.body = std::strncmp(body, "OK", 2) == 0 ? "" : bodyEnd ? std::string(body, bodyEnd) : std::string(body);
    return DecodeMessage(m, originator, text, stamp);
}

}  // namespace

bool DecodeListedMessage(const char* header, const char* body, unsigned* index, int* status, char* originator,
                         char* text, uint32_t* stamp) {
    originator[0] = 0;
    text[0] = 0;
    *stamp = 0;
    *index = 0;
    *status = 0;
    ListedMessage m;
    // Index and status are filled as soon as the header is understood, so they hold even when the
    // body then turns out unreadable and the result is false.
    if (!TakeHeader(header, &m)) return false;
    m.body = body;
    m.complete = true;
    *index = m.index;
    *status = m.status;
    return DecodeMessage(m, originator, text, stamp);
}

uint8_t CollectStoredSms(PortRecord* port, const char* memory, int8_t statusClass, int deleteStored,
                         const char* current) {
    if (!port || !memory) return 0;
    // With no memory named as current, the selection is sent in any case. The memory stays
    // selected after the call.
    if (!current || std::strcmp(memory, current) != 0) {
        if (!SmsSetMemory(port, memory)) {
            LogAlways("SMS: memory \"%s\" not selected\n", memory);
            return 0;
        }
    }
    std::vector<ListedMessage> listed;
    bool error = false;
    char command[48];
    std::snprintf(command, sizeof command, "AT+CMGL=%d", statusClass);
    WriteCommand(port, command);
    bool whole = ReadListing(port, &listed, &error);
    // The second try is made only after an error with nothing listed: ReadListing adds to the same
    // vector, so repeating a listing that had begun would bring its messages twice. A time-out is
    // not tried again.
    if (error && listed.empty()) {
        // A phone in the text format takes the status class by its name.
        std::snprintf(command, sizeof command, "AT+CMGL=\"%s\"", TextClassName(statusClass));
        WriteCommand(port, command);
        whole = ReadListing(port, &listed, &error);
    }
    // Not a reason to stop: the messages that came whole are still stored below.
    if (!whole) LogAlways("SMS: listing of \"%s\" not complete (%s)\n", memory, error ? "error" : "no answer");

    int stored = 0;
    bool failed = false;
    std::vector<unsigned> toDelete;
    for (const auto& m : listed) {
        if (!m.complete) continue;             // cut off: the message stays on the phone
        if (m.status >= 2) continue;           // the phone's own outgoing messages stay
        char originator[kSmsNumberSize], text[kSmsTextSize];
        uint32_t stamp = 0;
        // An unreadable message does not hold up the others; it stays on the phone and makes the
        // result 0xFF.
        if (!DecodeMessage(m, originator, text, &stamp)) {
            LogMasked(LOG_SMS, "SMS: message %u of \"%s\" not readable\n", m.index, memory);
            failed = true;
            continue;
        }
        if (!StoreReceivedSms(originator, text, stamp, m.status != 0 ? SMS_COVER_READ : 0)) {
            failed = true;
            continue;
        }
        ++stored;
        // Noted only after StoreReceivedSms succeeded, so the deletion below cannot reach a
        // message that has no consignment.
        toDelete.push_back(m.index);
    }
    LogCollected(memory, stored);
    if (deleteStored)
        for (unsigned index : toDelete)
            if (!SmsDelete(port, index)) LogAlways("SMS: message %u of \"%s\" not deleted\n", index, memory);
    // One failure outweighs the count, even when other messages were stored.
    if (failed) return 0xFF;
    // Counts all messages listed, the phone's own outgoing and cut-off ones too. The cap keeps
    // 0xFF free for failure: 300 messages give 254.
    return static_cast<uint8_t>(listed.size() > 254 ? 254 : listed.size());
}

uint8_t ReceiveIndicatedSms(PortRecord* port, const char* line, const char* current) {
    if (!port || !line) return 0;
    char memory[kSmsMemoryNameSize];
    unsigned index = 0;
    char originator[kSmsNumberSize], text[kSmsTextSize], third[kSmsFieldSize];
    uint32_t stamp = 0;
    // The colon in the search keeps "+CMTI:" from matching here.
    const char* cmt = std::strstr(line, "+CMT:");
    if (cmt) {
        // Delivered straight to the line: the message is the next line.
        ListedMessage m;
        m.fields = HeaderFields(cmt);
        // A PDU delivery ends with a length, so a numeric last field means PDU. The text format
        // begins with the originator and ends with a stamp, which is not a plain number.
        m.textFormat = !m.fields.empty() && !m.fields[0].empty() && !IsNumber(m.fields.back());
        char body[kSmsAnswerLineSize];
        if (!WaitAnswerLine(port, body, kDeliveryLineMs)) {
            LogAlways("SMS: delivered message did not come\n");
            return 0;
        }
        m.body = body;
        m.complete = true;
        // "+CMT: <originator>,[<alpha>],<stamp>" has the listing's fields
        // without its index and status.
        if (m.textFormat) m.fields.insert(m.fields.begin(), 2, std::string());
        if (!DecodeMessage(m, originator, text, &stamp)) {
            LogAlways("SMS: delivered message not readable\n");
            return 0;
        }
        // There is no index to delete by: a delivered message that cannot be stored here is not
        // fetched again.
        if (!StoreReceivedSms(originator, text, stamp, SMS_COVER_ANNOUNCED)) return 0;
        LogAlways("%s (SMS %s) : %d\n", kReceived.c_str(), kConsignments.c_str(), 1);
        return 1;
    }
    if (!ParseNewMessageIndication(memory, &index, line)) return 0;
    // An unknown current memory counts as another one: the named memory is selected, but there is
    // none to go back to at the end.
    const bool other = !current || std::strcmp(memory, current) != 0;
    if (other && !SmsSetMemory(port, memory)) {
        LogAlways("SMS: memory \"%s\" not selected\n", memory);
        return 0;
    }
    uint8_t status = 0;
    bool read = SmsReadMessage(port, index, text, originator, &status, &stamp, third, 0) == 1;
    // A phone without the PDU format shows the message in the text format.
    if (!read) read = ReadTextMessage(port, index, originator, text, &stamp);
    uint8_t result = 0;
    if (read) {
        if (StoreReceivedSms(originator, text, stamp, SMS_COVER_ANNOUNCED)) {
            // Must come before the old memory is selected again, because the index counts within
            // the memory named by the announcement. A failed deletion is just logged; the
            // consignment stands, so the result is still 1.
            if (!SmsDelete(port, index)) LogAlways("SMS: message %u of \"%s\" not deleted\n", index, memory);
            result = 1;
        }
    } else {
        LogAlways("SMS: message %u of \"%s\" not read\n", index, memory);
    }
    // Done whether or not the message was read and stored, so that the caller's idea of the
    // selected memory stays true.
    if (other && current) SmsSetMemory(port, current);
    if (result) LogAlways("%s (SMS %s) : %d\n", kReceived.c_str(), kConsignments.c_str(), 1);
    return result;
}
