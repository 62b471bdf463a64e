// zeqdemo: the system doing its job, step by step, in a temporary folder.
// Part one, two post offices exchanging mail through their gateways:
//   1. PRAHA and BRNO with their users and what each knows of the other;
//   2. a user of PRAHA writes a letter with an attachment to a user of BRNO;
//   3. PRAHA's gateway calls BRNO over TCP loopback, BRNO's answers;
//   4. the consignment is read back from the addressee's mailbox;
//   5. the addressee replies;
//   6. BRNO's gateway calls PRAHA;
//   7. the reply is read back from the first user's mailbox;
//   8. SMS: PRAHA's gateway on a simulated GSM phone sends a letter as a
//      message and takes a stored message in;
//   9. voice: a caller leaves a message on BRNO's answering machine;
//  10. fax: the first user writes to a fax number and PRAHA's gateway faxes
//      the pages to a fax terminal; a fax terminal calls BRNO, whose gateway
//      files the fax in its mailbox of received faxes;
//  11. Internet mail: the first user writes to an Internet address and the
//      Internet library sends it by SMTP; a message waiting in a POP3 box is
//      fetched by the library into her mailbox.
// Part two, what the libraries do underneath, in one more office:
//   1. a post office with its configuration and users, loaded;
//   2. two consignment numbers, a consignment written through the enciphered
//      file layer and read back;
//   3. the output folder's package list;
//   4. the consignment in the period archive, imploded, and expanded again;
//   5. a local notice to the sender's mailbox;
//   6. the gateway's line configuration and its status record;
//   7. two simulated modems calling each other and carrying a line of text.
// Every step checks what it did; the day's log is shown at the end and must
// hold exactly the lines the log writer handed to its display hook, and no
// secret.  Exit code 0 when every step passed.  The folder is deleted at the
// end (kept when ZEQ_KEEP_TMP is set).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "gateway/main/log_banner.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

bool Check(bool ok, const char* what) {
    if (!ok) std::printf("  FAILED: %s\n", what);
    return ok;
}

std::string Latin2ToAscii(const std::string& text) {
    std::string s = text;
    for (char& ch : s)
        if (ch == '\0') ch = ' ';
    ConvertCodePage(CODE_PAGE_ROM, s.data(), 0);
    return s;
}

std::string Cp1250ToAscii(const std::string& text) {
    std::string s = text;
    ConvertCp4Table0(s.data(), 0);
    return s;
}

std::string ShortText(const uint8_t* field) { return std::string(reinterpret_cast<const char*>(field + 1), field[0]); }

std::string Hex(const void* bytes, size_t n) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(bytes)[i]);
        s += two;
        if (i + 1 < n && i % 4 == 3) s += ' ';
    }
    return s;
}

