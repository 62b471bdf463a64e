// Step 9 of part one: a voice message on BRNO's answering machine.
//
// BRNO's line 3 is a voice modem of the modem simulator speaking the ZyXEL
// dialect, on a Unix socket that the gateway opens as its COM port.  The
// greeting "mzeq.vcg" lies in BRNO's mail folder.  BRNO's gateway runs as a
// zeqgate process on line 3; a caller rings the line twice (the modem's
// RING lines), the gateway answers at the second ring, plays the greeting
// and records what the caller says: 4-bit ADPCM that the simulated modem
// sends after "AT+VRX", made here by sox and the pvf tools from a tone and
// ended by the modem's DLE ETX.  The gateway files it in the owner's
// mailbox as a consignment from "HLAS"; it is read back with the store's
// readers and the voice file's own header reader.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_probe.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"
#include "tools/zeqdemo/demo_gateway.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

namespace {

constexpr int kVoiceCom = 22;              // BRNO's line 3
constexpr int kGatewayMs = 180000;
constexpr int kToolMs = 60000;
constexpr uint32_t kOwner = 1;             // the mailbox messages are filed in
constexpr int kCompression = 4;            // ZyXEL 4-bit ADPCM
constexpr int kBitsPerSample = 4;
const char* const kModemNumber = "543210003";
const char* const kDle = "\x10";

// The modem's side of voice data: each DLE sent as DLE DLE.
std::string Shielded(const std::string& data) {
    std::string out;
    for (char ch : data) {
        out += ch;
        if (ch == kDle[0]) out += ch;
    }
    return out;
}

// A sound as the ZyXEL modem's 4-bit ADPCM at 9600 Hz: sox makes it
// (synth arguments), wavtopvf and pvftormd turn it into the modem's data;
// the 32-byte RMD header is left off.  Empty on failure.
std::string ModemAdpcm(const DemoContext& c, const std::string& name, const std::vector<std::string>& synth) {
    const std::string base = c.linuxRoot + "/" + name;
    std::vector<std::string> sox = {"sox", "-n", "-r", "9600", "-c", "1", "-b", "16", base + ".wav", "synth"};
    sox.insert(sox.end(), synth.begin(), synth.end());
    const std::vector<std::vector<std::string>> runs = {
        sox, {"wavtopvf", base + ".wav", base + ".pvf"}, {"pvftormd", "ZyXEL_2864", "4", base + ".pvf", base + ".rmd"}};
    for (const auto& args : runs) {
        Gateway tool;   // a program with its output in a file
        tool.output = base + ".txt";
        if (!tool.Start(args) || !tool.WaitEnd(kToolMs) || tool.status != 0) {
            std::printf("  %s did not run (scripts/install-deps.sh installs sox and mgetty-pvftools)\n", args[0].c_str());
            return "";
        }
    }
    std::string all = ReadRaw(plat::ToDosPath(base + ".rmd"));
    for (const char* ext : {".wav", ".pvf", ".rmd", ".txt"}) plat::RemoveFile(plat::ToDosPath(base + ext));
    return all.size() > 32 ? all.substr(32) : "";
}

// BRNO's line 3: a ZyXEL voice modem on kVoiceCom that answers at the
// second ring and keeps messages of at most 30 s, and the greeting.
bool AddVoiceLine(const ExchangeOffice& x, const std::string& greeting) {
    const std::string section =
        "[gzeqpc3]\r\nMainMode=gaTelefon\r\nSubMode=gaMailZeq,gaVoice\r\nComPath=COM" + std::to_string(kVoiceCom) +
        "\r\nSpeed=38400\r\nReset=ATZ\r\nKonfig=ATE1V1X4\r\nRings=2\r\nReadQueue=1\r\nActivation=2\r\n"
        "VoiceMode=ZyXEL\r\nVoiceCompression=" + std::to_string(kCompression) + "\r\nVoiceDuration=30\r\n";
    VoiceFileHeader h;
    BuildVoiceFileHeader(&h, kCompression, 0, VoiceSampleRate(VOICE_ZYXEL, kCompression), "mzeq", 0);
    const std::string vcg = std::string(reinterpret_cast<const char*>(&h), sizeof h) + greeting;
    return Check(AddLineSection(x, 3, section) && WriteWhole(x.office.postOffice + "mzeq.vcg", vcg),
                 "the voice line section or the greeting not written");
}

}  // namespace

