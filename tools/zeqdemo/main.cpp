// zeqdemo: builds an empty post office in a temporary folder, writes log lines
// through the store's log writer at several levels and debug masks (with a
// display hook that echoes each line), then reads the day's log file back.
// Exit code 0 when the file holds exactly the lines the masks let through.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

std::vector<std::string> g_shown;

void EchoHook(const char* line) {
    g_shown.push_back(line);
    std::printf("  hook | %s", line);
}

std::string DosOf(const std::string& linuxPath) {
    std::string d = linuxPath;
    for (char& c : d)
        if (c == '/') c = '\\';
    return d;
}

bool BuildOffice(const std::string& root, std::string& gate) {
    const std::string office = root + "mailzeq\\";
    gate = office + "gate\\";
    const std::string folders[] = {office,
                                   office + "00000001\\",
                                   office + "schranky\\",
                                   office + "archiv\\",
                                   gate,
                                   gate + "vystupni\\",
                                   gate + "vystupni\\odstaven\\",
                                   gate + "nezaraz\\",
                                   gate + "vstupni\\",
                                   gate + "prackom\\"};
    for (const std::string& f : folders) {
        if (MakeDirs(f.c_str()) != 0) {
            std::fprintf(stderr, "zeqdemo: cannot create %s\n", f.c_str());
            return false;
        }
        std::printf("  %s\n", f.c_str());
    }
    return true;
}

std::string ReadWhole(const std::string& dosPath) {
    std::string text;
    int h = plat::OpenFile(dosPath, O_RDONLY);
    if (h < 0) return text;
    char buf[4096];
    for (long n; (n = plat::ReadFile(h, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    plat::CloseFile(h);
    return text;
}

}  // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeqdemo-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("zeqdemo: mkdtemp");
        return 1;
    }
    const std::string root = DosOf(buf.data()) + "\\";

    std::printf("Post office in %s:\n", root.c_str());
    std::string gate;
    if (!BuildOffice(root, gate)) return 1;

    std::snprintf(LogFolder, sizeof LogFolder, "%s", gate.c_str());
    char firstName[13];
    LogFileName(firstName);
    DisplayHook = EchoHook;

    std::printf("\nLog lines (DebugMask 0x%04x):\n", static_cast<unsigned>(DebugMask));
    LogAlways("Start gzeq, posta %s\n", root.c_str());
    LogMasked(LOG_GENERAL, "tato radka se nezapise (maska 0)\n");

    DebugMask = LOG_GENERAL | LOG_QUEUE;
    std::printf("DebugMask 0x%04x:\n", static_cast<unsigned>(DebugMask));
    LogMasked(LOG_GENERAL, "Konfigurace nactena\n");
    LogMasked(LOG_QUEUE, "Fronta: %d zasilek\n", 3);
    LogMasked(LOG_PACKAGES, "Seznam balicku: %d polozek\n", 2);
    LogMasked(LOG_LINE, "ATZ (uroven 0x8 je vypnuta)\n");

    DebugMask = LOG_FILES;
    std::printf("DebugMask 0x%04x:\n", static_cast<unsigned>(DebugMask));
    std::string a = gate + "mzeq.pdf", b = gate + "vystupni\\00000001.zas";
    int ha = TraceOpen(a.c_str(), O_RDWR | O_CREAT);
    int hb = TraceOpen(b.c_str(), O_RDWR | O_CREAT);
    TraceClose(hb);
    TraceClose(ha);
    DebugMask = 0;
    LogAlways("Konec gzeq\n");

    char name[13];
    LogFileName(name);
    const std::string logPath = gate + name;
    std::string text = ReadWhole(logPath);
    if (std::strcmp(firstName, name) != 0) text = ReadWhole(gate + firstName) + text;   // run across midnight
    std::printf("\nThe day's log %s:\n%s", logPath.c_str(), text.c_str());

    std::string expected;
    for (const std::string& line : g_shown) {
        std::string crlf = line;
        if (!crlf.empty() && crlf.back() == '\n') crlf.insert(crlf.size() - 1, "\r");
        expected += crlf;
    }
    bool ok = !text.empty() && text == expected && g_shown.size() == 9;

    DisplayHook = nullptr;
    if (!std::getenv("ZEQ_KEEP_TMP")) DeleteTree(root.c_str());
    std::printf("\n%s: %zu lines shown and in the file\n", ok ? "OK" : "FAILED", g_shown.size());
    return ok ? 0 : 1;
}
