// Step 8 of part one: SMS out and in through PRAHA's gateway.
//
// PRAHA's line 3 is a GSM phone: a modem of the modem simulator with its
// phone, on a Unix socket that the gateway opens as its COM port
// (ZEQ_COM<n>=sim:<socket>).  Jana Nováková queues a letter for a mobile
// number; the phone holds a message that came from another mobile.  The
// gateway runs as a zeqgate process on line 3: at its start it takes the
// phone's stored messages in (each deleted from the phone once its
// consignment stands in the owner's mailbox), then it sends its queue.
// What the phone was given is read with the gateway's own PDU codecs; the
// message taken in is read back from the mailbox with the store's readers.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/sms/sms_pdu.h"
#include "gateway/strcipher/hex_codec.h"
#include "gateway/strcipher/str_cipher.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "tests/modemsim/gsm_phone.h"
#include "tests/modemsim/modemsim.h"
#include "tools/zeqdemo/demo_gateway.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

namespace {

constexpr int kSmsCom = 21;               // PRAHA's line 3
constexpr int kGatewayMs = 180000;
constexpr uint32_t kOwner = 1;            // the mailbox received messages are filed in
const char* const kPhoneNumber = "224810003";   // the GSM modem's own number at the exchange
const char* const kSmsAddressee = "+420602123456";
const char* const kSmsSender = "+420777246810";

int CoversIn(const std::string& linuxFolder) {
    int n = 0;
    if (DIR* d = opendir(linuxFolder.c_str())) {
        while (dirent* e = readdir(d)) {
            size_t len = std::strlen(e->d_name);
            if (len > 4 && std::strcmp(e->d_name + len - 4, ".zas") == 0) ++n;
        }
        closedir(d);
    }
    return n;
}

// A SMS-DELIVER unit as the phone stores it (no service-centre field of its
// own: "00"), from a mobile number, in UCS2 so that the Czech text arrives
// whole; the gateway's own encoders make its fields.
std::string DeliverUnitHex(const char* originator, const std::string& latin2) {
    uint8_t unit[kSmsUnitSize] = {};
    size_t n = 0;
    unit[n++] = 0x00;   // no service-centre address in the unit
    unit[n++] = 0x04;   // SMS-DELIVER, no more messages waiting
    int length = 0;
    EncodeAddress(unit + n, originator, originator[0] == '+', &length);
    n += static_cast<size_t>(length);
    unit[n++] = 0x00;   // protocol identifier
    unit[n++] = 0x08;   // UCS2
    for (unsigned v : {26u, 12u, 19u, 10u, 15u, 0u, 4u}) unit[n++] = SemiOctet(v);   // 26-12-19 10:15:00 +01:00
    int octets = TextToUcs2(unit + n + 1, latin2.c_str(), kSmsMaxOctets / 2);
    unit[n++] = static_cast<uint8_t>(octets);
    n += static_cast<size_t>(octets);
    char hex[kSmsHexSize];
    BytesToHex(hex, n, unit);
    return hex;
}

// What a SMS-SUBMIT unit as the phone took it ("00" service centre first)
// sends where: the number and the text (Latin-2), read with the gateway's
// codecs.  false when the unit is not whole.
bool ReadSubmitUnit(const std::string& hex, std::string* number, std::string* text) {
    uint8_t u[kSmsUnitSize];
    size_t n = 0;
    if (!HexToBytes(u, &n, hex.c_str(), sizeof u) || n < 2) return false;
    size_t at = 1 + u[0];   // past the service-centre field
    if (at + 3 > n) return false;
    const uint8_t first = u[at++];
    ++at;   // message reference
    const int digits = u[at++];
    const uint8_t type = u[at++];
    const size_t addressOctets = static_cast<size_t>((digits + 1) / 2);
    if (digits > kSmsMaxDigits || at + addressOctets + 2 > n) return false;
    char d[kSmsMaxDigits + 2];
    SemiOctetsToText(d, u + at, digits);
    *number = std::string(type == kSmsInternationalType ? "+" : "") + d;
    at += addressOctets;
    ++at;   // protocol identifier
    const uint8_t coding = u[at++];
    const int validity = (first >> 3) & 3;
    at += validity == 2 ? 1 : validity != 0 ? 7 : 0;
    if (at >= n) return false;
    const int udl = u[at++];
    char out[kSmsTextSize];
    const SmsAlphabet alphabet = SmsCodingAlphabet(coding);
    if (alphabet == SMS_ALPHABET_GSM7) {
        uint8_t septets[kSmsMaxSeptets];
        int got = UnpackSeptetsRaw(septets, u + at, static_cast<int>(n - at), 0, udl);
        if (got != udl) return false;
        GsmToText(out, sizeof out, septets, got);
    } else if (alphabet == SMS_ALPHABET_UCS2) {
        if (at + static_cast<size_t>(udl) > n) return false;
        Ucs2ToText(out, sizeof out, u + at, udl);
    } else {
        if (at + static_cast<size_t>(udl) > n) return false;
        std::snprintf(out, sizeof out, "%.*s", udl, reinterpret_cast<const char*>(u + at));
    }
    *text = out;
    return true;
}

// PRAHA's line 3: a GSM modem on kSmsCom with the SIM's PIN, messages in
// UCS2.  The section goes at the end of the office's "mszeq.ini".
bool AddGsmLine(const DemoContext& c, const ExchangeOffice& x) {
    char pin[kStrCipherHexSize];
    if (!Check(EncryptStr2Str(pin, c.smsPin.c_str()) == 1, "PIN not enciphered")) return false;
    const std::string section =
        "[gzeqpc3]\r\nMainMode=gaTelefon\r\nSubMode=gaMailZeq,gaSms\r\nComPath=COM" + std::to_string(kSmsCom) +
        "\r\nSpeed=38400\r\nDialMode=Tone\r\nReset=ATZ\r\nKonfig=ATE1V1X4\r\nReadQueue=1\r\nActivation=2\r\n"
        "SMSSCSA=+420602909909\r\nSMSEncoding=8\r\nSMSPin=" + std::string(pin) + "\r\n";
    return Check(AddLineSection(x, 3, section), "the GSM line section not written");
}

}  // namespace

