/*
 * Records a call from the voice modem into a voice file, one short step for each call of
 * RecordVoiceStep. The position lives in the caller's block->machineState, while the file, timers
 * and flags live in g_rec, so one recording can run at a time. Set-up states send one modem
 * operation each, S_RECORDING stores audio through RecordChunk, and the two drain states wait for
 * the modem's closing answer. Every path ends in S_FINISHED, which keeps the file, or S_FAILED,
 * which removes it.
 */
#include "gateway/voice/voice_record.h"

#include <string>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/voice/voice_probe.h"
#include "platform/file.h"
#include "store/util/date_time.h"
#include "store/util/log.h"
#include "store/util/timer.h"

namespace {

// The most audio one step gathers, give or take a byte. At 115200 with 8N1 about 4608 bytes arrive
// within the 400 ms window, so this limit matters mainly when a backlog has built up.
constexpr size_t kChunkBytes = 9472;
constexpr uint32_t kReadWindowMs = 400;
// Of the 20480 bytes in the receive queue this leaves 4096 free; passing it only writes a log
// line.
constexpr int kCriticalBacklog = 16384;
// When nothing is waiting, a step waits this long for audio before it
// returns, so that the calling loop does not spin.
constexpr uint32_t kIdleWaitMs = 20;

// The values of block->machineState, in the order a recording passes through them. S_OPTION is
// skipped when option is 0, and S_ANSWER is entered for Rockwell only.
enum : int {
    S_ENTER = 1,
    S_SELECT = 3,
    S_OPTION = 4,
    S_COMPRESSION = 5,
    S_SILENCE = 6,
    S_GAIN = 7,
    S_CREATE = 9,
    S_ANSWER = 10,
    S_HANDSET = 11,
    S_WAIT_OFF_HOOK = 12,
    S_BEEP = 13,
    S_START = 14,
    S_RECORDING = 15,
    S_DRAIN = 16,
    S_DRAIN1 = 17,
    S_FAILED = 18,
    S_FINISHED = 19,
};

// The engine's state of the one recording under way.
struct Recording {
    int file = -1;
    std::string path;
    bool terminateSent = false;
    bool answerFirst = false;
    // Set once audio is flowing, and cleared when the line is to stay connected after the
    // recording; the ending disconnects only while it is set.
    bool recording = false;
    bool started = false;        // VRX answered: samples may have been stored
    Timer response{};
    Timer length{};
    VoiceReplyLine drain{39};
    uint32_t bytes = 0;
};

Recording g_rec;
uint32_t g_lastBytes = 0;
// Stands outside Recording, so the reset in S_SELECT does not clear it.
std::vector<uint8_t>* g_sink = nullptr;

void Log(const char* text) { LogMasked(LOG_VOICE, "%s\n", text); }

// Asks the modem to end the stream, once per recording: a busy tone reported five times sends one
// terminate. Waiting output is purged first so that the pair goes out at once. Audio is still read
// afterwards, until the modem confirms the end.
void Terminate(PortRecord* port) {
    if (g_rec.terminateSent) return;
    PurgeLineOutput(port);
    SendDlePair(port, kVoiceTerminate);
    StartTimer(&g_rec.response, 30);
    StartTimer(&g_rec.length, 30);
    Log("Sending terminate...");
    g_rec.terminateSent = true;
}

// One step of recording: the waiting audio, its DLE codes, the length limit.
void RecordChunk(PortRecord* port, VoiceControlBlock* block, int& state) {
    if (port->driver) port->driver->ClearStatus();
    port->status = 0;
    int waiting = LineInputCount(port);
    if (waiting == 0) {
        IdleForVoiceInput(port, kIdleWaitMs);
        waiting = LineInputCount(port);
    }
    Timer window{};
    // The timer is started only when there is something to read; with nothing waiting, the loop
    // condition fails before it looks at the timer.
    if (waiting > 0) StartTimerMs(&window, kReadWindowMs);
    if (waiting > kCriticalBacklog) Log("Critical read state. ");
    std::vector<uint8_t> chunk;
    // The extra byte is for DLE SUB, which adds two bytes at once: a chunk of 9471 passes the size
    // test and ends at 9473.
    chunk.reserve(kChunkBytes + 1);
    bool stop = false;
    while (!stop && waiting > 0 && chunk.size() < kChunkBytes && !TimerExpired(&window)) {
        if (port->buffered <= 0 && LineInputCount(port) == 0) break;
        uint8_t byte = 0;
        if (Readline(port, &byte) != 0) break;
        int code = 0;
        int kind = DleDecode(&code, byte, block);
        if (kind == 0) {
            chunk.push_back(byte);
            continue;
        }
        if (kind == 1) continue;
        block->lastEvent = code;
        switch (code) {
            case kVoiceDle:
                chunk.push_back(kVoiceDle);
                break;
            // This one code stands for two DLE bytes of audio, where a doubled DLE stands for one.
            case kVoiceSub:
                chunk.push_back(kVoiceDle);
                chunk.push_back(kVoiceDle);
                break;
            // The modem has closed the stream. The reply line is emptied so that the drain looks
            // only at what comes after the audio.
            case kVoiceEtx:
                if (port->driver) port->driver->ClearStatus();
                g_rec.drain.Clear();
                Log("End of stream detected ");
                state = S_DRAIN;
                stop = true;
                break;
            case kVoiceTerminate:
                LogMasked(LOG_VOICE, "Terminate escape code detected %02X \n", code & 0xFF);
                state = S_DRAIN;
                // What follows is the modem's answer, not audio: the drain reads it.
                stop = true;
                break;
            case 'b':
                Terminate(port);
                Log("Busy tone detected ");
                break;
            // Fax, data and silence also set outcome for the caller and clear recording, so the
            // ending leaves the line connected. Busy tone, dial tone, on hook and quiet leave the
            // flag set, and the call is then disconnected.
            case 'c':
                Terminate(port);
                Log("FAX call detected ");
                block->outcome = 'c';
                g_rec.recording = false;
                break;
            case 'd':
                Terminate(port);
                Log("Dial tone detected ");
                break;
            case 'e':
                Terminate(port);
                Log("DATA call detected ");
                block->outcome = 'e';
                g_rec.recording = false;
                break;
            case 'h':
                Terminate(port);
                Log("On hook detected ");
                break;
            case 'q':
                Terminate(port);
                Log("Quiet detected ");
                break;
            case 's':
                Terminate(port);
                Log("Silence detected ");
                block->outcome = 's';
                g_rec.recording = false;
                break;
            default:
                LogMasked(LOG_VOICE, "Other escape code detected %02X \n", code & 0xFF);
                break;
        }
        // The event is used up within this step; what the caller may act on is left in outcome.
        block->lastEvent = -1;
    }
    // At the length limit the modem is asked to stop, then gets 20 to confirm. The length timer is
    // set to 40, beyond that, so the response timeout comes first. Nothing is restarted once
    // draining has begun.
    if (TimerExpired(&g_rec.length) && state != S_DRAIN) {
        if (!g_rec.terminateSent) {
            Log("Max. time for message elapsed.");
            Terminate(port);
        }
        StartTimer(&g_rec.response, 20);
        StartTimer(&g_rec.length, 40);
    }
    // Stored after the codes are handled, so audio that came before an end code in the same chunk
    // is not lost.
    if (!chunk.empty() && g_sink) {
        g_sink->insert(g_sink->end(), chunk.begin(), chunk.end());
    } else if (!chunk.empty() && g_rec.file >= 0) {
        // A failed write ends the recording as failed, and the ending then removes the incomplete
        // file.
        if (!plat::WriteFully(g_rec.file, chunk.data(), chunk.size())) {
            state = S_FAILED;
            return;
        }
        g_rec.bytes += static_cast<uint32_t>(chunk.size());
    }
}

void Drain1(PortRecord* port, int& state) {
    if (LineTxUsed(port) == 0 && AwaitVoiceOk(port, &g_rec.drain, kReadWindowMs, kIdleWaitMs)) {
        Log("vrDrain1 - O.K.");
        state = S_FINISHED;
        return;
    }
    // A missing OK does not spoil the recording: after the timeout, leftover input is discarded
    // and the result is still finished.
    if (TimerExpired(&g_rec.response)) {
        Log("vrDrain1 - timeout on O.K.");
        FlushLineInput(port);
        state = S_FINISHED;
    }
}

// Removes the path only when a file is open here, so a failed creation deletes nothing. The
// reported size counts stored audio without the file header, and is 0 for a discarded recording.
void CloseFile(bool keep) {
    if (g_rec.file >= 0) {
        plat::CloseFile(g_rec.file);
        g_rec.file = -1;
        if (!keep) plat::RemoveFile(g_rec.path);
    }
    g_lastBytes = keep ? g_rec.bytes : 0;
}

}  // namespace

