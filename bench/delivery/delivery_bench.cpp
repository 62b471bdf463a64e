// Delivering an input folder of N consignments of 4 files each (cover
// record, address file, attachment list, one attachment) into a local
// mailbox, beside copying the same files with `cp` into one folder.  Runs
// are interleaved (ours, cp) and repeated; the best of each is reported with
// the ratio and the cost per consignment, at 250, 500 and 1,000 consignments
// (DELIVERY_BENCH_SIZES="1000 2000" to choose), so that growth shows.
//
// The consignments are real ones written through the enciphered file layer
// by the test office builder; each delivery goes the whole way (lock, cover
// check, mailbox configuration, user look-up, completeness, copies with
// re-enciphering, the new cover record, archive step, deletion).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/delivery/delivery.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

int RunArgv(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void Run(size_t n) {
    zeqtest::TempDir dir("zeq-delivery-bench");
    zeqtest::OfficeConfigOptions o;
    o.installType = "LAN";
    o.users = {{0x3b, 0}};
    zeqtest::ConfiguredOffice office(dir, o);
    zeqtest::OfficeDirectory d;
    d.accounts = zeqtest::AccountFileSpec{};
    d.accounts->records = {{"Eva", "0000003B"}};
    zeqtest::WriteOfficeDirectory(office.tree(), d);
    std::string work = dir.dos() + "work\\";
    plat::MakeFolder(work);
    SetWorkFolder(work.c_str());
    std::string templ = office.tree().incoming + "TEMPLATE\\";
    plat::MakeFolder(templ);
    for (size_t i = 0; i < n; ++i) {
        zeqtest::ConsignmentSpec s;
        s.folder = templ;
        s.sender = zeqtest::MakeParticipant("Odesilatel", "BRNO", 'L', "00000077");
        s.addressee = zeqtest::MakeParticipant("Eva", "PRAHA", 'L', "0000003b");
        s.letter.clear();
        s.flags = 0;
        s.attachments = {{"priloha.txt", std::string(2000, static_cast<char>('a' + i % 26))}};
        office.AddConsignment(s);
    }
    std::string templLinux = zeqtest::OfficeTree::Linux(templ);
    std::vector<std::string> files;
    for (const auto& f : zeqtest::FilesIn(templ)) files.push_back(templLinux + "/" + f);
    std::string input = zeqtest::OfficeTree::Linux(office.tree().incoming) + "/brno";
    std::string copyTarget = dir.path() + "/copy";
    std::string mailbox = zeqtest::OfficeTree::Linux(office.tree().Mailbox(0x3b));

    auto fresh = [&](const std::string& folder) {
        RunArgv({"rm", "-rf", folder});
        RunArgv({"cp", "-a", templLinux, folder});
    };
    double bestOurs = 1e9, bestCp = 1e9;
    size_t delivered = 0;
    for (int round = 0; round < 3; ++round) {
        fresh(input);
        RunArgv({"rm", "-rf", mailbox});
        plat::MakeFolder(mailbox);
        auto t = std::chrono::steady_clock::now();
        DejPostuKamPatri(office.tree().incoming.c_str(), "brno", "BRNO", 2);
        bestOurs = std::min(bestOurs, Seconds(t));
        delivered = zeqtest::FilesIn(office.tree().Mailbox(0x3b), "*.zas").size();

        RunArgv({"rm", "-rf", copyTarget});
        plat::MakeFolder(copyTarget);
        std::vector<std::string> argv = {"cp", "-p", "-t", copyTarget};
        argv.insert(argv.end(), files.begin(), files.end());
        t = std::chrono::steady_clock::now();
        RunArgv(argv);
        bestCp = std::min(bestCp, Seconds(t));
    }
    std::printf("%6zu consignments (%zu files, %zu delivered): ours %.3f s (%.1f us each), cp %.3f s, ratio %.1f\n",
                n, files.size(), delivered, bestOurs, bestOurs * 1e6 / static_cast<double>(n), bestCp,
                bestOurs / bestCp);
}

}  // namespace

int main() {
    LogSink = NullLogSink;
    DebugMask = 0;
    std::vector<size_t> sizes = {250, 500, 1000};
    if (const char* env = std::getenv("DELIVERY_BENCH_SIZES")) {
        sizes.clear();
        std::istringstream in(env);
        size_t v;
        while (in >> v) sizes.push_back(v);
    }
    for (size_t n : sizes) Run(n);
    return 0;
}
