/*
 * Plays a set of telephone modems, each reached over a Unix socket or a pty, and joins calls
 * between them in memory. One thread runs the loop: it fires the timers, writes queued output,
 * waits in poll and reads the terminals. Bytes read go to the voice, online or command handler by
 * the modem's mode, and answers or data for the far end are queued in the receiving modem's output
 * buffer. One mutex guards all of this and is released only around the poll, which is when the
 * public methods, called from other threads, get their turn.
 */
#include "tests/modemsim/modemsim.h"

#include "platform/serial/serial_line.h"
#include "tests/modemsim/gsm_phone.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

namespace modemsim {

namespace {

// Taken from the steady clock, so that a change of the system time cannot stretch or cut rings,
// guard times and dial deadlines.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

constexpr size_t kMaxCommandLine = 255;
// Loop stops reading a terminal while its peer has this much unsent output. It is a soft limit,
// because the read that crosses it is still queued whole.
constexpr size_t kBackpressure = 256 * 1024;

// Compares the whole text, so "CONNECT 14400" is not found and gives -1; callers with such a text
// pass their own code to Result.
int NumericCode(const std::string& text) {
    static const struct { const char* text; int code; } table[] = {
        {"OK", 0}, {"CONNECT", 1}, {"RING", 2}, {"NO CARRIER", 3}, {"ERROR", 4},
        {"NO DIALTONE", 6}, {"NO DIAL TONE", 6}, {"BUSY", 7}, {"NO ANSWER", 8},
    };
    for (const auto& e : table)
        if (text == e.text) return e.code;
    return -1;
}

// A speed that is not in the table gets 1, the code of a plain CONNECT; 9600 gives 12, 33600 gives
// 1.
int ConnectCode(uint32_t speed) {
    static const struct { uint32_t speed; int code; } table[] = {
        {1200, 5}, {2400, 10}, {4800, 11}, {9600, 12}, {7200, 13}, {12000, 14},
        {14400, 15}, {19200, 16}, {38400, 17}, {57600, 18}, {115200, 19},
    };
    for (const auto& e : table)
        if (e.speed == speed) return e.code;
    return 1;
}

// The command comes upper-cased and without its "AT", so a pattern with small letters does not
// match. "+CPIN=*" compares six characters and accepts "+CPIN=1234"; a lone "*" accepts
// everything, and an empty pattern only a bare "AT".
bool TranscriptMatches(const std::string& pattern, const std::string& command) {
    if (!pattern.empty() && pattern.back() == '*')
        return command.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == command;
}

// kDialing and kRinging are the two ends of a call that is not yet answered. In kOnlineCommand the
// call still stands but the terminal's bytes are taken as commands. Every state but kIdle goes
// with a peer.
enum class State { kIdle, kDialing, kRinging, kOnline, kOnlineCommand };

// The peer link runs both ways: Dial sets it on both modems, and whatever ends the call must clear
// it on both. Modems are held by pointer and stay until the simulator is destroyed, so peer stays
// valid when more are added.
struct Modem {
    ModemConfig cfg;
    bool isPty = false;
    std::string socketPath;
    int listenFd = -1;
    int termFd = -1;
    int ptySlaveFd = -1;
    // The start of a frame whose end has not been read yet; used for socket terminals only.
    std::vector<uint8_t> parse;
    std::vector<uint8_t> out;    // to the terminal; unsent from outOff
    size_t outOff = 0;
    bool dtr = false;
    uint32_t termSpeed = 0;

    bool echo = true, verbose = true, quiet = false;
    bool dtrHangsUp = true;
    // Only S0, the number of rings before an automatic answer, changes what the modem does; the
    // others are just stored and read back.
    int sreg[100] = {};
    std::string line;
    std::string lastCommand;
    bool entering = false;       // taking a message up to Ctrl-Z
    std::string entered;
    std::string afterText;
    std::vector<std::string> enteredTexts;
    std::vector<std::string> dialled;
    std::vector<std::string> commands;

    enum class Voice { kNone, kReceive, kTransmit } voice = Voice::kNone;
    // The last voice byte was a DLE (0x10), so the next byte decides what the pair means.
    bool voiceDle = false;
    std::string playing;
    // Counts data bytes and not the DLE that goes before one, so a doubled DLE counts once.
    size_t playedData = 0;
    bool playEventSent = false;
    std::vector<std::string> played;
    std::unique_ptr<GsmPhone> gsm;
    bool gsmEntering = false;    // the message being taken goes to the phone

    State state = State::kIdle;
    Modem* peer = nullptr;
    uint64_t dialDeadline = 0;
    uint64_t nextRingAt = 0, ringOffAt = 0;
    int rings = 0;
    bool ri = false, dcd = false;
    std::vector<uint8_t> held;   // data that came while in online-command mode

    uint64_t lastDataAt = 0;
    int plusCount = 0;
    uint64_t escapeAt = 0;       // "+++" seen; waiting for the guard after it
    // 0xFF stands for no status sent yet. It is put back for each new terminal, so that the first
    // status is not held back as a repeat.
    uint8_t lastStatusSent = 0xFF;