bool StepSms(DemoContext& c) {
    ExchangeOffice& praha = c.praha;
    PhoneDemo& p = c.phone;
    if (!AddGsmLine(c, praha)) return false;

    // Out: a letter from Jana Nováková to a mobile number.
    DemoConsignment d;
    d.letter = Stored("Dobrý den, ceník pro příští čtvrtletí je hotový. Jana Nováková");
    ParticipantRecord to{};
    SetShort(to.JmenoUcastnika, 30, Stored("Pavel Černý"));
    SetShort(to.JmenoPosty, 8, "SMS");
    to.Kind = 'Q';
    SetShort(to.TelefonniCislo, sizeof to.TelefonniCislo - 1, kSmsAddressee);
    if (!WriteLetter(praha, d, Stored("Ceník"), 0x1a, Stored("Jana Nováková"), to)) return false;
    std::printf("  Jana Nováková (PRAHA) writes to Pavel Černý at SMS %s: consignment %08lx, %zu characters\n",
                kSmsAddressee, static_cast<unsigned long>(d.cover.Number), d.letter.size());

    // In: a message from a mobile, stored on the phone; when it is deleted
    // the mailbox is looked at.
    const std::string incoming = Stored("Balík dorazil v pořádku, děkuji. Objednám další v pátek. Karel");
    const std::string mailbox = praha.office.Mailbox(kOwner);
    std::vector<int> coversAtDelete;
    const std::string sock = c.linuxRoot + "/gsm-praha.sock";
    modemsim::ModemConfig gsm;
    gsm.number = kPhoneNumber;
    gsm.gsmPhone = true;
    modemsim::Simulator sim;
    if (!Check(sim.AddSocketModem(gsm, sock), "the GSM modem not made")) return false;
    sim.WithGsmPhone(kPhoneNumber, [&](modemsim::GsmPhone& phone) {
        phone.messages.push_back({"SM", 1, 0, DeliverUnitHex(kSmsSender, incoming), kSmsSender,
                                  "26/12/19,10:15:00+04", Latin2ToAscii(incoming)});
        phone.onDelete = [&](const modemsim::GsmMessage&) { coversAtDelete.push_back(CoversIn(Linux(mailbox))); };
    });
    sim.Start();
    std::printf("  the phone on PRAHA's line 3 (COM%d, simulated GSM modem) holds 1 message from %s\n", kSmsCom,
                kSmsSender);

    // The gateway: at its start it collects the phone's messages, then it
    // sends its queue; it is asked to end once the queue is empty.
    Gateway gw;
    gw.output = Linux(praha.office.root) + "gateway-sms.txt";
    bool started = gw.StartOnSimLine(praha, 3, kSmsCom, sock);
    if (!Check(started, "cannot start zeqgate")) return false;
    std::printf("  PRAHA's gateway started (zeqgate, line 3 GSM): it takes the phone's messages in and sends its queue\n");
    auto queueEmpty = [&] {
        std::vector<plat::DirEntry> left;
        plat::SearchFolder(praha.office.outgoing + "*.zas", left);
        return left.empty();
    };
    bool done = WaitFor(kGatewayMs, [&] { return (queueEmpty() && Says(gw.Text(), "- odeslána.")) || gw.Ended(); });
    gw.Stop();
    const std::string out = gw.Text();
    c.gatewayOutputs += out;
    std::vector<modemsim::GsmSent> sent;
    std::vector<modemsim::GsmMessage> left;
    sim.WithGsmPhone(kPhoneNumber, [&](modemsim::GsmPhone& phone) {
        sent = phone.sent;
        left = phone.messages;
        phone.onDelete = nullptr;
    });
    sim.Stop();
    if (!Check(done && gw.status == 0, "the gateway did not send its queue and end")) {
        ShowTail(out);
        return false;
    }
    for (const char* what : {"Přijato (SMS - \"SM\"", "Navazuji spojení", "- odeslána.", "Odesláno (zásilek)"})
        if (!LineWith(out, what).empty()) std::printf("  %s\n", LineWith(out, what).c_str());
    if (!Check(!Says(out, c.smsPin), "the PIN reached the gateway's log")) return false;

    // What the phone was given.
    if (!Check(sent.size() == 1 && !sent[0].refused, "the phone did not take one message")) return false;
    std::string number, text;
    if (!Check(ReadSubmitUnit(sent[0].body, &number, &text), "the phone's message is not a whole SMS-SUBMIT unit"))
        return false;
    std::printf("  the phone sent %s (%zu octets as a PDU): to %s, \"%s\"\n", sent[0].command.c_str(),
                sent[0].body.size() / 2, number.c_str(), Shown(text).c_str());
    std::printf("  PRAHA's output folder now holds %s consignment(s); the gateway ended when asked (exit code %d)\n",
                queueEmpty() ? "0" : "some", gw.status);
    const std::string subscriber = std::string(kSmsAddressee).substr(4);
    if (!Check(number.size() >= subscriber.size() &&
                   number.compare(number.size() - subscriber.size(), subscriber.size(), subscriber) == 0 &&
                   text == d.letter,
               "the message does not carry the number and the letter") ||
        !Check(queueEmpty(), "the consignment is still queued"))
        return false;
    p.smsSent = true;

    // What was taken in.
    OfficeInUse in(praha);
    const uint8_t* key = PostOfficeKeyField(praha.config);
    std::vector<plat::DirEntry> covers;
    plat::SearchFolder(mailbox + "*.zas", covers);
    if (!Check(covers.size() == 1, "not one consignment in the owner's mailbox")) return false;
    CoverRecord cover{};
    if (!Check(DejPruvodku(&cover, (mailbox + covers[0].name).c_str(), static_cast<int32_t>(kOwner), key) == 1,
               "the cover cannot be read"))
        return false;
    const std::string base = mailbox + covers[0].name.substr(0, covers[0].name.size() - 4);
    const std::string letter = ReadDeciphered(base + ".dop", cover.CipherMode, static_cast<int32_t>(kOwner));
    std::printf("  in mailbox %08lx: %s, from %s@%s (kind %c), \"%s\"\n", static_cast<unsigned long>(kOwner),
                covers[0].name.c_str(), ShortText(cover.Odesilatel.JmenoUcastnika).c_str(),
                ShortText(cover.Odesilatel.JmenoPosty).c_str(), cover.Odesilatel.Kind, Shown(letter).c_str());
    std::printf("  the phone deleted the message when the mailbox held %d cover(s); it now holds %zu message(s)\n",
                coversAtDelete.empty() ? -1 : coversAtDelete[0], left.size());
    if (!Check(ShortText(cover.Odesilatel.JmenoUcastnika) == kSmsSender && ShortText(cover.Odesilatel.JmenoPosty) == "SMS" &&
                   cover.Odesilatel.Kind == 'Q' && letter == incoming,
               "the consignment does not hold the sender and the text") ||
        !Check(coversAtDelete == std::vector<int>{1} && left.empty(),
               "the message was not deleted from the phone once it was filed"))
        return false;
    p.smsReceived = true;
    return true;
}

}  // namespace zeqdemo
