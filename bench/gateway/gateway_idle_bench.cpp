// A gateway on a quiet TCP/IP line for N seconds (60 by default): the
// processor time its thread used (getrusage of the thread), beside a peer
// thread that only sleeps in the same one-second steps, and the share of
// one core each used.
//
//   gateway_idle_bench [seconds]
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/exports/gateway_exports.h"
#include "platform/file.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

// Counts user plus system time of the calling thread only, so each thread must take both its
// readings itself. 2 s and 500000 µs give 2.5.
double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0, and the gateway is then told to exit without any idle
    // period.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::string lib = std::string(ZEQ_BINARY_DIR) + "/gateway/exports/libgzeqrm95.so";
    // RTLD_NOW binds the library's functions here, so that lazy binding does not add to the
    // measured time.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto run = reinterpret_cast<Gzeqrm95Fn>(dlsym(h, "gzeqrm95"));
    auto exitGate = reinterpret_cast<VoidFn>(dlsym(h, "ExitGate"));

    zeqtest::TempDir dir("zeq-idle");
    zeqtest::OfficeConfigOptions o;
    o.installType = "LAN";
    zeqtest::ConfiguredOffice office(dir, o);
    zeqtest::WriteText(zeqtest::OfficeTree::Linux(office.home() + "mszeq.ini"),
                       "[gzeqpc1]\r\nMainMode=gaTcpIp\r\nSubMode=gaMailZeq\r\n");
    std::string start = dir.dos() + "start\\";
    plat::MakeFolder(start);
    std::vector<std::string> args = {"", "/emi:" + office.home(), "/start:" + start};
    // These pointers lead into the strings of args, which must neither change nor go away until
    // the gateway thread is joined.
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    // The closing null is not counted: run gets 3, the size of args.
    av.push_back(nullptr);

    std::atomic<double> gatewayCpu{0}, peerCpu{0};
    std::atomic<bool> stop{false};
    std::thread gateway([&] {
        double before = ThreadCpuSeconds();
        // The reading spans the whole call, so the gateway's start and end count as well as its
        // idling.
        run(static_cast<char>(args.size()), av.data());
        gatewayCpu = ThreadCpuSeconds() - before;
    });
    std::thread peer([&] {
        // The peer looks at stop once a second, so its join can take up to a second longer.
        double before = ThreadCpuSeconds();
        while (!stop) std::this_thread::sleep_for(std::chrono::seconds(1));
        peerCpu = ThreadCpuSeconds() - before;
    });
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    exitGate();
    stop = true;
    gateway.join();
    peer.join();
    // Taken after both joins, so the shares are of the real span, not of the seconds asked for:
    // 0.03 s in 60 s is 0.05%.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("idle gateway: %.3f s processor time in %.1f s = %.3f%% of one core\n", gatewayCpu.load(), wall,
                100.0 * gatewayCpu.load() / wall);
    std::printf("sleeping peer: %.3f s processor time = %.3f%% of one core\n", peerCpu.load(),
                100.0 * peerCpu.load() / wall);
    // A ratio of 0.0 means that the peer's time read as zero, not that the gateway used none.
    std::printf("ratio gateway/peer: %.1f\n", peerCpu.load() > 0 ? gatewayCpu.load() / peerCpu.load() : 0.0);
    return 0;
}