    // Needs cfg to be filled in first, because S0 comes from it. The call, the queued output and
    // the logs are left alone.
    void ResetSettings() {
        echo = true;
        verbose = true;
        quiet = false;
        dtrHangsUp = true;
        std::fill(std::begin(sreg), std::end(sreg), 0);
        sreg[0] = static_cast<int>(cfg.autoAnswerRings);
        sreg[7] = 50;
        sreg[12] = 50;
    }
};

}  // namespace

// The methods expect mu to be held by their caller, except Loop, which takes it itself, and the
// constructor and destructor, which run without the thread.
struct SimulatorImpl {
    std::mutex mu;
    std::vector<std::unique_ptr<Modem>> modems;
    std::map<std::string, DialOutcome> outcomes;
    // Outcomes for successive calls to a number; they go before the fixed one in outcomes.
    std::map<std::string, std::deque<DialOutcome>> sequences;
    std::thread thread;
    bool running = false;
    bool stop = false;
    // A byte written to this pipe ends the loop's poll early. Both ends are non-blocking, as the
    // loop reads until nothing is left. Without the pipe, poll passes over the -1 and a change
    // waits for the timeout, at most 200 ms.
    int wake[2] = {-1, -1};

    SimulatorImpl() {
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    }
    // Runs after Simulator's destructor has stopped the thread, so nothing else uses these
    // descriptors when they are closed.
    ~SimulatorImpl() {
        for (auto& m : modems) {
            if (m->termFd >= 0) close(m->termFd);
            if (m->listenFd >= 0) close(m->listenFd);
            if (m->ptySlaveFd >= 0) close(m->ptySlaveFd);
            if (!m->socketPath.empty()) unlink(m->socketPath.c_str());
        }
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
    }

    // If the pipe is full the byte is lost, but the bytes already in it wake the loop just as
    // well.
    void Wake() {
        if (wake[1] >= 0) {
            char c = 1;
            (void)!write(wake[1], &c, 1);
        }
    }

    // With two modems of the same number, the one added first is found.
    Modem* Find(const std::string& number) {
        for (auto& m : modems)
            if (m->cfg.number == number) return m.get();
        return nullptr;
    }

    // ---- terminal output ---------------------------------------------------

