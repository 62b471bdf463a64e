// Reading an output folder of N cover records to 50 destinations into the
// output queue, beside reading the same files' bytes two ways: one
// open/read/close per file in this process, and `find -exec cat {} +`.
// Runs are interleaved (ours, in-process bytes, cat) and repeated; the best
// of each is reported with the ratios, at 1,000, 10,000 and 50,000 covers
// (QUEUE_BENCH_SIZES="1000 10000" to choose).  Then the package list of one
// destination (a fiftieth of the covers) as a call builds it, beside reading
// the bytes of that destination's covers.
//
// The covers are real cover records written through the enciphered file
// layer by the test office builder; the destinations have their connection
// files, so that every cover goes the whole way (mapping, summary, window,
// founding or counting, list-file record).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/main/fax_glob.h"
#include "gateway/main/line_config.h"
#include "gateway/queue/output_queue.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/packages/package_list.h"
#include "store/consign/consignment.h"
#include "store/notices/work_folder.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/destination_files.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double OursOnce(const char* listName) {
    OutputQueue* q = nullptr;
    CreateOutputQueue(&q);
    auto t = std::chrono::steady_clock::now();
    ReadOutputQueue(q, listName);
    double s = Seconds(t);
    DestroyOutputQueue(&q);
    return s;
}

// The package list of one destination (every 50th cover), as a call builds
// it from the list file that reading the queue wrote.  Packages found in *count.
double ListOnce(const char* listName, const char* destination, int32_t* count) {
    SeznamSoub* list = NewSeznamSoub();
    uint32_t postponeUntil = 0;
    auto t = std::chrono::steady_clock::now();
    NactiSeznamPodleCisla(listName, list, destination, 0, 1, 1, 0, 'V', &postponeUntil);
    double s = Seconds(t);
    *count = list && list->List && list->List->Entries ? list->List->Entries->count : -1;
    FreeSeznamSoub(list);
    return s;
}

double BytesOnce(const std::string& folder, const std::vector<std::string>& names) {
    auto t = std::chrono::steady_clock::now();
    char buf[4096];
    size_t total = 0;
    for (const std::string& n : names) {
        int fd = ::open((folder + n).c_str(), O_RDONLY);
        if (fd < 0) continue;
        ssize_t got;
        while ((got = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(got);
        ::close(fd);
    }
    double s = Seconds(t);
    if (total == 0) std::fprintf(stderr, "nothing read\n");
    return s;
}

double CatOnce(const std::string& folder) {
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("find", "find", folder.c_str(), "-maxdepth", "1", "-name", "*.zas", "-exec", "cat", "{}", "+",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return Seconds(t);
}

void Run(size_t n) {
    zeqtest::TempDir dir("zeq-queue-bench");
    zeqtest::OfficeConfigOptions o;
    zeqtest::ConfiguredOffice office(dir, o);
    FaxGlob glob = kFaxGlobDefaults;
    glob.SubMode = SUB_MODE_MAILZEQ;
    glob.LineType = LINE_TYPE_TELEPHONE;
    FaxGlobPtr = &glob;
    SetVariantNames();
    const std::string work = dir.dos() + "work\\";
    plat::MakeFolder(work);
    SetWorkFolder(work.c_str());
    for (int d = 0; d < 50; ++d) {
        zeqtest::DestinationFiles f;
        f.name = "POSTA" + std::to_string(d);
        f.gid = true;
        f.phones = {"420-5-1234567"};
        zeqtest::WriteDestinationFiles(office.tree(), f);
    }
    zeqtest::ConsignmentSpec spec;
    spec.letter.clear();
    zeqtest::BuiltConsignment first = office.AddConsignment(spec);
    CoverRecord c = first.cover;
    std::vector<std::string> names;
    const uint8_t* key = PostOfficeKeyField(office.config());
    for (size_t i = 0; i < n; ++i) {
        c.Number = 0x10000000u + static_cast<uint32_t>(i);
        std::string office_name = "POSTA" + std::to_string(i % 50);
        c.Adresat.JmenoPosty[0] = static_cast<uint8_t>(office_name.size());
        std::memcpy(c.Adresat.JmenoPosty + 1, office_name.data(), office_name.size());
        c.Adresat.Kind = 'V';
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.zas", static_cast<unsigned long>(c.Number));
        WriteCoverFile(&c, (office.tree().outgoing + name).c_str(), key);
        names.push_back(name);
    }
    plat::RemoveFile(first.base + ".zas");
    plat::RemoveFile(first.base + ".adr");
    const std::string linuxOut = zeqtest::OfficeTree::Linux(office.tree().outgoing);
    char listName[32];
    QueueListName(listName, sizeof listName);
    LogSink = NullLogSink;
    DebugMask = 0;

    double ours = 1e9, bytes = 1e9, cat = 1e9, list = 1e9, listBytes = 1e9;
    int32_t packages = 0;
    OursOnce(listName);   // warm caches alike
    BytesOnce(linuxOut, names);
    // The covers of the destination of the list timed: its bytes are the floor.
    std::vector<std::string> listed;
    for (size_t i = 0; i < names.size(); i += 50) listed.push_back(names[i]);
    for (int round = 0; round < 5; ++round) {
        ours = std::min(ours, OursOnce(listName));
        bytes = std::min(bytes, BytesOnce(linuxOut, names));
        cat = std::min(cat, CatOnce(linuxOut));
        list = std::min(list, ListOnce(listName, "POSTA0", &packages));
        listBytes = std::min(listBytes, BytesOnce(linuxOut, listed));
    }
    std::printf("%7zu covers  ours %8.1f ms (%6.2f us/cover)  bytes %8.1f ms  cat %8.1f ms  "
                "ours/bytes %5.2f  ours/cat %5.2f\n",
                n, ours * 1e3, ours * 1e6 / n, bytes * 1e3, cat * 1e3, ours / bytes, ours / cat);
    std::printf("%7s package list of one destination: %d packages %8.2f ms, their covers' bytes %6.2f ms, "
                "ratio %.1f\n",
                "", packages, list * 1e3, listBytes * 1e3, list / listBytes);
    std::fflush(stdout);
    LogSink = nullptr;
    FaxGlobPtr = nullptr;
}

}  // namespace

int main() {
    std::vector<size_t> sizes = {1000, 10000, 50000};
    if (const char* s = std::getenv("QUEUE_BENCH_SIZES")) {
        sizes.clear();
        std::istringstream in(s);
        size_t v;
        while (in >> v) sizes.push_back(v);
    }
    for (size_t n : sizes) Run(n);
    return 0;
}