bool StepVoice(DemoContext& c) {
    ExchangeOffice& brno = c.brno;
    const std::string greeting = ModemAdpcm(c, "greeting", {"1", "sine", "660"});
    const std::string message = ModemAdpcm(c, "message", {"3", "sine", "300-1200"});
    if (!Check(!greeting.empty() && !message.empty(), "the sounds were not made")) return false;
    if (!AddVoiceLine(brno, greeting)) return false;
    const uint16_t rate = VoiceSampleRate(VOICE_ZYXEL, kCompression);
    std::printf("  BRNO's line 3 (COM%d): a simulated ZyXEL voice modem; greeting mzeq.vcg of %zu bytes (%.1f s)\n",
                kVoiceCom, greeting.size(), greeting.size() * 8.0 / (kBitsPerSample * rate));

    modemsim::ModemConfig modem;
    modem.number = kModemNumber;
    modem.transcript = modemsim::ZyxelVoiceTranscript();
    modem.voice.on = true;
    modem.voice.receiveStream = Shielded(message) + kDle + "\x03\r\nOK\r\n";
    const std::string sock = c.linuxRoot + "/voice-brno.sock";
    modemsim::Simulator sim;
    if (!Check(sim.AddSocketModem(modem, sock), "the voice modem not made")) return false;
    sim.Start();

    Gateway gw;
    gw.output = Linux(brno.office.root) + "gateway-voice.txt";
    bool started = gw.StartOnSimLine(brno, 3, kVoiceCom, sock);
    if (!Check(started, "cannot start zeqgate")) return false;
    std::printf("  BRNO's gateway started (zeqgate, line 3 voice): it sets the modem up and waits for calls\n");

    // The caller rings once the gateway reads its line; a ring more once the
    // gateway has counted the first.
    auto ready = [&] { return Says(gw.Text(), "Načteno (zásilek)") || gw.Ended(); };
    auto filed = [&] {
        const std::string t = gw.Text();
        size_t at = t.find("Receive Voice Shutdown");
        return (at != std::string::npos && t.find("log: ----", at) != std::string::npos) || gw.Ended();
    };
    bool ok = WaitFor(kGatewayMs, ready) && !gw.Ended();
    if (ok) {
        std::printf("  a caller rings BRNO's line\n");
        sim.SendUnsolicited(kModemNumber, "\r\nRING\r\n");
        ok = WaitFor(kGatewayMs, [&] { return Says(gw.Text(), "Ring 1\n") || gw.Ended(); }) && !gw.Ended();
    }
    if (ok) {
        sim.SendUnsolicited(kModemNumber, "\r\nRING\r\n");
        ok = WaitFor(kGatewayMs, filed) && !gw.Ended();
    }
    gw.Stop();
    const std::string out = gw.Text();
    c.gatewayOutputs += out;
    const std::vector<std::string> played = sim.PlayedStreams(kModemNumber);
    const std::vector<std::string> commands = sim.Commands(kModemNumber);
    sim.Stop();
    if (!Check(ok && gw.status == 0, "the gateway did not answer the call, file the message and end")) {
        ShowTail(out);
        return false;
    }
    for (const char* what : {"Ring 1", "Ring 2", "Playing OutFile", "End of stream detected", "Receive Voice Shutdown"})
        if (!LineWith(out, what).empty()) std::printf("  %s\n", LineWith(out, what).c_str());
    bool recorded = false;
    for (const std::string& command : commands) recorded = recorded || command == "AT+VRX";
    std::printf("  the modem played %zu stream(s) to the caller and was asked to record (AT+VRX): %s\n", played.size(),
                recorded ? "yes" : "no");
    if (!Check(played.size() == 1 && played[0] == Shielded(greeting) + kDle + "\x03" && recorded,
               "the greeting was not played before the recording"))
        return false;

    // The consignment in the owner's mailbox.
    OfficeInUse in(brno);
    const std::string mailbox = brno.office.Mailbox(kOwner);
    std::vector<plat::DirEntry> covers;
    plat::SearchFolder(mailbox + "*.zas", covers);
    if (!Check(covers.size() == 1, "not one consignment in the owner's mailbox")) return false;
    CoverRecord cover{};
    const uint8_t* key = PostOfficeKeyField(brno.config);
    if (!Check(DejPruvodku(&cover, (mailbox + covers[0].name).c_str(), static_cast<int32_t>(kOwner), key) == 1,
               "the cover cannot be read"))
        return false;
    const std::string base = mailbox + covers[0].name.substr(0, covers[0].name.size() - 4);
    AttachmentRecord att{};
    const bool listed =
        ReadAttachmentRecord(&att, &cover, (base + ".!!!").c_str(), static_cast<int32_t>(kOwner)) == 0;
    const std::string file = ReadDeciphered(base + ".!!!", cover.CipherMode, static_cast<int32_t>(kOwner));
    std::printf("  in mailbox %08lx: %s, from %s@%s (kind %c), %u attachment(s): %s of %lu bytes, %u s on the line\n",
                static_cast<unsigned long>(kOwner), covers[0].name.c_str(), ShortText(cover.Odesilatel.JmenoUcastnika).c_str(),
                ShortText(cover.Odesilatel.JmenoPosty).c_str(), cover.Odesilatel.Kind,
                static_cast<unsigned>(cover.AttachmentCount), listed ? ShortText(att.Name).c_str() : "?",
                static_cast<unsigned long>(att.Size), static_cast<unsigned>(cover.Counter));
    if (!Check(ShortText(cover.Odesilatel.JmenoUcastnika) == "HLAS" && cover.Odesilatel.Kind == 'H' &&
                   cover.AttachmentCount == 1 && listed && att.Size == file.size(),
               "the cover is not that of a voice message"))
        return false;
    VoiceFileHeader header{};
    uint16_t compression = 0;
    uint32_t offset = 0;
    const int kind = ParseVoiceFileHeader(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &header,
                                          &compression, &offset);
    const std::string samples = kind == VOICE_FILE_OWN ? file.substr(offset) : "";
    const double seconds = samples.size() * 8.0 / (kBitsPerSample * (header.sampleRate ? header.sampleRate : 1));
    std::printf("  voice file: header \"%.5s\" version %04x, compression %u (4-bit ADPCM), %u Hz, name \"%.39s\"\n",
                header.magic, header.version, compression, header.sampleRate, header.name);
    std::printf("  the caller's message: %zu bytes, %.1f s, %s\n", samples.size(), seconds,
                samples == message ? "the samples the modem sent" : "NOT the samples the modem sent");
    if (!Check(kind == VOICE_FILE_OWN && compression == kCompression && header.sampleRate == rate && samples == message,
               "the voice file does not hold the caller's message"))
        return false;
    c.phone.voiceFiled = true;
    return true;
}

}  // namespace zeqdemo
