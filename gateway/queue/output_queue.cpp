// The output queue.
#include "gateway/queue/output_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/main/fax_glob.h"
#include "gateway/main/line_config.h"
#include "gateway/main/log_banner.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

OutputQueue* GatewayQueue = nullptr;
// While non-zero, waiting rules are overridden: Validateproprenos answers 1 at once, and neither
// NextCall nor a postponement of part of the list holds a destination back.
std::atomic<int> ActiveRequest{0};

namespace {

// Borrowed pointer to a destination the queue or its maker owns. FreeQueueDestination clears it,
// so it does not outlive the destination.
QueueDestination* g_lastCreated = nullptr;

constexpr WinText kReasonEndPassed("(Zásilka překročila koncové datum odeslání.)");
constexpr WinText kReasonNoReports("(Na cílovou poštu není povoleno posílání doručenek.)");
constexpr WinText kReasonUnknownOffice("(Cílová pošta není uvedena v seznamu vnějších úřadů.)");
constexpr WinText kReasonNoName("(Jméno (číslo) cílové pošty nebylo zadáno.)");
constexpr WinText kReasonNoNumber("(Pro cílovou poštu není zadáno telefonní (X.25) číslo.)");

// Forwarding chains longer than this are cut as well.
constexpr int kMaxForwardHops = 16;

const uint8_t kNoKey[17] = {0};
const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : kNoKey; }

// Without FaxGlobPtr no mode is on, and ReadOutputQueue then queues no 'V' destination.
uint16_t SubMode() { return FaxGlobPtr ? FaxGlobPtr->SubMode : 0; }
uint16_t LineType() { return FaxGlobPtr ? FaxGlobPtr->LineType : 0; }

std::string Lp(const uint8_t* field, size_t chars) {
    return std::string(reinterpret_cast<const char*>(field + 1), LpLength(field, chars));
}

// Ends in a backslash unless the folder is empty, so a file name can be joined on directly.
std::string GateFolder() {
    std::string g = PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "";
    if (!g.empty() && g.back() != '\\') g += '\\';
    return g;
}

QueueDestination* At(OutputQueue* q, int32_t i) {
    return static_cast<QueueDestination*>(q && q->Destinations ? CollAt(q->Destinations, i) : nullptr);
}
int32_t Count(const OutputQueue* q) { return q && q->Destinations ? q->Destinations->count : 0; }

// The byte of a week table for the present half hour (Monday 00:00 first),
// by the store's clock.
int InWeekTable(const uint8_t* table) {
    const struct tm* t = LocalTimeShifted(plat::Now());
    if (!t) return 0;
    // tm_wday counts from Sunday, the table from Monday, hence the shift. Wednesday 14:45 gives
    // day 2 and half hour 29, so byte 2 * 48 + 29 = 125.
    int day = (t->tm_wday + 6) % 7;
    return table[day * 48 + (t->tm_hour * 60 + t->tm_min) / 30] != 0;
}

// Zeroed, so an entry nobody fills reads as empty. Released with free.
ConnectionSummary* NewSummary() {
    return static_cast<ConnectionSummary*>(std::calloc(1, sizeof(ConnectionSummary)));
}

// The minutes from one packed time to another on day numbers and seconds of
// the day; a date without a day number ("never", zero) gives no age.
int64_t MinutesBetween(uint32_t from, uint32_t to) {
    DateTimeParts a{}, b{};
    UnpackDosDateTime(&a, from);
    UnpackDosDateTime(&b, to);
    uint16_t da = DayNumber(a.day, a.month, a.year), db = DayNumber(b.day, b.month, b.year);
    // INT64_MIN stands for "no age". Callers test it or compare with "greater than", so it never
    // looks like a long wait.
    if (da == kInvalidDay || db == kInvalidDay) return INT64_MIN;
    // The day difference may be negative. From 23:30 to 00:10 the next day it is 86400 + (600 -
    // 84600) = 2400 seconds, 40 minutes.
    int64_t seconds = static_cast<int64_t>(db - da) * 86400 +
                      (static_cast<int64_t>(SecondsOfTime(b.hour, b.minute, b.second)) -
                       SecondsOfTime(a.hour, a.minute, a.second));
    // Rounds down for negative spans as well: -30 seconds gives day -1 and a rest of 86370
    // seconds, so the result is -1440 + 1439 = -1 minute and not 0.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    return days * 1440 + rest / 60;
}

// The summary of one 'V' name within one reading, forwarding followed.
struct ResolvedOffice {
    bool ok = false;
    // The code of GetDestinationSummary: 1 when no summary could be built, 2 when the present half
    // hour is outside the call schedule.
    int error = 0;
    bool loop = false;
    // The office at the end of the forwarding chain; equal to the starting name when nothing is
    // forwarded.
    std::string name;
    std::unique_ptr<ConnectionSummary, decltype(&std::free)> summary{nullptr, &std::free};
};

