/*
 * Plays a voice file to the modem as a state machine advanced one step per call. PlayVoiceStep
 * opens the file, sends the modem its settings one by one, then feeds samples through Refill and
 * SendVoiceData while ReadEvents watches for tones. The end of the file or a tone leads to the
 * drain states, which empty the queue, send the closing code and await the modem's OK. The
 * machine's state lives in the caller's block, but the file, timer and reply line are in g_play,
 * so one playback at a time can run.
 */
#include "gateway/voice/voice_play.h"

#include <string>
#include <memory>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/voice/voice_probe.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/util/log.h"
#include "store/util/timer.h"

namespace {

constexpr size_t kRefillBytes = 9472;
// Doubling can turn 512 source bytes into 1024, which is the size of the block buffer.
constexpr size_t kBlockSourceBytes = 512;
constexpr uint32_t kReadWindowMs = 400;
constexpr uint32_t kIdleWaitMs = 10;
constexpr uint32_t kBlockRoomWaitMs = 10000;

enum : int {
    // The caller starts machineState at 1, so this value must stay the open state.
    P_OPEN = 1,
    P_ENTER = 2,
    P_COMPRESSION = 4,
    P_OPTION = 5,
    P_GAIN = 6,
    P_SELECT = 7,
    P_HANDSET = 8,
    P_WAIT_OFF_HOOK = 9,
    P_BEEP = 10,
    P_TRANSMIT = 11,
    P_ANSWER = 12,
    P_PLAYING = 13,
    P_DRAIN = 14,
    P_DRAIN1 = 15,
    P_NO_FILE = 16,
    P_FAILED = 17,
    P_FINISHED = 18,
};

struct Playback {
    int file = -1;
    std::unique_ptr<VoiceFileHeader> header;
    uint16_t compression = 0;
    Timer timer{};
    VoiceReplyLine drain{19};
};

Playback g_play;

void Log(const char* text) { LogMasked(LOG_VOICE, "%s\n", text); }

// The DLE codes the modem sends while the file plays.
void ReadEvents(PortRecord* port, VoiceControlBlock* block, int& state) {
    while (VoiceInputWaiting(port)) {
        uint8_t byte = 0;
        if (Readline(port, &byte) != 0) break;
        int code = 0;
        // Only a complete DLE code goes further; other bytes are consumed and dropped.
        if (DleDecode(&code, byte, block) != 2) continue;
        block->lastEvent = code;
        const char* text = nullptr;
        bool withCode = false;
        switch (code) {
            case '$': text = "BONG tone escape code  %02X."; withCode = true; break;
            case 'a': text = "Answer tone detected."; break;
            case 'b': text = "Busy tone detected."; break;
            case 'c': text = "FAX escape code  %02X."; withCode = true; break;
            case 'd': text = "Dial tone detected."; break;
            case 'e': text = "DATA escape code  %02X."; withCode = true; break;
            case 'f': text = "BELL Answer escape code  %02X."; withCode = true; break;
            case 'u':
                LogMasked(LOG_VOICE, "Underrun escape code  %02X.\n", code & 0xFF);
                continue;
            default:
                LogMasked(LOG_VOICE, "Escape code  %02X.\n", code & 0xFF);
                continue;
        }
        // A fax or data call gets the shorter limit for draining, so that the caller's machine is
        // not kept waiting as long.
        StartTimer(&g_play.timer, code == 'c' || code == 'e' ? 5 : 30);
        if (withCode) {
            std::string line = std::string(text) + "\n";
            LogMasked(LOG_VOICE, line.c_str(), code & 0xFF);
        } else {
            Log(text);
        }
        // Reading stops at the first code that ends playback, so a later one cannot replace it in
        // lastEvent.
        state = P_DRAIN;
        return;
    }
}

// Refills the output queue from the file when it has room; true when file
// bytes were read in this step.
bool Refill(PortRecord* port, int& state) {
    if (LineTxFree(port) < static_cast<int>(kRefillBytes)) return false;
    // Restarted only when the queue has room. If the modem stops taking samples there is no more
    // refill, the timer runs out and PlayVoiceStep stops the playback.
    StartTimer(&g_play.timer, 10);
    std::vector<uint8_t> data(kRefillBytes);
    long got = plat::ReadFully(g_play.file, data.data(), data.size());
    if (got < 0) got = 0;
    if (got > 0 && SendVoiceData(port, data.data(), static_cast<size_t>(got)) != 0) {
        state = P_FAILED;
        return true;
    }
    // A short read marks the end: 20000 bytes go out as 9472, 9472 and 1056. A file of exactly
    // 18944 bytes needs a third read, which gives 0. A read error ends the same way.
    if (static_cast<size_t>(got) < kRefillBytes) {
        Log("EOF -> vpDrain");
        state = P_DRAIN;
        StartTimer(&g_play.timer, 30);
    }
    return true;
}

void Drain1(PortRecord* port, int& state) {
    // The OK is looked for only once the output queue is empty, since the modem cannot have seen
    // the closing code before that.
    if (LineTxUsed(port) == 0 && AwaitVoiceOk(port, &g_play.drain, kReadWindowMs, kIdleWaitMs)) {
        Log("vpDrain1 - O.K.");
        state = P_FINISHED;
        return;
    }
    if (TimerExpired(&g_play.timer)) {
        // A missing OK still counts as finished, as the samples are out; the input is flushed so
        // that a late reply is not taken for the answer to the next command.
        Log("vpDrain1 - timeout on O.K.");
        FlushLineInput(port);
        state = P_FINISHED;
    }
}

void SendStop(PortRecord* port) {
    if (port->driver) SetHardwareFlow(port->driver, 1, 2);
    SendDlePair(port, kVoiceStop);
}

}  // namespace

