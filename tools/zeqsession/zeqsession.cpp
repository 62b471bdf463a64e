// zeqsession: runs one end of a session with a remote post office from a
// terminal, over a TCP line.
//
//   zeqsession HOME answer (--port N | --listen-fd FD | --socket FD) [options]
//   zeqsession HOME call DEST (--connect HOST:PORT | --socket FD) [options]
//   zeqsession HOME answer --com N [options]
//   zeqsession HOME call DEST --com N --dial NUMBER [options]
//
// HOME: the folder holding mzeq.emi and mszeq.ini.  The answering end
// accepts one connection (on port N of the loopback, on a listening socket
// it inherited, or on a connected socket it inherited) and answers it; the
// calling end loads the packages queued for DEST (its output queue and
// package list, as the gateway's main loop would), connects and calls.
// With --com N the line is the serial port COM<N> (mapped by ZEQ_COM<N>)
// with a Hayes modem on it, a telephone line watched by its carrier: the
// answering end waits for RING and answers with ATA, the calling end dials
// NUMBER with ATD; each waits for CONNECT before the session starts.
// Options:
//   --line N      the gateway line (section gzeqpc<N>, default 1)
//   --quiet       no log lines on standard output
//   --debug MASK  the log's debug mask (hexadecimal)
//   --wait S      with --com: seconds to wait for RING or CONNECT (default 60)
// Log lines go to the office's daily log and to standard output.  What the
// peer sent is delivered into the mailboxes when the session ends.
//
// Exit codes: 0 the session ran to its end, 1 it did not, 2 usage or set-up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/conninfo/conn_info.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/link/link_protocol.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "gateway/main/line_config.h"
#include "gateway/line/line_io.h"
#include "gateway/main/status_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/queue/output_queue.h"
#include "gateway/session/session.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/notices/work_folder.h"
#include "store/packages/package_list.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "tools/zeqsession/session_delivery.h"

namespace {

bool g_quiet = false;

void PrintLine(const char* line) {
    if (g_quiet) return;
    std::fputs(line, stdout);
    size_t n = std::strlen(line);
    if (n == 0 || line[n - 1] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: zeqsession HOME answer (--port N | --listen-fd FD | --socket FD) [--line N] [--quiet]\n"
                 "       zeqsession HOME call DEST (--connect HOST:PORT | --socket FD) [--line N] [--quiet]\n"
                 "       zeqsession HOME answer --com N [--wait S] [options]\n"
                 "       zeqsession HOME call DEST --com N --dial NUMBER [--wait S] [options]\n");
    return 2;
}

int AcceptOne(int listener) {
    int fd = accept(listener, nullptr, nullptr);
    return fd;
}

int ListenLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens COM<com> as the active telephone line, with its modem state.
bool OpenModemLine(FaxGlob& glob, int com) {
    glob.LineType = LINE_TYPE_TELEPHONE;
    glob.LineFlags = LINE_FLAG_USE_DCD;
    glob.Speed = 115200;
    glob.Parity = 0;
    glob.DataBits = 8;
    glob.StopBits = 1;
    std::string name = "COM" + std::to_string(com);
    ActiveLineSettings settings = LineSettingsFrom(glob, name.c_str(), 0);
    settings.createModemBlock = CreateModemState;
    OpenActiveLine(settings);
    return ActivePort != nullptr;
}

bool Command(const char* text) {
    uint16_t written = 0;
    uint16_t n = static_cast<uint16_t>(std::strlen(text));
    return WriteLineBlock(ActivePort, text, n, &written) == 0 && written == n;
}

// Dials (number set) or waits for the ring and answers; true once the modem
// reported CONNECT and the rest of its line was read.
bool ModemConnect(const std::string& number, uint32_t waitMs) {
    if (!number.empty()) {
        std::string dial = "ATE0D" + number + "\r";
        if (!Command(dial.c_str())) return false;
    } else {
        if (WaitForLineText(ActivePort, "RING", waitMs) != 0 || !Command("ATA\r")) return false;
    }
    return WaitForLineText(ActivePort, "CONNECT", waitMs) == 0 && WaitForLineText(ActivePort, "\n", 2000) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string home = argv[1];
    std::string mode = argv[2];
    std::string destination, connect;
    std::string dial;
    int port = -1, listenFd = -1, socketFd = -1, line = 1, com = -1, waitSeconds = 60;
    uint32_t debug = 0;
    int i = 3;
    if (mode == "call") {
        if (argc < 4) return Usage();
        destination = argv[3];
        i = 4;
    } else if (mode != "answer") {
        return Usage();
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--quiet") {
            g_quiet = true;
        } else if ((a == "--port" || a == "--listen-fd" || a == "--socket" || a == "--connect" || a == "--line" ||
                    a == "--debug" || a == "--com" || a == "--dial" || a == "--wait") &&
                   (v = next()) != nullptr) {
            if (a == "--port") port = std::atoi(v);
            else if (a == "--listen-fd") listenFd = std::atoi(v);
            else if (a == "--socket") socketFd = std::atoi(v);
            else if (a == "--connect") connect = v;
            else if (a == "--line") line = std::atoi(v);
            else if (a == "--com") com = std::atoi(v);
            else if (a == "--dial") dial = v;
            else if (a == "--wait") waitSeconds = std::atoi(v);
            else debug = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        } else {
            return Usage();
        }
    }
    if (com >= 0) {
        if (com < 1 || com > 255 || port >= 0 || listenFd >= 0 || socketFd >= 0 || !connect.empty()) return Usage();
        if ((mode == "call") != !dial.empty() || waitSeconds < 1) return Usage();
    } else {
        if (!dial.empty()) return Usage();
        if (mode == "answer" && port < 0 && listenFd < 0 && socketFd < 0) return Usage();
        if (mode == "call" && connect.empty() && socketFd < 0) return Usage();
    }
    if (line < 1 || line > 255) return Usage();

