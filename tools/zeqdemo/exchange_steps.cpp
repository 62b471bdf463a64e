// Part one: two post offices exchanging mail through their gateways.
//
// PRAHA and BRNO each get an office tree, users, a gateway line section
// and what they know of the other (".gin", ".gou" and a ".gid" with its TCP
// address on the loopback).  Each gateway is a process of its own running
// libgzeqrm95.so through zeqgate, loaded by name as the sign-in program
// loads it.  The calling office runs line 1 (TCP/IP): its gateway reads its
// queue, calls, and is asked to end once its call is over.  The answering
// office's port is served the way inetd serves a telnet line: the
// connection is accepted here and handed to a gateway of its line 2 started
// on the accepted socket ("/telnet:<handle>"), which answers that one call
// and ends.  What this program checks it reads with the store's own readers.
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/conninfo/conn_info.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "store/util/text.h"
#include "store/util/win_text.h"
#include "tools/zeqdemo/demo_gateway.h"
#include "tools/zeqdemo/demo_steps.h"

// Runs a letter and its reply between two office trees and compares what arrives, byte for byte,
// with what was written. The steps share one DemoContext: StepExchangeOffices must come first,
// then a letter is written, a call carries it and the addressee's mailbox is read, and the same
// three steps follow for the reply with the offices' roles exchanged. EndExchange comes last and
// releases the listeners and configurations. The store works through process-wide settings (home
// folder, configuration, cipher modes), so the functions that read or write letters and connection
// files switch them with OfficeInUse for their own duration. Gateway and the text helpers before
// the steps also serve the other users of demo_gateway.h.
extern char** environ;

namespace zeqdemo {

// A text of the sources (UTF-8) in the mail system's code page, Latin-2.
std::string Stored(const char* utf8) {
    std::string s = utf8;
    // The conversion works in place and shortens the text, since an accented Czech letter takes
    // two bytes in UTF-8 and one here. The string still has its old size afterwards, so it is cut
    // at the new terminator: "ří" goes from 4 bytes to 2.
    Utf8ToWindows1250(s.data());
    s.resize(std::strlen(s.c_str()));
    ConvertCodePage2(4, s.data());
    return s;
}

// A stored text (Latin-2) for the terminal (UTF-8).
std::string Shown(const std::string& latin2) {
    std::string cp = latin2;
    // ConvertCp4 gets a bare pointer without a length, so a zero byte inside the text would end it
    // early; such bytes become spaces first.
    for (char& ch : cp)
        if (ch == '\0') ch = ' ';
    ConvertCp4(cp.data(), 1);
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    // Without this converter the terminal still gets a readable text, in plain ASCII. The same
    // fallback serves below when iconv meets a byte it cannot convert.
    if (cd == reinterpret_cast<iconv_t>(-1)) return Latin2ToAscii(latin2);
    // A single-byte character needs at most three bytes in UTF-8 (the euro sign does), so the
    // output cannot run out of room. The unused rest is cut off after the conversion.
    std::string out(cp.size() * 3 + 1, '\0');
    char* in = cp.data();
    size_t inLeft = cp.size(), outLeft = out.size();
    char* o = out.data();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return Latin2ToAscii(latin2);
    out.resize(out.size() - outLeft);
    return out;
}

// The field becomes length-prefixed: a length byte, then the text cut to max characters. The field
// therefore needs max + 1 bytes.
void SetShort(uint8_t* field, size_t max, const std::string& text) { CutToLpStr(field, max, text); }

// Builds a participant from a zeroed record, so fields not set here stay zero. The id is stored as
// eight lower-case hexadecimal digits, the form the user list and mailbox folders use: 0x1a
// becomes "0000001a".
ParticipantRecord Participant(const std::string& name, const std::string& office, char kind, uint32_t id) {
    ParticipantRecord p{};
    SetShort(p.JmenoUcastnika, 30, name);
    SetShort(p.JmenoPosty, 8, office);
    p.Kind = static_cast<uint8_t>(kind);
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(id));
    SetShort(p.IDUcastnika, 8, text);
    return p;
}