uint32_t RecordedVoiceBytes() { return g_lastBytes; }

// Prepares the state S_START would leave, but with audio going to sink and recording unset, so the
// ending sends no disconnect commands. A null sink returns to writing files. The caller's control
// block is not touched.
void RecordIntoSinkForTest(std::vector<uint8_t>* sink, int duration) {
    if (g_rec.file >= 0) CloseFile(false);
    g_rec = Recording{};
    g_sink = sink;
    if (!sink) return;
    g_rec.started = true;
    StartTimer(&g_rec.length, duration);
    StartTimer(&g_rec.response, 2 * duration);
}

int RecordVoiceStep(PortRecord* port, const char* name, int dialect, int line, int compression, int option,
                    int duration, VoiceControlBlock* block, int recordGain, bool abort, int silenceSensitivity,
                    int silencePeriod) {
    if (!port || !block) return VOICE_STEP_FAILED;
    int& state = block->machineState;

    // The common part.
    if (state == S_WAIT_OFF_HOOK) {
        // An abort is looked at only here and in the recording and drain states below; during
        // set-up it waits until one of them is reached.
        if (TimerExpired(&g_rec.response) || abort) state = S_FAILED;
        else ReadVoiceResponse(port, block);
    } else if (state == S_RECORDING || state == S_DRAIN) {
        if (TimerExpired(&g_rec.response)) {
            Log("TimeOut....");
            // The modem never confirmed the end: what reached the file is the
            // caller's message all the same, so it is kept.
            state = g_rec.started ? S_FINISHED : S_FAILED;
        } else if (abort) {
            // Waiting input is thrown away, but audio already stored stays: the machine goes on
            // through the drain to S_FINISHED, so the file is kept. The switch below runs the
            // first drain step in this same call.
            Log("Abort requested.....");
            block->lastEvent = kVoiceStop;
            FlushLineInput(port);
            PurgeLineOutput(port);
            SendDlePair(port, kVoiceTerminate);
            g_rec.terminateSent = true;
            StartTimer(&g_rec.response, 20);
            state = S_DRAIN;
        }
    }

    switch (state) {
        case S_ENTER:
            state = EnterVoiceMode(port, dialect) ? S_SELECT : S_FAILED;
            break;
        case S_SELECT:
            // A file left open by a recording that was never stepped to its end is closed and
            // removed before its state is overwritten.
            if (g_rec.file >= 0) CloseFile(false);
            g_rec = Recording{};
            g_rec.answerFirst = dialect == VOICE_ROCKWELL;
            if (!SelectVoiceLine(port, dialect, line)) state = S_FAILED;
            else state = option != 0 ? S_OPTION : S_COMPRESSION;
            break;
        case S_OPTION:
            state = SetVoiceOption(port, dialect, option) ? S_COMPRESSION : S_FAILED;
            break;
        case S_COMPRESSION:
            // The line must be fast enough before the modem is switched to the compression.
            SetVoiceSpeedFor(port, compression, false);
            state = SetVoiceCompression(port, dialect, compression) ? S_SILENCE : S_FAILED;
            break;
        case S_SILENCE:
            // Compared with 1 because another dialect gives -1, which would pass as true.
            state = SetSilenceParams(port, dialect, silenceSensitivity, silencePeriod) == 1 ? S_GAIN : S_FAILED;
            break;
        case S_GAIN:
            state = SetVoiceGain(port, dialect, recordGain, false) ? S_CREATE : S_FAILED;
            break;
        case S_CREATE: {
            if (!VoiceCompressionKnown(compression)) {
                state = S_FAILED;
                break;
            }
            VoiceFileHeader header;
            BuildVoiceFileHeader(&header, compression, option, VoiceSampleRate(dialect, compression), name,
                                 NowDosDateTime(nullptr));
            int file = -1;
            if (CreateVoiceFile(&file, &header, name) != 0) {
                state = S_FAILED;
                break;
            }
            // From here on a failure removes the file. Creating it before S_ANSWER means that a
            // Rockwell modem does not pick up the call when there is nowhere to store it.
            g_rec.file = file;
            g_rec.path = name;
            if (g_rec.answerFirst) {
                g_rec.answerFirst = false;
                state = S_ANSWER;
            } else {
                state = S_HANDSET;
            }
            break;
        }
        case S_ANSWER:
            state = AnswerVoiceCall(port, dialect) ? S_HANDSET : S_FAILED;
            break;
        case S_HANDSET:
            if (line == 1 && !IsPhoneOffHook(port, dialect)) {
                StartTimer(&g_rec.response, 60);
                Log("Phone device is on hook ");
                state = S_WAIT_OFF_HOOK;
            } else {
                state = S_BEEP;
            }
            break;
        case S_WAIT_OFF_HOOK:
            if (block->lastEvent == 'H') {
                Log("Off hook escape code ");
                state = S_BEEP;
            }
            break;
        case S_BEEP:
            state = VoiceBeep(port, dialect) ? S_START : S_FAILED;
            break;
        case S_START:
            if (!StartVoiceReceive(port, dialect)) {
                state = S_FAILED;
                break;
            }
            state = S_RECORDING;
            g_rec.recording = true;
            g_rec.started = true;
            // With a duration of 60, the terminate goes out at 60. If the modem ends the stream by
            // itself earlier, the response timer bounds the wait for the drain at 120 from the
            // start.
            StartTimer(&g_rec.length, duration);
            StartTimer(&g_rec.response, 2 * duration);
            break;
        case S_RECORDING:
            RecordChunk(port, block, state);
            break;
        case S_DRAIN:
            if (port->driver) SetHardwareFlow(port->driver, 1, 2);
            // Moves on only when the output queue is empty, so that the terminate pair has left
            // before the answer is awaited.
            if (LineTxUsed(port) == 0) {
                Log("Drained -> vrDrain1");
                state = S_DRAIN1;
            }
            break;
        case S_DRAIN1:
            Drain1(port, state);
            break;
        case S_FAILED:
        case S_FINISHED:
            break;
        // A block whose machineState was never set to a listed value, 0 for instance, fails on its
        // first step.
        default:
            state = S_FAILED;
            break;
    }

    // The ending.
    int result = VOICE_STEP_AGAIN;
    if (state == S_RECORDING) result = VOICE_STEP_STREAMING;
    if (state == S_FAILED) result = VOICE_STEP_FAILED;
    if (state == S_FINISHED) result = VOICE_STEP_FINISHED;
    // Runs in the same call that reaches an end state. A further call in that state sends nothing
    // more, since the file is closed and recording is cleared.
    if (state == S_FAILED || state == S_FINISHED) {
        CloseFile(state == S_FINISHED);
        // A failure during set-up skips this, so the modem is then still in the mode that set-up
        // left it in.
        if (g_rec.recording) {
            Log("Disconnecting...");
            SelectVoiceLine(port, dialect, line);
            VoiceBeep(port, dialect);
            SelectVoiceLine(port, dialect, 0);
            LeaveVoiceMode(port, dialect);
            g_rec.recording = false;
        }
    }
    return result;
}