    if (!home.empty() && home.back() != '/' && home.back() != '\\') home += '/';
    SetHomeDir(home.c_str());
    PostOfficeConfig* config = nullptr;
    if (LoadPostOfficeConfig(&config, 0, "") != 0 || !SetupPostOfficeDirs(config)) {
        std::fprintf(stderr, "zeqsession: no post office configuration in %s\n", argv[1]);
        return 2;
    }
    PostOfficeCfg = config;
    InstallationType = config->Record.InstallType;
    GatewayLineNumber = line;
    auto glob = std::make_unique<FaxGlob>();
    ReadFaxGlob(glob.get());
    glob->LineType = LINE_TYPE_TCPIP;
    glob->SubMode |= SUB_MODE_MAILZEQ;
    FaxGlobPtr = glob.get();
    SetVariantNames();
    auto status = std::make_unique<StatusRecord>();
    StatusRecordPtr = status.get();
    DebugMask = debug;
    DisplayHook = PrintLine;
    std::snprintf(LogFolder, sizeof LogFolder, "%s", HomeFolder);
    SetLineWorkFolderName(line);
    std::string work = std::string(HomeFolder) + WorkFolderName;
    MakeDirs(work.c_str());
    SetWorkFolder(work.c_str());
    InstallBookkeepingHooks();
    InstallSessionDelivery();
    CreateOutputQueue(&GatewayQueue);
    char listName[32];
    QueueListName(listName, sizeof listName);
    ReadOutputQueue(GatewayQueue, listName);

    int result = 0;
    SeznamSoub* list = nullptr;
    ConnectionSummary* summary = nullptr;
    uint32_t waitMs = static_cast<uint32_t>(waitSeconds) * 1000;
    if (com >= 0) {
        if (!OpenModemLine(*glob, com)) {
            std::fprintf(stderr, "zeqsession: cannot open COM%d\n", com);
            return 2;
        }
        if (mode == "call") {
            int error = 0;
            if (!GetDestinationSummary(destination.c_str(), &summary, &error)) {
                summary = static_cast<ConnectionSummary*>(calloc(1, sizeof(ConnectionSummary)));
                std::fprintf(stderr, "zeqsession: no connection summary for %s (%d)\n", destination.c_str(), error);
            }
            CreateSeznamSoub(&list);
            uint32_t postpone = 0;
            if (NactiSeznamPodleCisla(listName, list, destination.c_str(), 0, (summary->Flags & 0x0004) ? 1 : 0, 1, 0,
                                      'V', &postpone) == 0)
                UpravSeznam(nullptr, list, summary->SendLimit);
        }
        if (!ModemConnect(dial, waitMs)) {
            std::fprintf(stderr, "zeqsession: no connection on COM%d\n", com);
            result = 0;
        } else if (mode == "call") {
            LineConnected = 1;
            result = CallSession(list, destination.c_str(), summary);
        } else {
            LineConnected = 1;
            CreateSeznamSoub(&list);
            summary = static_cast<ConnectionSummary*>(calloc(1, sizeof(ConnectionSummary)));
            result = AnswerSession(list, summary);
        }
    } else if (mode == "answer") {
        int fd = socketFd;
        if (fd < 0) {
            int l = listenFd >= 0 ? listenFd : ListenLoopback(port);
            if (l < 0) {
                std::fprintf(stderr, "zeqsession: cannot listen\n");
                return 2;
            }
            fd = AcceptOne(l);
            close(l);
        }
        if (fd < 0) return 2;
        ActiveLineSettings settings = LineSettingsFrom(*glob, "", fd);
        OpenActiveLine(settings);
        CreateSeznamSoub(&list);
        summary = static_cast<ConnectionSummary*>(calloc(1, sizeof(ConnectionSummary)));
        result = AnswerSession(list, summary);
    } else {
        int error = 0;
        if (!GetDestinationSummary(destination.c_str(), &summary, &error)) {
            summary = static_cast<ConnectionSummary*>(calloc(1, sizeof(ConnectionSummary)));
            std::fprintf(stderr, "zeqsession: no connection summary for %s (%d)\n", destination.c_str(), error);
        }
        CreateSeznamSoub(&list);
        uint32_t postpone = 0;
        if (NactiSeznamPodleCisla(listName, list, destination.c_str(), 0, (summary->Flags & 0x0004) ? 1 : 0, 1, 0,
                                  'V', &postpone) == 0)
            UpravSeznam(nullptr, list, summary->SendLimit);
        int fd = socketFd >= 0 ? socketFd : ConnectTcp(connect.c_str(), kDefaultTcpPort);
        if (fd < 0) {
            std::fprintf(stderr, "zeqsession: cannot connect to %s\n", connect.c_str());
            return 1;
        }
        ActiveLineSettings settings = LineSettingsFrom(*glob, "", fd);
        OpenActiveLine(settings);
        LineConnected = 1;
        result = CallSession(list, destination.c_str(), summary);
    }
    if (ActivePort) {
        if (ActivePort->modem) FreeModemBlock(ActivePort);
        ClosePort(ActivePort);
        ActivePort = nullptr;
    }
    DestroySeznamSoub(&list);
    free(summary);
    DestroyOutputQueue(&GatewayQueue);
    StatusRecordPtr = nullptr;
    FaxGlobPtr = nullptr;
    PostOfficeCfg = nullptr;
    FreePostOfficeConfig(config);
    return result == 1 ? 0 : 1;
}
