// Part one: Internet mail between a user of PRAHA and the outside.
//
// Out: Jana Nováková writes to an Internet address.  The consignment waits
// in PRAHA's output folder the way the mail client queues it for the
// Internet: addressee kind 'D', the sender and the recipient as text records
// of its address file, the MIME options "<number>.mim".  The Internet library
// runs in a zeqinet process, which loads libmzeqinet.so by name as the
// sign-in program does and calls its send export; the export converts the
// consignment and sends it by SMTP to aiosmtpd on the loopback, which stores
// what it received (the server the tests send to).  Python's email takes that
// message apart, and the consignment is read back from the gateway's folder
// of sent work.
//
// In: a message made by Python's email waits in a box of dovecot's POP3
// server on the loopback (the server of the tests, run as the caller).  The
// library's receive export, run by zeqinet the same way, fetches it into
// Jana's folder, delivers it into her mailbox and only then deletes it from
// the box; the consignment is read back with the store's readers and the box
// is counted again through the library.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inet/outbound/outbound.h"
#include "inet/settings/gateway_settings.h"
#include "inet/tests/net/mail_servers.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "tools/zeqdemo/demo_gateway.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

struct InetDemo {
    std::string folder;   // Linux folder of this step's own files
    std::unique_ptr<inettest::SmtpSink> smtp;
    std::unique_ptr<inettest::Dovecot> pop3;
};

