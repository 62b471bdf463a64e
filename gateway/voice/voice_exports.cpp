/*
 * Runs the record and play machines to their end and exports them as C functions, along with
 * opening and closing the line. RecordVoiceMessage and PlayFileToDevice take the busy lock,
 * prepare the shared VoiceBlock and call their step function until it gives a loop state other
 * than 1 or 2. Each step result goes back into loopState and so decides how the next pass runs.
 * VoicePort must be set first, as InitVoice does; without it both loops return -1. The single-step
 * exports work on a port and block given by the caller.
 */
#include "gateway/voice/voice_exports.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gateway/main/fax_glob.h"
#include "gateway/service/gateway_service.h"
#include "gateway/voice/voice_play.h"
#include "gateway/voice/voice_record.h"
#include "store/util/log.h"

VoiceControlBlock* VoiceBlock = nullptr;

namespace {

// One recording or playback at a time in the process.
std::mutex g_voiceBusy;

// The thread priority the recording loop last set: 0 normal, 1 above normal.
// Raising it needs a privilege Linux seldom grants; a refusal is no error.
int g_priority = -1;

void SetPriority(int level) {
    g_priority = level;
    // On Linux a thread id here changes the calling thread alone. Level 1 asks for nice value -1,
    // level 0 for 0.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), level > 0 ? -1 : 0);
}

const FaxGlob& Config() { return FaxGlobPtr ? *FaxGlobPtr : kFaxGlobDefaults; }

VoiceControlBlock* MakeBlock() {
    // An existing block is handed back with its contents as they are, so the loops clear it
    // themselves. The result is null when memory runs out.
    if (!VoiceBlock) VoiceBlock = static_cast<VoiceControlBlock*>(std::calloc(1, sizeof(VoiceControlBlock)));
    return VoiceBlock;
}

void FreeBlock() {
    std::free(VoiceBlock);
    VoiceBlock = nullptr;
}

// Plain char may be signed: the byte 0xE9 would otherwise reach the step functions as -23 instead
// of 233.
int Byte(char c) { return static_cast<uint8_t>(c); }

}  // namespace

ZEQ_VOICE_EXPORT int InitVoiceZeq(PortRecord** port, char comIndex) {
    return OpenVoicePort(port, static_cast<uint8_t>(comIndex));
}

ZEQ_VOICE_EXPORT int DoneVoiceZeq(PortRecord** port) { return CloseVoicePort(port); }

ZEQ_VOICE_EXPORT int GetSupportedCompressions(PortRecord* port, char* buffer, int dialect) {
    if (!buffer) return 0;
    return QueryVoiceCompressions(port, buffer, kVoiceCompressionsBytes, dialect);
}

ZEQ_VOICE_EXPORT int InitVoice(char comIndex) {
    if (!MakeBlock()) return 4;
    PortRecord* port = nullptr;
    int r = InitVoiceZeq(&port, comIndex);
    if (r != 0) {
        // A failed open leaves no block behind, and VoicePort keeps the value it had.
        FreeBlock();
        return r;
    }
    VoicePort = port;
    return 0;
}

ZEQ_VOICE_EXPORT void DoneVoice() {
    // Works also when a loop has freed the block already, since the pointer is then null and free
    // accepts that.
    FreeBlock();
    DoneVoiceZeq(&VoicePort);
}

ZEQ_VOICE_EXPORT int RecordVoiceMessage(const char* name, char dialect, char line, char compression, char option,
                                        int duration, int startState) {
    if (!VoicePort) return -1;
    // A second loop is refused rather than made to wait. The lock is held until this function
    // returns, after the block is freed.
    std::unique_lock<std::mutex> busy(g_voiceBusy, std::try_to_lock);
    if (!busy.owns_lock()) return -1;
    VoiceControlBlock* block = MakeBlock();
    if (!block) return 0;
    const FaxGlob& cfg = Config();
    std::memset(block, 0, sizeof *block);
    block->loopState = 1;
    block->machineState = startState;
    block->lastEvent = -1;
    block->outcome = -1;
    // -1 matches neither level, so the first pass sets the priority whatever the thread had
    // before.
    g_priority = -1;
    for (;;) {
        int& loop = block->loopState;
        if (loop == 1) {
            PumpThreadMessages();
            if (g_priority != 0) SetPriority(0);
        } else if (loop == 2) {
            // State 2 skips the message pump and runs at the raised level, so that nothing delays
            // the next step.
            if (g_priority != 1) SetPriority(1);
        } else {
            break;
        }
        // The gain and silence settings are read through the reference on each pass, so a change
        // made during a recording reaches the next step.
        loop = RecordVoiceStep(VoicePort, name, Byte(dialect), Byte(line), Byte(compression), Byte(option), duration,
                               block, cfg.VcRecGain, TakeBreakFlag() != 0, cfg.VcSilenceTreshold,
                               cfg.VcSilenceInterval);
    }
    if (g_priority != 0) SetPriority(0);
    int result = 0;
    // A finished recording without a hand-over code gives 1; one handed over gives its code, such
    // as 'c'. Any other end leaves 0.
    if (block->loopState == VOICE_STEP_FINISHED) result = block->outcome == -1 ? 1 : block->outcome;
    FreeBlock();
    return result;
}