// Sends samples with each DLE doubled, since a single one would start a command in voice mode: 41
// 10 42 goes out as 41 10 10 42. Returns 0 when everything was queued, otherwise the port status.
int SendVoiceData(PortRecord* port, const uint8_t* data, size_t count) {
    if (port->driver) port->driver->ClearStatus();
    port->status = 0;
    uint8_t block[2 * kBlockSourceBytes];
    size_t at = 0;
    while (at < count) {
        size_t n = 0;
        size_t taken = 0;
        while (at + taken < count && taken < kBlockSourceBytes) {
            uint8_t b = data[at + taken++];
            block[n++] = b;
            if (b == kVoiceDle) block[n++] = kVoiceDle;
        }
        at += taken;
        // A block the queue does not take whole is written on as it drains:
        // dropping its tail would put the samples (and the DLE pairing) out
        // of step.
        size_t done = 0;
        Timer wait{};
        StartTimerMs(&wait, kBlockRoomWaitMs);
        for (;;) {
            uint16_t written = 0;
            // Cleared before each write, so that a full queue seen below comes from this write and
            // not from an earlier one.
            if (port->driver) port->driver->status = 0;
            WriteLineBlock(port, block + done, static_cast<uint16_t>(n - done), &written);
            done += written;
            if (done >= n) break;
            bool queueFull = port->driver && port->driver->status == COMM_ERR_QUEUE_FULL;
            // Only a full queue is worth waiting for, and each block has its own 10 seconds. With
            // another error, or no driver, a partial write ends the sending at once.
            if (!queueFull || TimerExpired(&wait)) {
                if (port->status == 0) port->status = LINE_TIMEOUT;
                return port->status;
            }
            plat::SleepMs(5);
        }
        // An attempt that was cut short may have left a status although the rest went out later.
        port->status = 0;
    }
    return port->status;
}