    void ToTerminal(Modem& m, const uint8_t* p, size_t n) {
        // Output for a modem without a terminal is dropped, not kept for the next one that
        // connects.
        if (m.termFd < 0 || n == 0) return;
        // Bytes are only queued here and FlushTerminal writes them. A pty carries plain bytes; on
        // a socket, data shares the stream with status frames and so has to be framed.
        if (m.isPty) m.out.insert(m.out.end(), p, p + n);
        else plat::EncodeSimFrame(plat::kSimData, p, n, m.out);
    }
    void ToTerminal(Modem& m, const std::string& s) {
        ToTerminal(m, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }

    // Sends the modem lines only when they differ from the last frame, so callers may call it
    // after any change. CTS and DSR are on in every status. A pty gets none, as its stream has no
    // frames.
    void SendStatus(Modem& m) {
        if (m.isPty || m.termFd < 0) return;
        uint8_t bits = plat::kModemCts | plat::kModemDsr;
        if (m.ri) bits |= plat::kModemRing;
        if (m.dcd) bits |= plat::kModemCarrier;
        if (bits == m.lastStatusSent) return;
        m.lastStatusSent = bits;
        plat::EncodeSimFrame(plat::kSimStatus, &bits, 1, m.out);
    }

    // The default code of -2 means that the number is looked up from the text. Callers pass a code
    // where the text varies, as with a connect speed or a configured dial tone text. A text
    // without a number goes out as 4. With verbose off, "BUSY" becomes "7" and a CR.
    void Result(Modem& m, const std::string& text, int code = -2) {
        if (m.quiet) return;
        if (m.verbose) {
            ToTerminal(m, "\r\n" + text + "\r\n");
        } else {
            if (code == -2) code = NumericCode(text);
            if (code < 0) code = 4;
            ToTerminal(m, std::to_string(code) + "\r");
        }
    }
    // Not held back by quiet, which silences result codes only: after ATQ1 a register query still
    // prints its value.
    void InfoLine(Modem& m, const std::string& text) {
        if (m.verbose) ToTerminal(m, "\r\n" + text + "\r\n");
        else ToTerminal(m, text + "\r\n");
    }

    // ---- calls -------------------------------------------------------------

    void StopRinging(Modem& m) {
        if (m.ri) {
            m.ri = false;
            SendStatus(m);
        }
    }

    // Both ends report the slower of the two speeds: 14400 calling 9600 gives "CONNECT 9600", or
    // code 12, on each side.
    void Connect(Modem& caller, Modem& callee) {
        uint32_t speed = std::min(caller.cfg.connectSpeed, callee.cfg.connectSpeed);
        for (Modem* m : {&caller, &callee}) {
            m->state = State::kOnline;
            m->ri = false;
            m->dcd = true;
            m->plusCount = 0;
            m->escapeAt = 0;
            // The guard time before "+++" is counted from here, so an escape cannot begin right
            // after the connect.
            m->lastDataAt = NowMs();
            Result(*m, "CONNECT " + std::to_string(speed) + m->cfg.connectSuffix, ConnectCode(speed));
            SendStatus(*m);
        }
    }

    // Ends m's call; the far end hears NO CARRIER.
    void HangUp(Modem& m) {
        Modem* p = m.peer;
        if (p) {
            // Read before the state is overwritten. A dialling or connected far end gets NO
            // CARRIER, while one that was only ringing just falls silent.
            bool wasConnected = p->state == State::kOnline || p->state == State::kOnlineCommand ||
                                p->state == State::kDialing;
            p->peer = nullptr;
            p->state = State::kIdle;
            p->dcd = false;
            p->held.clear();
            p->ri = false;
            if (wasConnected) Result(*p, "NO CARRIER");
            SendStatus(*p);
        }
        // Nothing is reported to m itself; the command or event that ended the call decides what
        // its terminal sees.
        m.peer = nullptr;
        m.state = State::kIdle;
        m.dcd = false;
        m.ri = false;
        m.held.clear();
        SendStatus(m);
    }

    void Dial(Modem& m, const std::string& dialString) {
        // Logged before any check, so calls that fail are counted too.
        m.dialled.push_back(dialString);
        std::string number;
        // Dial modifiers are dropped here: "T12,34" becomes "1234". The outcomes and the modem are
        // looked up by this form.
        for (char c : dialString)
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') number += c;
        if (m.cfg.noDialTone) {
            Result(m, m.cfg.noDialToneText, 6);
            return;
        }
        auto it = outcomes.find(number);
        DialOutcome o = it == outcomes.end() ? DialOutcome::kRing : it->second;
        auto seq = sequences.find(number);
        // Each call takes the front outcome, and the last one stays for good: with busy then ring,
        // the first call is busy and all later ones ring.
        if (seq != sequences.end() && !seq->second.empty()) {
            o = seq->second.front();
            if (seq->second.size() > 1) seq->second.pop_front();
        }
        switch (o) {
            case DialOutcome::kBusy: Result(m, "BUSY"); return;
            case DialOutcome::kNoAnswer: Result(m, "NO ANSWER"); return;
            case DialOutcome::kNoCarrier: Result(m, "NO CARRIER"); return;
            case DialOutcome::kNoDialTone: Result(m, m.cfg.noDialToneText, 6); return;
            case DialOutcome::kRing: break;
        }
        Modem* callee = Find(number);
        if (!callee) {
            Result(m, "NO CARRIER");
            return;
        }
        // A modem that calls itself, one that already has a call and one without a terminal all
        // count as busy.
        if (callee == &m || callee->state != State::kIdle || callee->termFd < 0) {
            Result(m, "BUSY");
            return;
        }
        // Both ends change together. The callee's first ring is due at once and is sent by the
        // next Timers pass; the caller then waits until an answer or the deadline.
        uint64_t now = NowMs();
        m.state = State::kDialing;
        m.peer = callee;
        m.dialDeadline = now + m.cfg.answerWaitMs;
        callee->state = State::kRinging;
        callee->peer = &m;
        callee->rings = 0;
        callee->nextRingAt = now;
    }

    // ---- commands ----------------------------------------------------------

    void Command(Modem& m, const std::string& raw) {
        // The phone, the transcript, the voice commands and the built-in parser are asked in this
        // order, and the first that takes the line answers it.
        std::string up;
        for (char c : raw) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Anything before "AT" is skipped, so stray characters ahead of a command do no harm to
        // it.
        size_t at = up.find("AT");
        if (at == std::string::npos) return;   // modems ignore what is not a command
        up = up.substr(at);
        m.lastCommand = up;
        // The log stops growing at 4096 commands; lastCommand goes on being updated.
        if (m.commands.size() < 4096) m.commands.push_back(up);
        std::string rest = up.substr(2);
        if (m.gsm) {
            std::string answer;
            bool prompt = false;
            // The phone gets the text in its original case. Upper-casing keeps the length, so the
            // position found in up holds for raw as well.
            if (m.gsm->Command(raw.substr(at + 2), answer, prompt)) {
                if (prompt) {
                    m.entering = true;
                    m.gsmEntering = true;
                    m.entered.clear();
                }
                ToTerminal(m, answer);
                return;
            }
        }
        // An entry stands in for the built-in command and its effects: with an entry for "Z", ATZ
        // neither hangs up nor resets the settings.
        for (auto it = m.cfg.transcript.begin(); it != m.cfg.transcript.end(); ++it) {
            if (TranscriptMatches(it->command, rest)) {
                // A copy, because erasing a one-time entry destroys it before its answer has been
                // sent.
                const TranscriptEntry e = *it;
                if (e.once) m.cfg.transcript.erase(it);
                if (!e.afterText.empty()) {
                    m.entering = true;
                    m.entered.clear();
                    m.afterText = e.afterText;
                }
                // Raw bytes go out whatever quiet and verbose say, and the entry's lines and final
                // are then ignored.
                if (!e.raw.empty()) {
                    ToTerminal(m, e.raw);
                    return;
                }
                for (const auto& l : e.lines) InfoLine(m, l);
                if (!e.final.empty()) Result(m, e.final);
                return;
            }
        }
        if (m.cfg.voice.on && VoiceCommand(m, rest)) return;
        size_t i = 0;
        // Reads a number at i and leaves i on the first character after it. Without digits the
        // default counts, so "ATE" is the same as "ATE0". The cap keeps a long run of digits from
        // overflowing the int.
        auto digit = [&](int dflt) {
            int v = 0;
            bool any = false;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
                v = v * 10 + (rest[i] - '0');
                if (v > 100000) v = 100000;
                ++i;
                any = true;
            }
            return any ? v : dflt;
        };
        // Commands of a line run from left to right and take effect at once, with a single OK at
        // the end. An error stops the line but undoes nothing: "ATE0S7" answers ERROR with the
        // echo already off.
        while (i < rest.size()) {
            char c = rest[i++];
            switch (c) {
                case ' ': break;
                case 'E': m.echo = digit(0) != 0; break;
                case 'V': m.verbose = digit(0) != 0; break;
                case 'Q': m.quiet = digit(0) != 0; break;
                case 'Z':
                    digit(0);
                    if (m.state != State::kIdle) HangUp(m);
                    m.ResetSettings();
                    break;
                case 'H':
                    digit(0);
                    if (m.state != State::kIdle) HangUp(m);
                    break;
                case 'A':
                    // Answering needs a modem that rings; its peer is the caller, hence the order
                    // of the arguments.
                    if (m.state == State::kRinging && m.peer) {
                        Connect(*m.peer, m);
                    } else {
                        Result(m, "NO CARRIER");
                    }
                    return;
                case 'D':
                    if (m.state != State::kIdle) {
                        Result(m, "ERROR");
                        return;
                    }
                    // The dial string is the whole rest of the line, so no command can follow it.
                    Dial(m, rest.substr(i));
                    return;
                case 'O':
                    digit(0);
                    if (m.state == State::kOnlineCommand && m.peer) {
                        m.state = State::kOnline;
                        m.lastDataAt = NowMs();
                        uint32_t speed = std::min(m.cfg.connectSpeed, m.peer->cfg.connectSpeed);
                        Result(m, "CONNECT " + std::to_string(speed) + m.cfg.connectSuffix, ConnectCode(speed));
                        // What the far end sent during command mode comes after the CONNECT line,
                        // before any newer data.
                        ToTerminal(m, m.held.data(), m.held.size());
                        m.held.clear();
                    } else {
                        Result(m, "NO CARRIER");
                    }
                    return;
                case 'S': {
                    int reg = digit(-1);
                    // Registers run from 0 to 99, and something has to follow the number: "S7"
                    // alone is an error, "S7=50" sets and "S7?" prints "050".
                    if (reg < 0 || reg >= 100 || i >= rest.size()) {
                        Result(m, "ERROR");
                        return;
                    }
                    if (rest[i] == '=') {
                        ++i;
                        m.sreg[reg] = digit(0);
                    } else if (rest[i] == '?') {
                        ++i;
                        char buf[8];
                        // The largest value digit can return is 100000, whose six digits and the
                        // terminating zero fit in the buffer.
                        snprintf(buf, sizeof buf, "%03d", m.sreg[reg]);
                        InfoLine(m, buf);
                    } else {
                        Result(m, "ERROR");
                        return;
                    }
                    break;
                }
                case 'I':
                    digit(0);
                    InfoLine(m, "ZEQ modem simulator");
                    break;
                // Accepted with their number and without effect, so that usual set-up strings get
                // their OK.
                case 'X': case 'L': case 'M': case 'B': case 'W': case 'T': case 'P':
                    digit(0);
                    break;
                case '&':
                    if (i >= rest.size()) {
                        Result(m, "ERROR");
                        return;
                    }
                    {
                        // Letters other than F and D are accepted too, and their number is
                        // skipped.
                        char what = rest[i++];
                        int v = digit(0);
                        if (what == 'F') m.ResetSettings();
                        if (what == 'D') m.dtrHangsUp = v != 0;   // &D0: DTR is ignored
                    }
                    break;
                default:
                    Result(m, "ERROR");
                    return;
            }
        }
        Result(m, "OK");
    }

