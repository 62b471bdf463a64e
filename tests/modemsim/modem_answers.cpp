/*
 * Builds the command and answer pairs that a test loads into a simulated modem's transcript, and
 * the ready-framed strings for raw answers. The strings carry their own CR and LF because raw text
 * goes to the terminal untouched, while table entries hold bare text that the simulator frames as
 * it answers. A command in a table is what follows "AT"; a '*' at its end accepts whatever
 * follows, and the first entry that matches answers.
 */
#include "tests/modemsim/modem_answers.h"

namespace modemsim {

std::string VerboseLine(const std::string& text) { return "\r\n" + text + "\r\n"; }

std::string RingThen(const std::string& finalText) { return VerboseLine("RING") + VerboseLine(finalText); }

std::string InfoThenFinal(const std::vector<std::string>& lines, const std::string& finalText) {
    std::string out;
    for (const auto& l : lines) out += VerboseLine(l);
    return out + VerboseLine(finalText);
}

std::string NumericAnswer(int code, bool lineFeed) { return std::to_string(code) + (lineFeed ? "\r\n" : "\r"); }

// Only raw is sent for such an entry. With an empty raw it acts like SilentEntry, since no lines
// and no final text are left to send.
TranscriptEntry RawEntry(const std::string& command, const std::string& raw) {
    TranscriptEntry e;
    e.command = command;
    e.final.clear();
    e.raw = raw;
    return e;
}

TranscriptEntry SilentEntry(const std::string& command) {
    TranscriptEntry e;
    e.command = command;
    e.final.clear();
    return e;
}

namespace {

// Leaves final as TranscriptEntry sets it, which is why the two entries above have to clear it.
TranscriptEntry Ok(const std::string& command, std::vector<std::string> lines = {}) {
    TranscriptEntry e;
    e.command = command;
    e.lines = std::move(lines);
    return e;
}

}  // namespace

std::vector<TranscriptEntry> FaxModemTranscript(const std::string& classes, const std::string& frm,
                                                const std::string& ftm) {
    std::vector<TranscriptEntry> t = {
        Ok("+FCLASS=?", {classes}),
        Ok("+FCLASS=0"),
        Ok("+FRM=?", {frm}),
        Ok("+FTM=?", {ftm}),
        Ok("+FAA=*"),
        Ok("+FCR=*"),
    };
    // Compares whole items between commas, so "2" is not found in "0,1,2.0", whose items are "0",
    // "1" and "2.0". The last item ends at the end of the string.
    auto has = [&](const std::string& c) {
        size_t p = 0;
        while (p <= classes.size()) {
            size_t q = classes.find(',', p);
            if (q == std::string::npos) q = classes.size();
            if (classes.substr(p, q - p) == c) return true;
            p = q + 1;
        }
        return false;
    };
    if (has("1")) t.push_back(Ok("+FCLASS=1"));
    if (has("2")) {
        t.push_back(Ok("+FCLASS=2"));
        t.push_back(Ok("+FDIS=*"));
        t.push_back(Ok("+FLID=*"));
    }
    if (has("2.0")) {
        t.push_back(Ok("+FCLASS=2.0"));
        t.push_back(Ok("+FIS=*"));
        t.push_back(Ok("+FLO=*"));
        // Matched as one whole command line, so the order and spacing of its parts count.
        t.push_back(Ok("&D2+FBO=1;+FNR=1,1,1,0"));
        t.push_back(Ok("+FLI=*"));
    }
    return t;
}

std::vector<TranscriptEntry> GsmTranscript(const std::string& formats) {
    return {
        Ok("+CSCA?", {"+CSCA: \"+420602909909\",145"}),
        Ok("+CSCA=*"),
        Ok("+CPIN=*"),
        Ok("+COPS?", {"+COPS: 0,2,\"23003\""}),
        Ok("+CPMS=*", {"+CPMS: 0,20,0,20,0,20"}),
        Ok("+CMGF=?", {"+CMGF: (" + formats + ")"}),
        Ok("+CMGF=*"),
        Ok("+CNMI=*"),
    };
}

std::vector<TranscriptEntry> ZyxelVoiceTranscript() {
    return {
        Ok("+FCLASS=?", {"0,1,2,8"}),
        Ok("+FMFR?", {"ZYXEL"}),
        Ok("+FCLASS=8"),
        Ok("+FCLASS=0"),
        Ok("+VIP"),
        Ok("+VSM=?", {"2,;2-bit ADPCM", "3,;3-bit ADPCM", "4,;4-bit ADPCM", "30,;3-bit ADPCM (new)"}),
    };
}

std::vector<TranscriptEntry> RockwellVoiceTranscript() {
    return {
        Ok("#CLS=?", {"0,1,2,8"}),
        Ok("#CLS=8"),
        Ok("+FCLASS=0"),
        Ok("+FCLASS=?", {"0,1,2"}),
        Ok("#VBS=?", {"2,3,4"}),
    };
}

}  // namespace modemsim