int PlayVoiceStep(PortRecord* port, const char* name, int dialect, int line, VoiceControlBlock* block, int volume,
                  bool toDataMode, bool abort) {
    if (!port || !block) return VOICE_STEP_FAILED;
    int& state = block->machineState;
    bool fileRead = false;

    // The common part.
    if (state == P_WAIT_OFF_HOOK) {
        if (TimerExpired(&g_play.timer) || abort) state = P_FAILED;
        else ReadVoiceResponse(port, block);
    } else if (state == P_PLAYING || state == P_DRAIN) {
        if (TimerExpired(&g_play.timer) || abort) {
            if (abort) {
                Log("Abort requested.");
                block->lastEvent = kVoiceStop;
            } else {
                Log("TimerExpired on vpConnect/vpDrain.");
            }
            state = P_DRAIN1;
            SendStop(port);
            // An abort keeps the time left on the timer for the OK. After an expiry a new limit is
            // needed, or Drain1 would give up at once.
            if (TimerExpired(&g_play.timer)) StartTimer(&g_play.timer, 5);
        }
    }

    switch (state) {
        case P_OPEN: {
            // Assigning a new Playback only overwrites the handle, so a file left from an
            // unfinished run is closed first.
            if (g_play.file >= 0) plat::CloseFile(g_play.file);
            g_play = Playback{};
            g_play.header = std::make_unique<VoiceFileHeader>();
            int file = -1;
            if (OpenVoiceFile(&file, g_play.header.get(), &g_play.compression, name) < 0) {
                Log("No OutFile.");
                block->lastEvent = -2;
                // The failure is put off by one step, which gives PlayFileToDevice time to see -2
                // and turn the return to data mode off.
                state = P_NO_FILE;
            } else {
                g_play.file = file;
                state = P_ENTER;
            }
            break;
        }
        case P_ENTER:
            state = EnterVoiceMode(port, dialect) ? P_COMPRESSION : P_FAILED;
            break;
        case P_COMPRESSION: {
            int compression = g_play.compression & 0xFF;
            // An unknown code is refused before the line speed is changed for it.
            if (!VoiceCompressionKnown(compression)) {
                state = P_FAILED;
                break;
            }
            SetVoiceSpeedFor(port, compression, true);
            state = SetVoiceCompression(port, dialect, compression) ? P_OPTION : P_FAILED;
            break;
        }
        case P_OPTION:
            state = SetVoiceOption(port, dialect, (g_play.compression & kVoiceOptionBit) ? 1 : 0) ? P_GAIN : P_FAILED;
            break;
        case P_GAIN:
            state = SetTransmitGain(port, dialect, volume) ? P_SELECT : P_FAILED;
            break;
        case P_SELECT:
            state = SelectVoiceLine(port, dialect, line) ? P_HANDSET : P_FAILED;
            break;
        case P_HANDSET:
            if (line == 1 && !IsPhoneOffHook(port, dialect)) {
                StartTimer(&g_play.timer, 60);
                Log("Phone device is on hook ");
                state = P_WAIT_OFF_HOOK;
            } else {
                state = P_BEEP;
            }
            break;
        case P_WAIT_OFF_HOOK:
            // The code is read in the common part of this same step. It has to be used now,
            // because PlayFileToDevice clears it afterwards.
            if (block->lastEvent == 'H') {
                Log("Off hook escape code ");
                state = P_BEEP;
            }
            break;
        case P_BEEP:
            if ((block->playOptions & 1) && !VoiceBeep(port, dialect)) {
                state = P_FAILED;
                break;
            }
            // This one dialect has to answer the call before it can transmit; P_ANSWER then leads
            // on to P_TRANSMIT.
            state = dialect == VOICE_ROCKWELL ? P_ANSWER : P_TRANSMIT;
            break;
        case P_TRANSMIT:
            if (StartVoiceTransmit(port, dialect)) {
                state = P_PLAYING;
                StartTimer(&g_play.timer, 10);
            } else {
                state = P_FAILED;
            }
            break;
        case P_ANSWER:
            state = AnswerVoiceCall(port, dialect) ? P_TRANSMIT : P_FAILED;
            break;
        case P_PLAYING:
            // Events come before the refill, so that no further samples are queued once a tone has
            // ended the playback.
            ReadEvents(port, block, state);
            if (state == P_PLAYING) fileRead = Refill(port, state);
            // Waits briefly only when nothing was read, which keeps the loop from spinning while
            // the queue is full.
            if (!fileRead && state == P_PLAYING) IdleForVoiceInput(port, kIdleWaitMs);
            break;
        case P_DRAIN:
            if (port->driver) SetHardwareFlow(port->driver, 1, 2);
            // The end code waits for an empty queue, so that it follows the last sample. The timer
            // set on entering the drain runs on into P_DRAIN1.
            if (LineTxUsed(port) == 0) {
                SendDlePair(port, kVoiceEtx);
                Log("Drained -> vpDrain1");
                state = P_DRAIN1;
            } else {
                IdleForVoiceInput(port, kIdleWaitMs);
            }
            break;
        case P_DRAIN1:
            Drain1(port, state);
            break;
        case P_NO_FILE:
            state = P_FAILED;
            break;
        case P_FAILED:
        case P_FINISHED:
            break;
        default:
            state = P_FAILED;
            break;
    }

    // The result is taken from the state before the clean-up below sets it back to P_OPEN.
    int result = fileRead ? VOICE_STEP_STREAMING : VOICE_STEP_AGAIN;
    if (state == P_FAILED) result = VOICE_STEP_FAILED;
    if (state == P_FINISHED) result = VOICE_STEP_FINISHED;
    if (state == P_FAILED || state == P_FINISHED) {
        if (g_play.file >= 0) plat::CloseFile(g_play.file);
        g_play.file = -1;
        g_play.header.reset();
        // The closing beep is given after a failure too, and its own result is not looked at.
        if (block->playOptions & 2) {
            SelectVoiceLine(port, dialect, line);
            VoiceBeep(port, dialect);
        }
        if (toDataMode) {
            SelectVoiceLine(port, dialect, 0);
            LeaveVoiceMode(port, dialect);
        }
        // The same block can start another playback with the next call.
        state = P_OPEN;
    }
    return result;
}