    void CommandBytes(Modem& m, const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            char c = static_cast<char>(p[k]);
            if (m.state == State::kDialing) {
                // A key pressed while dialling abandons the call.
                HangUp(m);
                Result(m, "NO CARRIER");
                continue;
            }
            // Echoed before the byte is acted on, so the terminal sees its own CR ahead of the
            // answer.
            if (m.echo) ToTerminal(m, &p[k], 1);
            if (m.entering) {
                // Ctrl-Z (0x1A) stores the text and sends the reply; ESC (0x1B) drops it without a
                // reply. Either one brings the modem back to taking commands.
                if (c == 0x1A || c == 0x1B) {
                    m.entering = false;
                    // Has to be worked out before the flag is cleared on the next line, as it
                    // decides whether the phone or the transcript's afterText replies.
                    const bool toPhone = m.gsmEntering && m.gsm;
                    m.gsmEntering = false;
                    if (c == 0x1A) {
                        m.enteredTexts.push_back(m.entered);
                        ToTerminal(m, toPhone ? m.gsm->Entered(m.entered) : m.afterText);
                    }
                } else if (m.entered.size() < 4096) {
                    m.entered += c;
                }
                continue;
            }
            if (c == '\r') {
                std::string l;
                l.swap(m.line);
                Command(m, l);
            } else if (c == '\n') {
            } else if (c == 8 || c == 127) {
                if (!m.line.empty()) m.line.pop_back();
            } else if (m.line.size() < kMaxCommandLine) {
                m.line += c;
            } else {
                // The 256th character throws the whole line away, and what follows starts a new
                // one.
                m.line.clear();
                Result(m, "ERROR");
            }
        }
    }

