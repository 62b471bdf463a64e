// The modem simulator: Hayes-style modems on simulated lines (a Unix socket
// speaking the framed simulated-line protocol, with carrier, ring, DSR, CTS
// and DTR) or on ptys (bytes only), joined by a small telephone exchange so
// that two of them can dial each other by number.
//
// One thread runs every modem of a Simulator.  The calls below may be made
// from any thread.
//
// Extension points for later dialects: per-modem transcript tables (a command
// text and the lines it answers), per-number dial outcomes, and unsolicited
// texts pushed to a terminal at any moment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modemsim {

// What the exchange does with a call to a number.
enum class DialOutcome {
    kRing,        // the called modem rings (or NO CARRIER when no modem has the number)
    kBusy,
    kNoAnswer,
    kNoCarrier,
    kNoDialTone,
};

// One command with a fixed answer: the text after "AT" (upper case, without
// the CR), the information lines it gives and its final result text.  A
// command ending in '*' matches every command that begins with the rest.  A
// non-empty raw answer is sent byte for byte instead of lines and final (see
// modem_answers.h); an entry with no lines, no final and no raw answer makes
// the modem stay silent.
struct TranscriptEntry {
    std::string command;
    std::vector<std::string> lines;
    std::string final = "OK";
    std::string raw;
    // GSM message entry ("+CMGS"): when set, the answer above is the prompt;
    // the modem then takes the bytes up to Ctrl-Z as the message (ESC drops
    // it) and answers afterText raw.
    std::string afterText;
    // Answers one command only: the entry is gone once it has answered, so
    // that the next entry for the same command answers the next time (a
    // fax modem's reports page after page).
    bool once = false;
};

// Voice mode (class 8) of a modem.  After VRX the modem answers CONNECT and
// sends receiveStream as it stands (the test shields its DLEs and ends it
// with an event; a stream that holds DLE ETX leaves voice mode after it);
// a DLE '!' from the terminal then ends the recording with
// DLE ETX and OK, unless answerTerminate is false (a modem that never
// confirms).  After VTX it takes every byte up to DLE ETX or DLE 0x14 as the
// played stream and answers OK; playEvent is sent to the terminal once
// playEventAfter bytes of the stream have come.  Other voice commands (+V...,
// #V..., #CLS, +FCLASS=8, +FLO, S39.7) are answered OK, "A" with VCON,
// unless a transcript entry answers them first.
struct VoiceConfig {
    bool on = false;
    std::string receiveStream;
    bool answerTerminate = true;
    std::string playEvent;
    size_t playEventAfter = 0;
};

struct ModemConfig {
    std::string number;                 // its number at the exchange
    uint32_t connectSpeed = 14400;      // CONNECT <min of both ends>
    std::string connectSuffix;          // e.g. "/ARQ"
    uint32_t ringIntervalMs = 1000;     // RING cadence at the callee
    uint32_t ringOnMs = 300;            // ring indicator on-time per ring
    uint32_t answerWaitMs = 30000;      // caller gives up (NO CARRIER) after this
    uint32_t escapeGuardMs = 1000;      // silence around "+++"
    uint32_t autoAnswerRings = 0;       // S0 after a reset: answer after this many rings (0 never)
    bool noDialTone = false;            // every dial gets NO DIALTONE
    std::string noDialToneText = "NO DIALTONE";
    std::vector<TranscriptEntry> transcript;
    VoiceConfig voice;
    // A GSM phone (gsm_phone.h) answers the "+C" commands it knows before
    // the transcript is asked.
    bool gsmPhone = false;
};

class GsmPhone;

struct SimulatorImpl;

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // A modem whose terminal side is a Unix socket at socketPath (open it as
    // "sim:<socketPath>").  false when the socket cannot be made.
    bool AddSocketModem(const ModemConfig& cfg, const std::string& socketPath);
    // A modem on a new pty; the terminal opens the returned slave path
    // (empty on failure).
    std::string AddPtyModem(const ModemConfig& cfg);

    // Outcome for calls to a number (default kRing).
    void SetDialOutcome(const std::string& number, DialOutcome outcome);
    // Outcomes for the next calls to a number, one per call, in order; the
    // last one stays for the calls after them.
    void SetDialOutcomes(const std::string& number, const std::vector<DialOutcome>& outcomes);
    // Dial strings the modem was asked to dial (after "ATD"), oldest first.
    std::vector<std::string> Dialled(const std::string& number);
    void SetNoDialTone(const std::string& number, bool on);
    void AddTranscript(const std::string& number, const TranscriptEntry& entry);
    // Sends text to the terminal of the modem as it stands (no CR LF added).
    void SendUnsolicited(const std::string& number, const std::string& text);
    // Raises or drops the ring indicator of a modem's line by hand, as a
    // ringing line does, without a call or a RING text.
    void SetRingIndicator(const std::string& number, bool on);

    // What a test may ask about a modem.
    bool InCall(const std::string& number);
    bool TerminalConnected(const std::string& number);
    bool Dtr(const std::string& number);
    uint32_t TerminalSpeed(const std::string& number);   // last framing asked
    std::string LastCommand(const std::string& number);  // last AT command line
    // The messages entered after a prompt, oldest first.
    std::vector<std::string> EnteredTexts(const std::string& number);
    // Every AT command line the modem took, oldest first.
    std::vector<std::string> Commands(const std::string& number);
    // The streams the terminal played in voice mode (as they came, DLE ETX
    // included), oldest first.
    std::vector<std::string> PlayedStreams(const std::string& number);
    // Changes the voice configuration of a modem.
    void SetVoice(const std::string& number, const VoiceConfig& voice);
    // Runs f on the GSM phone of a modem (its messages, phone book, sent
    // messages and knobs) while the simulator holds still; false when the
    // modem has no phone.
    bool WithGsmPhone(const std::string& number, const std::function<void(GsmPhone&)>& f);

    void Start();
    void Stop();

private:
    std::unique_ptr<SimulatorImpl> impl_;
};

}  // namespace modemsim
