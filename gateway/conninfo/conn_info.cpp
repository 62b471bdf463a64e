// Connection-information files of the gateway folder and the summary merged
// from them.
#include "gateway/conninfo/conn_info.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/directory/users.h"
#include "store/network/server_attachment.h"
#include "store/tcplink/tcp_link.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/replace_file.h"
#include "store/util/text.h"
#include "store/util/win_text.h"


namespace {

constexpr WinText kWriteError("Chyba zápisu");
constexpr WinText kSavedHead("Informace o spojení s úřadem \"");
constexpr WinText kSavedTail("\" byly uloženy");
constexpr WinText kSavedFile("do souboru \"");
constexpr WinText kGusBadSize("AMD chybná velikost souboru");
constexpr WinText kGusNoMemory("AMD Málo paměti pro načtení");
constexpr WinText kGusReadError("Chyba při čtení souboru");

constexpr const char* kLekName = "mzeq.lek";
constexpr const char* kVersion = "2.00";
constexpr size_t kPathLimit = 127;   // characters of a DOS path

using PlainFile = plat::ScopedFile;
using plat::ReadFully;

// The reads and writes of gateway files here lower their names through this, so "ABC" and "abc"
// mean the same file. Null becomes an empty text.
std::string LowerText(const char* text) { return plat::AsciiLowered(text ? text : ""); }

// Gateway folder + name, or "" when the name is not one plain file name
// (names of remote offices come from peers and received records) or the
// path would not fit a DOS path field.
std::string GatePath(const std::string& name) {
    if (!plat::IsSafeName(name)) return "";
    std::string path = GateDirField();
    path += name;
    // The folder counts towards the limit as well: 127 characters in all pass, 128 give "".
    if (path.size() > kPathLimit) return "";
    return path;
}

// A short string of a record as a NUL-terminated text in out (outSize
// bytes); the length byte is capped at the field and at out.
void ShortToText(char* out, size_t outSize, const uint8_t* field, size_t fieldSize) {
    // The first byte is the length and the text follows it. A length byte of 200 in a 9-byte field
    // copied to a 16-byte out gives 8 characters. out needs room for at least the closing NUL.
    size_t n = field[0];
    if (n > fieldSize - 1) n = fieldSize - 1;
    if (n > outSize - 1) n = outSize - 1;
    std::memcpy(out, field + 1, n);
    out[n] = '\0';
}

// A text as a short string of at most maxChars characters into field.
void TextToShort(uint8_t* field, size_t fieldSize, const char* text, size_t maxChars) {
    size_t n = text ? std::strlen(text) : 0;
    if (n > maxChars) n = maxChars;
    if (n > fieldSize - 1) n = fieldSize - 1;
    // The whole field is cleared first, so no bytes of an earlier, longer text stay behind the new
    // one in a record that goes to disk. text must therefore not point into field. A null text
    // leaves an empty string of length 0.
    std::memset(field, 0, fieldSize);
    field[0] = static_cast<uint8_t>(n);
    if (n) std::memcpy(field + 1, text, n);
}

// A short string copied into another one of a field size, capped.
void ShortToShort(uint8_t* out, size_t outSize, const uint8_t* field, size_t fieldSize) {
    // A length byte is at most 255, so 256 bytes hold any short string with its NUL. The text
    // passes through as a C string, so a zero byte inside it ends the copy.
    char text[256];
    ShortToText(text, sizeof text, field, fieldSize);
    TextToShort(out, outSize, text, outSize - 1);
}

void CopyText(char* out, size_t outSize, const char* text) {
    // Longer text is cut without notice, and bytes of out after the NUL are left as they were.
    // text must not be null.
    size_t n = std::strlen(text);
    if (n > outSize - 1) n = outSize - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The parameter values of a block as the merge uses them.
struct Parameters {
    // In both schedules a non-zero byte means allowed; the merges combine them slot by slot and
    // write 0 or 1.
    uint8_t answer[kWeekScheduleSize];
    uint8_t call[kWeekScheduleSize];
    uint16_t flags;
    // In both limits a negative value means no limit, as SmallerLimit treats it; 0 is a real
    // limit.
    int32_t sendLimit;
    int32_t receiveLimit;
    uint16_t minPocet;
    uint16_t normalWait;
    uint16_t lowWait;
};

Parameters FromBlock(const ServiceBlock& b) {
    Parameters p{};
    std::memcpy(p.answer, b.WeekTable, kWeekScheduleSize);
    std::memcpy(p.call, b.SendWindow, kWeekScheduleSize);
    p.flags = b.Flags;
    // Taken as signed, so that a negative limit keeps its meaning of no limit.
    p.sendLimit = static_cast<int32_t>(b.TransferLimit);
    p.receiveLimit = static_cast<int32_t>(b.SecondLimit);
    p.minPocet = b.MinPocet;
    p.normalWait = b.WaitNormal;
    p.lowWait = b.WaitLow;
    return p;
}

const ServiceBlock* BlockAt(const PostOfficeConfig* config, size_t offset) {
    // Turns a byte offset in the record into an index of the block array: the telephone offset
    // plus two block sizes gives 2. The offset must be that of a block; a smaller one than the
    // telephone block's would wrap round. config must not be null.
    size_t index = (offset - kTelephoneBlockOffset) / sizeof(ServiceBlock);
    return &config->Record.ServiceBlocks[index];
}
// These asserts tie the offsets to indexes 0, 1, 2 and 7 of ServiceBlocks. If the record's layout
// changes, the build stops instead of BlockAt returning the wrong block.
static_assert(offsetof(ConfigRecord, ServiceBlocks) == kTelephoneBlockOffset);
static_assert(kIsdnBlockOffset == kTelephoneBlockOffset + 1 * sizeof(ServiceBlock));
static_assert(kX25LanBlockOffset == kTelephoneBlockOffset + 2 * sizeof(ServiceBlock));
static_assert(kAlternativeBlockOffset == kTelephoneBlockOffset + 7 * sizeof(ServiceBlock));

// Kind 5: both the telephone and the ISDN block must allow a thing.
Parameters MergedTelephoneIsdn(const PostOfficeConfig* config) {
    Parameters t = FromBlock(*BlockAt(config, kTelephoneBlockOffset));
    Parameters i = FromBlock(*BlockAt(config, kIsdnBlockOffset));
    Parameters m{};
    for (size_t k = 0; k < kWeekScheduleSize; ++k) {
        m.answer[k] = (t.answer[k] && i.answer[k]) ? 1 : 0;
        m.call[k] = (t.call[k] && i.call[k]) ? 1 : 0;
    }
    // A flag stays only when both blocks have it set.
    m.flags = t.flags & i.flags;
    m.sendLimit = SmallerLimit(t.sendLimit, i.sendLimit);
    m.receiveLimit = SmallerLimit(t.receiveLimit, i.receiveLimit);
    // The smaller count but the longer waits are taken: counts 2 and 5 give 2, waits 5 and 10 give
    // 10.
    m.minPocet = t.minPocet < i.minPocet ? t.minPocet : i.minPocet;
    m.normalWait = t.normalWait > i.normalWait ? t.normalWait : i.normalWait;
    m.lowWait = t.lowWait > i.lowWait ? t.lowWait : i.lowWait;
    return m;
}

// The block of a kind as the summary takes it (no merging; kind 6 from
// "mzeq.tcp" or its defaults; unknown kinds a zero block).
Parameters SummaryBlock(const PostOfficeConfig* config, uint16_t kind) {
    switch (kind) {
    case CONN_TELEPHONE:
    // The combined kind takes the telephone block alone here, whereas BuildConnectionInfo merges
    // it with the ISDN block.
    case CONN_TELEPHONE_ISDN:
        if (config) return FromBlock(*BlockAt(config, kTelephoneBlockOffset));
        break;
    case CONN_ISDN:
        if (config) return FromBlock(*BlockAt(config, kIsdnBlockOffset));
        break;
    case CONN_X25:
    case CONN_LAN:
        if (config) return FromBlock(*BlockAt(config, kX25LanBlockOffset));
        break;
    case CONN_TCPIP: {
        TcpLinkRecord* tcp = LoadTcpLinkRecord();
        if (!tcp) tcp = DefaultTcpLinkRecord();
        if (tcp) {
            // The values are copied out before the record is freed; the record belongs to this
            // function whether it was loaded or made from the defaults.
            Parameters p = FromBlock(tcp->Service);
            std::free(tcp);
            return p;
        }
        break;
    }
    default:
        break;
    }
    // Reached for an unknown kind, without a configuration, or without a TCP record. All slots are
    // closed and both limits are 0, which SmallerLimit takes as a real limit and not as none.
    return Parameters{};
}

// This office's telephone number i: country, area, number and extension
// joined by '-', cut to the 40 characters of an entry.
void OwnPhoneEntry(const PostOfficeConfig* config, int i, char* out41) {
    const ConfigRecord& r = config->Record;
    char country[16], area[16], number[40], extension[24];
    ShortToText(country, sizeof country, r.CountryCode, sizeof r.CountryCode);
    ShortToText(area, sizeof area, r.AreaCode, sizeof r.AreaCode);
    ShortToText(number, sizeof number, r.OwnNumbers[i], sizeof r.OwnNumbers[i]);
    ShortToText(extension, sizeof extension, r.OwnExtensions[i], sizeof r.OwnExtensions[i]);
    // Trailing blanks and tabs go first, so an extension of blanks only counts as empty and adds
    // no '-'.
    size_t e = std::strlen(extension);
    while (e > 0 && (extension[e - 1] == ' ' || extension[e - 1] == '\t')) extension[--e] = '\0';
    std::string s;
    // "420", "2", "123456" and "7" give "420-2-123456-7". Without an area the country is dropped
    // as well, leaving "123456-7"; without a country the result is "2-123456-7".
    if (country[0]) s = std::string(country) + "-";
    if (!area[0]) s.clear();
    else s += std::string(area) + "-";
    if (!number[0]) s.clear();
    else s += number;
    if (extension[0]) s += std::string("-") + extension;
    CopyText(out41, 41, s.c_str());
}

// This office's X.25 address i: DNIC and subscriber number.
void OwnAddressEntry(const PostOfficeConfig* config, int i, char* out41) {
    const ConfigRecord& r = config->Record;
    char dnic[8], subscriber[16];
    ShortToText(dnic, sizeof dnic, r.X25Dnics[i], sizeof r.X25Dnics[i]);
    ShortToText(subscriber, sizeof subscriber, r.X25Subscribers[i], sizeof r.X25Subscribers[i]);
    // Joined without a separator. The buffers hold at most 7 and 15 characters, so the 22 together
    // fit the entry uncut.
    std::string s = std::string(dnic) + subscriber;
    CopyText(out41, 41, s.c_str());
}

// Reads exactly size bytes of a plain file of the gateway folder.  Missing:
// null silently; otherwise the two failures are logged with the caller's
// texts when log is set.
void* ReadGateRecord(const std::string& name, size_t size, int log, const char* openText, const char* readText) {
    std::string path = GatePath(name);
    if (path.empty()) {
        if (log) LogMasked(LOG_GENERAL, openText, name.c_str());
        return nullptr;
    }
    plat::FileStat st;
    // Asking for the file before opening it is what keeps a missing file silent; a file that
    // exists but cannot be opened is logged below.
    if (plat::StatPath(path, st) != 0) return nullptr;
    PlainFile file(plat::OpenFile(path, O_RDONLY));
    if (!file.ok()) {
        if (log) LogMasked(LOG_GENERAL, openText, path.c_str());
        return nullptr;
    }
    void* record = std::calloc(1, size);
    if (!record) return nullptr;
    // A shorter file is refused as a whole, so a caller never sees a partly filled record. Bytes
    // beyond size are not looked at. The caller frees the returned record with free.
    if (ReadFully(file.get(), record, size) != static_cast<long>(size)) {
        if (log) LogMasked(LOG_GENERAL, readText, path.c_str());
        std::free(record);
        return nullptr;
    }
    return record;
}

}  // namespace

// Negative means no limit: (5, 3) gives 3, (5, -1) gives 5, (0, 5) gives 0, and two negatives give
// -1 whatever their values.
int SmallerLimit(int a, int b) {
    if (a >= 0) return (b >= 0 && b < a) ? b : a;
    return b >= 0 ? b : -1;
}

// Returns the byte of the current local half hour. The schedule must hold 7 * 48 = 336 bytes. A
// null schedule or a failed time conversion gives 0, the same as a closed slot.
int8_t WeekScheduleSlot(const uint8_t* schedule) {
    if (!schedule) return 0;
    struct tm t {};
    if (!plat::LocalTime(plat::Now(), t)) return 0;
    // tm_wday counts from Sunday 0, so Sunday becomes (0 + 6) % 7 = 6 and Monday 0.
    int day = (t.tm_wday + 6) % 7;   // Monday 0 ... Sunday 6
    // Wednesday 14:45 is day 2 and minute 885, so the slot is 2 * 48 + 29 = 125.
    int slot = day * 48 + (t.tm_hour * 60 + t.tm_min) / 30;
    return static_cast<int8_t>(schedule[slot]);
}

// Describes this office for a connection of the given kind, from the loaded configuration. The
// record comes from calloc and the caller frees it; null means no configuration or no memory.
// alternative matters only for the telephone and ISDN kinds, where it selects the alternative
// block.
ConnectionInfo* BuildConnectionInfo(int alternative, uint16_t kind) {
    const PostOfficeConfig* config = PostOfficeCfg;
    if (!config) return nullptr;
    auto* r = static_cast<ConnectionInfo*>(std::calloc(1, sizeof(ConnectionInfo)));
    if (!r) return nullptr;
    r->GidOnly = 0;
    CopyText(r->Version, sizeof r->Version, kVersion);
    char name[16];
    ShortToText(name, sizeof name, config->Record.PostOfficeName, sizeof config->Record.PostOfficeName);
    CopyText(r->Name, sizeof r->Name, name);
    // The second name is 61 bytes of the record from 1337 on (its 9-byte
    // field and the unused bytes after it).
    const uint8_t* second = config->Record.InfoText;
    static_assert(offsetof(ConfigRecord, Reserved1346) == offsetof(ConfigRecord, InfoText) + 9);
    static_assert(sizeof(ConfigRecord::InfoText) + sizeof(ConfigRecord::Reserved1346) >= sizeof r->SecondName);
    // The length is capped by the size of SecondName and not by the 9 bytes of InfoText, so the
    // copy may run on into Reserved1346. The asserts above guarantee that the two fields adjoin
    // and are long enough together.
    ShortToShort(r->SecondName, sizeof r->SecondName, second, sizeof r->SecondName);
    r->Kind = kind;
    // A minimal record carries only version, names and kind. Everything else stays zero from
    // calloc, and CreateOfficeInfoFiles then adds the transit office.
    if (kind == CONN_MINIMAL) return r;

    Parameters p{};
    switch (kind) {
    case CONN_TELEPHONE:
        p = FromBlock(*BlockAt(config, alternative ? kAlternativeBlockOffset : kTelephoneBlockOffset));
        break;
    case CONN_ISDN:
        p = FromBlock(*BlockAt(config, alternative ? kAlternativeBlockOffset : kIsdnBlockOffset));
        break;
    case CONN_X25:
    case CONN_LAN:
        p = FromBlock(*BlockAt(config, kX25LanBlockOffset));
        break;
    case CONN_TELEPHONE_ISDN:
        p = MergedTelephoneIsdn(config);
        break;
    // Kinds without a block here, CONN_TCPIP among them, keep the zero parameters: closed
    // schedules and limits of 0.
    default:
        break;
    }
    for (int i = 0; i < static_cast<int>(kConnectionEntries); ++i) {
        OwnPhoneEntry(config, i, r->PhoneEntries[i]);
        OwnAddressEntry(config, i, r->AddressEntries[i]);
    }
    std::memcpy(r->AnswerSchedule, p.answer, kWeekScheduleSize);
    std::memcpy(r->CallSchedule, p.call, kWeekScheduleSize);
    r->Flags = p.flags;
    r->SendLimit = p.sendLimit;
    r->ReceiveLimit = p.receiveLimit;
    r->MinPocet = p.minPocet;
    r->NormalWait = p.normalWait;
    r->LowWait = p.lowWait;
    return r;
}

// Changes the caller's record: Name is set from the file name before writing. Returns 1 when the
// file is in place and 0 otherwise; the record stays the caller's to free.
int WriteConnectionInfo(const char* fileName, ConnectionInfo* record) {
    if (!fileName || !record) return 0;
    std::string name = LowerText(fileName);
    // The part before the first dot, "abc" for "abc.gou"; a name without a dot is taken whole.
    std::string base = name.substr(0, name.find('.'));
    // Cleared completely, because Name may hold something else: CreateOfficeInfoFiles puts a short
    // string with a length byte there, and none of its bytes should remain after the new text.
    std::memset(record->Name, 0, sizeof record->Name);
    CopyText(record->Name, sizeof record->Name, base.c_str());

    std::string path = GatePath(name);
    if (path.empty()) {
        LogMasked(LOG_GENERAL, "%s%s\n", kWriteError.c_str(), name.c_str());
        return 0;
    }
    // Written beside the file under a name of this writer's own and put in
    // its place, so that a failed write never leaves a cut record or takes
    // the previous one, and two writers at once never share a file.
    if (ReplaceFileContents(path, record, sizeof(ConnectionInfo), false) != REPLACE_DONE) {
        LogMasked(LOG_GENERAL, "%s%s\n", kWriteError.c_str(), name.c_str());
        return 0;
    }
    LogAlways("%s%s%s %s%s.\n", kSavedHead.c_str(), base.c_str(), kSavedTail.c_str(), kSavedFile.c_str(),
              name.c_str());
    return 1;
}

// fileName includes its extension, unlike the name given to CtiGIDFile. Null stands for a missing
// file as well as for a failed read; the caller frees the record.
ConnectionInfo* CtiGINOUFile(const char* fileName, int logErrors) {
    if (!fileName) return nullptr;
    return static_cast<ConnectionInfo*>(ReadGateRecord(LowerText(fileName), sizeof(ConnectionInfo), logErrors,
                                                       "CtiGINOUFile: chyba otevreni %s\n",
                                                       "CtiGINOUFile: chyba pri cteni souboru %s\n"));
}

// Takes the bare office name and adds ".gid" itself. Ownership and the meaning of null are as for
// CtiGINOUFile.
GidRecord* CtiGIDFile(const char* officeName, int logErrors) {
    if (!officeName) return nullptr;
    return static_cast<GidRecord*>(ReadGateRecord(LowerText(officeName) + ".gid", sizeof(GidRecord), logErrors,
                                                  "CtiGIDFile: chyba otevreni %s\n",
                                                  "CtiGIDFile: chyba pri cteni souboru %s\n"));
}

// Merges the ".gin", ".gou" and ".gid" files of one office over the values of this office's own
// configuration. The order matters: configuration or open defaults first, then ".gin", ".gid" and
// ".gou", and the flags of ".gin" last. Null means that neither ".gin" nor ".gou" could be read,
// that a ".gin" needs a ".gid" which is not there, or that memory is short. The caller frees the
// summary.
ConnectionSummary* BuildConnectionSummary(const char* name, int keepOwnFlags) {
    if (!name || !CanAllocate(kMergeReserve)) return nullptr;
    std::string office(name);
    ConnectionInfo* gin = CtiGINOUFile((office + ".gin").c_str(), 0);
    ConnectionInfo* gou = CtiGINOUFile((office + ".gou").c_str(), 0);
    GidRecord* gid = CtiGIDFile(name, 0);
    // Frees the three records on every way out; free accepts the null ones. The summary holds
    // copies only, so nothing in it points into them.
    struct Owner {
        void* p[3];
        ~Owner() {
            for (void* q : p) std::free(q);
        }
    } owner{{gin, gou, gid}};
    if (!gin && !gou) return nullptr;
    // This also refuses the summary when a ".gou" was read.
    if (gin && gin->GidOnly && !gid) return nullptr;
    // A ".gin" that may only be used with a ".gid" gives nothing but its kind.
    const ConnectionInfo* in = (gin && gin->GidOnly == 0) ? gin : nullptr;

    auto* s = static_cast<ConnectionSummary*>(std::calloc(1, sizeof(ConnectionSummary)));
    if (!s) return nullptr;
    // The ".gou" decides the kind, then the ".gid", then the ".gin". The kind selects both the
    // configuration block below and the layout of the call entries.
    s->Kind = gou ? gou->Kind : gid ? gid->Kind : gin ? gin->Kind : static_cast<uint16_t>(CONN_UNKNOWN);

    Parameters block = SummaryBlock(PostOfficeCfg, s->Kind);
    s->Flags = block.flags;
    s->MinPocet = block.minPocet;
    s->NormalWait = block.normalWait;
    s->LowWait = block.lowWait;

    // CallEntries is one area whose layout depends on the kind: three minimal texts, telephone
    // numbers, a LAN entry, or a TCP host and port. The layouts do not collide, since with a
    // ".gou" the summary has its kind, and the ".gid" step writes nothing here for the minimal
    // kind.
    char* entries = s->CallEntries;
    if (gou) {
        if (gou->Kind == CONN_MINIMAL) {
            ShortToText(entries, kSummaryMinimalTextSize, gou->TransitOffice, sizeof gou->TransitOffice);
            ShortToText(entries + kSummaryMinimalTextSize, kSummaryMinimalTextSize, gou->MinimalText2,
                        sizeof gou->MinimalText2);
            ShortToText(entries + 2 * kSummaryMinimalTextSize, kSummaryMinimalTextSize, gou->MinimalText3,
                        sizeof gou->MinimalText3);
        }
        std::memcpy(s->AnswerSchedule, block.answer, kWeekScheduleSize);
        std::memcpy(s->CallSchedule, block.call, kWeekScheduleSize);
        s->SendLimit = block.sendLimit;
        s->ReceiveLimit = block.receiveLimit;
    } else {
        // Without a ".gou" the start is wide open, every slot allowed and no limit, so the merge
        // with ".gin" below yields just what ".gin" allows.
        std::memset(s->AnswerSchedule, 1, kWeekScheduleSize);
        std::memset(s->CallSchedule, 1, kWeekScheduleSize);
        s->SendLimit = -1;
        s->ReceiveLimit = -1;
    }

    if (in) {
        if (gou) {
            for (size_t i = 0; i < kWeekScheduleSize; ++i) {
                // The directions cross: this office can call only while the other one answers, so
                // its answer schedule bounds our call schedule.
                s->CallSchedule[i] = (in->AnswerSchedule[i] && gou->CallSchedule[i]) ? 1 : 0;
                s->AnswerSchedule[i] = gou->AnswerSchedule[i];
            }
            // Crossed too: what the other office receives limits what we send. The ".gou" limits
            // come in further down: 500 from ".gin" here and 200 in ".gou" end as 200.
            s->SendLimit = in->ReceiveLimit;
            s->ReceiveLimit = in->SendLimit;
        } else {
            for (size_t i = 0; i < kWeekScheduleSize; ++i)
                s->CallSchedule[i] = (s->CallSchedule[i] && in->AnswerSchedule[i]) ? 1 : 0;
            // The limit so far is -1 in this branch, so a ".gin" limit of 500 gives 500 and a
            // negative one stays -1.
            s->SendLimit = SmallerLimit(s->SendLimit, in->ReceiveLimit);
            s->ReceiveLimit = SmallerLimit(s->ReceiveLimit, in->SendLimit);
        }
    }

    if (gid) {
        s->RetryMinutes = gid->RetryMinutes;
        s->ReverseCharge = gid->ReverseCharge;
        auto phones = [&] {
            for (size_t i = 0; i < kConnectionEntries; ++i)
                if (gid->PhoneEntries[i][0])
                    ShortToText(entries + i * kSummaryPhoneEntrySize, kSummaryPhoneEntrySize, gid->PhoneEntries[i],
                                sizeof gid->PhoneEntries[i]);
        };
        auto isdn = [&] {
            for (size_t i = 0; i < kConnectionEntries; ++i)
                if (gid->IsdnEntries[i][0])
                    ShortToText(s->IsdnEntries[i], sizeof s->IsdnEntries[i], gid->IsdnEntries[i],
                                sizeof gid->IsdnEntries[i]);
        };
        // The kind of the summary decides which entries are read, even where the ".gid" states
        // another kind. Empty entries are skipped and leave their places zero.
        switch (s->Kind) {
        case CONN_TELEPHONE:
            phones();
            break;
        case CONN_ISDN:
            isdn();
            break;
        case CONN_LAN:
            if (gid->LanEntry[0]) ShortToText(entries, kSummaryLanEntrySize, gid->LanEntry, sizeof gid->LanEntry);
            break;
        case CONN_TELEPHONE_ISDN:
            phones();
            isdn();
            break;
        case CONN_TCPIP:
            if (gid->TcpHost[0]) ShortToText(entries, kSummaryTcpHostSize, gid->TcpHost, sizeof gid->TcpHost);
            if (gid->TcpPort[0])
                ShortToText(entries + kSummaryTcpPortOffset, kSummaryTcpPortSize, gid->TcpPort, sizeof gid->TcpPort);
            break;
        default:
            break;
        }
        ShortToText(s->ListName, sizeof s->ListName, gid->ListName, sizeof gid->ListName);
        ShortToText(s->Text, sizeof s->Text, gid->Text, sizeof gid->Text);
    }

    if (gou) {
        // Only without a usable ".gin"; otherwise this copy would wipe out the call schedule
        // already narrowed by the other office's answering hours.
        if (!in) {
            std::memcpy(s->AnswerSchedule, gou->AnswerSchedule, kWeekScheduleSize);
            std::memcpy(s->CallSchedule, gou->CallSchedule, kWeekScheduleSize);
        }
        s->Flags = gou->Flags;
        // Narrows instead of replacing. The limits so far come from ".gin" or, without it, from
        // the configuration block, and the smaller one holds.
        s->SendLimit = SmallerLimit(s->SendLimit, gou->SendLimit);
        s->ReceiveLimit = SmallerLimit(s->ReceiveLimit, gou->ReceiveLimit);
        s->MinPocet = gou->MinPocet;
        s->NormalWait = gou->NormalWait;
        s->LowWait = gou->LowWait;
        if (s->Kind == CONN_MINIMAL)
            ShortToText(entries + 2 * kSummaryMinimalTextSize, kSummaryMinimalTextSize, gou->MinimalText3,
                        sizeof gou->MinimalText3);
    }

    // Has to come last, since the ".gou" step sets the flags as well. With keepOwnFlags non-zero,
    // or without a usable ".gin", the flags of ".gou" or the configuration remain.
    if (in && keepOwnFlags == 0) s->Flags = in->Flags;
    return s;
}

GusRecord* ReadGusFile(const char* name, uint16_t* count) {
    // Set to 0 before anything can fail, so each null return goes with a count of 0. count itself
    // may be null; the caller frees the array.
    if (count) *count = 0;
    if (!name) return nullptr;
    std::string path = GatePath(LowerText(name) + ".gus");
    if (path.empty()) return nullptr;
    plat::FileStat st;
    if (plat::StatPath(path, st) != 0 || st.isFolder) return nullptr;
    // Only whole records are accepted, and a file of exactly kGusFileLimit bytes is already too
    // large. An empty file passes and gives a count of 0.
    if (st.size % kGusRecordSize != 0 || st.size >= kGusFileLimit) {
        LogMasked(LOG_GENERAL, "%s%s%s !\n", kGusBadSize.c_str(), name, ".gus");
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.size);
    if (!CanAllocate(size + kMergeReserve)) {
        LogMasked(LOG_GENERAL, "%s%s%s !\n", kGusNoMemory.c_str(), name, ".gus");
        return nullptr;
    }
    PlainFile file(plat::OpenFile(path, O_RDONLY));
    if (!file.ok()) {
        LogMasked(LOG_GENERAL, "%s%s%s\n", kGusReadError.c_str(), name, ".gus");
        return nullptr;
    }
    // One byte is asked for when the file is empty, because calloc of 0 bytes may return null and
    // would look like a lack of memory.
    auto* records = static_cast<GusRecord*>(std::calloc(1, size ? size : 1));
    if (!records) {
        LogMasked(LOG_GENERAL, "%s%s%s !\n", kGusNoMemory.c_str(), name, ".gus");
        return nullptr;
    }
    if (ReadFully(file.get(), records, size) != static_cast<long>(size)) {
        LogMasked(LOG_GENERAL, "%s%s%s\n", kGusReadError.c_str(), name, ".gus");
        std::free(records);
        return nullptr;
    }
    // The count stays exact only while kGusFileLimit / kGusRecordSize fits in 16 bits; keep that
    // in mind when raising the limit.
    if (count) *count = static_cast<uint16_t>(size / kGusRecordSize);
    return records;
}

int GetGusUserFlag(const char* officeName, const char* userId) {
    if (!officeName) return 0;
    std::string path = GatePath(LowerText(officeName) + ".gus");
    // No list for the office: nobody is restricted.  A list that is there
    // but cannot be used (malformed, unreadable, or a name that is no plain
    // file name) admits nobody rather than everybody.
    if (path.empty()) return 0;
    plat::FileStat st;
    // Tested here because ReadGusFile returns null for a missing file and for an unusable one
    // alike, and the two need opposite answers.
    if (plat::StatPath(path, st) != 0) return 1;
    uint16_t count = 0;
    GusRecord* records = ReadGusFile(officeName, &count);
    if (!records) return 0;
    // A given user id is hexadecimal text; null or empty stands for the current user.
    uint32_t id = (userId && userId[0]) ? HexToNumber(userId) : GetMyUserId();
    int result = -1;
    // Record 0 is no user but holds the rule for users not listed, so the search starts at 1. The
    // first match counts if an id occurs twice.
    for (uint16_t i = 1; i < count; ++i) {
        if (records[i].Id == id) {
            result = records[i].Flag;
            break;
        }
    }
    // Not listed: admitted only when record 0 has the Id 1. With that and one record for user 2A
    // with flag 0, user 2A gets 0 and user 2B gets 1. An empty list admits nobody.
    if (result < 0) result = (count > 0 && records[0].Id == 1) ? 1 : 0;
    std::free(records);
    return result;
}

// Fields not set here are zero from calloc. The caller frees the record.
LokalEMKonfig* DefaultLokalEMKonfig() {
    auto* r = static_cast<LokalEMKonfig*>(std::calloc(1, sizeof(LokalEMKonfig)));
    if (!r) return nullptr;
    r->Word0 = 16;
    r->Number44 = 10;
    r->Flags46 = 0x26;
    r->Word48 = 0;
    r->Word50 = 8;
    r->Selector94 = 0;
    return r;
}

LokalEMKonfig* GetLokalEMKonfig(int logErrors) {
    // Starting from the defaults means that a missing, unreadable or short file still gives a
    // usable record; null is returned only when memory runs out.
    LokalEMKonfig* r = DefaultLokalEMKonfig();
    if (!r) return nullptr;
    std::string path = std::string(SupportPath) + kLekName;
    plat::FileStat st;
    if (path.size() <= kPathLimit && plat::StatPath(path, st) == 0) {
        PlainFile file(plat::OpenFile(path, O_RDONLY));
        if (file.ok()) {
            // Read into a record of its own, so that a short file cannot overwrite part of the
            // defaults.
            LokalEMKonfig read{};
            if (ReadFully(file.get(), &read, sizeof read) == static_cast<long>(sizeof read)) {
                *r = read;
            } else if (logErrors) {
                LogMasked(LOG_GENERAL, "GetLokalEMKonfig: chyba pri cteni souboru %s\n", path.c_str());
            }
        }
    }
    // The top bit is left out of the range check and survives with a valid number: 0x800A holds 10
    // and is kept as it is. 10000 in the low 15 bits resets the whole field to 10, top bit
    // included.
    if ((r->Number44 & 0x7FFF) > 9999) r->Number44 = 10;
    // Values 0 to 2 are valid; anything larger falls back to the default.
    if (r->Selector94 > 2) r->Selector94 = 0;
    return r;
}

// Writes the ".gou" and ".gin" pair of an office reached through via, both of the minimal kind.
// Returns 1 only when both files were written.
int CreateOfficeInfoFiles(const char* office, const char* via, const char* description) {
    if (!office || !plat::IsSafeName(office)) return 0;
    std::string gouName = LowerText(office) + ".gou";
    std::string ginName = LowerText(office) + ".gin";

    // The ".gou" describes this office, so it is built from the configuration, and without one
    // nothing is written.
    ConnectionInfo* out = BuildConnectionInfo(0, CONN_MINIMAL);
    if (!out) return 0;
    TextToShort(out->TransitOffice, sizeof out->TransitOffice, via, 8);
    int ok = WriteConnectionInfo(gouName.c_str(), out);
    std::free(out);
    // A ".gou" that could not be written has left the previous files as
    // they were: nothing half-made to take away.
    if (!ok) return 0;

    // The ".gin" stands for the other office, so it starts from zeros and takes nothing from the
    // configuration. GidOnly stays 0, which lets BuildConnectionSummary use the file without a
    // ".gid".
    auto* in = static_cast<ConnectionInfo*>(std::calloc(1, sizeof(ConnectionInfo)));
    if (in) {
        TextToShort(reinterpret_cast<uint8_t*>(in->Name), sizeof in->Name, office, 8);
        TextToShort(in->SecondName, sizeof in->SecondName, description, 60);
        in->Kind = CONN_MINIMAL;
        // -1 is no limit; the 0 left by calloc would count as a limit of nothing.
        in->SendLimit = -1;
        in->ReceiveLimit = -1;
        TextToShort(in->TransitOffice, sizeof in->TransitOffice, via, 8);
        in->MinPocet = 1;
        ok = WriteConnectionInfo(ginName.c_str(), in);
        std::free(in);
    } else {
        ok = 0;
    }
    if (!ok) {
        // A ".gou" left alone would still be accepted by BuildConnectionSummary, so both files go
        // when the ".gin" fails.
        plat::RemoveFile(GatePath(ginName));
        plat::RemoveFile(GatePath(gouName));
        return 0;
    }
    return 1;
}