    void OnlineBytes(Modem& m, const uint8_t* p, size_t n) {
        // One time serves for the whole block, so bytes read together count as having come without
        // a gap.
        uint64_t now = NowMs();
        size_t from = 0;
        for (size_t k = 0; k < n; ++k) {
            if (!m.escapeAt && m.plusCount == 0) {
                // Nothing of an escape under way: only a '+' can start one.
                const void* plus = std::memchr(p + k, '+', n - k);
                size_t next = plus ? static_cast<size_t>(static_cast<const uint8_t*>(plus) - p) : n;
                if (next > k) {
                    // Bytes jumped over count as data: in "ab+++" the first '+' comes 0 ms after
                    // the 'b', so with a guard time above 0 it starts no escape.
                    m.lastDataAt = now;
                    k = next;
                    if (k == n) break;
                }
            }
            uint8_t c = p[k];
            // A byte has come before the guard after "+++" ran out. It cancels the escape unless
            // it is an 'A', which is taken as the start of a command.
            if (m.escapeAt) {
                m.escapeAt = 0;
                m.plusCount = 0;
                if (c == 'A' || c == 'a') {
                    // "+++AT...": back to command mode at once.
                    Forward(m, p + from, k - from);
                    m.state = State::kOnlineCommand;
                    CommandBytes(m, p + k, n - k);
                    m.lastDataAt = now;
                    return;
                }
            }
            // The guard time is asked for before the first '+' only; the other two must follow
            // with no other byte between them. The third sets escapeAt, and Timers finishes the
            // escape.
            if (c == '+' && (m.plusCount > 0 || now - m.lastDataAt >= m.cfg.escapeGuardMs)) {
                if (++m.plusCount == 3) m.escapeAt = now;
            } else {
                m.plusCount = 0;
            }
            m.lastDataAt = now;
        }
        Forward(m, p + from, n - from);
    }

    void Forward(Modem& m, const uint8_t* p, size_t n) {
        // A far end in command mode gets the data later, when ATO takes it back online.
        if (!m.peer || n == 0) return;
        if (m.peer->state == State::kOnline) ToTerminal(*m.peer, p, n);
        else if (m.peer->state == State::kOnlineCommand) m.peer->held.insert(m.peer->held.end(), p, p + n);
    }

    // ---- voice mode ----------------------------------------------------------

    bool VoiceCommand(Modem& m, const std::string& rest) {
        // False hands the line on to the built-in parser. VRX and VTX are looked for anywhere in
        // the line, since their prefix differs between makes of modem.
        auto starts = [&](const char* s) { return rest.compare(0, std::strlen(s), s) == 0; };
        if (rest.find("VRX") != std::string::npos) {
            Result(m, "CONNECT");
            m.voice = Modem::Voice::kReceive;
            m.voiceDle = false;
            ToTerminal(m, m.cfg.voice.receiveStream);
            // A stream that carries its own end (DLE ETX) leaves voice mode.
            bool dle = false;
            for (char c : m.cfg.voice.receiveStream) {
                if (dle && c == 0x03) m.voice = Modem::Voice::kNone;
                // A doubled DLE is data: in 10 10 03 the second 10 clears the flag, so the 03 ends
                // nothing.
                dle = !dle && c == 0x10;
            }
            return true;
        }
        if (rest.find("VTX") != std::string::npos) {
            Result(m, "CONNECT");
            m.voice = Modem::Voice::kTransmit;
            m.voiceDle = false;
            m.playing.clear();
            m.playedData = 0;
            m.playEventSent = false;
            return true;
        }
        if (rest == "A") {
            Result(m, "VCON");
            return true;
        }
        // Has to come before the general "+V" and "#V" test below, which would answer OK without
        // the value.
        if (starts("+VLH?") || starts("#VLH?")) {
            InfoLine(m, "1");
            Result(m, "OK");
            return true;
        }
        if (starts("+V") || starts("#V") || starts("#CLS") || starts("+FCLASS=8") || starts("+FLO") ||
            starts("S39.7")) {
            Result(m, "OK");
            return true;
        }
        return false;
    }

