// The voice modem engine against simulated modems: the command set each
// modem speaks, the compression lists in both reply shapes, the commands of
// both sets, the speed table, the voice line's opening and the DLE decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_probe.h"
#include "gateway/tests/voice/voice_sim.h"
#include "tests/fixtures/log_capture.h"

namespace {

using modemsim::TranscriptEntry;
using voicetest::VoiceOn;
using voicetest::VoiceSim;

// Checks the voice engine's functions, most of them against a modem that VoiceSim simulates on a
// COM port of its own. A test either scripts the modem's replies as a transcript, often from Ok
// entries, or passes an empty transcript and a voice configuration. It then calls the engine on
// v.port and compares results, filled buffers or the commands the modem received. The reply
// parsers, the speed lookups and the DLE decoder are called directly, with no modem between. State
// that lasts over several calls sits in a VoiceControlBlock, which the test owns and starts
// zeroed.
TranscriptEntry Ok(const std::string& command, std::vector<std::string> lines = {}, std::string final = "OK") {
    TranscriptEntry e;
    e.command = command;
    e.lines = std::move(lines);
    e.final = std::move(final);
    return e;
}

struct DialectCase {
    const char* name;
    std::vector<TranscriptEntry> transcript;
    int dialect;
};

TEST(VoiceEngine, DetectsTheCommandSetOfEachModem) {
    // Class 8 in the list a modem returns is what makes it a voice modem. In the '+' set the
    // maker's reply then decides: "zyxel" in either case gives VOICE_ZYXEL, another name
    // VOICE_OTHER_MAKER. A modem that offers 8 in neither list ends as VOICE_NONE.
    const std::vector<DialectCase> cases = {
        {"Rockwell", modemsim::RockwellVoiceTranscript(), VOICE_ROCKWELL},
        {"ZyXEL", modemsim::ZyxelVoiceTranscript(), VOICE_ZYXEL},
        {"ZyXEL in lower case",
         {Ok("#CLS=?", {}, "ERROR"), Ok("+FCLASS=?", {"0,1,2,8"}), Ok("+FMFR?", {"zyxel U-1496"})}, VOICE_ZYXEL},
        {"voice class of another maker",
         {Ok("#CLS=?", {}, "ERROR"), Ok("+FCLASS=?", {"0,1,2,8"}), Ok("+FMFR?", {"ACME"})}, VOICE_OTHER_MAKER},
        {"no voice class", {Ok("#CLS=?", {}, "ERROR"), Ok("+FCLASS=?", {"0,1,2"})}, VOICE_NONE},
        {"Rockwell list without 8", {Ok("#CLS=?", {"0,1,2"}), Ok("+FCLASS=?", {"0,1,2"})}, VOICE_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSim v(c.transcript, {});
        ASSERT_EQ(v.opened, 0);
        EXPECT_EQ(DetectVoiceDialect(v.port), c.dialect);
        // GetVoiceClass takes no port and works on the voice line set here, so the line must be
        // set first. It is cleared before v closes the port at the end of the pass, and the check
        // after the loop relies on that.
        SetVoicePort(v.port);
        EXPECT_EQ(GetVoiceClass(), c.dialect);
        SetVoicePort(nullptr);
    }
    EXPECT_EQ(GetVoiceClass(), VOICE_NONE);   // no voice line
}

TEST(VoiceEngine, ReadsTheCompressionListsOfBothModems) {
    {
        VoiceSim v(modemsim::ZyxelVoiceTranscript(), {});
        ASSERT_EQ(v.opened, 0);
        char out[kVoiceCompressionsBytes];
        ASSERT_EQ(QueryVoiceCompressions(v.port, out, sizeof out, VOICE_ZYXEL), 1);
        // The list is one byte per compression number, closed by a zero byte: 0x1e is compression
        // 30.
        EXPECT_EQ(std::string(out), std::string("\x02\x03\x04\x1e"));
    }
    {
        VoiceSim v(modemsim::RockwellVoiceTranscript(), {});
        ASSERT_EQ(v.opened, 0);
        char out[kVoiceCompressionsBytes];
        ASSERT_EQ(QueryVoiceCompressions(v.port, out, sizeof out, VOICE_ROCKWELL), 1);
        EXPECT_EQ(std::string(out), std::string("\x02\x03\x04"));
    }
    {
        VoiceSim v({Ok("#VBS=?", {}, "ERROR")}, {});
        // The buffer starts non-empty, so the check below proves that a refused query still leaves
        // an empty list behind.
        char out[kVoiceCompressionsBytes] = "x";
        EXPECT_EQ(QueryVoiceCompressions(v.port, out, sizeof out, VOICE_ROCKWELL), 0);
        EXPECT_EQ(out[0], '\0');
    }
}

TEST(VoiceEngine, CompressionReplyParsers) {
    struct Case {
        const char* name;
        bool zyxel;
        std::string reply;
        std::string codes;
    };
    // A '#' number counts only once a comma or CR closes it, so "2,3,4" without CR yields 2 and 3.
    // In the '+' shape the number ends one character before the semicolon: "2,;a" gives 2, but
    // "12;x" loses its 2 and gives 1.
    const std::vector<Case> cases = {
        {"# with the closing CR", false, "2,3,4\r", "\x02\x03\x04"},
        {"# without the closing CR", false, "2,3,4", "\x02\x03"},
        {"# zero is never listed", false, "0,2,0,4\r", "\x02\x04"},
        {"# over 255 is no code", false, "300,2\r", "\x02"},
        {"+ one number per line", true, "2,;a\r\n3,;b\r\n30,;c\r\n", "\x02\x03\x1e"},
        {"+ the character before the semicolon is dropped", true, "12;x\r\n", "\x01"},
        {"+ a line without semicolon reads on to the next one", true, "x\r7\r4,;y\rOK\r", "\x07\x04"},
        {"+ a number read twice is listed once", true, "\r\n2,;a\r\n\r\n3,;b\r\n", "\x02\x03"},
        {"+ no semicolon at all", true, "1,2,3\r\nOK\r\n", ""},
        {"empty", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[kVoiceCompressionsBytes];
        size_t n = c.zyxel ? ParseZyxelCompressions(c.reply.c_str(), out, sizeof out)
                           : ParseRockwellCompressions(c.reply.c_str(), out, sizeof out);
        // The returned count leaves out the closing zero, so out[n] is that zero and n must stay
        // below the buffer's size.
        EXPECT_EQ(std::string(out, n), c.codes);
        EXPECT_EQ(out[n], '\0');
    }
    // A list longer than the buffer is cut to it.
    std::string longReply;
    // Adds the numbers 1 to 100; with the closing 5 the list holds 101 codes. Eight bytes have
    // room for seven of them and the zero, and the 'x' fill shows that the zero was really
    // written.
    for (int i = 0; i < 100; ++i) longReply += std::to_string(1 + i % 200) + ",";
    longReply += "5\r";
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(ParseRockwellCompressions(longReply.c_str(), small, sizeof small), 7u);
    EXPECT_EQ(small[7], '\0');
}

TEST(VoiceEngine, CommandsOfBothSets) {
    modemsim::VoiceConfig voice = VoiceOn();
    VoiceSim v({}, voice);
    ASSERT_EQ(v.opened, 0);
    // One '#' call sends three commands, and a first value of 0 turns both AT#VSS and AT#VSD to 0
    // while AT#VSP is still sent. The '+' set carries both values in a single command.
    EXPECT_EQ(SetSilenceParams(v.port, '#', 25, 50), 1);
    EXPECT_EQ(SetSilenceParams(v.port, '#', 0, 50), 1);
    EXPECT_EQ(SetSilenceParams(v.port, '+', 200, 70), 1);   // a stored byte above 127 stays positive
    // The ten calls from here on leave only six commands in the expected list, so a result of 1
    // does not mean that something was sent. ATA, for one, appears once although the call is
    // answered in both sets.
    EXPECT_EQ(SetVoiceGain(v.port, '+', 128, true), 1);
    EXPECT_EQ(SetVoiceGain(v.port, '#', 128, true), 1);
    EXPECT_EQ(SetVoiceOption(v.port, '+', 1), 1);
    EXPECT_EQ(SetVoiceOption(v.port, '#', 1), 1);
    EXPECT_EQ(AnswerVoiceCall(v.port, '#'), 1);
    EXPECT_EQ(AnswerVoiceCall(v.port, '+'), 1);
    EXPECT_EQ(VoiceBeep(v.port, '+'), 1);
    EXPECT_EQ(VoiceBeep(v.port, '#'), 1);
    EXPECT_EQ(ResetVoiceParams(v.port, '#'), 1);
    EXPECT_EQ(IsPhoneOffHook(v.port, '#'), 1);
    const std::vector<std::string> expected = {
        "AT#VSS=2", "AT#VSD=1", "AT#VSP=50", "AT#VSS=0", "AT#VSD=0", "AT#VSP=50", "AT+VSD=200,70",
        "AT+VGT=128", "ATS39.7=1", "ATA", "AT+VGT=60+VTS=[970,30,50]", "AT#VTS=[1000,0,10]", "AT#VLH?"};
    // The comparison is exact in order and number, so a new command in any of these calls, or in
    // opening the line, breaks it.
    EXPECT_EQ(v.Commands(), expected);
    EXPECT_EQ(SetSilenceParams(v.port, 'x', 1, 1), -1);
}

TEST(VoiceEngine, AnUnsupportedCompressionIsLoggedWhateverTheMask) {
    // The star stands for any value, so the modem refuses every compression it is asked for, in
    // both sets.
    VoiceSim v({Ok("#VBS=*", {}, "ERROR"), Ok("+FLO=*", {}, "ERROR"), Ok("+VSM=*", {}, "ERROR")}, {});
    ASSERT_EQ(v.opened, 0);
    zeqtest::LogCapture log(0);
    EXPECT_EQ(SetVoiceCompression(v.port, '#', 5), 0);
    EXPECT_EQ(SetVoiceCompression(v.port, '+', 9), 0);
    EXPECT_TRUE(log.contains(" : 5\n"));
    EXPECT_TRUE(log.contains(" : 9\n"));
    EXPECT_EQ(log.count("hlasov"), 2u);
}

TEST(VoiceEngine, SpeedTable) {
    struct Case {
        int compression;
        uint32_t record, play;
    };
    const std::vector<Case> cases = {{3, 38400, 57600}, {30, 38400, 57600}, {1, 19200, 38400}, {2, 19200, 38400},
                                     {4, 57600, 57600}, {40, 57600, 57600}, {8, 115200, 115200},
                                     {80, 115200, 115200}, {81, 115200, 115200}, {5, 38400, 38400}};
    for (const auto& c : cases) {
        // The second argument picks the direction: false is recording, true is playing.
        // Compression 3 records at 38400 but plays at 57600.
        EXPECT_EQ(VoiceSpeedFor(c.compression, false), c.record) << c.compression;
        EXPECT_EQ(VoiceSpeedFor(c.compression, true), c.play) << c.compression;
    }
    // The sample rate depends on the command set as well as on the compression: 81 means 7200 for
    // '#' and 11025 for '+'.
    EXPECT_EQ(VoiceSampleRate('#', 81), 7200);
    EXPECT_EQ(VoiceSampleRate('+', 81), 11025);
    EXPECT_EQ(VoiceSampleRate('+', 4), 9600);
    // A speed the driver refuses leaves the line as it was and is no error.
    VoiceSim v({}, {});
    ASSERT_EQ(v.opened, 0);
    EXPECT_EQ(SetVoiceSpeedFor(v.port, 81, true), 0);
    EXPECT_EQ(SetVoiceSpeedFor(nullptr, 81, true), -1);
}

TEST(VoiceEngine, AMissingPortLeavesNoLine) {
    // A non-null start value proves that a failed opening overwrites the pointer. It points to
    // nothing and must not be read through.
    PortRecord* port = reinterpret_cast<PortRecord*>(0x1);
    EXPECT_EQ(OpenVoicePort(&port, 250), 4);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(CloseVoicePort(&port), -1);
}

TEST(VoiceEngine, DleDecoderKeepsItsStateAcrossCalls) {
    VoiceControlBlock block{};
    int code = 0;
    // The result tells what the byte was: 0 plain data, 1 a DLE whose partner is still to come, 2
    // a complete pair with its code in code. The wait is kept in block, so a pair may be split
    // between two reads.
    EXPECT_EQ(DleDecode(&code, 'x', &block), 0);
    EXPECT_EQ(DleDecode(&code, 0x10, &block), 1);
    EXPECT_EQ(DleDecode(&code, 0x90, &block), 2);
    EXPECT_EQ(code, static_cast<int8_t>(0x90));   // sign-extended
    EXPECT_EQ(DleDecode(&code, 0x10, &block), 1);
    // After a waiting DLE a second one completes the pair with code 0x10; it does not start a new
    // pair.
    EXPECT_EQ(DleDecode(&code, 0x10, &block), 2);
    EXPECT_EQ(code, 0x10);
    // Filled with ones to show that BuildDlePair also writes a closing zero, so its buffer needs
    // three bytes.
    uint8_t pair[3] = {1, 1, 1};
    BuildDlePair(pair, '!');
    EXPECT_EQ(pair[0], 0x10);
    EXPECT_EQ(pair[1], '!');
    EXPECT_EQ(pair[2], 0);
}

TEST(VoiceEngine, ResponseLinesAndEvents) {
    VoiceSim v({}, {});
    ASSERT_EQ(v.opened, 0);
    VoiceControlBlock block{};
    block.lastEvent = -1;
    v.sim().SendUnsolicited(voicetest::kNumber, "\r\nRING\r\n\r\nVCON\r\n\x10H");
    // The bytes arrive at the simulator's pace, so the read is repeated with the same block until
    // a whole line has been put together.
    ASSERT_TRUE(zeqtest::Eventually([&] {
        ReadVoiceResponse(v.port, &block);
        return block.lineReady != 0;
    }));
    EXPECT_STREQ(block.line, "VCON");   // RING was dropped
    ASSERT_TRUE(zeqtest::Eventually([&] {
        ReadVoiceResponse(v.port, &block);
        // The DLE pair behind the line is reported as an event and does not become text of a line.
        return block.lastEvent == 'H';
    }));
    // A line longer than 100 characters starts again.
    VoiceControlBlock b2{};
    v.sim().SendUnsolicited(voicetest::kNumber, std::string(150, 'a') + "\r");
    ASSERT_TRUE(zeqtest::Eventually([&] {
        ReadVoiceResponse(v.port, &b2);
        return b2.lineReady != 0;
    }));
    // Of the 150 characters the first 100 are dropped at the restart, which leaves 50.
    EXPECT_EQ(std::string(b2.line), std::string(50, 'a'));
}

}  // namespace