// Follows forwarding entries until an office with a real connection is found. The result is never
// null: it is either ok with a summary, or carries an error or the loop mark. ReadOutputQueue
// keeps it for the whole reading.
std::unique_ptr<ResolvedOffice> ResolveOffice(const std::string& start) {
    auto r = std::make_unique<ResolvedOffice>();
    r->name = start;
    ConnectionSummary* s = nullptr;
    int error = 0;
    if (!GetDestinationSummary(start.c_str(), &s, &error)) {
        r->error = error;
        return r;
    }
    LogMasked(LOG_QUEUE, "Nacti cisla - posta vysledne spojeni : %02x\n", s->Kind);
    std::unordered_set<std::string> seen;
    // Names are compared in upper case, so a chain that returns to an office spelt in other letter
    // case is still seen as a loop.
    auto key = [](std::string n) {
        for (char& c : n)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return n;
    };
    seen.insert(key(start));
    bool forwarded = false;
    int hops = 0;
    while (s && s->Kind == QUEUE_KIND_FORWARD) {
        // One byte longer than what is copied and zeroed, so the name ends even when the field is
        // full. It must be copied before the summary holding it is freed.
        char next[kSummaryMinimalTextSize + 1] = {};
        std::memcpy(next, s->CallEntries, kSummaryMinimalTextSize);
        std::free(s);
        s = nullptr;
        std::string n = next;
        // Three ends of a broken chain: no next name, a name already visited, or a 17th hop.
        // Without them two offices forwarding to each other would keep the reading here for good.
        if (n.empty() || !seen.insert(key(n)).second || ++hops > kMaxForwardHops) {
            LogAlways("Nacti cisla - smycka presmerovani : %s -> %s\n", start.c_str(), n.c_str());
            r->loop = true;
            return r;
        }
        r->name = n;
        forwarded = true;
        if (!GetDestinationSummary(n.c_str(), &s, &error)) {
            r->error = error;
            return r;
        }
    }
    if (forwarded) LogMasked(LOG_QUEUE, "Nacti cisla - retra posta : %s\n", r->name.c_str());
    // On a LAN line the real kind is replaced, and DejZpravuSNejmensim passes over 'V'
    // destinations of this kind.
    if (LineType() == LINE_TYPE_LAN) s->Kind = QUEUE_KIND_RELAY_PASS;
    r->summary.reset(s);
    r->ok = true;
    return r;
}