    // Bytes from the terminal while the modem records or plays.
    void VoiceBytes(Modem& m, const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            uint8_t c = p[k];
            // Voice mode ended earlier in this block, so the rest of it is command text.
            if (m.voice == Modem::Voice::kNone) {
                CommandBytes(m, p + k, n - k);
                return;
            }
            if (m.voice == Modem::Voice::kReceive) {
                // DLE '!' from the terminal stops the recording. Whether the modem confirms this
                // with DLE ETX and OK depends on the configuration.
                if (m.voiceDle && c == 0x21) {
                    m.voice = Modem::Voice::kNone;
                    if (m.cfg.voice.answerTerminate) {
                        ToTerminal(m, std::string("\x10\x03"));
                        Result(m, "OK");
                    }
                }
                m.voiceDle = !m.voiceDle && c == 0x10;
                continue;
            }
            m.playing += static_cast<char>(c);
            if (m.voiceDle) {
                m.voiceDle = false;
                // DLE ETX (0x03) or DLE DC4 (0x14) ends the playback. The stored stream keeps its
                // DLE bytes and this ending, just as the terminal sent them.
                if (c == 0x03 || c == 0x14) {
                    m.played.push_back(m.playing);
                    m.playing.clear();
                    m.voice = Modem::Voice::kNone;
                    Result(m, "OK");
                    continue;
                }
                ++m.playedData;   // a doubled DLE
            } else if (c == 0x10) {
                m.voiceDle = true;
            } else {
                ++m.playedData;
            }
            // Sent once for each playback, when enough data bytes have come; a threshold of 0
            // sends it on the first byte.
            if (!m.playEventSent && !m.cfg.voice.playEvent.empty() && m.playedData >= m.cfg.voice.playEventAfter) {
                m.playEventSent = true;
                ToTerminal(m, m.cfg.voice.playEvent);
            }
        }
    }

    void TerminalBytes(Modem& m, const uint8_t* p, size_t n) {
        // Voice mode is kept apart from the call state and is asked first. The handler is chosen
        // once for a block; VoiceBytes and OnlineBytes pass on the rest themselves when they
        // change to commands midway.
        if (m.voice != Modem::Voice::kNone) VoiceBytes(m, p, n);
        else if (m.state == State::kOnline) OnlineBytes(m, p, n);
        else CommandBytes(m, p, n);
    }

    void DtrChanged(Modem& m, bool on) {
        bool was = m.dtr;
        m.dtr = on;
        // Only a change from on to off hangs up, so a repeated status frame with DTR off does
        // nothing.
        if (was && !on && m.dtrHangsUp && m.state != State::kIdle) HangUp(m);
    }

    // Callers must look at termFd again afterwards, since it is -1 from here on. The far end is
    // told first; then buffers and settings are cleared so that the next terminal starts on a
    // frame boundary. The logs of commands and calls stay.
    void TerminalGone(Modem& m) {
        if (m.state != State::kIdle) HangUp(m);
        m.voice = Modem::Voice::kNone;
        close(m.termFd);
        m.termFd = -1;
        m.out.clear();
        m.outOff = 0;
        m.parse.clear();
        m.dtr = false;
        m.line.clear();
        m.lastStatusSent = 0xFF;
        m.ResetSettings();
    }

    // ---- loop --------------------------------------------------------------

    void ReadTerminal(Modem& m) {
        uint8_t buf[65536];
        ssize_t r = read(m.termFd, buf, sizeof buf);
        // A read of 0 bytes means that the terminal closed its end. Read errors on a pty are
        // passed over, because its terminal may come and go.
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR && !m.isPty)) {
            TerminalGone(m);
            return;
        }
        if (r < 0) return;
        if (m.isPty) {
            TerminalBytes(m, buf, static_cast<size_t>(r));
            return;
        }
        // Frames are taken where they lie; only an unfinished one is kept.
        const uint8_t* p = buf;
        size_t n = static_cast<size_t>(r);
        std::vector<uint8_t> joined;
        // Taken out of m.parse because the leftover is assigned back to it below, and a vector
        // must not be assigned from its own elements.
        joined.swap(m.parse);
        if (!joined.empty()) {
            joined.insert(joined.end(), buf, buf + r);
            p = joined.data();
            n = joined.size();
        }
        bool ok = true;
        size_t used = plat::ScanSimFrames(p, n, ok, [&](uint8_t type, const uint8_t* body, size_t len) {
            if (m.termFd < 0) return;
            switch (type) {
                case plat::kSimData: TerminalBytes(m, body, len); break;
                case plat::kSimStatus:
                    if (len > 0) DtrChanged(m, (body[0] & plat::kSimDtr) != 0);
                    break;
                case plat::kSimFraming:
                    // The speed comes lowest byte first: 00 C2 01 00 is 0x0001C200, that is
                    // 115200.
                    if (len >= 4)
                        m.termSpeed = body[0] | (body[1] << 8) | (body[2] << 16) |
                                      (static_cast<uint32_t>(body[3]) << 24);
                    break;
                default: break;
            }
        });
        if (m.termFd < 0) return;   // gone meanwhile
        m.parse.assign(p + used, p + n);
        // After a bad frame there is no telling where the next one starts, so the connection is
        // dropped.
        if (!ok) TerminalGone(m);
    }

    static size_t Pending(const Modem& m) { return m.out.size() - m.outOff; }

    // Writes until the buffer is empty or the descriptor takes no more; what is left waits for
    // POLLOUT or the next pass.
    void FlushTerminal(Modem& m) {
        while (m.termFd >= 0 && Pending(m) > 0) {
            const uint8_t* p = m.out.data() + m.outOff;
            // MSG_NOSIGNAL turns a write to a closed socket into an error, where it would
            // otherwise raise SIGPIPE and end the process.
            ssize_t r = m.isPty ? write(m.termFd, p, Pending(m))
                                : send(m.termFd, p, Pending(m), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                m.outOff += static_cast<size_t>(r);
                if (m.outOff == m.out.size()) {
                    m.out.clear();
                    m.outOff = 0;
                }
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (m.isPty) {
                m.out.clear();   // nobody reads the pty: drop, as a line would
                m.outOff = 0;
                return;
            }
            TerminalGone(m);
            return;
        }
        // Sent bytes are cut off only when they are at least 64 KB and half of the buffer, so a
        // cut never moves more bytes than it removes.
        if (m.outOff >= 65536 && m.outOff * 2 >= m.out.size()) {
            m.out.erase(m.out.begin(), m.out.begin() + static_cast<std::ptrdiff_t>(m.outOff));
            m.outOff = 0;
        }
    }

    void Accept(Modem& m) {
        int fd = accept4(m.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // A terminal that closed its line and opened it again at once: its
        // old connection's end may still be unread.  Read what is waiting on
        // it first, so that the new line is not refused for an old one.
        for (int rounds = 0; m.termFd >= 0 && !m.isPty && rounds < 64; ++rounds) {
            pollfd p{m.termFd, POLLIN, 0};
            // Stops as soon as nothing is waiting. The limit on rounds keeps a terminal that goes
            // on sending from holding up the loop.
            if (poll(&p, 1, 0) <= 0) break;
            ReadTerminal(m);
        }
        if (m.termFd >= 0) {
            close(fd);   // one terminal per modem
            return;
        }
        m.termFd = fd;
        // DTR counts as off until the new terminal reports it in a status frame.
        m.dtr = false;
        m.lastStatusSent = 0xFF;
        SendStatus(m);
    }

    // Does whatever is due and returns the time of the next event, at most 200 ms ahead, which
    // Loop turns into its poll timeout.
    uint64_t Timers(uint64_t now) {
        uint64_t next = now + 200;
        for (auto& mp : modems) {
            Modem& m = *mp;
            if (m.state == State::kRinging) {
                if (now >= m.nextRingAt) {
                    ++m.rings;
                    Result(m, "RING");
                    m.ri = true;
                    m.ringOffAt = now + m.cfg.ringOnMs;
                    m.nextRingAt = now + m.cfg.ringIntervalMs;
                    SendStatus(m);
                    // With S0 at 2 the modem answers right after its second RING. It is no longer
                    // ringing then, so the ring times below are skipped.
                    if (m.sreg[0] > 0 && m.rings >= m.sreg[0] && m.peer) {
                        Connect(*m.peer, m);
                        continue;
                    }
                }
                if (m.ri && now >= m.ringOffAt) {
                    m.ri = false;
                    SendStatus(m);
                }
                // While the indicator is on, the next event is its end; after that it is the next
                // RING.
                next = std::min(next, m.ri ? m.ringOffAt : m.nextRingAt);
            } else if (m.state == State::kDialing) {
                // Nobody answered in time. The caller gets NO CARRIER, and the callee goes back to
                // idle without a result code.
                if (now >= m.dialDeadline) {
                    Modem* callee = m.peer;
                    m.peer = nullptr;
                    m.state = State::kIdle;
                    Result(m, "NO CARRIER");
                    if (callee) {
                        callee->peer = nullptr;
                        callee->state = State::kIdle;
                        StopRinging(*callee);
                    }
                } else {
                    next = std::min(next, m.dialDeadline);
                }
            } else if (m.state == State::kOnline && m.escapeAt) {
                // The guard after "+++" has passed in silence, as any byte would have cleared
                // escapeAt. The call stays up.
                if (now - m.escapeAt >= m.cfg.escapeGuardMs) {
                    m.escapeAt = 0;
                    m.plusCount = 0;
                    m.state = State::kOnlineCommand;
                    Result(m, "OK");
                } else {
                    next = std::min(next, m.escapeAt + m.cfg.escapeGuardMs);
                }
            }
        }
        return next;
    }

    void Loop() {
        std::unique_lock<std::mutex> lock(mu);
        while (!stop) {
            uint64_t now = NowMs();
            // Runs before the flush, so that a RING or a result it queues goes out in the same
            // pass.
            uint64_t next = Timers(now);
            for (auto& m : modems) FlushTerminal(*m);
            std::vector<pollfd> fds;
            std::vector<std::pair<Modem*, int>> who;   // 0 listen, 1 terminal
            // Entry 0 is the wake pipe. fds and who are filled in step, so that an index means the
            // same in both.
            fds.push_back({wake[0], POLLIN, 0});
            who.push_back({nullptr, -1});
            for (auto& mp : modems) {
                Modem& m = *mp;
                if (m.listenFd >= 0) {
                    fds.push_back({m.listenFd, POLLIN, 0});
                    who.push_back({&m, 0});
                }
                if (m.termFd >= 0) {
                    short ev = 0;
                    // A terminal is not read while its peer's output is backed up, so a fast
                    // sender is slowed down and the buffer does not grow without bound.
                    if (!m.peer || Pending(*m.peer) < kBackpressure) ev |= POLLIN;
                    if (Pending(m) > 0) ev |= POLLOUT;
                    fds.push_back({m.termFd, ev, 0});
                    who.push_back({&m, 1});
                }
            }
            int timeout = static_cast<int>(next > now ? next - now : 0);
            // The public methods can change the modems during the poll, even add some; the
            // pointers in who stay valid because no modem is removed.
            lock.unlock();
            int r = poll(fds.data(), fds.size(), timeout);
            lock.lock();
            if (r <= 0) continue;
            if (fds[0].revents) {
                char buf[64];
                while (read(wake[0], buf, sizeof buf) > 0) {
                }
            }
            for (size_t k = 1; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                Modem& m = *who[k].first;
                if (who[k].second == 0) {
                    Accept(m);
                } else if (m.termFd == fds[k].fd) {
                    // Reached only if the terminal is still the one that was polled, since Accept
                    // may have replaced it in this pass. A hang-up or an error is read too, as the
                    // read is what shows that the terminal is gone.
                    if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) ReadTerminal(m);
                    if (m.termFd >= 0 && (fds[k].revents & POLLOUT)) FlushTerminal(m);
                }
            }
        }
    }
};

