// The play machine: one step at a time, a voice file (this system's own
// format or ZyXEL's) is played through the voice modem, and the tones and
// calls the modem reports meanwhile end the playback with the event in the
// control block's lastEvent.  The export loops (voice_exports.h) call
// PlayVoiceStep until it reports an end.
//
// One playback at a time (the open file and the timer live in the engine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/line/port_record.h"
#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_record.h"

// Writes the samples to the line with every DLE doubled, in blocks of 512
// source bytes (512 or 513 bytes on the line; the last block fewer).  A block
// the output queue does not take at once is written on as the queue drains
// (up to 10 s).  The port's status afterwards: 0 when all went out.
int SendVoiceData(PortRecord* port, const uint8_t* data, size_t count);

// One step.  volume: the line configuration's VcVolumeLevel; toDataMode:
// lead the modem back to data mode at the end.  Results as RecordVoiceStep.
int PlayVoiceStep(PortRecord* port, const char* name, int dialect, int line, VoiceControlBlock* block, int volume,
                  bool toDataMode, bool abort);
