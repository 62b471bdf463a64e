// zeqfax: fax files and sending faxes from a terminal.
//
//   zeqfax pack OUT.fax [--station ID] [--fine] PAGE.g3...
//       packs raw MSB-first G3 pages (as pbmtog3 writes them) into a fax
//       file; each page's end is normalised to one RTC.
//   zeqfax unpack IN.fax PREFIX
//       writes each page of a fax file as PREFIX<n>.g3.
//   zeqfax info IN.fax
//       prints the headers.
//   zeqfax send --line DEVICE [--class 1|2|2.0] [--number N] [--id FAXID]
//               [--speed BPS] FILE...
//       sends fax files (or raw G3 data) through the modem on DEVICE and
//       prints the T.30 progress; exit code 0 when the fax was sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_sender.h"
#include "gateway/line/comm_port.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "store/util/date_time.h"
#include "store/util/log.h"

namespace {

// Returns 2 so that callers can write "return Usage()" and wrong arguments stay distinct from
// failed work, which gives 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: zeqfax pack OUT.fax [--station ID] [--fine] PAGE.g3...\n"
                 "       zeqfax unpack IN.fax PREFIX\n"
                 "       zeqfax info IN.fax\n"
                 "       zeqfax send --line DEVICE [--class 1|2|2.0] [--number N] [--id FAXID] [--speed BPS] FILE...\n");
    return 2;
}

// Appends to out without clearing it, so the caller passes an empty vector. An empty file succeeds
// and adds nothing.
bool ReadAll(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.insert(out.end(), b, b + n);
    std::fclose(f);
    return true;
}

// Reads the arguments from left to right and collects the pages in memory in the order given. The
// output is written only after the last page was read, so an unreadable page ends the run before
// OUT.fax is touched.
int Pack(int argc, char** argv) {
    if (argc < 4) return Usage();
    std::string out = argv[2], station;
    uint8_t flags = 0;
    std::vector<FaxPage> pages;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--station" && i + 1 < argc) {
            station = argv[++i];
        } else if (a == "--fine") {
            // Affects only the pages named after it: "a.g3 --fine b.g3" packs a.g3 without the
            // flag and b.g3 with it. The station, in contrast, holds for the whole file wherever
            // it stands.
            flags |= kFaxPageFine;
        } else {
            FaxPage p;
            if (!ReadAll(a, p.data)) {
                std::fprintf(stderr, "zeqfax: cannot read %s\n", a.c_str());
                return 1;
            }
            // A missing page end is only worth a warning; the page is completed in place and
            // packed like the others.
            if (!NormalizePageEnd(p.data)) std::fprintf(stderr, "zeqfax: %s: no RTC found, one added\n", a.c_str());
            p.flags = flags;
            pages.push_back(std::move(p));
        }
    }
    int r = WriteFaxFile(out, pages, station.c_str(), NowDosDateTime(nullptr));
    if (r != FAXFILE_OK) {
        std::fprintf(stderr, "zeqfax: cannot write %s (%d)\n", out.c_str(), r);
        return 1;
    }
    std::printf("%zu pages\n", pages.size());
    return 0;
}