Simulator::Simulator() : impl_(std::make_unique<SimulatorImpl>()) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::AddSocketModem(const ModemConfig& cfg, const std::string& socketPath) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path, so a path exactly as long as the
    // field is refused.
    if (socketPath.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(socketPath.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0) {
        close(s);
        return false;
    }
    auto m = std::make_unique<Modem>();
    m->cfg = cfg;
    if (cfg.gsmPhone) m->gsm = std::make_unique<GsmPhone>();
    m->socketPath = socketPath;
    m->listenFd = s;
    m->ResetSettings();
    // The modem is complete before the lock is taken, so the loop never sees one half set up.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->modems.push_back(std::move(m));
    impl_->Wake();
    return true;
}

std::string Simulator::AddPtyModem(const ModemConfig& cfg) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return {};
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return {};
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return {};
    }
    // Holding the slave open keeps the master from reading EIO between
    // terminal sessions.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return {};
    }
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        // Raw mode keeps the tty from echoing the modem's answers back and from changing CR and
        // LF.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    // The loop serves all modems from one thread, so a read or write on this pty must not block.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    auto m = std::make_unique<Modem>();
    m->cfg = cfg;
    if (cfg.gsmPhone) m->gsm = std::make_unique<GsmPhone>();
    m->isPty = true;
    m->termFd = master;
    m->ptySlaveFd = slave;
    // No frame can report DTR on a pty, so it counts as on from the start.
    m->dtr = true;
    m->ResetSettings();
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->modems.push_back(std::move(m));
    impl_->Wake();
    return name;
}

