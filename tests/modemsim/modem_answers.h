// Ready-made answers for the simulated modems: the fax, class-1 and GSM
// commands the modem set-up sends, and the raw answers of the odd cases a
// real line brings (a RING in the middle of a command, an unsolicited +CMTI,
// numeric answers, a modem that stays silent).
#pragma once

#include <string>
#include <vector>

#include "tests/modemsim/modemsim.h"

namespace modemsim {

// A verbose text answer line as the modem frames it (CR LF, text, CR LF).
std::string VerboseLine(const std::string& text);

// Raw answers.
std::string RingThen(const std::string& finalText);              // RING, then the final answer
std::string InfoThenFinal(const std::vector<std::string>& lines, const std::string& finalText);
std::string NumericAnswer(int code, bool lineFeed);              // "7\r" or "7\r\n"

// An entry that answers raw bytes, and one that never answers.
TranscriptEntry RawEntry(const std::string& command, const std::string& raw);
TranscriptEntry SilentEntry(const std::string& command);

// A fax modem of the given classes ("0,1", "0,1,2", "0,1,2,2.0"...): the class
// query and switches, the class-1 modulation lists, and the class 2 and 2.0
// set-up commands answered OK.  frm and ftm are the AT+FRM=? and AT+FTM=?
// lists.
std::vector<TranscriptEntry> FaxModemTranscript(const std::string& classes,
                                                const std::string& frm = "24,48,72,73,74,96,97,98,121,122,145,146",
                                                const std::string& ftm = "24,48,72,73,74,96,97,98,121,122,145,146");

// A GSM phone: the service-centre query and setting, the PIN, the operator
// (registered, numeric form), the message store, the format test (formats given, e.g. "0" or "0,1"), the indication.
std::vector<TranscriptEntry> GsmTranscript(const std::string& formats = "0,1");

// Voice: a ZyXEL-style modem ("+FCLASS=?" lists 8, maker ZYXEL) or a
// Rockwell-style one ("#CLS=?" lists 8).
std::vector<TranscriptEntry> ZyxelVoiceTranscript();
std::vector<TranscriptEntry> RockwellVoiceTranscript();

}  // namespace modemsim