// Serves both unpack and info. Without write no PREFIX is needed, so three arguments are enough,
// and the loop only prints the page lines.
int Unpack(int argc, char** argv, bool write) {
    if (argc < (write ? 4 : 3)) return Usage();
    FaxFileHeader h;
    std::vector<FaxPage> pages;
    int r = ReadFaxFile(argv[2], &h, &pages);
    if (r != FAXFILE_OK) {
        std::fprintf(stderr, "zeqfax: cannot read %s (%d)\n", argv[2], r);
        return 1;
    }
    std::printf("%s pages %zu station \"%s\"\n", IsFaxZeqHeader(h) ? "FAXZEQ" : "raw", pages.size(),
                h.stationId.str().c_str());
    for (size_t i = 0; i < pages.size(); i++) {
        std::printf("page %zu: %zu bytes%s%s\n", i + 1, pages[i].data.size(),
                    (pages[i].flags & kFaxPageFine) ? " fine" : "", (pages[i].flags & kFaxPageWide) ? " wide" : "");
        if (!write) continue;
        // Page numbers in names start at 1: the prefix "out/page" gives out/page1.g3 for pages[0].
        // An existing file of that name is overwritten.
        std::string name = std::string(argv[3]) + std::to_string(i + 1) + ".g3";
        FILE* f = std::fopen(name.c_str(), "wb");
        // The null test comes first, so fwrite never sees a failed open. An empty page passes,
        // since 0 bytes written equals its size.
        if (!f || std::fwrite(pages[i].data.data(), 1, pages[i].data.size(), f) != pages[i].data.size()) {
            if (f) std::fclose(f);
            std::fprintf(stderr, "zeqfax: cannot write %s\n", name.c_str());
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}

// Receives the log lines while a fax is being sent. It adds a newline only where one is missing,
// testing the length first so that an empty line does not index before the string. The flush lets
// progress appear at once even when stdout is a pipe.
void PrintLine(const char* line) {
    std::fputs(line, stdout);
    size_t n = std::strlen(line);
    if (n == 0 || line[n - 1] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Send(int argc, char** argv) {
    std::string line, number;
    int faxClass = 1;
    uint32_t speed = 19200;
    FaxGlob glob = kFaxGlobDefaults;
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // Takes the value of an option and moves i past it, so the value is not taken for a file
        // name. At the end of the arguments it gives an empty string; a bare "--line" therefore
        // ends in the usage text.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--line") line = next();
        else if (a == "--class") {
            std::string c = next();
            // The sender takes the class as a number, with 3 standing for class 2.0; any value not
            // listed here falls back to class 1.
            faxClass = c == "2.0" || c == "3" ? 3 : c == "2" ? 2 : 1;
        } else if (a == "--number") number = next();
        else if (a == "--id") std::snprintf(glob.FaxID, sizeof glob.FaxID, "%s", next().c_str());
        else if (a == "--speed") speed = static_cast<uint32_t>(std::atol(next().c_str()));
        else files.push_back(a);
    }
    // Only the line and at least one file are required; the number may stay empty and is passed on
    // as it is.
    if (line.empty() || files.empty()) return Usage();
    FaxGlobPtr = &glob;
    LogSink = PrintLine;
    // Adds the fax messages to whatever the mask already holds, so that the T.30 progress reaches
    // PrintLine.
    DebugMask |= LOG_FAX;
    SetComBufferSizes(20480, 20480);
    PortRecord* port = NewSerialPort(line.c_str(), speed, 0, 8, 1);
    if (!port || port->status != 0) {
        std::fprintf(stderr, "zeqfax: cannot open %s\n", line.c_str());
        return 1;
    }
    CreateModemBlock(port);
    int result = TF_STEP_FAILED;
    {
        // The sender holds the port it is given, so the inner block ends its life before the modem
        // block and the port are released below.
        FileListFaxSender sender(port, static_cast<uint16_t>(faxClass), number.c_str(), files);
        sender.SetState(TF_START);
        // Each Run call advances the sending by a step until it reports sent or failed. Only a
        // waiting step sleeps, 5 ms, to keep the loop from using the processor; after other
        // results the next step follows at once.
        for (;;) {
            int r = sender.Run(false);
            if (r == TF_STEP_SENT || r == TF_STEP_FAILED) {
                result = r;
                break;
            }
            if (r == TF_STEP_WAITING) plat::SleepMs(5);
        }
        std::printf("%s (display state %d)\n", result == TF_STEP_SENT ? "SENT" : "FAILED", sender.displayState);
    }
    // Released in the reverse order of creation, as the modem block was made on this port.
    FreeModemBlock(port);
    ClosePort(port);
    // The settings live in this function's local glob, so the global pointer is cleared before
    // they go out of scope.
    FaxGlobPtr = nullptr;
    return result == TF_STEP_SENT ? 0 : 1;
}

}  // namespace

// The exit code is that of the chosen command: 0 for success, 1 for failure, 2 for a missing or
// unknown command or too few arguments.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (cmd == "pack") return Pack(argc, argv);
    if (cmd == "unpack") return Unpack(argc, argv, true);
    if (cmd == "info") return Unpack(argc, argv, false);
    if (cmd == "send") return Send(argc, argv);
    return Usage();
}
