// A voice modem of the modem simulator on a COM port of its own, with the
// gateway's voice line opened on it, and the byte helpers of voice-mode
// tests: DLE shielding as a modem does it, DLE doubling as the terminal does
// it, and voice data made by mgetty's pvftools from a sox tone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/voice/voice_probe.h"
#include "platform/dos_path.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

namespace voicetest {

inline const char* kNumber = "700";

// The modem's side of recorded audio: each DLE sent as DLE DLE.
inline std::string Shield(const std::string& data) {
    std::string out;
    for (char c : data) {
        out += c;
        if (c == 0x10) out += c;
    }
    return out;
}
inline std::string Doubled(const std::string& data) { return Shield(data); }
inline std::string Dle(char code) { return std::string("\x10") + code; }

inline std::string Dos(const std::string& linuxPath) { return plat::ToDosPath(linuxPath); }

inline std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A voice modem's settings: voice mode on, and what it sends once a
// recording starts.
inline modemsim::VoiceConfig VoiceOn(const std::string& receiveStream = {}) {
    modemsim::VoiceConfig voice;
    voice.on = true;
    voice.receiveStream = receiveStream;
    return voice;
}

struct VoiceSim {
    VoiceSim(const std::vector<modemsim::TranscriptEntry>& transcript, const modemsim::VoiceConfig& voice,
             int com = 61) : com(com) {
        modemsim::ModemConfig cfg;
        cfg.number = kNumber;
        cfg.transcript = transcript;
        cfg.voice = voice;
        lines.Add(com, cfg, false);
        lines.Start();
        opened = OpenVoicePort(&port, static_cast<uint8_t>(com - 1));
        if (opened == 0) zeqtest::Eventually([&] { return lines.sim.TerminalConnected(kNumber); });
    }
    ~VoiceSim() {
        if (VoicePort == port) VoicePort = nullptr;
        if (port) CloseVoicePort(&port);
    }
    VoiceSim(const VoiceSim&) = delete;
    VoiceSim& operator=(const VoiceSim&) = delete;
    modemsim::Simulator& sim() { return lines.sim; }
    std::vector<std::string> Commands() { return lines.sim.Commands(kNumber); }
    bool Sent(const std::string& command) {
        for (const auto& c : Commands())
            if (c == command) return true;
        return false;
    }

    int com;
    zeqtest::SimModemLines lines{"voice"};
    PortRecord* port = nullptr;
    int opened = -1;
};

// A one-second 440 Hz tone at full scale and the rate, as the modem's data
// (pvftormd modemType compression): the 32-byte RMD header and the samples.
// Empty on failure.
struct Rmd {
    std::string header;
    std::string samples;
};
inline Rmd ToneAsModemData(const zeqtest::TempDir& dir, const std::string& modemType, int compression, int rate) {
    Rmd r;
    const std::string wav = dir.file("tone.wav"), pvf = dir.file("tone.pvf"), rmd = dir.file("tone.rmd");
    if (zeqtest::Run({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", wav, "synth", "1", "sine",
                      "440", "gain", "-n"}).status != 0)
        return r;
    if (zeqtest::Run({"wavtopvf", wav, pvf}).status != 0) return r;
    if (zeqtest::Run({"pvftormd", modemType, std::to_string(compression), pvf, rmd}).status != 0) return r;
    std::string all = AsString(zeqtest::ReadBytes(rmd));
    if (all.size() <= 32) return r;
    r.header = all.substr(0, 32);
    r.samples = all.substr(32);
    return r;
}

}  // namespace voicetest
