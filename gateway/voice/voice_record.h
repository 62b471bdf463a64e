// The record machine: one step at a time, a greeting or a caller's message
// is recorded from the voice modem into a voice file (voice_file.h).  The
// export loops (voice_exports.h) call RecordVoiceStep until it reports an
// end.
//
// One recording at a time: the machine keeps its open file, timers and drain
// line in the engine between steps.  Gateway thread (or the thread of the
// export's caller) only.
#pragma once

#include <cstdint>
#include <vector>

#include "gateway/line/port_record.h"
#include "gateway/voice/voice_file.h"

// Step results.
enum : int {
    VOICE_STEP_AGAIN = 1,       // call again, normal priority, let messages run
    VOICE_STEP_STREAMING = 2,   // call again at raised priority (audio is streaming)
    VOICE_STEP_FINISHED = 5,
    VOICE_STEP_FAILED = 6,
};

// Record machine states the callers start in.
enum : int {
    RECORD_START = 1,           // voice mode first
    RECORD_IN_VOICE_MODE = 3,   // the modem is in voice mode already (after the greeting)
};

// One step.  line: the modem's line selection (VLS); option: the voice
// option (ZyXEL S39.7; 0 from every caller in this system); duration: the
// longest message in seconds.  recordGain, silenceSensitivity and
// silencePeriod are the line configuration's VcRecGain, VcSilenceTreshold and
// VcSilenceInterval, taken as they are stored (0-255).
int RecordVoiceStep(PortRecord* port, const char* name, int dialect, int line, int compression, int option,
                    int duration, VoiceControlBlock* block, int recordGain, bool abort, int silenceSensitivity,
                    int silencePeriod);

// Bytes of the last recording that reached its file (for the log and the
// tests).
uint32_t RecordedVoiceBytes();

// Test and fuzz seam: the machine goes on as after VRX (state 15, duration
// seconds left), its samples appended to sink instead of a file and without
// leading the modem out of recording at the end.  nullptr ends the seam.
void RecordIntoSinkForTest(std::vector<uint8_t>* sink, int duration);