ZEQ_VOICE_EXPORT int RecordVoice(const char* name, char dialect, char line, char compression, int duration) {
    return RecordVoiceMessage(name, dialect, line, compression, 0, duration, RECORD_START);
}

ZEQ_VOICE_EXPORT int RecordGreetingMessage(char comIndex, char dialect, const char* name, char compression,
                                           char line, int duration) {
    if (InitVoice(comIndex) != 0) return 0;
    int r = RecordVoice(name, dialect, line, compression, duration);
    DoneVoice();
    return r == 1 ? 1 : 0;
}

// The caller runs the loop and keeps the block between calls. A new block needs the start values
// RecordVoiceMessage gives its own.
ZEQ_VOICE_EXPORT int RecordMessage(PortRecord* port, const char* name, char dialect, char line, char compression,
                                   char option, int duration, VoiceControlBlock* block) {
    if (!port || !block) return -1;
    const FaxGlob& cfg = Config();
    return RecordVoiceStep(port, name, Byte(dialect), Byte(line), Byte(compression), Byte(option), duration, block,
                           cfg.VcRecGain, TakeBreakFlag() != 0, cfg.VcSilenceTreshold, cfg.VcSilenceInterval);
}

ZEQ_VOICE_EXPORT int PlayFileToDevice(const char* name, char dialect, char line, char options, char toDataMode) {
    if (!VoicePort) return -1;
    std::unique_lock<std::mutex> busy(g_voiceBusy, std::try_to_lock);
    if (!busy.owns_lock()) return -1;
    VoiceControlBlock* block = MakeBlock();
    if (!block) return -1;
    const FaxGlob& cfg = Config();
    std::memset(block, 0, sizeof *block);
    block->loopState = 1;
    // State 1 is the play machine's open state; any other start would skip opening the file.
    block->machineState = 1;
    block->playOptions = static_cast<uint8_t>(options);
    block->lastEvent = -1;
    block->outcome = -1;
    // Tells the step whether to lead the modem back to data mode when it ends. The caller's wish
    // is only the start value, as events below override it.
    bool playing = toDataMode != 0;
    LogMasked(LOG_VOICE, "Playing OutFile %s.\n", name ? name : "");
    for (;;) {
        int& loop = block->loopState;
        if (loop == 1) PumpThreadMessages();
        else if (loop != 2) break;
        loop = PlayVoiceStep(VoicePort, name, Byte(dialect), Byte(line), block, cfg.VcVolumeLevel, playing,
                             TakeBreakFlag() != 0);
        // The flag set here counts from the next step on. After an abort or an answer, busy or
        // dial tone the modem goes back to data mode; after a fax or data code, '$' or a missing
        // file it is left as it is.
        switch (block->lastEvent) {
            case kVoiceStop: case 'a': case 'b': case 'd':
                playing = true;
                break;
            case -2: case '$': case 'c': case 'e': case 'f':
                playing = false;
                break;
            default:
                // Codes without a meaning here, such as 'u' for an underrun, are forgotten so that
                // they do not become the result.
                block->lastEvent = -1;
                break;
        }
    }
    // Copied out first, because the block is gone after FreeBlock.
    int result = block->lastEvent;
    FreeBlock();
    return result;
}

ZEQ_VOICE_EXPORT int PlayVoice(const char* name, char dialect, char line) {
    return PlayFileToDevice(name, dialect, line, 0, 1);
}

ZEQ_VOICE_EXPORT int PlayFileThroughSelectedDevice(PortRecord* port, const char* name, char dialect, char line,
                                                   VoiceControlBlock* block) {
    if (!port || !block) return -1;
    return PlayVoiceStep(port, name, Byte(dialect), Byte(line), block, Config().VcVolumeLevel, true,
                         TakeBreakFlag() != 0);
}