// The queue list file, written through a buffer; a record that does not go
// out whole fails the reading.
class ListWriter {
public:
    explicit ListWriter(int handle) : handle_(handle) { buffer_.reserve(kFlushAt + 256); }
    // Record layout: number in 4 bytes in the machine's byte order, the callable byte, then office
    // and name, each ended by a zero. Office "ABC" with name "12" takes 4 + 1 + 4 + 3 = 12 bytes.
    bool Add(uint32_t number, uint8_t callable, const std::string& office, const std::string& name) {
        uint8_t n[4];
        std::memcpy(n, &number, 4);
        buffer_.insert(buffer_.end(), n, n + 4);
        buffer_.push_back(callable);
        buffer_.insert(buffer_.end(), office.begin(), office.end());
        buffer_.push_back(0);
        buffer_.insert(buffer_.end(), name.begin(), name.end());
        buffer_.push_back(0);
        // True may only mean that the record is buffered; a full disk shows at a later flush.
        return buffer_.size() < kFlushAt || Flush();
    }
    // There is no flush on destruction, so the owner calls this before closing the handle. A short
    // write counts as failure, and the buffer is emptied either way, so a failed flush cannot be
    // repeated.
    bool Flush() {
        if (buffer_.empty()) return true;
        long w = plat::WriteFile(handle_, buffer_.data(), buffer_.size());
        bool ok = w == static_cast<long>(buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    static constexpr size_t kFlushAt = 64 * 1024;
    int handle_;
    std::vector<uint8_t> buffer_;
};

// The zero byte keeps name and type apart; a name cannot contain one, so two different pairs never
// give the same key.
std::string DestKey(const char* name, char type) { return std::string(name) + '\0' + type; }

}  // namespace

// --- queue and destinations ------------------------------------------------------

OutputQueue* NewOutputQueue(int32_t capacity, int32_t step) {
    auto* q = static_cast<OutputQueue*>(std::calloc(1, sizeof(OutputQueue)));
    if (!q) return nullptr;
    q->Destinations = NewColl(capacity, step);
    if (!q->Destinations) {
        std::free(q);
        return nullptr;
    }
    // Lets the collection release a destination together with its name.
    q->Destinations->freeItem = FreeQueueDestination;
    q->Current = 0;
    return q;
}

OutputQueue* CreateOutputQueue(OutputQueue** p) {
    // The hooks are registered before the queue is made, so they are in place even when memory
    // runs out and *p becomes null.
    InstallBookkeepingHooks();
    OutputQueue* q = NewOutputQueue(20, 3);
    if (p) *p = q;
    return q;
}

void DestroyOutputQueue(OutputQueue** p) {
    if (!p || !*p) return;
    // A collection with its own destroy function is released through it, otherwise through
    // CollFree.
    if ((*p)->Destinations) {
        if ((*p)->Destinations->destroy) (*p)->Destinations->destroy((*p)->Destinations);
        else CollFree((*p)->Destinations);
    }
    if (g_lastCreated) g_lastCreated = nullptr;
    std::free(*p);
    *p = nullptr;
}

void FreeQueueDestination(void* item) {
    auto* d = static_cast<QueueDestination*>(item);
    if (!d) return;
    if (d == g_lastCreated) g_lastCreated = nullptr;
    std::free(d->Name);
    std::free(d);
}

QueueDestination* NewQueueDestination(const char* name, char type) {
    auto* d = static_cast<QueueDestination*>(std::calloc(1, sizeof(QueueDestination)));
    if (!d) return nullptr;
    char copy[kDestinationNameSize];
    // Cut to kDestinationNameSize - 1 characters. ReadOutputQueue cuts its names to the same
    // length, so a stored name and a looked-up one agree.
    std::snprintf(copy, sizeof copy, "%s", name ? name : "");
    d->Name = DupString(copy);
    if (!d->Name) {
        std::free(d);
        return nullptr;
    }
    d->Type = type;
    d->Class = DEST_CLASS_LOW;
    // Due at once. The two oldest times start at kNeverTime, so that the first real NotBefore
    // below it replaces them in CountInto.
    d->NextCall = NowDosDateTime(nullptr);
    d->OldestNormal = kNeverTime;
    d->OldestLow = kNeverTime;
    g_lastCreated = d;
    return d;
}

QueueDestination* LastCreatedDestination() { return g_lastCreated; }

// Later destinations move down by one and pointers to the removed one become invalid; an index
// outside the queue is ignored.
void RemoveDestination(OutputQueue* queue, int32_t index) {
    if (!queue || !queue->Destinations || index < 0 || index >= queue->Destinations->count) return;
    CollFreeAt(queue->Destinations, index);
}

// Compares instead of subtracting, because the difference of two 32-bit unsigned values does not
// fit an int: 0 against 0xFFFFFFFF must give -1, while a wrapped difference would give 1.
int CompareU32(uint32_t a, uint32_t b) { return a > b ? 1 : a < b ? -1 : 0; }

int MayQueueConsignment(const CoverRecord* cover) {
    if (cover->Flags & COVER_HELD) return 0;
    std::string office = Lp(cover->Adresat.JmenoPosty, 8);
    if (office.find("X400") != std::string::npos) {
        const bool noGateway = !PostOfficeCfg || PostOfficeCfg->Record.X400GatewayOffice[0] == 0;
        const bool barred = PostOfficeCfg && (PostOfficeCfg->Record.ServiceBits & 0x0002);
        if (barred || noGateway) return 0;
    }
    return 1;
}

// On 1 the caller owns *summary and releases it with free; on 0 it is null and *error tells why.
int GetDestinationSummary(const char* name, ConnectionSummary** summary, int* error) {
    *summary = BuildConnectionSummary(name, 0);
    if (!*summary) {
        *error = 1;
        return 0;
    }
    // A forwarding entry is exempt from the schedule, because it only names another office;
    // ResolveOffice then tests the schedule of that office.
    if ((*summary)->Kind != QUEUE_KIND_FORWARD && !InWeekTable((*summary)->CallSchedule)) {
        std::free(*summary);
        *summary = nullptr;
        *error = 2;
        return 0;
    }
    *error = 0;
    return 1;
}

void FillServiceSummary(ConnectionSummary* summary, char type) {
    if (!PostOfficeCfg || !summary) return;
    // Service block per destination type; fax and SMS ('F', 'Q') share block 5. 'I' leaves the
    // summary as it came, so after NewSummary its call schedule is all zero, meaning closed.
    int block;
    switch (type) {
    case '2': block = 1; break;
    case 'M': block = 4; break;
    case 'F':
    case 'Q': block = 5; break;
    case 'Z': block = 6; break;
    case 'R': block = 7; break;
    case 'I': return;
    default: block = 0; break;
    }
    const ServiceBlock& b = PostOfficeCfg->Record.ServiceBlocks[block];
    std::memcpy(summary->AnswerSchedule, b.WeekTable, sizeof b.WeekTable);
    std::memcpy(summary->CallSchedule, b.SendWindow, sizeof b.SendWindow);
    summary->SendLimit = static_cast<int32_t>(b.TransferLimit);
    summary->ReceiveLimit = static_cast<int32_t>(b.SecondLimit);
    summary->MinPocet = b.MinPocet;
    summary->NormalWait = b.WaitNormal;
    summary->LowWait = b.WaitLow;
    size_t n = LpLength(b.ListName, 8);
    std::memcpy(summary->ListName, b.ListName + 1, n);
    summary->ListName[n] = '\0';
    LogMasked(LOG_QUEUE, "Exp sez. %s\n", summary->ListName);
    summary->Flags = b.Flags;
}

namespace {

void CountInto(QueueDestination* d, uint16_t* queued, const CoverRecord* cover) {
    ++*queued;
    // Priority 0 is low, 1 normal, anything else high. The oldest times keep the smallest
    // NotBefore, from which Validateproprenos measures the wait; high priority needs none because
    // it does not wait.
    switch (GetCoverPriority(cover)) {
    case 0:
        ++d->LowCount;
        if (cover->NotBefore < d->OldestLow) d->OldestLow = cover->NotBefore;
        break;
    case 1:
        ++d->NormalCount;
        if (cover->NotBefore < d->OldestNormal) d->OldestNormal = cover->NotBefore;
        // Only a low class is raised here, so a normal cover arriving after a high one does not
        // lower the destination again. The chosen bit is kept in both branches.
        if ((d->Class & 0x03) == DEST_CLASS_LOW) d->Class = static_cast<uint8_t>(d->Class | DEST_CLASS_NORMAL);
        break;
    default:
        d->Class = static_cast<uint8_t>((d->Class & DEST_CLASS_CHOSEN) | DEST_CLASS_HIGH);
        ++d->HighCount;
        break;
    }
}

}  // namespace

// Counts into the first destination with exactly this name and type. On 0 nothing was counted and
// no destination was made.
int CountIntoDestination(OutputQueue* queue, const char* name, uint16_t* queued, const CoverRecord* cover,
                         char type) {
    for (int32_t i = 0; i < Count(queue); ++i) {
        QueueDestination* d = At(queue, i);
        if (!d || d->Type != type || std::strcmp(d->Name, name) != 0) continue;
        CountInto(d, queued, cover);
        return 1;
    }
    return 0;
}

int PickDestinationToDrop(OutputQueue* queue, int32_t* index) {
    if (Count(queue) == 0) return 0;
    QueueDestination* first = At(queue, 0);
    for (int32_t i = 0; i < Count(queue); ++i) {
        QueueDestination* d = At(queue, i);
        if (!d) continue;
        uint8_t c = d->Class & 0x03;
        // Any destination below high class may go, the first one included. Among high ones only
        // one with more calls than the first qualifies: if the first has 2 calls and the third 5,
        // the third is dropped. If none qualifies the queue stays whole.
        if (c < DEST_CLASS_HIGH || (c == DEST_CLASS_HIGH && d->Calls > first->Calls)) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

// --- reading -----------------------------------------------------------------------

int ReadOutputQueue(OutputQueue* queue, const char* listName) {
    if (!queue || !queue->Destinations) return 0;
    const std::string out = GateFolder() + "vystupni\\";
    LogBanner("čtení fronty zásilek");
    // Only counts and class start afresh. The destinations themselves stay, so their NextCall and
    // Calls carry over from one reading to the next. Those that get no cover this time are removed
    // at the end.
    for (int32_t i = 0; i < Count(queue); ++i) {
        QueueDestination* d = At(queue, i);
        if (!d) continue;
        d->NormalCount = d->LowCount = d->HighCount = 0;
        d->Class = 0;
    }
    const uint32_t now = NowDosDateTime(nullptr);
    const std::string listPath = std::string(WorkFolder) + (listName ? listName : "");
    int handle = plat::OpenFile(listPath, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    if (handle < 0) {
        LogMasked(LOG_QUEUE, "Chyba otevreni %s\n", listPath.c_str());
        LogSeparator();
        return 0;
    }
    ListWriter writer(handle);
    // A half-written list is removed rather than left for a later call to read as complete.
    auto fail = [&] {
        plat::CloseFile(handle);
        plat::RemoveFile(listPath);
        LogMasked(LOG_QUEUE, "%s\n", "Malo mista na disku !");
        return 0;
    };

    // Destinations by (name, type): the first one of each.
    std::unordered_map<std::string, QueueDestination*> index;
    for (int32_t i = 0; i < Count(queue); ++i)
        if (QueueDestination* d = At(queue, i)) index.emplace(DestKey(d->Name, d->Type), d);
    // Each office is resolved once per reading, however many covers name it. The entries are held
    // by pointer, so a summary taken from one stays in place when the map grows.
    std::unordered_map<std::string, std::unique_ptr<ResolvedOffice>> offices;

    const uint16_t subMode = SubMode();
    const uint16_t line = LineType();
    const bool mailOn = subMode & SUB_MODE_MAILZEQ;
    const bool relayOn = subMode & SUB_MODE_SERVER;
    const ConfigRecord* cfg = PostOfficeCfg ? &PostOfficeCfg->Record : nullptr;
    const uint8_t* key = OfficeKey();
    uint16_t queued = 0, examined = 0;

    std::vector<plat::DirEntry> files;
    plat::SearchFolder(out + "*.zas", files);
    for (const plat::DirEntry& f : files) {
        if (f.isFolder) continue;
        const std::string path = out + f.name;
        LogMasked(LOG_QUEUE, "%s\n", path.c_str());
        CoverRecord cover;
        if (!DejPruvodku(&cover, path.c_str(), 0, key)) continue;
        if (!MayQueueConsignment(&cover)) continue;
        const uint32_t notBefore = cover.NotBefore, end = cover.End;
        const uint16_t flags = cover.Flags;
        // Packed times compare as plain numbers in time order. A cover not yet due counts as
        // examined but gets no record in the list, unless its flag says the start time is to be
        // ignored.
        if (now < notBefore && !(cover.Flags2 & COVER2_IGNORE_NOT_BEFORE)) {
            ++examined;
            // A cover changed more than 3 minutes ahead of this clock points to clocks that
            // disagree: now 12:00 and Changed 12:05 give 5 and a log line; 12:03 gives 3 and none.
            if (InstallationType != 0 && MinutesBetween(now, cover.Changed) > 3)
                LogAlways("%s %s.\n", "Chybná synchronizace času zásilky od", Lp(cover.Odesilatel.JmenoUcastnika, 30).c_str());
            continue;
        }
        if (now > end) {
            ShelvePackage(path.c_str(), kReasonEndPassed.c_str(), &cover);
            continue;
        }
        const std::string office = Lp(cover.Adresat.JmenoPosty, 8);
        std::string name = office;
        char type = static_cast<char>(cover.Adresat.Kind);
        bool leftOut = false;
        LogMasked(LOG_QUEUE, "Nacti cisla - cilova posta :%s\n", name.c_str());
        LogMasked(LOG_QUEUE, "Nacti cisla - pruvodka priznaky %hx\n", flags);
        auto gatewayOffice = [&](const uint8_t* field) { return cfg ? Lp(field, 8) : std::string(); };
        // Turns the address kind into a queue type and name. If a gateway office is configured for
        // fax, Internet, MHS, X.400 or ZMODEM, the cover goes there as ordinary mail ('V').
        // Without one, fax and ZMODEM use the normalised telephone number as name, and X.400 is
        // left out.
        switch (type) {
        case 'D': leftOut = true; break;
        case 'F': {
            std::string g = cfg ? gatewayOffice(cfg->FaxGatewayOffice) : "";
            if (!g.empty()) { name = g; type = 'V'; }
            else name = SpravneCislo(cover.Adresat.TelefonniCislo, 0);
            break;
        }
        case 'I': {
            std::string g = cfg ? gatewayOffice(cfg->InternetGatewayOffice) : "";
            if (!g.empty()) { name = g; type = 'V'; }
            break;
        }
        case 'M': {
            std::string g = cfg ? gatewayOffice(cfg->MhsGatewayOffice) : "";
            if (!g.empty()) { name = g; type = 'V'; }
            break;
        }
        case 'X': {
            std::string g = cfg ? gatewayOffice(cfg->X400GatewayOffice) : "";
            if (!g.empty()) { name = g; type = 'V'; }
            else leftOut = true;
            break;
        }
        case 'Z': {
            std::string g = cfg ? gatewayOffice(cfg->ZmodemGatewayOffice) : "";
            if (!g.empty()) { name = g; type = 'V'; }
            else name = SpravneCislo(cover.Adresat.TelefonniCislo, 0);
            break;
        }
        case 'P': case 'S': case 'G': case 'Y': case 'L': type = 'V'; break;
        case 'Q': if (!(subMode & SUB_MODE_SMS)) leftOut = true; break;
        default: break;
        }
        // Tested after the switch on purpose: a fax or ZMODEM cover redirected to a gateway office
        // is 'V' by now and does not need this line's fax or ZMODEM mode.
        if (type == 'F' && !(subMode & SUB_MODE_FAX)) leftOut = true;
        if (type == 'Z' && !(subMode & SUB_MODE_ZMODEM)) leftOut = true;

        // Holds the summary of a service destination for this one cover. A 'V' summary belongs to
        // the offices map instead; the plain pointer below refers to either and frees nothing.
        std::unique_ptr<ConnectionSummary, decltype(&std::free)> own{nullptr, &std::free};
        const ConnectionSummary* summary = nullptr;
        if (!leftOut && type == 'V') {
            if (!mailOn && !relayOn) leftOut = true;
            else {
                auto it = offices.find(name);
                if (it == offices.end()) it = offices.emplace(name, ResolveOffice(name)).first;
                const ResolvedOffice& r = *it->second;
                if (r.loop) leftOut = true;
                else if (r.ok) {
                    // From here name is the office really called, while office keeps the one on
                    // the cover. The list record stores both.
                    name = r.name;
                    summary = r.summary.get();
                    // Delivery reports go only to offices whose summary has flag 0x0004; for
                    // others they are shelved with a reason instead of waiting in the queue.
                    if (IsDeliveryReport(&cover) && !(summary->Flags & 0x0004)) {
                        ShelvePackage(path.c_str(), kReasonNoReports.c_str(), &cover);
                        leftOut = true;
                    }
                } else {
                    LogMasked(LOG_QUEUE, "OkGinou %s Chyba %d", name.c_str(), r.error);
                    // Only an unknown office shelves the consignment. Outside the call schedule
                    // (error 2) it is merely left out and gets another chance at the next reading.
                    if (r.error == 1) ShelvePackage(path.c_str(), kReasonUnknownOffice.c_str(), &cover);
                    leftOut = true;
                }
            }
        } else if (!leftOut) {
            own.reset(NewSummary());
            if (!own) leftOut = true;
            else {
                FillServiceSummary(own.get(), type);
                summary = own.get();
                // Happens for instance when a fax is addressed to this office's own number without
                // an extension, for which SpravneCislo returns an empty text.
                if (name.empty()) {
                    ShelvePackage(path.c_str(), kReasonNoName.c_str(), &cover);
                    leftOut = true;
                }
            }
        }
        if (name.size() >= kDestinationNameSize) name.resize(kDestinationNameSize - 1);

        // Stays 0 only when a new destination was needed and could not be queued. Covers that were
        // left out get 1 too, just like those counted.
        uint8_t callable = 0;
        if (leftOut) {
            LogMasked(LOG_QUEUE, "Nacti cisla - nevkladam : %s\n", name.c_str());
            callable = 1;
        } else {
            auto found = index.find(DestKey(name.c_str(), type));
            if (found != index.end()) {
                CountInto(found->second, &queued, &cover);
                callable = 1;
            } else {
                // When memory is short, one less urgent destination is given up before a new one
                // is made.
                if (!CanAllocate(30000)) {
                    int32_t drop = 0;
                    if (PickDestinationToDrop(queue, &drop)) {
                        RemoveDestination(queue, drop);
                        // The index holds pointers into the queue, one of which has just been
                        // freed, so it is built again from what remains.
                        index.clear();
                        for (int32_t i = 0; i < Count(queue); ++i)
                            if (QueueDestination* d = At(queue, i)) index.emplace(DestKey(d->Name, d->Type), d);
                    } else if (Count(queue) > 0) {
                        // Nothing can be given up, so the reading ends early but successfully: the
                        // list holds the covers up to here, and the present cover gets no record.
                        if (!writer.Flush()) return fail();
                        plat::CloseFile(handle);
                        LogSeparator();
                        return 1;
                    }
                }
                // Decides whether this line can serve the destination at all. Types outside the
                // two branches below, such as 'I', stay false and are not queued.
                bool founds = false;
                if (type == 'F' || type == 'Z' || type == 'M' || type == 'Q') {
                    founds = InWeekTable(summary->CallSchedule);
                } else if (type == 'V') {
                    const uint16_t kind = summary->Kind & 0xFF;
                    if (!IsDeliveryReport(&cover) || (summary->Flags & 0x0004)) {
                        const bool phoneLine = line == LINE_TYPE_TELEPHONE || line == LINE_TYPE_ISDN;
                        // Mail mode ties the connection kind to the line: kinds 0, 1 and 5 on
                        // telephone or ISDN, 1 and 5 on X.25, 6 on TCP/IP or Telnet. Relay mode
                        // takes kinds 2 and 3 on any line type.
                        founds = (mailOn && phoneLine && (kind == 0 || kind == 1 || kind == 5)) ||
                                 (mailOn && line == LINE_TYPE_X25 && (kind == 1 || kind == 5)) ||
                                 (mailOn && (line == LINE_TYPE_TCPIP || line == LINE_TYPE_TELNET) && kind == 6) ||
                                 (relayOn && (kind == 2 || kind == 3));
                    }
                }
                QueueDestination* d = founds ? NewQueueDestination(name.c_str(), type) : nullptr;
                // The queue owns the destination only after a successful append; otherwise it is
                // freed here and the cover is treated as not queued.
                if (d && CollAppend(queue->Destinations, d) != 0) {
                    FreeQueueDestination(d);
                    d = nullptr;
                }
                if (d) {
                    LogMasked(LOG_QUEUE, "Nacti cisla - vkladam : %s\n", name.c_str());
                    ++queued;
                    switch (GetCoverPriority(&cover)) {
                    case 0: d->LowCount = 1; d->Class = DEST_CLASS_LOW; d->OldestLow = notBefore; break;
                    case 1: d->NormalCount = 1; d->Class = DEST_CLASS_NORMAL; d->OldestNormal = notBefore; break;
                    default: d->HighCount = 1; d->Class = DEST_CLASS_HIGH; break;
                    }
                    // Copied because the summary does not outlive this reading, while the choice
                    // of the next call still needs these values.
                    d->ConnectionKind = static_cast<uint8_t>(summary->Kind & 0xFF);
                    d->MinPocet = static_cast<int16_t>(summary->MinPocet);
                    d->WaitNormal = static_cast<int16_t>(summary->NormalWait);
                    d->WaitLow = static_cast<int16_t>(summary->LowWait);
                    // Later covers for the same name and type now count into this destination
                    // instead of making a second one.
                    index.emplace(DestKey(d->Name, d->Type), d);
                    callable = 1;
                } else {
                    LogMasked(LOG_QUEUE, "Nacti cisla - nevkladam : %s\n", name.c_str());
                }
            }
        }
        ++examined;
        if (!writer.Add(cover.Number, callable, office, name)) return fail();
    }
    // Writes the records still in the buffer; without it the list would lose its tail.
    if (!writer.Flush()) return fail();
    plat::CloseFile(handle);
    // Runs from the end, so a removal shifts only destinations already looked at.
    for (int32_t i = Count(queue) - 1; i >= 0; --i) {
        QueueDestination* d = At(queue, i);
        if (d && d->NormalCount == 0 && d->LowCount == 0 && d->HighCount == 0) RemoveDestination(queue, i);
    }
    LogAlways("%s (%s) : %hu/%hu\n", "Načteno", "zásilek", queued, examined);
    LogSeparator();
    // 0 covers both a failed reading and one that found nothing. Covers that are only postponed
    // count as examined and so give 1.
    return (Count(queue) > 0 || examined > 0) ? 1 : 0;
}

// --- choosing ----------------------------------------------------------------------

int Validateproprenos(QueueDestination* d, int32_t* waitMinutes) {
    LogMasked(LOG_QUEUE, "Validateproprenos \n");
    // An active request makes every destination ready, whatever its counts and waits.
    if (ActiveRequest.load()) return 1;
    LogMasked(LOG_QUEUE, "Pocet Normal  Low  MinPocet: %hd   %hd   %hd\n", static_cast<short>(d->NormalCount),
              static_cast<short>(d->LowCount), d->MinPocet);
    uint32_t from;
    int16_t limit;
    // The class is compared as a whole, so a destination with the chosen bit matches neither
    // branch and is ready at once, like a high one.
    if (d->Class == DEST_CLASS_NORMAL) {
        // Enough consignments together justify a call without waiting for the time limit.
        if (d->NormalCount >= d->MinPocet) return 1;
        from = d->OldestNormal;
        limit = d->WaitNormal;
    } else if (d->Class == DEST_CLASS_LOW) {
        if (d->LowCount >= d->MinPocet) return 1;
        from = d->OldestLow;
        limit = d->WaitLow;
    } else {
        return 1;
    }
    int64_t age = MinutesBetween(from, NowDosDateTime(nullptr));
    int32_t remaining = 0;
    // A time without a day number (none yet) has no age: it waits the whole limit.
    if (age == INT64_MIN) age = 0;
    if (age > INT32_MAX) age = INT32_MAX;
    if (age < INT32_MIN) age = INT32_MIN;
    const bool wait = age < limit;
    // Example: WaitNormal 60 and an oldest consignment 45 minutes old leave 15, which goes to
    // waitMinutes with result 0. At an age of 60 the destination is ready.
    if (wait) remaining = static_cast<int32_t>(limit - age);
    LogMasked(LOG_QUEUE, "Cekaci doby : %ld  %ld  %ld  %ld\n", static_cast<long>(age), static_cast<long>(d->WaitNormal),
              static_cast<long>(d->WaitLow), static_cast<long>(remaining));
    if (wait) {
        if (waitMinutes) *waitMinutes = remaining;
        return 0;
    }
    return 1;
}

int DejZpravuSNejmensim(OutputQueue* queue, int32_t* index, char* type) {
    if (Count(queue) == 0) return 0;
    LogMasked(LOG_QUEUE, "DejZpravuSNejmensimStart\n");
    const uint32_t now = NowDosDateTime(nullptr);
    int32_t best = -1;
    uint8_t bestClass = 0;
    // Start values that any real candidate can beat. The order is higher class first, then fewer
    // calls, then the older consignment.
    uint16_t bestCalls = 0xFFFF;
    uint32_t bestTime = now;
    const bool inputOnly = SubMode() & SUB_MODE_ONLY_INPUT;
    for (int32_t i = 0; i < Count(queue); ++i) {
        QueueDestination* d = At(queue, i);
        if (!d) continue;
        bool raised = false;
        uint32_t t = 0;
        int32_t wait = 0;
        // A low destination that has waited long enough is raised to normal before the comparison,
        // so it competes with normal ones. The new class stays in the queue until the next reading
        // resets it.
        if (d->Class == DEST_CLASS_LOW) {
            t = d->OldestLow;
            if (Validateproprenos(d, &wait)) {
                d->Class = DEST_CLASS_NORMAL;
                raised = true;
            }
        } else if (d->Class == DEST_CLASS_NORMAL) {
            t = d->OldestNormal;
        }
        // A chosen destination skips the comparison, its NextCall time and the input-only rule,
        // and so replaces a better candidate found earlier.
        if (!(d->Class & DEST_CLASS_CHOSEN)) {
            const bool before = d->Class > bestClass || (d->Class == bestClass && d->Calls < bestCalls) ||
                                (d->Class == bestClass && d->Calls == bestCalls && t < bestTime);
            if (!before) continue;
            if (!ActiveRequest.load() && d->NextCall > now) continue;
            // In input-only mode the line calls out only to relay destinations of kind
            // QUEUE_KIND_RELAY2, unless one was chosen.
            if (d->ConnectionKind != QUEUE_KIND_RELAY2 && inputOnly) continue;
        }
        bool qualifies = false;
        switch (d->Type) {
        case 'F':
        case 'Z':
        case 'Q': qualifies = true; break;
        case 'V':
            // Ordinary mail must be high, chosen, just raised, or ready by count or age. The
            // raised mark saves asking Validateproprenos twice.
            qualifies = d->ConnectionKind != QUEUE_KIND_RELAY_PASS &&
                        ((d->Class & (0x02 | DEST_CLASS_CHOSEN)) || raised || Validateproprenos(d, &wait));
            break;
        default: break;
        }
        if (!qualifies) continue;
        // The best values change only here, after all tests, so a candidate that fails them does
        // not block a lesser one that passes.
        best = i;
        *type = d->Type;
        bestTime = t;
        bestClass = d->Class;
        bestCalls = d->Calls;
    }
    if (best < 0) return 0;
    *index = best;
    LogMasked(LOG_QUEUE, "DejZpravuSNejmensimEnd: %s %c\n", At(queue, best)->Name, *type);
    return 1;
}

// Acts on queue->Current, so the caller sets that first. List, summary and destination are all
// gone afterwards, and pointers to the destination must not be used.
void ShelveDestination(OutputQueue* queue, SeznamSoub** list, ConnectionSummary** summary) {
    if (list && *list) ShelvePackages(*list, kReasonNoNumber.c_str());
    DestroySeznamSoub(list);
    if (summary) {
        std::free(*summary);
        *summary = nullptr;
    }
    if (queue) RemoveDestination(queue, queue->Current);
}

// Marks the first match only and does nothing without one. The mark lasts until ChooseNextCall
// picks the destination or a new reading resets its class.
void MarkSpeedUpDestination(OutputQueue* queue, const char* name, char type) {
    for (int32_t i = 0; i < Count(queue); ++i) {
        QueueDestination* d = At(queue, i);
        if (!d) continue;
        LogMasked(LOG_GENERAL, "SpeedUpEx - search Name : %s; Type : %c\n", d->Name, d->Type);
        if (d->Type == type && std::strcmp(d->Name, name) == 0) {
            d->Class = static_cast<uint8_t>(d->Class | DEST_CLASS_CHOSEN);
            LogMasked(LOG_GENERAL, "SpeedUpEx - found Name : %s; Type : %c\n", d->Name, d->Type);
            return;
        }
    }
}

// Picks a destination, builds its list of files and answers with the character of the call type.
// *summary must be null or an allocated summary on entry, as it is freed. With a call type as
// result the caller owns list and summary; with a "nothing" result both have been released.
uint8_t ChooseNextCall(OutputQueue* queue, SeznamSoub** list, char* name, ConnectionSummary** summary) {
    *list = nullptr;
    CreateSeznamSoub(list);
    auto giveUp = [&](uint8_t result) {
        DestroySeznamSoub(list);
        std::free(*summary);
        *summary = nullptr;
        return result;
    };
    int32_t index = 0;
    char type = 0;
    if (!*list || !DejZpravuSNejmensim(queue, &index, &type)) return giveUp(kCallNothingDue);
    // ShelveDestination removes the destination at Current, so it must point to the picked one
    // before any of the exits below.
    queue->Current = index;
    QueueDestination* d = At(queue, index);
    std::snprintf(name, kDestinationNameSize, "%s", d->Name);
    const bool chosen = d->Class & DEST_CLASS_CHOSEN;
    // One request gives one attempt: the bit is cleared now, and the copy in chosen still lifts
    // the postponement below.
    d->Class = static_cast<uint8_t>(d->Class & ~DEST_CLASS_CHOSEN);

    std::free(*summary);
    *summary = nullptr;
    if (type == 'V') {
        int error = 0;
        // The schedule is tested again here, since the call window may have closed after the queue
        // was read.
        if (!GetDestinationSummary(name, summary, &error)) return giveUp(kCallNothingDue);
    } else {
        *summary = NewSummary();
        if (!*summary) return giveUp(kCallNothingDue);
        FillServiceSummary(*summary, type);
    }
    char listName[32];
    QueueListName(listName, sizeof listName);
    uint32_t postponeUntil = 0;
    uint8_t r = NactiSeznamPodleCisla(listName, *list, name, 0, ((*summary)->Flags & 0x0004) ? 1 : 0, 1, 0, type,
                                      &postponeUntil);
    const bool empty = !(*list)->List || !(*list)->List->Entries || (*list)->List->Entries->count == 0;
    if (empty && postponeUntil && r != 0xFF) {
        // Everything due is on its way over another line: wait for it rather
        // than forget the destination until the next reading.
        d->NextCall = postponeUntil;
        LogAlways("%s %s\n", "Nejbližší pokus o spojení", DosDateTimeText(postponeUntil));
        return giveUp(kCallNothingNow);
    }
    // Nothing left to send, or the list could not be used: the destination is forgotten until a
    // reading finds covers for it again.
    if (empty || r == 0xFF) {
        RemoveDestination(queue, index);
        queue->Current = 0;
        return giveUp(kCallNothingNow);
    }
    if (postponeUntil) {
        LogMasked(LOG_QUEUE, "Zasilky odlozeny na %s\n", DosDateTimeText(postponeUntil));
        // Part of the list is ready and part is postponed. The whole call waits for the postponed
        // part, unless the destination was chosen or a request is active.
        if (!chosen && !ActiveRequest.load()) {
            d->NextCall = postponeUntil;
            LogAlways("%s %s\n", "Nejbližší pokus o spojení", DosDateTimeText(postponeUntil));
            return giveUp(kCallNothingNow);
        }
    }
    if (!UpravSeznam(queue, *list, (*summary)->SendLimit)) return giveUp(kCallNothingDue);

    char script[kDosPathSize];
    const bool hasScript = DialScriptPath(script, name) != 0;
    // Looks only at the first character of each fixed-size entry; one filled entry is enough.
    auto anyText = [](const char* entries, size_t count, size_t size) {
        for (size_t i = 0; i < count; ++i)
            if (entries[i * size]) return true;
        return false;
    };
    ConnectionSummary* s = *summary;
    const bool phone = anyText(s->CallEntries, kConnectionEntries, kSummaryPhoneEntrySize);
    const bool x25 = anyText(&s->IsdnEntries[0][0], kConnectionEntries, sizeof s->IsdnEntries[0]);
    const bool tcp = s->CallEntries[0] != 0;
    const uint16_t line = LineType();
    uint8_t result = static_cast<uint8_t>(type);
    switch (s->Kind) {
    case QUEUE_KIND_TELEPHONE:
        // A dial script can stand in for a missing number. With neither, the consignments are
        // shelved with the reason, as no later attempt could reach the office.
        if (type == 'V' && !phone && !hasScript) {
            ShelveDestination(queue, list, summary);
            return kCallNothingNow;
        }
        break;
    case QUEUE_KIND_X25: result = '8'; break;
    case QUEUE_KIND_RELAY_PASS:
    case QUEUE_KIND_FORWARD:
        // These kinds are not called directly, so the destination leaves the queue without its
        // consignments being shelved.
        RemoveDestination(queue, index);
        return giveUp(kCallNothingNow);
    case QUEUE_KIND_RELAY2: result = '2'; break;
    case QUEUE_KIND_PHONE_OR_X25:
        // The line settles the kind. On a telephone or ISDN line a phone number is preferred
        // (result stays 'V'), then an X.25 address ('8'); on an X.25 line the result is 'X'. The
        // kind is written back to the summary for the caller.
        if (line == LINE_TYPE_TELEPHONE || line == LINE_TYPE_ISDN) {
            s->Kind = QUEUE_KIND_TELEPHONE;
            if (type == 'V') {
                if (phone) break;
                if (x25) { result = '8'; break; }
                ShelveDestination(queue, list, summary);
                return kCallNothingNow;
            }
        } else if (line == LINE_TYPE_X25) {
            s->Kind = QUEUE_KIND_X25;
            if (type == 'V' && !x25 && !hasScript) {
                ShelveDestination(queue, list, summary);
                return kCallNothingNow;
            }
            result = 'X';
        }
        break;
    case QUEUE_KIND_TCPIP:
        if (type == 'V' && !tcp && !hasScript) {
            ShelveDestination(queue, list, summary);
            return kCallNothingNow;
        }
        break;
    default: break;
    }
    return result;
}

// --- names of the line ---------------------------------------------------------------

void QueueListName(char* out, size_t size) {
    const unsigned line = FaxGlobPtr ? FaxGlobPtr->LineNumber : 0;
    if (line == 0) std::snprintf(out, size, "%s", VariantStem);
    else std::snprintf(out, size, "%s%u", VariantStem, line);
}

int SetLineWorkFolderName(int lineNumber) {
    if (lineNumber < 0 || lineNumber > 999) return 0;
    if (lineNumber == 0) std::snprintf(WorkFolderName, sizeof WorkFolderName, "%s", "gzeqrm.~~~\\");
    else std::snprintf(WorkFolderName, sizeof WorkFolderName, "gzeqrm.~~%d\\", lineNumber);
    return 1;
}