namespace {

constexpr uint32_t kJana = 0x1a;
constexpr const char* kJanaAddress = "jana.novakova@praha.example";
constexpr const char* kMartaAddress = "marta.kralova@example.org";
// A run of the library ends well inside this on a loaded machine.
constexpr int kRunMs = 120000;

// One run of zeqinet in folder (its current folder), with the extra
// variables; its standard output and error go to "zeqinet-<command>.txt"
// there and into output.  The exit code, or -1 when it could not start or
// did not end in time (then it is killed).
int RunZeqinet(const std::string& folder, const std::vector<std::string>& variables,
               const std::vector<std::string>& args, std::string* output) {
    Gateway run;
    run.output = folder + "/zeqinet-" + args.at(0) + ".txt";
    run.folder = folder;
    run.variables = variables;
    std::vector<std::string> all = {SiblingProgram("ZEQ_ZEQINET", "zeqinet")};
    all.insert(all.end(), args.begin(), args.end());
    if (!run.Start(all)) return -1;
    const bool ended = run.WaitEnd(kRunMs);
    if (!ended) {
        kill(run.pid, SIGKILL);
        run.WaitEnd(kRunMs);
    }
    *output = run.Text();
    return ended && run.status < 128 ? run.status : -1;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of text that holds part, without its line end.
std::string LineWith(const std::string& text, const std::string& part) {
    size_t at = text.find(part);
    if (at == std::string::npos) return "";
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find_first_of("\r\n", at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A field of parse_message.py's "headers.txt" ("Name: value" lines).
std::string HeaderValue(const std::string& headers, const std::string& name) {
    const std::string text = "\n" + headers;
    size_t at = text.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

std::string WithoutCr(const std::string& text) {
    std::string out;
    for (char ch : text)
        if (ch != '\r') out += ch;
    return out;
}

// A file of a consignment through the enciphered file layer, as the mail
// client writes it (key set 1, the office key with file number 0).
bool WriteQueued(const uint8_t* key, uint8_t mode, const std::string& path, const std::string& bytes) {
    SetCipherKeySet1(key, 0);
    int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) return false;
    bool ok = WriteCipherFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
    return CloseCipherFile(h) == 0 && ok;
}

// The consignment for the Internet: the store's writers make its letter,
// attachment, list and cover; its address file then holds the Internet
// addresses (text records, the sender's flagged) instead of the addressee,
// and the MIME options ask for a MIME message of the letter's code page.
bool QueueForInternet(DemoContext& c, DemoConsignment& d, const std::string& subject) {
    const ExchangeOffice& praha = c.praha;
    InitCoverRecord(&d.cover);
    SetShort(d.cover.Subject, 60, subject);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(d.cover.Number));
    d.base = praha.office.outgoing + name;
    ParticipantRecord& from = d.cover.Odesilatel;
    SetShort(from.JmenoUcastnika, 30, Stored("Jana Nováková"));
    SetShort(from.JmenoPosty, 8, "PRAHA");
    from.Kind = 'G';
    SetShort(from.IDUcastnika, 8, "0000001a");
    ParticipantRecord& to = d.cover.Adresat;
    SetShort(to.JmenoUcastnika, 30, "Internet");
    SetShort(to.JmenoPosty, 8, "INTERNET");
    to.Kind = 'D';
    d.cover.Flags = static_cast<uint16_t>(COVER_LETTER | (UsesBase52Codes(praha.config) ? COVER_BASE52 : 0));
    const uint8_t mode = static_cast<uint8_t>(praha.config->Record.FileCipherMode);
    d.cover.CipherMode = mode;
    d.cover.AttachmentCount = 1;
    const uint8_t* key = PostOfficeKeyField(praha.config);
    if (!WriteDemoConsignment(key, d)) return false;

    CipherState saved;
    SaveCipherState(&saved);
    CipherWriteMode = mode;
    SetCipherKeySet1(key, 0);
    int h = -1;
    bool ok = CreateAdrFile((d.base + ".adr").c_str(), &h) == ADR_OK;
    for (const auto& [address, flags] : {std::pair<const char*, uint16_t>{kJanaAddress, ADR_SENDER}, {kMartaAddress, 0}}) {
        uint8_t text[256] = {};
        SetShort(text, 255, address);
        ok = ok && WriteAdrRecord(h, text, 3, flags) == ADR_OK;
    }
    if (h >= 0) ok = CloseCipherFile(h) == 0 && ok;
    ConsignmentOptions options{1, 0, 4};   // MIME; the letter in code page 4, Latin-2
    ok = ok && WriteQueued(key, mode, d.base + ".mim", std::string(reinterpret_cast<const char*>(&options), sizeof options));
    RestoreCipherState(&saved);
    return Check(ok, "the Internet addresses or the MIME options were not written");
}

// The consignment of number in folder (file number 0), when it is there.
bool ReadCover(const ExchangeOffice& at, const std::string& folder, uint32_t number, CoverRecord* cover) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.zas", static_cast<unsigned long>(number));
    return DejPruvodku(cover, (folder + name).c_str(), 0, PostOfficeKeyField(at.config)) == 1;
}

std::string RandomPassword() {
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 12; ++i) s += "abcdefghjkmnpqrstuvwxyz23456789"[rd() % 31];
    return s;
}

// ---- out ------------------------------------------------------------------------

bool SendOut(DemoContext& c, InetDemo& s) {
    OfficeInUse in(c.praha);
    // The Internet gateway's settings of the post office: its domain.
    std::string settings(kInetConfigSize, '\0');
    const std::string domain = "praha.example";
    settings[kInetDomainOffset] = static_cast<char>(domain.size());
    std::memcpy(&settings[kInetDomainOffset + 1], domain.data(), domain.size());
    if (!Check(WriteWhole(c.praha.office.postOffice + "mzeq.int", settings), "mzeq.int not written")) return false;

    const char* letterText = "Dobrý den, paní Králová,\r\n"
                             "prosím o rozpočet na příští čtvrtletí; naši poptávku posílám v příloze.\r\n"
                             "Příliš žluťoučký kůň úpěl ďábelské ódy.\r\nS pozdravem\r\nJana Nováková\r\n";
    DemoConsignment d;
    d.letter = Stored(letterText);
    d.attachmentName = "poptavka.pdf";
    for (int i = 0; i < 12000; ++i) d.attachment += static_cast<char>((i * 73 + i / 128) & 0xFF);
    const std::string subject = Stored("Žádost o rozpočet");
    if (!QueueForInternet(c, d, subject)) return false;
    std::printf("  Jana Nováková (PRAHA) writes to %s: consignment %08lx, \"%s\", letter in Latin-2, "
                "attachment %s of %zu bytes\n",
                kMartaAddress, static_cast<unsigned long>(d.cover.Number), Shown(subject).c_str(),
                d.attachmentName.c_str(), d.attachment.size());

    s.smtp = std::make_unique<inettest::SmtpSink>();
    if (!Check(s.smtp->ready(), "aiosmtpd did not start")) return false;
    std::string out;
    int status = RunZeqinet(s.folder, {"ZEQ_SMTP_SERVICE=" + std::to_string(s.smtp->port())},
                            {"send", c.praha.office.postOffice, "0000001a", "127.0.0.1"}, &out);
    std::printf("  zeqinet loads libmzeqinet.so and runs its send export for user 0000001a against aiosmtpd on "
                "127.0.0.1:%d: %s\n",
                s.smtp->port(), LineWith(out, "result ").c_str());
    if (!Check(status == 0 && Has(out, "result 0\n"), "the send export failed")) {
        std::printf("%s\n", out.c_str());
        return false;
    }
    if (!Check(s.smtp->count() == 1, "the SMTP server did not receive one message")) return false;
    std::printf("  the server received 1 message, envelope %s -> %s\n", kJanaAddress, kMartaAddress);
    if (!Check(s.smtp->envelope(1) == std::string(kJanaAddress) + "\n" + kMartaAddress + "\n",
               "the envelope is not the consignment's addresses"))
        return false;

    // The message as Python's email reads it (a copy stays with this step's
    // files, "sent.eml").
    const std::string parsed = s.folder + "/parsed";
    const std::string received = s.folder + "/sent.eml";
    if (!Check(MakeDirs(plat::ToDosPath(parsed + "/").c_str()) == 0 &&
                   WriteWhole(plat::ToDosPath(received), s.smtp->message(1)),
               "the received message was not copied"))
        return false;
    zeqtest::RunResult p = zeqtest::Run(
        {zeqtest::kPython, zeqtest::SourcePath("inet/tests/exports/parse_message.py"), received, parsed});
    if (!Check(p.status == 0, ("Python's email could not read the message: " + p.err).c_str())) return false;
    const std::string headers = inettest::ReadFile(parsed + "/headers.txt");
    for (const char* name : {"From", "To", "Subject", "Content-Type"})
        std::printf("    %s: %s\n", name, HeaderValue(headers, name).c_str());
    const std::string letter = inettest::ReadFile(parsed + "/letter.txt");
    std::printf("    text part, decoded: \"%s\"\n", LineWith(letter, "prosím").c_str());
    const std::string partName = inettest::ReadFile(parsed + "/0.name");
    const std::string partBytes = inettest::ReadFile(parsed + "/0.bin");
    std::printf("    MIME part %s: %zu bytes, %s\n", partName.c_str(), partBytes.size(),
                partBytes == d.attachment ? "the same bytes as the attachment" : "NOT the attachment's bytes");
    // The subject goes without diacritics, as the library writes header texts.
    if (!Check(HeaderValue(headers, "From") == kJanaAddress && HeaderValue(headers, "To") == kMartaAddress &&
                   HeaderValue(headers, "Subject") == "Zadost o rozpocet" && HeaderValue(headers, "MIME-Version") == "1.0" &&
                   HeaderValue(headers, "Content-Type").rfind("multipart/mixed;", 0) == 0,
               "the message's header is not as it must be") ||
        !Check(WithoutCr(letter) == WithoutCr(letterText), "the text part is not the letter") ||
        !Check(partName == d.attachmentName && partBytes == d.attachment, "the MIME part is not the attachment"))
        return false;

    // Booked sent: out of the queue, its cover in the gateway's folder of
    // sent work ("prackom\"), no longer marked as being sent.
    CoverRecord queued{}, booked{};
    const std::string work = c.praha.office.gate + "prackom\\";
    const bool stillQueued = ReadCover(c.praha, c.praha.office.outgoing, d.cover.Number, &queued);
    const bool isBooked = ReadCover(c.praha, work, d.cover.Number, &booked);
    std::printf("  booked sent: consignment %08lx %s PRAHA's output folder, its cover in %s (attempts %u)\n",
                static_cast<unsigned long>(d.cover.Number), stillQueued ? "STILL in" : "gone from", "gate\\prackom\\",
                isBooked ? static_cast<unsigned>(booked.Attempts) : 0u);
    return Check(!stillQueued && isBooked && (booked.Flags & COVER_ON_LINE) == 0, "the consignment is not booked sent");
}

// ---- in -------------------------------------------------------------------------

bool ReceiveIn(DemoContext& c, InetDemo& s) {
    const std::string boxFolder = s.folder + "/box";
    if (!Check(MakeDirs(plat::ToDosPath(boxFolder + "/").c_str()) == 0, "no folder for the POP3 box")) return false;
    zeqtest::RunResult made =
        zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("tools/zeqdemo/inet_message.py"), boxFolder});
    if (!Check(made.status == 0, ("the message was not made: " + made.err).c_str())) return false;
    const std::string mbox = inettest::ReadFile(boxFolder + "/inbox");
    const std::string attachment = inettest::ReadFile(boxFolder + "/rozpocet.xls");
    // The box's password is of this run only and never shown.
    const std::string password = RandomPassword();
    s.pop3 = std::make_unique<inettest::Dovecot>(std::vector<inettest::PopUser>{{"jana", password, mbox}});
    if (!Check(s.pop3->ready(), "dovecot did not start")) return false;
    const std::string service = "ZEQ_POP3_SERVICE=" + std::to_string(s.pop3->port());
    std::printf("  %s writes to %s: one message (%zu bytes) waits in POP3 box \"jana\" of dovecot on 127.0.0.1:%d\n",
                kMartaAddress, kJanaAddress, mbox.size(), s.pop3->port());

    std::string out;
    int status = RunZeqinet(s.folder, {service},
                            {"receive", c.praha.office.postOffice, "0000001a", "127.0.0.1", "jana", password, "--delete"},
                            &out);
    std::printf("  zeqinet runs the receive export for user 0000001a: \"%s\", %s\n",
                LineWith(out, "Přijímám zásilku").c_str(), LineWith(out, "result ").c_str());
    if (!Check(status == 0 && Has(out, "result 0\n") && Has(out, "Přijímám zásilku č. 1/1"), "the receive export failed")) {
        std::printf("%s\n", out.c_str());
        return false;
    }
    std::string secretSeen = out;

    // The consignment in Jana's mailbox.
    OfficeInUse in(c.praha);
    const std::string mailbox = c.praha.office.Mailbox(kJana);
    const std::string subject = Stored("Rozpočet na příští čtvrtletí");
    std::vector<plat::DirEntry> covers;
    plat::SearchFolder(mailbox + "*.zas", covers);
    const uint8_t* key = PostOfficeKeyField(c.praha.config);
    bool found = false;
    for (const plat::DirEntry& e : covers) {
        CoverRecord cover{};
        if (DejPruvodku(&cover, (mailbox + e.name).c_str(), static_cast<int32_t>(kJana), key) != 1 ||
            ShortText(cover.Subject) != subject)
            continue;
        found = true;
        const std::string base = mailbox + e.name.substr(0, e.name.size() - 4);
        std::printf("  in mailbox %08lx: %s, from %s (kind %c), subject \"%s\"\n", static_cast<unsigned long>(kJana),
                    e.name.c_str(), Shown(ShortText(cover.Odesilatel.JmenoUcastnika)).c_str(), cover.Odesilatel.Kind,
                    Shown(ShortText(cover.Subject)).c_str());
        if (!Check(ShortText(cover.Odesilatel.JmenoUcastnika) == kMartaAddress && cover.Odesilatel.Kind == 'I' &&
                       ShortText(cover.Adresat.IDUcastnika) == "0000001a" && cover.AttachmentCount == 1,
                   "the cover is not the message's"))
            return false;
        const std::string letter = ReadDeciphered(base + ".dop", cover.CipherMode, static_cast<int32_t>(kJana));
        const std::string line = Stored("v příloze je rozpočet na příští čtvrtletí. Žluťoučký kůň úpěl ďábelské ódy.\r\n");
        std::printf("  letter (%zu bytes, Latin-2 as stored, with the message's header): \"%s\"\n", letter.size(),
                    Shown(LineWith(letter, Stored("v příloze"))).c_str());
        if (!Check(Has(letter, line) && Has(letter, Stored("Dobrý den, paní Nováková,\r\n")),
                   "the letter does not hold the message's text"))
            return false;
        char code[4] = {};
        NumberToCode(code, 0, (cover.Flags & COVER_BASE52) ? 1 : 0);
        const std::string path = base + "." + code;
        AttachmentRecord record{};
        const bool listed = ReadAttachmentRecord(&record, &cover, path.c_str(), static_cast<int32_t>(kJana)) == 0;
        const std::string bytes = ReadDeciphered(path, cover.CipherMode, static_cast<int32_t>(kJana));
        std::printf("  attachment %s: %zu bytes, %s\n", listed ? ShortText(record.Name).c_str() : "?", bytes.size(),
                    bytes == attachment ? "the same bytes as the message's part" : "NOT the part's bytes");
        if (!Check(listed && strcasecmp(ShortText(record.Name).c_str(), "rozpocet.xls") == 0 && bytes == attachment,
                   "the attachment is not the message's part"))
            return false;
        break;
    }
    if (!Check(found, "the message is not in the mailbox")) return false;
    std::vector<plat::DirEntry> pairs;
    plat::SearchFolder(mailbox + "*.x", pairs);
    plat::SearchFolder(mailbox + "*.d", pairs);
    if (!Check(pairs.empty(), "a received pair was left in the folder")) return false;

    // The box after the receive: dovecot's account of the session, and a
    // count through the library's count export.
    const std::string session = LineWith(s.pop3->log(), "del=");
    std::printf("  dovecot: %s\n", session.substr(session.find("Disconnected") == std::string::npos
                                                       ? 0 : session.find("Disconnected")).c_str());
    status = RunZeqinet(s.folder, {service}, {"count", "127.0.0.1", "jana", password}, &out);
    secretSeen += out;
    std::printf("  the POP3 box afterwards (count export): %s\n", LineWith(out, "count ").c_str());
    if (!Check(status == 0 && Has(out, "count 0 size 0\n") && Has(session, "del=1/1"),
               "the message is still in the POP3 box"))
        return false;
    return Check(!Has(secretSeen, password), "the POP3 password reached zeqinet's output");
}

}  // namespace

bool StepInternetMail(DemoContext& c) {
    if (!c.inet) c.inet = std::make_shared<InetDemo>();
    InetDemo& s = *c.inet;
    s.folder = c.linuxRoot + "/internet";
    if (!Check(MakeDirs(plat::ToDosPath(s.folder + "/").c_str()) == 0, "no folder for the Internet mail")) return false;
    return SendOut(c, s) && ReceiveIn(c, s);
}

void EndInternetMail(DemoContext& c) {
    if (!c.inet) return;
    c.inet->smtp.reset();
    c.inet->pop3.reset();
    c.inet.reset();
}

}  // namespace zeqdemo