std::string ReadRaw(const std::string& dosPath) {
    std::string text;
    int h = plat::OpenFile(dosPath, O_RDONLY | plat::kOpenBinary);
    if (h < 0) return text;
    char buf[4096];
    for (long n; (n = plat::ReadFile(h, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    plat::CloseFile(h);
    return text;
}

std::string ReadDeciphered(const std::string& dosPath, uint8_t mode, int32_t number) {
    std::string out;
    SetCipherKeySet0(PostOfficeKeyField(PostOfficeCfg), number);
    int32_t h = OpenCipherFile(0, mode, dosPath.c_str(), kCipherOpenRead);
    if (h < 0) return out;
    char buf[4096];
    for (int32_t n; (n = ReadCipherFile(h, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    CloseCipherFile(h);
    return out;
}

}  // namespace zeqdemo

namespace {

std::vector<std::string> g_shown;
void KeepShownLine(const char* line) { g_shown.push_back(line); }

std::string DosOf(const std::string& linuxPath) {
    std::string d = linuxPath;
    for (char& c : d)
        if (c == '/') c = '\\';
    return d;
}

std::string RandomText(size_t n, const char* alphabet) {
    std::random_device rd;
    std::string s;
    const size_t k = std::strlen(alphabet);
    for (size_t i = 0; i < n; ++i) s += alphabet[rd() % k];
    return s;
}

}  // namespace

int main() {
    using namespace zeqdemo;
    // A line at a time also into a pipe: each action shows as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeqdemo-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("zeqdemo: mkdtemp");
        return 1;
    }

    DemoContext c;
    c.linuxRoot = buf.data();
    c.office.root = DosOf(c.linuxRoot) + "\\";
    // A key and a PIN of this run only: secrets are never built in.
    c.office.key = RandomText(16, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    c.smsPin = RandomText(8, "0123456789");
    for (int i = 0; i < 2; ++i) c.exchangeKeys.push_back(RandomText(16, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"));
    std::printf("zeqdemo in %s\n", c.linuxRoot.c_str());

    std::snprintf(LogFolder, sizeof LogFolder, "%s", c.office.root.c_str());
    char firstLogName[13];
    LogFileName(firstLogName);
    DisplayHook = KeepShownLine;
    DebugMask = LOG_GENERAL | LOG_DELIVERY | LOG_QUEUE;
    LogBanner("zeqdemo");

    struct Step {
        const char* title;
        bool (*run)(DemoContext&);
        const char* part;
    } steps[] = {
        {"two post offices, PRAHA and BRNO", StepExchangeOffices,
         "Part one: two post offices exchange mail through their gateways"},
        {"a letter with an attachment from PRAHA to BRNO", StepExchangeWrite, nullptr},
        {"PRAHA's gateway calls BRNO", StepExchangeCall, nullptr},
        {"the letter in the addressee's mailbox at BRNO", StepExchangeRead, nullptr},
        {"the addressee replies", StepExchangeReply, nullptr},
        {"BRNO's gateway calls PRAHA", StepExchangeReplyCall, nullptr},
        {"the reply in the mailbox at PRAHA", StepExchangeReadReply, nullptr},
        {"SMS out and in through PRAHA's gateway", StepSms, nullptr},
        {"a voice message on BRNO's answering machine", StepVoice, nullptr},
        {"fax out from PRAHA and in to BRNO", StepFax, nullptr},
        {"Internet mail: out by SMTP and in by POP3", StepInternetMail, nullptr},
        {"post office, configuration and users", StepOffice, "Part two: the libraries underneath"},
        {"consignment numbers and an enciphered consignment", StepConsignments, nullptr},
        {"package list of the output folder", StepPackages, nullptr},
        {"period archive", StepArchive, nullptr},
        {"local notice to the sender", StepNotice, nullptr},
        {"line configuration and status record", StepLineConfig, nullptr},
        {"two simulated modems", StepModems, nullptr},
    };
    bool ok = true;
    int n = 0;
    int passed = 0;
    for (const Step& s : steps) {
        if (s.part) std::printf("\n%s\n", s.part);
        std::printf("\n%d. %s\n", ++n, s.title);
        LogAlways("zeqdemo: krok %d\n", n);
        if (!s.run(c)) {
            ok = false;
            std::printf("step %d FAILED\n", n);
            break;
        }
        ++passed;
    }
    EndInternetMail(c);
    EndExchange(c);
    LogSeparator();
    DebugMask = 0;
    DisplayHook = nullptr;

    // The day's log: every line the hook saw, with CR LF ends, and no secret.
    char logName[13];
    LogFileName(logName);
    std::string text = ReadRaw(c.office.root + logName);
    if (std::strcmp(firstLogName, logName) != 0) text = ReadRaw(c.office.root + firstLogName) + text;   // past midnight
    std::string expected;
    for (const std::string& line : g_shown) {
        std::string crlf = line;
        if (!crlf.empty() && crlf.back() == '\n') crlf.insert(crlf.size() - 1, "\r");
        expected += crlf;
    }
    std::printf("\nThe day's log %s%s (%zu lines):\n", c.office.root.c_str(), logName, g_shown.size());
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::printf("  | %s\n", Cp1250ToAscii(line).c_str());
        at = eol + 1;
    }
    ok = Check(!text.empty() && text == expected, "the log file does not hold the lines shown") && ok;
    ok = Check(text.find(c.office.key) == std::string::npos && text.find(c.office.key.substr(0, 8)) == std::string::npos &&
                   text.find(c.smsPin) == std::string::npos,
               "a secret reached the log") &&
         ok;
    bool keysHidden = true;
    for (const std::string& key : c.exchangeKeys)
        keysHidden = keysHidden && c.gatewayOutputs.find(key.substr(0, 8)) == std::string::npos &&
                     c.gatewayOutputs.find(key.substr(8)) == std::string::npos;
    ok = Check(keysHidden, "an office key reached a gateway's log") && ok;

    if (c.config) {
        if (PostOfficeCfg == c.config) PostOfficeCfg = nullptr;
        FreePostOfficeConfig(c.config);
    }
    if (!std::getenv("ZEQ_KEEP_TMP")) {
        DeleteTree(c.office.root.c_str());
        ok = Check(!FolderExists(c.office.root.c_str()), "the temporary folder was not removed") && ok;
    }
    const int total = static_cast<int>(sizeof steps / sizeof steps[0]);
    std::string faxes;
    if (c.fax.pagesOut > 0 && c.fax.pagesIn > 0)
        faxes = "; a fax of " + std::to_string(c.fax.pagesOut) + " pages went out from PRAHA and one of " +
                std::to_string(c.fax.pagesIn) + " pages came in to BRNO";
    std::string phone;
    if (c.phone.smsSent && c.phone.smsReceived) phone += "; an SMS went out from PRAHA and one came in";
    if (c.phone.voiceFiled) phone += "; BRNO's answering machine filed a caller's message";
    std::printf("\nSummary: %d of %d steps passed; the letter and its attachment went from PRAHA to BRNO and the "
                "reply came back%s%s%s\n",
                passed, total, passed >= 7 ? "" : " (NOT)", phone.c_str(), faxes.c_str());
    std::printf("%s\n", ok ? "OK: every step passed" : "FAILED");
    return ok ? 0 : 1;
}
