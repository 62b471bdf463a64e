// The voice interface of the gateway library: open a voice line on a COM
// port, ask the modem which voice command set and which compressions it has,
// record a message or a greeting into a voice file, and play a voice file to
// the line.  The gateway's answering machine uses the same calls.
//
// The loops keep one VoiceControlBlock (process-wide, made when a loop
// starts and freed when it ends) and run the thread's message pump between
// steps.  Only one thread may record or play at a time: a loop started while
// another runs gives -1, as when there is no voice line.
//
// Numbers given as char are bytes: COM index (0 = COM1), voice command set
// ('#', '+'), line selection, compression code, play option, start switch.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"
#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_probe.h"

// The control block of the running loop (none between loops).
extern VoiceControlBlock* VoiceBlock;

#define ZEQ_VOICE_EXPORT extern "C" __attribute__((visibility("default")))

// 0 opened (*port set); 4 no memory or the port cannot be opened; 5 no
// modem state.
ZEQ_VOICE_EXPORT int InitVoiceZeq(PortRecord** port, char comIndex);
// 0, or -1 when *port is none; *port becomes none.
ZEQ_VOICE_EXPORT int DoneVoiceZeq(PortRecord** port);
// The compressions the modem reports, one byte each, NUL-terminated; buffer
// holds kVoiceCompressionsBytes (32).  1, or 0 when the modem gave no list.
ZEQ_VOICE_EXPORT int GetSupportedCompressions(PortRecord* port, char* buffer, int dialect);
// Opens VoicePort on the COM index (the result of InitVoiceZeq); the control
// block exists afterwards only when it gave 0.
ZEQ_VOICE_EXPORT int InitVoice(char comIndex);
ZEQ_VOICE_EXPORT void DoneVoice();

// The recording loop on VoicePort: 1 a message was recorded, 'c' a fax call,
// 'e' a data call, 's' silence, 0 failure, -1 no voice line.  startState 1,
// or 3 when the modem is in voice mode already.
ZEQ_VOICE_EXPORT int RecordVoiceMessage(const char* name, char dialect, char line, char compression, char option,
                                        int duration, int startState);
ZEQ_VOICE_EXPORT int RecordVoice(const char* name, char dialect, char line, char compression, int duration);
// InitVoice, RecordVoice, DoneVoice: 1 when a message was recorded, else 0.
ZEQ_VOICE_EXPORT int RecordGreetingMessage(char comIndex, char dialect, const char* name, char compression,
                                           char line, int duration);
// One record step (-1 without a port).
ZEQ_VOICE_EXPORT int RecordMessage(PortRecord* port, const char* name, char dialect, char line, char compression,
                                   char option, int duration, VoiceControlBlock* block);

// The play loop on VoicePort: the last event (0x14 after an abort, -2 no
// file, a tone or call code, -1 none), or -1 without a voice line.
ZEQ_VOICE_EXPORT int PlayFileToDevice(const char* name, char dialect, char line, char options, char toDataMode);
ZEQ_VOICE_EXPORT int PlayVoice(const char* name, char dialect, char line);
// One play step, leading the modem back to data mode at the end (-1 without
// a port).
ZEQ_VOICE_EXPORT int PlayFileThroughSelectedDevice(PortRecord* port, const char* name, char dialect, char line,
                                                   VoiceControlBlock* block);

// The shapes of the exports for dlsym.
using InitVoiceZeqFn = int (*)(PortRecord**, char);
using DoneVoiceZeqFn = int (*)(PortRecord**);
using SetVoicePortFn = void (*)(PortRecord*);
using GetVoiceTypeFn = int (*)(PortRecord*);
using GetVoiceClassFn = int (*)();
using GetSupportedCompressionsFn = int (*)(PortRecord*, char*, int);
using InitVoiceFn = int (*)(char);
using DoneVoiceFn = void (*)();
using RecordVoiceMessageFn = int (*)(const char*, char, char, char, char, int, int);
using RecordVoiceFn = int (*)(const char*, char, char, char, int);
using RecordGreetingMessageFn = int (*)(char, char, const char*, char, char, int);
using RecordMessageFn = int (*)(PortRecord*, const char*, char, char, char, char, int, VoiceControlBlock*);
using PlayFileToDeviceFn = int (*)(const char*, char, char, char, char);
using PlayVoiceFn = int (*)(const char*, char, char);
using PlayFileThroughSelectedDeviceFn = int (*)(PortRecord*, const char*, char, char, VoiceControlBlock*);