// No modem with this number is needed. Dial looks it up by digits, '*' and '#' only, so a number
// given with spaces or dashes is not found.
void Simulator::SetDialOutcome(const std::string& number, DialOutcome outcome) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->outcomes[number] = outcome;
}

// Replaces what was left of an earlier list; an empty one lets the fixed outcome count again.
void Simulator::SetDialOutcomes(const std::string& number, const std::vector<DialOutcome>& outcomes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->sequences[number].assign(outcomes.begin(), outcomes.end());
}

std::vector<std::string> Simulator::Dialled(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m ? m->dialled : std::vector<std::string>();
}

void Simulator::SetNoDialTone(const std::string& number, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Modem* m = impl_->Find(number)) m->cfg.noDialTone = on;
}

// Goes to the end of the list, so an older entry that matches the same command still answers
// first.
void Simulator::AddTranscript(const std::string& number, const TranscriptEntry& entry) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Modem* m = impl_->Find(number)) m->cfg.transcript.push_back(entry);
}

// The text goes out as given, so it needs its own CR and LF; quiet, verbose and the modem's mode
// play no part.
void Simulator::SendUnsolicited(const std::string& number, const std::string& text) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Modem* m = impl_->Find(number)) impl_->ToTerminal(*m, text);
    impl_->Wake();
}

// Changes only the ring line: no RING is sent and no call is made.
void Simulator::SetRingIndicator(const std::string& number, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Modem* m = impl_->Find(number)) {
        m->ri = on;
        impl_->SendStatus(*m);
    }
    impl_->Wake();
}

// False while a call is still being dialled or is ringing.
bool Simulator::InCall(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m && (m->state == State::kOnline || m->state == State::kOnlineCommand);
}

bool Simulator::TerminalConnected(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m && m->termFd >= 0;
}

bool Simulator::Dtr(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m && m->dtr;
}

// Is 0 until the terminal has sent a framing frame; the last value stays when the terminal goes
// away.
uint32_t Simulator::TerminalSpeed(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m ? m->termSpeed : 0;
}

std::string Simulator::LastCommand(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m ? m->lastCommand : std::string();
}

std::vector<std::string> Simulator::EnteredTexts(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m ? m->enteredTexts : std::vector<std::string>();
}

std::vector<std::string> Simulator::Commands(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m ? m->commands : std::vector<std::string>{};
}

std::vector<std::string> Simulator::PlayedStreams(const std::string& number) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    return m ? m->played : std::vector<std::string>{};
}

void Simulator::SetVoice(const std::string& number, const VoiceConfig& voice) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (Modem* m = impl_->Find(number)) m->cfg.voice = voice;
}

// f runs on the caller's thread with the lock held, so it must not call Simulator methods that
// take the same lock, or it would wait for itself. False means that there is no such modem or that
// it has no phone.
bool Simulator::WithGsmPhone(const std::string& number, const std::function<void(GsmPhone&)>& f) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Modem* m = impl_->Find(number);
    if (!m || !m->gsm) return false;
    f(*m->gsm);
    impl_->Wake();
    return true;
}

// Does nothing if the loop already runs. The new thread waits for the lock until this method
// returns.
void Simulator::Start() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->running) return;
    impl_->running = true;
    impl_->stop = false;
    impl_->thread = std::thread([this] { impl_->Loop(); });
}

void Simulator::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (!impl_->running) return;
        impl_->stop = true;
        impl_->Wake();
    }
    // Joined without the lock, because the loop needs it to come out of its poll, see stop and
    // finish.
    impl_->thread.join();
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->running = false;
}

}  // namespace modemsim