// Replaces an existing file. The handle is closed even after a failed write, and a failing close
// also makes the result false, because a write error may be reported only then.
bool WriteWhole(const std::string& dosPath, const std::string& bytes) {
    int h = plat::OpenFile(dosPath, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    bool ok = h >= 0 && plat::WriteFully(h, bytes.data(), bytes.size());
    if (h >= 0) ok = plat::CloseFile(h) == 0 && ok;
    return ok;
}

// Reads the whole "mszeq.ini" and writes it back with section added directly behind it. The
// existing text must therefore end with a line break, or the new header would join its last line.
// The start folder is made only when the file was written.
bool AddLineSection(const ExchangeOffice& x, int line, const std::string& section) {
    const std::string ini = x.office.postOffice + "mszeq.ini";
    return WriteWhole(ini, ReadRaw(ini) + section) &&
           MakeDirs((x.office.root + "start" + std::to_string(line) + "\\").c_str()) == 0;
}

// Changes the separators and nothing else, so the result is a usable Linux path only when the DOS
// path carries no drive letter.
std::string Linux(const std::string& dos) {
    std::string l = dos;
    for (char& ch : l)
        if (ch == '\\') ch = '/';
    return l;
}

// Spawns args[0] with args as its whole argument list, so args must not be empty. The argv and
// envp arrays borrow the characters of args, variables and environ, which is enough because they
// are needed only until the spawn returns. Descriptors without close-on-exec pass to the child
// under their own numbers; Call hands over its accepted socket this way.
bool Gateway::Start(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order. Standard error is duplicated from the already
    // opened file, so both streams share one file position and do not overwrite each other; the
    // folder changes last, so a relative output path still counts from this process's folder.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A lookup in the environment takes the first match, so an entry placed here wins over one of
    // the same name inherited from this process.
    for (const std::string& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn pid has no defined value. With -1 Ended reports true and Stop has
    // nothing to signal.
    if (r != 0) pid = -1;
    return r == 0;
}

// Checks without blocking, and collects the exit status once the process is gone. A gateway that
// was never started counts as ended, with status still -1.
bool Gateway::Ended() {
    if (pid < 0) return true;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    // Death by a signal is reported as a shell does it, 128 plus the signal number: SIGTERM (15)
    // gives 143. It can thus not pass for the exit code 0 that Call requires.
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + (WIFSIGNALED(s) ? WTERMSIG(s) : 0);
    // Once collected, the number may be given to another process, so it is forgotten here and
    // cannot be signalled later.
    pid = -1;
    return true;
}

// Ended is tried at least once, even with ms at 0, and then about every 20 ms. false means the
// process was still there when the time ran out.
bool Gateway::WaitEnd(int ms) { return WaitFor(ms, [&] { return Ended(); }); }

// Gives the gateway 20 seconds to end after SIGTERM, then kills it; the second wait collects the
// killed process so that no zombie remains. The destructor calls this, so an early return in Call
// leaves neither gateway running.
void Gateway::Stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    if (!WaitEnd(20000) && pid > 0) {
        kill(pid, SIGKILL);
        WaitEnd(20000);
    }
}

// Reads the file afresh at each call, also while the gateway is still writing, so a caller can
// watch the log grow. ReadRaw wants a DOS path, hence the conversion.
std::string Gateway::Text() const { return ReadRaw(plat::ToDosPath(output)); }

bool Gateway::StartOnLine(const ExchangeOffice& x, int line, int com, const std::string& port) {
    const std::string var = "ZEQ_COM" + std::to_string(com);
    // Start copies this process's environment for the child, so the variable has to exist before
    // that call and can be removed right after it. Gateways started later then do not inherit this
    // port.
    setenv(var.c_str(), port.c_str(), 1);
    const std::string n = std::to_string(line);
    bool started = Start({ZeqgatePath(), x.office.postOffice, "/start:" + x.office.root + "start" + n + "\\", "/cg:" + n,
                          "/dbgffff"});
    unsetenv(var.c_str());
    return started;
}

// A non-empty variable wins. Otherwise the path comes from this program's own location:
// /b/zeqdemo/zeqdemo with the name zeqgate gives /b/zeqdemo/../zeqgate/zeqgate. If the location
// cannot be read, the bare name is returned and Gateway::Start looks for it along PATH.
std::string SiblingProgram(const char* variable, const char* name) {
    if (const char* p = std::getenv(variable); p && *p) return p;
    char self[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../" + name + "/" + name;
}

// What a gateway's output says about a text (UTF-8) it must hold.
bool Says(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

// Quotes a gateway's log line holding text, for the terminal.
std::string LineWith(const std::string& output, const std::string& text) {
    // Takes the first occurrence and widens it to the whole line, then drops the log's prefixes:
    // "log: !***! Spojeno na BRNO" is quoted as "Spojeno na BRNO".
    size_t at = output.find(text);
    if (at == std::string::npos) return "";
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (output.compare(begin, 5, "log: ") == 0) begin += 5;
    if (output.compare(begin, 6, "!***! ") == 0) begin += 6;   // a line of a debug level
    size_t end = output.find('\n', at);
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Steps back over at most 25 line breaks from the end; a break that closes the output counts as
// one of them. Shorter output is shown whole, and the test at > 0 keeps at - 1 from wrapping round
// on empty output.
void ShowTail(const std::string& output) {
    size_t at = output.size();
    for (int lines = 0; lines < 25 && at > 0; ++lines) {
        size_t prev = output.rfind('\n', at - 1);
        if (prev == std::string::npos) {
            at = 0;
            break;
        }
        at = prev;
    }
    std::printf("  --- the end of the gateway's output:\n%s\n  ---\n", output.substr(at).c_str());
}

// The caller fills in d's letter, attachment and attachment name beforehand; the cover and the
// base path are made here. An attachment without bytes counts as none, even if it has a name.
bool WriteLetter(const ExchangeOffice& from, DemoConsignment& d, const std::string& subject, uint32_t sender,
                 const std::string& senderName, const ParticipantRecord& addressee) {
    OfficeInUse in(from);
    // Comes before the other cover fields are set, and before the number is read from the cover to
    // name the consignment's files.
    InitCoverRecord(&d.cover);
    SetShort(d.cover.Subject, 60, subject);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(d.cover.Number));
    d.base = from.office.outgoing + name;
    const std::string office = ShortText(from.config->Record.PostOfficeName);
    d.cover.Odesilatel = Participant(senderName, from.office.name, 'G', sender);
    // The carrier is the office itself under id 2, the same id that EncodeEmi stores as the
    // gateway's user ("00000002").
    d.cover.Prenasec = Participant(office, office, 'G', 2);
    d.cover.Adresat = addressee;
    d.cover.Flags = static_cast<uint16_t>(COVER_LETTER | (UsesBase52Codes(from.config) ? COVER_BASE52 : 0));
    // The mode goes into the cover because ReadFromMailbox takes it from the received cover to
    // decipher the letter and the attachment.
    d.cover.CipherMode = static_cast<uint8_t>(from.config->Record.FileCipherMode);
    d.cover.AttachmentCount = d.attachment.empty() ? 0 : 1;
    return WriteDemoConsignment(PostOfficeKeyField(from.config), d);
}

namespace {

// Waits of a loaded machine under the sanitizers stay well inside these.
constexpr int kStartMs = 120000;
// Call uses this limit for three waits in a row: the answering gateway's end, the caller's closing
// log lines and the caller's exit. Together they may last 540 seconds.
constexpr int kCallMs = 180000;

// Changes the ASCII letters only, independent of the locale; KnowOffice uses it to turn "BRNO"
// into the file name "brno".
std::string Lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// A loopback port that accepts calls for an office.
int ListenLoopback(int* port) {
    // Close-on-exec keeps the listening socket out of the gateways, which get nothing but the
    // accepted connection.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The address has port 0, so the system picks a free one and getsockname tells which. *port is
    // set only on success; the caller owns the returned descriptor. From listen on, a connection
    // can queue before anyone accepts it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The calling gateway's log shows its session's end and the call's
// bookkeeping after it (the separator that closes the call).
bool CallOver(const std::string& output) {
    // The separator is searched for behind the count of received consignments, because one printed
    // earlier in the log does not close the call.
    size_t at = output.find("Přijato (zásilek)");
    return at != std::string::npos && output.find("log: ----", at) != std::string::npos;
}

// Leaves x with a loaded configuration that EndExchange frees. The key must have at least 8
// characters, since EncodeEmi reads that many without checking. The home folder stays set to this
// office on return.
bool BuildExchangeOffice(DemoContext& c, ExchangeOffice& x, const std::string& name, const std::string& folder,
                         const std::string& key, std::vector<DemoUser> users) {
    x.office.root = c.office.root + folder + "\\";
    x.office.name = name;
    x.office.key = key;
    x.office.users = std::move(users);
    // Line 1 calls, line 2 answers the calls that come to the office's port.
    const std::string ini = "[gzeqpc1]\r\nMainMode=gaTcpIp\r\nSubMode=gaMailZeq\r\nReadQueue=1\r\nActivation=2\r\n"
                            "[gzeqpc2]\r\nMainMode=gaTcpIp\r\nSubMode=gaMailZeq\r\nReadQueue=1\r\nActivation=2\r\n";
    if (!Check(BuildDemoOffice(x.office, ini), "post office not built")) return false;
    for (const char* start : {"start1\\", "start2\\"})
        if (!Check(MakeDirs((x.office.root + start).c_str()) == 0, "start folder not made")) return false;
    // LoadPostOfficeConfig is given no path, so the home folder has to point to the new office
    // before the call.
    SetHomeDir(x.office.postOffice.c_str());
    int r = LoadPostOfficeConfig(&x.config, 0, "");
    if (!Check(r == 0 && x.config && SetupPostOfficeDirs(x.config) == 1, "configuration not loaded")) return false;
    return true;
}

// What office at knows of the office other: its ".gin" and ".gou" (kind 6,
// TCP/IP, any time, both ways in a call) and its address.
bool KnowOffice(const ExchangeOffice& at, const ExchangeOffice& other) {
    // WriteConnectionInfo gets bare file names below, so the office they belong to must be the one
    // in use. other.port must already be known, which is why both listeners are opened before this
    // function runs.
    OfficeInUse in(at);
    ConnectionInfo info{};
    std::memcpy(info.Version, "2.00", 4);
    SetShort(info.SecondName, 60, other.office.name);
    info.Kind = CONN_TCPIP;
    std::memset(info.AnswerSchedule, 1, sizeof info.AnswerSchedule);
    std::memset(info.CallSchedule, 1, sizeof info.CallSchedule);
    // The same value that EncodeEmi gives the service blocks of both offices.
    info.Flags = 0x0006;
    info.SendLimit = -1;
    info.ReceiveLimit = -1;
    info.MinPocet = 0;
    const std::string base = Lower(other.office.name);
    // Two copies, because the writer takes a pointer it may write through; the second file then
    // does not depend on what happened to the first record.
    ConnectionInfo gin = info, gou = info;
    if (!Check(WriteConnectionInfo((base + ".gin").c_str(), &gin) == 1 &&
                   WriteConnectionInfo((base + ".gou").c_str(), &gou) == 1,
               "connection information not written"))
        return false;
    // This record is written as plain bytes, with a full path into the gate folder, and the port
    // goes in as decimal text. A short write counts as a failure.
    GidRecord gid{};
    gid.Kind = CONN_TCPIP;
    SetShort(gid.TcpHost, 48, "127.0.0.1");
    SetShort(gid.TcpPort, 23, std::to_string(other.port));
    int h = plat::OpenFile(at.office.gate + base + ".gid", O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    bool ok = h >= 0 && plat::WriteFile(h, &gid, sizeof gid) == static_cast<long>(sizeof gid);
    if (h >= 0) ok = plat::CloseFile(h) == 0 && ok;
    return Check(ok, "address file not written");
}

// Reads the consignment that sent became in the addressee's mailbox: the
// cover, the letter and the attachment, each compared with what was written.
bool ReadFromMailbox(const ExchangeOffice& at, uint32_t user, const DemoConsignment& sent) {
    OfficeInUse in(at);
    const std::string mailbox = at.office.Mailbox(user);
    std::vector<plat::DirEntry> covers;
    plat::SearchFolder(mailbox + "*.zas", covers);
    const uint8_t* key = PostOfficeKeyField(at.config);
    for (const plat::DirEntry& e : covers) {
        CoverRecord cover{};
        // A cover that cannot be read, or has another subject, is passed over. The first one with
        // the right subject decides the result: a difference found in it fails the step without
        // looking at later ones. The user's number serves as the file number here, whereas
        // WriteDemoConsignment wrote the files under 0.
        if (DejPruvodku(&cover, (mailbox + e.name).c_str(), static_cast<int32_t>(user), key) != 1) continue;
        if (ShortText(cover.Subject) != ShortText(sent.cover.Subject)) continue;
        // Cuts off the four characters of ".zas"; the letter and the attachment share the
        // remaining name.
        const std::string base = mailbox + e.name.substr(0, e.name.size() - 4);
        std::printf("  in mailbox %08lx: %s, from %s@%s, subject \"%s\"\n", static_cast<unsigned long>(user),
                    e.name.c_str(), Shown(ShortText(cover.Odesilatel.JmenoUcastnika)).c_str(),
                    ShortText(cover.Odesilatel.JmenoPosty).c_str(), Shown(ShortText(cover.Subject)).c_str());
        if (!Check(ShortText(cover.Odesilatel.JmenoUcastnika) == ShortText(sent.cover.Odesilatel.JmenoUcastnika) &&
                       ShortText(cover.Odesilatel.JmenoPosty) == ShortText(sent.cover.Odesilatel.JmenoPosty) &&
                       ShortText(cover.Adresat.IDUcastnika) == ShortText(sent.cover.Adresat.IDUcastnika) &&
                       cover.AttachmentCount == sent.cover.AttachmentCount,
                   "the cover differs from what was sent"))
            return false;
        const std::string letter = ReadDeciphered(base + ".dop", cover.CipherMode, static_cast<int32_t>(user));
        // The terminal gets the first line of the letter, or its first 40 bytes when it has no
        // line end.
        size_t eol = letter.find('\r');
        std::printf("  letter (%zu bytes, Latin-2 as stored): \"%s...\"\n", letter.size(),
                    Shown(letter.substr(0, eol == std::string::npos ? 40 : eol)).c_str());
        if (!Check(letter == sent.letter, "the letter differs from what was written")) return false;
        if (sent.attachment.empty()) return true;
        char code[4] = {};
        // The extension of an attachment is its index as a short code, here index 0. The cover's
        // flag selects the numbering, so it must be taken from the received cover and not from the
        // local configuration.
        NumberToCode(code, 0, (cover.Flags & COVER_BASE52) ? 1 : 0);
        const std::string path = base + "." + code;
        AttachmentRecord record{};
        bool listed = ReadAttachmentRecord(&record, &cover, path.c_str(), static_cast<int32_t>(user)) == 0;
        const std::string bytes = ReadDeciphered(path, cover.CipherMode, static_cast<int32_t>(user));
        std::printf("  attachment %s: %zu bytes, %s\n", listed ? ShortText(record.Name).c_str() : "?", bytes.size(),
                    bytes == sent.attachment ? "the same bytes as sent" : "NOT the bytes sent");
        return Check(listed && ShortText(record.Name) == sent.attachmentName && bytes == sent.attachment,
                     "the attachment differs from what was written");
    }
    return Check(false, "the consignment is not in the mailbox");
}

// One call: from calls to, whose port this program serves.
bool Call(DemoContext& c, ExchangeOffice& from, ExchangeOffice& to, int round) {
    // Both Gateway objects live until this function returns, so their destructors end whatever
    // still runs on a failure path. The round number keeps the logs of the two calls apart.
    const std::string zeqgate = ZeqgatePath();
    Gateway caller, answerer;
    caller.output = Linux(from.office.root) + "gateway-call" + std::to_string(round) + ".txt";
    answerer.output = Linux(to.office.root) + "gateway-answer" + std::to_string(round) + ".txt";
    if (!Check(caller.Start({zeqgate, from.office.postOffice, "/start:" + from.office.root + "start1\\", "/dbgffff"}),
               ("cannot start " + zeqgate).c_str()))
        return false;
    std::printf("  %s's gateway started (zeqgate, line 1 TCP/IP): it reads its queue and calls %s\n",
                from.office.name.c_str(), to.office.name.c_str());

    // The call arrives at the answering office's port.
    int accepted = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (accepted < 0) {
        pollfd p{to.listener, POLLIN, 0};
        // accept leaves close-on-exec off, unlike the listener, so the descriptor keeps its number
        // in the answering gateway and can be named in "/telnet:".
        if (poll(&p, 1, 50) == 1) accepted = accept(to.listener, nullptr, nullptr);   // inherited by the gateway
        if (accepted >= 0) break;
        // A calling gateway that died would never connect, so its end stops the wait at once
        // instead of after the full kStartMs.
        if (caller.Ended() || std::chrono::steady_clock::now() > until) {
            Check(false, "the call did not arrive");
            ShowTail(caller.Text());
            return false;
        }
    }
    bool started = answerer.Start({zeqgate, to.office.postOffice, "/start:" + to.office.root + "start2\\", "/cg:2",
                                   "/telnet:" + std::to_string(accepted), "/dbgffff"});
    // The answering gateway has its own copy by now. Keeping this one open would hold the
    // connection up after that gateway ends, and the caller would not see it close.
    close(accepted);
    if (!Check(started, ("cannot start " + zeqgate).c_str())) return false;
    std::printf("  %s accepted the call on 127.0.0.1:%d; its gateway answers on the accepted socket (line 2)\n",
                to.office.name.c_str(), to.port);

    // The answering gateway ends with its call; the calling one goes on
    // serving its queue until it is asked to end (zeqgate passes SIGTERM to
    // the library's ExitGate), which is done once its call is over.
    bool ended = answerer.WaitEnd(kCallMs) && WaitFor(kCallMs, [&] { return CallOver(caller.Text()) || caller.Ended(); });
    // The wait above may have found the caller already ended; pid is then -1 and there is nothing
    // to signal. WaitEnd is used and not Stop, so that a gateway which ignores the request fails
    // the step instead of being killed quietly.
    if (ended && caller.pid > 0) {
        kill(caller.pid, SIGTERM);
        ended = caller.WaitEnd(kCallMs);
    }
    // Read after the waits, so on success both logs are complete. They are added to the context
    // before the checks, so a failed call leaves its output there too.
    const std::string out = caller.Text(), in = answerer.Text();
    c.gatewayOutputs += out + in;
    if (!ended) {
        Check(false, "a gateway did not end");
        // Shows the log of the gateway that held things up: the answering one if it still runs,
        // else the caller.
        ShowTail(answerer.pid > 0 ? in : out);
        return false;
    }
    for (const std::string& line : {LineWith(out, "Spojeno na " + to.office.name), LineWith(in, "Spojeno na " + from.office.name),
                                    LineWith(in, "Přijato (zásilek)")})
        if (!line.empty()) std::printf("  %s\n", line.c_str());
    std::printf("  %s's gateway ended after the call, %s's when asked to (ExitGate): exit codes %d and %d\n",
                to.office.name.c_str(), from.office.name.c_str(), answerer.status, caller.status);
    // Both exit codes must be 0, also for the caller that was ended by SIGTERM. The texts are
    // compared as they stand in the log, including the two spaces before the colon.
    const bool ok = caller.status == 0 && answerer.status == 0 && Says(out, "Spojeno na " + to.office.name) &&
                    Says(in, "Spojeno na " + from.office.name) && Says(in, "Přijato (zásilek)  : 1");
    if (!Check(ok, "the call did not run as it must")) {
        ShowTail(out);
        ShowTail(in);
        return false;
    }
    std::vector<plat::DirEntry> left;
    plat::SearchFolder(from.office.outgoing + "*.zas", left);
    std::printf("  %s's output folder now holds %zu consignment(s)\n", from.office.name.c_str(), left.size());
    // No cover may be left in the output folder, so the letter written before this call must be
    // the only one queued there.
    return Check(left.empty(), "the sent consignment is still queued");
}

}  // namespace

// ---- the steps --------------------------------------------------------------------

bool StepExchangeOffices(DemoContext& c) {
    // The context must bring two keys and the root folder. The user ids 0x1a and 0x3b given here
    // are repeated as literals in the later steps and have to stay the same there.
    ExchangeOffice& a = c.praha;
    ExchangeOffice& b = c.brno;
    if (!BuildExchangeOffice(c, a, "PRAHA", "praha", c.exchangeKeys[0],
                             {{0x00000001, Stored("Správce pošty"), 0x4001},
                              {0x0000001a, Stored("Jana Nováková"), 0x0105}}))
        return false;
    if (!BuildExchangeOffice(c, b, "BRNO", "brno", c.exchangeKeys[1],
                             {{0x00000001, Stored("Správce pošty"), 0x4001},
                              {0x0000003b, Stored("Petr Dvořák"), 0x0105}}))
        return false;
    // Both ports must exist before KnowOffice, because each office stores the other's number in
    // its address file.
    a.listener = ListenLoopback(&a.port);
    b.listener = ListenLoopback(&b.port);
    if (!Check(a.listener >= 0 && b.listener >= 0, "no loopback port to listen on")) return false;
    if (!KnowOffice(a, b) || !KnowOffice(b, a)) return false;
    for (const ExchangeOffice* x : {&a, &b}) {
        std::printf("  %s in %s: users", x->office.name.c_str(), Linux(x->office.root).c_str());
        for (const DemoUser& u : x->office.users)
            std::printf(" %08lx %s;", static_cast<unsigned long>(u.number), Shown(u.name).c_str());
        const ExchangeOffice& other = x == &a ? b : a;
        std::printf(" knows %s at 127.0.0.1:%d (TCP/IP)\n", other.office.name.c_str(), other.port);
    }
    return true;
}

bool StepExchangeWrite(DemoContext& c) {
    DemoConsignment& d = c.sent;
    d.letter = Stored("Dobrý den, pane Dvořáku,\r\n"
                      "posílám Vám ceník příštího čtvrtletí. Žluťoučký kůň úpěl ďábelské ódy.\r\n"
                      "S pozdravem\r\nJana Nováková\r\n");
    d.attachmentName = "cenik.bin";
    // Within each block of 256 bytes every byte value occurs once, zero and line ends included, so
    // a text conversion on the way would show. The second term shifts each block by one: byte 0 is
    // 0, byte 256 is 1, so the blocks are not alike and a swapped or repeated one would be
    // noticed.
    for (int i = 0; i < 24000; ++i) d.attachment += static_cast<char>((i * 131 + i / 256) & 0xFF);
    const std::string subject = Stored("Ceník na příští čtvrtletí");
    if (!WriteLetter(c.praha, d, subject, 0x1a, Stored("Jana Nováková"),
                     Participant(Stored("Petr Dvořák"), c.brno.office.name, 'G', 0x3b)))
        return false;
    std::printf("  Jana Nováková (PRAHA) writes to Petr Dvořák (BRNO): consignment %08lx, \"%s\"\n",
                static_cast<unsigned long>(d.cover.Number), Shown(subject).c_str());
    std::printf("  letter of %zu bytes in Latin-2, attachment %s of %zu bytes, in PRAHA's output folder\n",
                d.letter.size(), d.attachmentName.c_str(), d.attachment.size());
    return true;
}

// Needs the letter of StepExchangeWrite in PRAHA's queue, since the call is made for it.
bool StepExchangeCall(DemoContext& c) { return Call(c, c.praha, c.brno, 1); }

bool StepExchangeRead(DemoContext& c) { return ReadFromMailbox(c.brno, 0x3b, c.sent); }

bool StepExchangeReply(DemoContext& c) {
    DemoConsignment& d = c.reply;
    d.letter = Stored("Dobrý den, paní Nováková,\r\nceník jsem dostal, děkuji. Objednávku posílám v příloze.\r\n"
                      "Petr Dvořák\r\n");
    d.attachmentName = "objednavka.txt";
    // Kept in Latin-2 like the letter, but it travels as an attachment and must come back with the
    // same bytes.
    d.attachment = Stored("Objednávka č. 17: 40 balíků papíru, 12 tonerů, 3 sešívačky.\r\n");
    if (!WriteLetter(c.brno, d, Stored("Re: Ceník na příští čtvrtletí"), 0x3b, Stored("Petr Dvořák"),
                     Participant(Stored("Jana Nováková"), c.praha.office.name, 'G', 0x1a)))
        return false;
    std::printf("  Petr Dvořák (BRNO) replies: consignment %08lx, \"%s\", attachment %s of %zu bytes\n",
                static_cast<unsigned long>(d.cover.Number), Shown(ShortText(d.cover.Subject)).c_str(),
                d.attachmentName.c_str(), d.attachment.size());
    return true;
}

bool StepExchangeReplyCall(DemoContext& c) { return Call(c, c.brno, c.praha, 2); }

bool StepExchangeReadReply(DemoContext& c) { return ReadFromMailbox(c.praha, 0x1a, c.reply); }

// Works after a step that failed halfway and may be called again, because unopened listeners are
// -1, unloaded configurations are null, and both are reset here.
void EndExchange(DemoContext& c) {
    for (ExchangeOffice* x : {&c.praha, &c.brno}) {
        if (x->listener >= 0) close(x->listener);
        x->listener = -1;
        if (x->config) {
            // The global pointer is cleared before the configuration is freed, or it would go on
            // pointing to released memory.
            if (PostOfficeCfg == x->config) PostOfficeCfg = nullptr;
            FreePostOfficeConfig(x->config);
            x->config = nullptr;
        }
    }
}

}  // namespace zeqdemo
