// zeqqueue: prints a post office's output queue as the gateway sees it: the
// destinations with their counts and next call time, each destination's
// packages in the order the gateway would send them, and which destination
// would be called next at a given clock time.
//
//   zeqqueue HOME [LINE] [YYYY-MM-DDTHH:MM]
//
// HOME: the folder holding mzeq.emi and mszeq.ini (DOS or Linux path); LINE:
// the gateway line whose section gzeqpc<LINE> is read (1 by default); the
// time: the clock the choice is made at (now by default).  The reading is
// the gateway's own: a consignment it would set aside (past its end time,
// addressed to an unknown office) is set aside, with a notice to its sender.
// The queue list file is written into a temporary work folder that is
// removed at the end; nothing else changes.
//
// Exit codes: 0 shown, 1 usage, 2 configuration not loaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "gateway/main/line_config.h"
#include "gateway/queue/output_queue.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/notices/work_folder.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

class FixedClock : public plat::Clock {
public:
    explicit FixedClock(int64_t now) : now_(now) {}
    uint32_t TickMs() override { return plat::CurrentClock().TickMs(); }
    int64_t Now() override { return now_; }
    void Sleep(uint32_t) override {}

private:
    int64_t now_;
};

bool ParseTime(const char* text, int64_t& out) {
    struct tm t {};
    if (std::sscanf(text, "%d-%d-%dT%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min) != 5) return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    out = plat::MakeLocalTime(t);
    return out != -1;
}

struct Record {
    uint32_t number;
    uint8_t callable;
    std::string office, name;
};

std::vector<Record> ReadList(const std::string& path) {
    std::vector<Record> out;
    FILE* f = std::fopen(plat::MapPath(path).c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> d;
    int c;
    while ((c = std::fgetc(f)) != EOF) d.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    size_t p = 0;
    while (d.size() - p >= 5) {
        Record r;
        std::memcpy(&r.number, &d[p], 4);
        r.callable = d[p + 4];
        p += 5;
        auto text = [&](std::string& s) {
            size_t start = p;
            while (p < d.size() && d[p]) ++p;
            if (p >= d.size()) return false;
            s.assign(reinterpret_cast<const char*>(&d[start]), p - start);
            ++p;
            return true;
        };
        if (!text(r.office) || !text(r.name)) break;
        out.push_back(r);
    }
    return out;
}

std::string Upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: zeqqueue HOME [LINE] [YYYY-MM-DDTHH:MM]\n");
        return 1;
    }
    int line = 1;
    const char* when = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strchr(argv[i], 'T')) when = argv[i];
        else line = std::atoi(argv[i]);
    }
    if (line < 1 || line > 255) {
        std::fprintf(stderr, "zeqqueue: line must be 1..255\n");
        return 1;
    }
    int64_t at = plat::Now();
    if (when && !ParseTime(when, at)) {
        std::fprintf(stderr, "zeqqueue: bad time %s\n", when);
        return 1;
    }
    std::string home = argv[1];
    if (!home.empty() && home.back() != '/' && home.back() != '\\') home += '/';
    SetHomeDir(home.c_str());
    PostOfficeConfig* config = nullptr;
    if (LoadPostOfficeConfig(&config, 0, "") != 0 || !SetupPostOfficeDirs(config)) {
        std::fprintf(stderr, "zeqqueue: no post office configuration in %s\n", argv[1]);
        return 2;
    }
    PostOfficeCfg = config;
    GatewayLineNumber = line;
    auto glob = std::make_unique<FaxGlob>();
    ReadFaxGlob(glob.get());
    FaxGlobPtr = glob.get();
    SetVariantNames();

    char tmpl[] = "/tmp/zeqqueue-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    SetWorkFolder((std::string(tmpl) + "/").c_str());

    FixedClock clock(at);
    plat::ScopedClock scoped(clock);
    OutputQueue* queue = nullptr;
    CreateOutputQueue(&queue);
    char listName[32];
    QueueListName(listName, sizeof listName);
    ReadOutputQueue(queue, listName);
    const std::vector<Record> records = ReadList(std::string(WorkFolder) + listName);

    std::printf("Output queue of %s, line %d, at %s\n", argv[1], line, DosDateTimeText(NowDosDateTime(nullptr)));
    for (int32_t i = 0; i < queue->Destinations->count; ++i) {
        auto* d = static_cast<QueueDestination*>(CollAt(queue->Destinations, i));
        std::printf("%c %-20s class %d  normal %u low %u high %u  kind %u  next call %s\n", d->Type, d->Name,
                    d->Class, d->NormalCount, d->LowCount, d->HighCount, d->ConnectionKind,
                    DosDateTimeText(d->NextCall));
        for (const Record& r : records)
            if (r.callable == 1 && Upper(r.name) == Upper(d->Name)) std::printf("    %08lx.zas  (addressed to %s)\n", static_cast<unsigned long>(r.number), r.office.c_str());
    }
    int left = 0;
    for (const Record& r : records)
        if (r.callable != 1) ++left;
    if (left) std::printf("%d consignment(s) found no destination\n", left);
    int32_t index = 0;
    char type = 0;
    if (DejZpravuSNejmensim(queue, &index, &type)) {
        auto* d = static_cast<QueueDestination*>(CollAt(queue->Destinations, index));
        std::printf("Next call: %c %s\n", type, d->Name);
    } else {
        std::printf("Next call: none due\n");
    }
    DestroyOutputQueue(&queue);
    DeleteTree((std::string(tmpl) + "/").c_str());
    FaxGlobPtr = nullptr;
    PostOfficeCfg = nullptr;
    FreePostOfficeConfig(config);
    return 0;
}
