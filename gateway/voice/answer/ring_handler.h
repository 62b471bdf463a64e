// Rings on a telephone line: each ring is counted against the configured
// number; when it is time to answer, the line's services decide what the
// call is.  With the voice service the answering machine plays the greeting
// "mzeq.vcg" and records the caller's message, which becomes a consignment
// in the owner's mailbox "00000001" (sender "HLAS"); a fax or data tone
// hands the call to the fax receiver or answers it as a data call.  With
// ZMODEM the call is answered as a data call; otherwise the fax receiver
// takes it.
//
// Gateway thread only; the main loop calls HandleRing for every ring and for
// the operator's answer-now request.
#pragma once

#include <cstdint>

struct PortRecord;

// 0 nothing more to do (not answered, or handled here), 1 the call went to
// the fax receiver, 2 a data call was answered ("ATA" sent; the modem's
// CONNECT follows).  ringCount: the main loop's ring counter; receiveNow:
// the answer-now byte (cleared when the call is answered).
int HandleRing(int* ringCount, uint8_t* receiveNow);

// Plays the greeting file (voiceMode, telcoSpeaker: the line configuration's)
// with the play options and start switch given: PlayFileToDevice's result.
int PlayGreeting(const char* file, int voiceMode, int telcoSpeaker, int options, int start);

// Records the caller's message and stores it in the owner's mailbox.
// greetingMissing: 1 when the greeting could not be played (the modem is not
// in voice mode yet).  1 stored (or nothing worth keeping), 0 it could not be
// stored, or the tone that ended the recording ('c' fax, 'e', 'f', 's' data
// or silence, '$', 20).
int RecordCallerMessage(PortRecord* port, int greetingMissing);
