// Playing voice files to a simulated voice modem: the stream it takes is the
// file's samples with every DLE doubled and DLE ETX at the end; tones the
// modem reports end the playback with their code; short and foreign files.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "gateway/service/gateway_service.h"
#include "gateway/tests/voice/voice_sim.h"
#include "gateway/voice/voice_exports.h"
#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_play.h"
#include "tests/fixtures/log_capture.h"

namespace {

using voicetest::AsString;
using voicetest::Dle;
using voicetest::Doubled;
using voicetest::VoiceOn;
using voicetest::VoiceSim;

// Plays voice files to a simulated modem and checks the stream it received, the result, the log
// and the commands sent. The helpers build a file's bytes, write them to a temporary folder and
// run PlayVoice with the voice line set around the call. A playback gives -1 when it reaches the
// end of the file, the code of the tone that stopped it, 0x14 after a break request, or -2 for a
// file too short to use. BreakFlag is shared by the whole process, so the test that raises it also
// resets it.
std::string OwnFile(int compression, const std::string& samples) {
    VoiceFileHeader h;
    BuildVoiceFileHeader(&h, compression, 0, 9600, "x", 0);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + samples;
}

// Samples with a DLE every 97 bytes.
std::string Samples(size_t n) {
    std::string s;
    // Index 0 counts as well, so the first sample is a DLE; the others run from 'A' to 'W' and
    // never form one. 20000 samples hold 207 DLEs and go out as 20207 bytes before the end code.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 97 == 0 ? 0x10 : 'A' + i % 23);
    return s;
}

// Returns the path in its DOS form, which is what the playback functions are given.
std::string Write(const zeqtest::TempDir& dir, const std::string& name, const std::string& bytes) {
    zeqtest::WriteBytes(dir.file(name), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return voicetest::Dos(dir.file(name));
}

// PlayVoice takes no port and uses the voice line, so the line is set before the call and cleared
// after it, before v closes the port.
int Play(VoiceSim& v, const std::string& dosPath, int dialect) {
    SetVoicePort(v.port);
    int r = PlayVoice(dosPath.c_str(), static_cast<char>(dialect), 0);
    SetVoicePort(nullptr);
    return r;
}

TEST(VoicePlayback, TheModemTakesTheDoubledSamplesAndDleEtx) {
    for (int dialect : {'+', '#'}) {
        SCOPED_TRACE(static_cast<char>(dialect));
        zeqtest::TempDir dir("voiceplay");
        const std::string samples = Samples(20000);
        const std::string path = Write(dir, "mzeq.vcg", OwnFile(4, samples));
        VoiceSim v({}, VoiceOn());
        ASSERT_EQ(v.opened, 0);
        zeqtest::LogCapture log;
        EXPECT_EQ(Play(v, path, dialect), -1);   // no event
        // The simulator runs beside the test, so its finished stream is waited for; the assertion
        // also guards the index 0 below.
        ASSERT_TRUE(zeqtest::Eventually([&] { return v.sim().PlayedStreams(voicetest::kNumber).size() == 1; }));
        // An exact match also proves that the file's own 70-byte header is not sent to the modem.
        EXPECT_EQ(v.sim().PlayedStreams(voicetest::kNumber)[0], Doubled(samples) + Dle(0x03));
        EXPECT_TRUE(log.contains("Playing OutFile "));
        EXPECT_TRUE(log.contains("EOF -> vpDrain\n"));
        EXPECT_TRUE(log.contains("Drained -> vpDrain1\n"));
        EXPECT_TRUE(log.contains("vpDrain1 - O.K.\n"));
        // Only the '#' modem is answered with ATA before playing.
        EXPECT_EQ(v.Sent("ATA"), dialect == '#');
        EXPECT_TRUE(v.Sent(dialect == '#' ? "AT#VTX" : "AT+VTX"));
        // Back to data mode at the end.
        EXPECT_TRUE(v.Sent(dialect == '#' ? "AT#CLS=0" : "AT+FCLASS=0"));
        // The control block exists only while a playback runs, and the shared pointer must be null
        // again afterwards.
        EXPECT_EQ(VoiceBlock, nullptr);
    }
}

TEST(VoicePlayback, DoublingInBlocks) {
    VoiceSim v({}, VoiceOn());
    ASSERT_EQ(v.opened, 0);
    const std::string data = std::string(600, '\x10');   // every byte doubled: more than one queue's room per call
    // The 600 bytes become 1200 on the line, and the call still has to report success with 0.
    EXPECT_EQ(SendVoiceData(v.port, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
}

TEST(VoicePlayback, AFaxToneEndsThePlaybackWithItsCode) {
    zeqtest::TempDir dir("voiceplay");
    // Long enough that the tone comes long before the end of the file.
    const std::string path = Write(dir, "mzeq.vcg", OwnFile(4, Samples(2000000)));
    modemsim::VoiceConfig voice = VoiceOn();
    voice.playEvent = Dle('c');
    // The modem sends its tone once it has taken 5000 bytes, a small part of the two million
    // samples.
    voice.playEventAfter = 5000;
    VoiceSim v({}, voice);
    ASSERT_EQ(v.opened, 0);
    zeqtest::LogCapture log;
    SetVoicePort(v.port);
    int r = PlayFileToDevice(path.c_str(), '+', 0, 0, 1);
    SetVoicePort(nullptr);
    EXPECT_EQ(r, 'c');
    // The log shows the code in hexadecimal: 'c' is 0x63.
    EXPECT_TRUE(log.contains("FAX escape code  63.\n"));
    // It drained at once: neither the 5 s limit nor the end of the file came.
    EXPECT_FALSE(log.contains("TimerExpired"));
    EXPECT_FALSE(log.contains("EOF -> vpDrain"));
    EXPECT_TRUE(log.contains("vpDrain1 - O.K.\n"));
    // The modem stays in voice mode for the fax receiver.
    EXPECT_FALSE(v.Sent("AT+FCLASS=0"));
    auto played = v.sim().PlayedStreams(voicetest::kNumber);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_LT(played[0].size(), 1000000u);
    // A playback cut short by a tone still closes its stream with DLE ETX, as a complete one does.
    EXPECT_EQ(played[0].substr(played[0].size() - 2), Dle(0x03));
}

TEST(VoicePlayback, TonesAndTheirResults) {
    struct Case {
        char code;
        int result;
        bool dataMode;   // the modem was led back to data mode
        const char* logLine;
    };
    // Busy and dial tone end the playback and lead back to data mode. 'e' and '$' end it too but
    // leave the modem in voice mode. Only 'u' is logged without stopping anything, so its result
    // is the -1 of a file played to its end.
    const std::vector<Case> cases = {
        {'b', 'b', true, "Busy tone detected.\n"},
        {'d', 'd', true, "Dial tone detected.\n"},
        {'e', 'e', false, "DATA escape code  65.\n"},
        {'$', '$', false, "BONG tone escape code  24.\n"},
        {'u', -1, true, "Underrun escape code  75.\n"},   // playing goes on to the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        zeqtest::TempDir dir("voiceplay");
        const std::string path = Write(dir, "m.vcg", OwnFile(2, Samples(1000000)));
        modemsim::VoiceConfig voice = VoiceOn();
        voice.playEvent = Dle(c.code);
        voice.playEventAfter = 1000;
        VoiceSim v({}, voice);
        ASSERT_EQ(v.opened, 0);
        zeqtest::LogCapture log;
        EXPECT_EQ(Play(v, path, '+'), c.result);
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_EQ(v.Sent("AT+FCLASS=0"), c.dataMode);
        // Play is given no compression; the 2 comes from the file's header.
        EXPECT_TRUE(v.Sent("AT+VSM=2"));
    }
}

TEST(VoicePlayback, AFileShorterThanItsHeaderIsNoFile) {
    // The header takes 70 bytes, so 69 is the longest file that must still be refused.
    for (size_t size : {0u, 1u, 16u, 69u}) {
        SCOPED_TRACE(size);
        zeqtest::TempDir dir("voiceplay");
        const std::string path = Write(dir, "short.vcg", OwnFile(4, "").substr(0, size));
        VoiceSim v({}, VoiceOn());
        ASSERT_EQ(v.opened, 0);
        zeqtest::LogCapture log;
        VoiceControlBlock block{};
        // A block for single steps has to be prepared by the caller: state 1 is the start, and -1
        // means that no event has come yet.
        block.machineState = 1;
        block.lastEvent = -1;
        int r = 0;
        // PlayVoiceStep does one step per call and is repeated until it reports finished or
        // failed. The limit of ten keeps a step that never settles from hanging the test.
        for (int i = 0; i < 10 && r != VOICE_STEP_FINISHED && r != VOICE_STEP_FAILED; ++i)
            r = PlayVoiceStep(v.port, path.c_str(), '+', 0, &block, 0, false, false);
        EXPECT_EQ(r, VOICE_STEP_FAILED);
        EXPECT_EQ(block.lastEvent, -2);
        EXPECT_TRUE(log.contains("No OutFile.\n"));
        // The file is checked before the modem is switched to voice mode, so a bad file leaves the
        // modem untouched by that command.
        EXPECT_FALSE(v.Sent("AT+FCLASS=8"));
        EXPECT_EQ(Play(v, path, '+'), -2);
    }
}

TEST(VoicePlayback, HeaderReader) {
    struct Case {
        const char* name;
        std::string bytes;
        int kind;
        uint16_t compression;
        uint32_t offset;
    };
    // Builds a foreign header with its compression word at bytes 10 and 11, low byte first. It is
    // padded to 70 bytes because the reader refuses anything shorter, even though the samples of
    // such a file start at 16.
    auto zyxel = [](uint16_t word) {
        std::string h("ZyXEL\x02", 6);
        h += std::string(4, '\0');
        h += static_cast<char>(word & 0xFF);
        h += static_cast<char>(word >> 8);
        h += std::string(70 - h.size(), 'z');
        return h;
    };
    VoiceFileHeader own;
    BuildVoiceFileHeader(&own, 30, 1, 9600, "X:\\MAIL\\GREETING.VCG", 0x12345678);
    const std::string ownBytes(reinterpret_cast<const char*>(&own), sizeof own);
    // The own header keeps compression 30 (0x1E) and the third argument 1 as 0x100, together
    // 0x11E. A ZyXEL word is translated to the own numbers: 1 becomes 2, 8 becomes 30, and 5
    // becomes 2 with 0x100 added.
    const std::vector<Case> cases = {
        {"own", ownBytes, VOICE_FILE_OWN, 0x11E, 70},
        {"ZyXEL 1", zyxel(1), VOICE_FILE_ZYXEL, 2, 16},
        {"ZyXEL 8", zyxel(8), VOICE_FILE_ZYXEL, 30, 16},
        {"ZyXEL 5", zyxel(5), VOICE_FILE_ZYXEL, 0x102, 16},
        {"other magic", std::string(70, 'Q'), VOICE_FILE_BAD_MAGIC, 0, 0},
        {"69 bytes", ownBytes.substr(0, 69), VOICE_FILE_SHORT, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceFileHeader h;
        uint16_t compression = 0;
        uint32_t offset = 0;
        EXPECT_EQ(ParseVoiceFileHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &h,
                                       &compression, &offset),
                  c.kind);
        // Kinds above zero are the usable files; for the others compression and offset are not
        // compared.
        if (c.kind > 0) {
            EXPECT_EQ(compression, c.compression);
            EXPECT_EQ(offset, c.offset);
        }
    }
    // The stored name is the file's name without folder and extension, in lower case.
    EXPECT_STREQ(own.name, "greeting");
    EXPECT_EQ(own.recorded, 0x12345678u);
}

TEST(VoicePlayback, AZyxelFilePlaysFromItsSixteenthByte) {
    zeqtest::TempDir dir("voiceplay");
    std::string file("ZyXEL\x02", 6);
    // 6 + 4 + 2 + 4 bytes make the 16 before the samples. The explicit length 2 is needed because
    // the literal would otherwise end at its zero byte. Word 1 is read as compression 2, hence the
    // AT+VSM=2 expected below.
    file += std::string(4, '\0') + std::string("\x01\x00", 2) + std::string(4, '\0');
    const std::string samples = Samples(3000);
    file += samples;
    const std::string path = Write(dir, "zyxel.vcg", file);
    VoiceSim v({}, VoiceOn());
    ASSERT_EQ(v.opened, 0);
    EXPECT_EQ(Play(v, path, '+'), -1);
    EXPECT_TRUE(v.Sent("AT+VSM=2"));
    auto played = v.sim().PlayedStreams(voicetest::kNumber);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], Doubled(samples) + Dle(0x03));
}

TEST(VoicePlayback, NoVoiceLine) {
    // Without a voice line the result is -1, the same value that a playback without an event
    // gives.
    EXPECT_EQ(PlayVoice("x.vcg", '+', 0), -1);
    EXPECT_EQ(PlayFileThroughSelectedDevice(nullptr, "x.vcg", '+', 0, nullptr), -1);
    EXPECT_EQ(VoiceBlock, nullptr);
}

TEST(VoicePlayback, ABreakRequestStopsThePlayback) {
    zeqtest::TempDir dir("voiceplay");
    const std::string path = Write(dir, "long.vcg", OwnFile(4, Samples(3000000)));
    VoiceSim v({}, VoiceOn());
    ASSERT_EQ(v.opened, 0);
    zeqtest::LogCapture log;
    // Play blocks until the playback ends, so the break has to come from another thread. It waits
    // for AT+VTX so that the break falls into the running playback and not before it.
    std::thread operatorThread([&] {
        zeqtest::Eventually([&] { return v.Sent("AT+VTX"); });
        BreakFlag = 1;
    });
    EXPECT_EQ(Play(v, path, '+'), 0x14);
    operatorThread.join();
    // Reset only after the join, when the other thread can no longer raise it; left at 1 it would
    // carry over into later tests.
    BreakFlag = 0;
    EXPECT_TRUE(log.contains("Abort requested.\n"));
    auto played = v.sim().PlayedStreams(voicetest::kNumber);
    ASSERT_EQ(played.size(), 1u);
    // An aborted stream ends with DLE 0x14 in place of DLE ETX, and 0x14 is also the result of the
    // call.
    EXPECT_EQ(played[0].substr(played[0].size() - 2), Dle(0x14));
    EXPECT_TRUE(v.Sent("AT+FCLASS=0"));   // an abort leads back to data mode
}

}  // namespace
