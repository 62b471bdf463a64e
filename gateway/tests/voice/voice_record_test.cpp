// Recording into voice files from a simulated voice modem: a tone made by
// sox and mgetty's pvftools, streamed DLE-shielded as the modem's ADPCM,
// must reach the file unchanged behind a correct header and decode again;
// the events that end a recording, the length limit and the time-outs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "gateway/service/gateway_service.h"
#include "gateway/tests/modem/streaming_modem.h"
#include "gateway/tests/voice/voice_sim.h"
#include "gateway/voice/voice_exports.h"
#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_record.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "tests/fixtures/log_capture.h"

namespace {

using voicetest::AsString;
using voicetest::Dle;
using voicetest::Shield;
using voicetest::VoiceOn;
using voicetest::VoiceSim;

size_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Runs the record loop on the simulated modem: RecordVoice with the voice
// line set to it.
int Record(VoiceSim& v, const std::string& path, int dialect, int compression, int duration) {
    SetVoicePort(v.port);
    int r = RecordVoice(voicetest::Dos(path).c_str(), static_cast<char>(dialect), 0,
                        static_cast<char>(compression), duration);
    SetVoicePort(nullptr);
    return r;
}

// One recording ('+' modem, 4-bit ADPCM) from a simulated modem that streams
// what voice says, into a file of a fresh folder, with the log it writes.
struct OneRecording {
    explicit OneRecording(const modemsim::VoiceConfig& voice) : v({}, voice) {}
    int Run(int duration = 30) { return Record(v, path, '+', 4, duration); }
    // What the file holds behind its header.
    std::string Samples() const { return AsString(zeqtest::ReadBytes(path)).substr(kVoiceHeaderBytes); }

    zeqtest::TempDir dir{"voicerec"};
    VoiceSim v;
    zeqtest::LogCapture log;
    const std::string path = dir.file("0000abcd.vc6");
};

// Runs what on a thread of its own once the first samples are in the file.
std::thread OnceSamplesCame(const std::string& path, std::function<void()> what) {
    return std::thread([path, what] {
        zeqtest::Eventually([&] { return SizeOf(path) > kVoiceHeaderBytes; });
        what();
    });
}

struct ToneCase {
    const char* name;
    int dialect;
    const char* modemType;
    int compression;
    int bits;            // per sample
    uint16_t rate;
    bool holdsDle;       // the samples hold DLE bytes to shield
};

TEST(VoiceRecording, AToneFromPvftoolsReachesTheFileUnchangedAndDecodesAgain) {
    const std::vector<ToneCase> cases = {
        {"ZyXEL 4-bit ADPCM", '+', "ZyXEL_2864", 4, 4, 9600, false},
        {"Rockwell 4-bit ADPCM", '#', "Rockwell", 4, 4, 7200, false},
        {"ZyXEL 8-bit PCM", '+', "ZyXEL_2864", 81, 8, 11025, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeqtest::TempDir dir("voicerec");
        voicetest::Rmd tone = voicetest::ToneAsModemData(dir, c.modemType, c.compression, c.rate);
        ASSERT_GT(tone.samples.size(), 1000u);
        if (c.holdsDle) {
            ASSERT_NE(tone.samples.find('\x10'), std::string::npos);
        }
        modemsim::VoiceConfig voice = VoiceOn(Shield(tone.samples) + Dle(0x03) + "\r\nOK\r\n");
        VoiceSim v({}, voice);
        ASSERT_EQ(v.opened, 0);
        zeqtest::LogCapture log;
        const std::string path = dir.file("0000abcd.vc6");
        EXPECT_EQ(Record(v, path, c.dialect, c.compression, 30), 1);
        EXPECT_TRUE(log.contains("End of stream detected \n"));
        EXPECT_TRUE(log.contains("vrDrain1 - O.K.\n"));
        EXPECT_TRUE(log.contains("Disconnecting...\n"));
        std::string file = AsString(zeqtest::ReadBytes(path));
        ASSERT_GE(file.size(), kVoiceHeaderBytes);
        VoiceFileHeader h;
        std::memcpy(&h, file.data(), sizeof h);
        EXPECT_EQ(std::string(h.magic, 6), std::string("VCZEQ\x08", 6));
        EXPECT_EQ(h.version, 0x0100);
        EXPECT_EQ(h.compression, c.compression);
        EXPECT_EQ(h.sampleRate, c.rate);
        EXPECT_STREQ(h.name, "0000abcd");
        EXPECT_NE(h.recorded, 0u);
        EXPECT_EQ(h.zero8 | h.zero12, 0);
        for (uint8_t b : h.zero60) EXPECT_EQ(b, 0);
        EXPECT_EQ(file.substr(kVoiceHeaderBytes), tone.samples);
        // pvftools read the recording back as the modem's data.
        {
            std::string rmd = tone.header + file.substr(kVoiceHeaderBytes);
            zeqtest::WriteBytes(dir.file("back.rmd"), std::vector<uint8_t>(rmd.begin(), rmd.end()));
        }
        // pvftools decode it exactly as they decode the source.
        for (const char* base : {"back", "tone"}) {
            std::string b = base;
            ASSERT_EQ(zeqtest::Run({"rmdtopvf", dir.file(b + ".rmd"), dir.file(b + "2.pvf")}).status, 0);
            ASSERT_EQ(zeqtest::Run({"pvftowav", dir.file(b + "2.pvf"), dir.file(b + "2.wav")}).status, 0);
        }
        std::vector<uint8_t> decoded = zeqtest::ReadBytes(dir.file("back2.wav"));
        EXPECT_GT(decoded.size(), tone.samples.size());
        EXPECT_EQ(decoded, zeqtest::ReadBytes(dir.file("tone2.wav")));
        // The '#' modem is answered before recording, the '+' one is not.
        EXPECT_EQ(v.Sent("ATA"), c.dialect == '#');
        EXPECT_TRUE(v.Sent((c.dialect == '#' ? "AT#VBS=" : "AT+VSM=") + std::to_string(c.compression)));
    }
}

TEST(VoiceRecording, ShieldedBytesAreStoredAsTheyWereSampled) {
    OneRecording r(VoiceOn(std::string("\x41\x10\x10\x42\x10\x1a\x43", 7) + Dle(0x03) + "\r\nOK\r\n"));
    ASSERT_EQ(r.v.opened, 0);
    EXPECT_EQ(r.Run(), 1);
    EXPECT_EQ(r.Samples(), std::string("\x41\x10\x42\x10\x10\x43", 6));
}

struct EventCase {
    const char* name;
    char event;
    int result;
    bool disconnects;
    const char* logLine;
};

TEST(VoiceRecording, EventsEndTheRecordingAndKeepTheMessage) {
    const std::vector<EventCase> cases = {
        {"silence", 's', 's', false, "Silence detected \n"},
        {"fax", 'c', 'c', false, "FAX call detected \n"},
        {"data", 'e', 'e', false, "DATA call detected \n"},
        {"busy", 'b', 1, true, "Busy tone detected \n"},
        {"on hook", 'h', 1, true, "On hook detected \n"},
        {"terminate from the modem", '!', 1, true, "Terminate escape code detected 21 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::VoiceConfig voice = VoiceOn(std::string("abc\x10\x10zz") + Dle(c.event));
        if (c.event == '!') voice.receiveStream += "\r\nOK\r\n";
        OneRecording r(voice);
        ASSERT_EQ(r.v.opened, 0);
        EXPECT_EQ(r.Run(), c.result);
        EXPECT_TRUE(r.log.contains(c.logLine));
        EXPECT_EQ(r.log.contains("Sending terminate...\n"), c.event != '!');
        EXPECT_EQ(r.log.contains("Disconnecting...\n"), c.disconnects);
        EXPECT_EQ(r.Samples(), std::string("abc\x10zz"));
    }
}

// A clock on which every idle wait counts twenty times its length.
struct FastClock {
    modemtest::FastWhileIdleClock clock{plat::TickMs()};
    plat::ScopedClock use{clock};
    ~FastClock() { ForgetCommandSpacing(); }
};

TEST(VoiceRecording, AModemThatNeverConfirmsTheEndLeavesTheMessageKept) {
    modemsim::VoiceConfig voice = VoiceOn(std::string("hello") + Dle('q'));
    voice.answerTerminate = false;
    OneRecording r(voice);
    ASSERT_EQ(r.v.opened, 0);
    FastClock fast;
    EXPECT_EQ(r.Run(), 1);
    EXPECT_TRUE(r.log.contains("Quiet detected \n"));
    EXPECT_TRUE(r.log.contains("TimeOut....\n"));
    ASSERT_TRUE(zeqtest::Exists(r.path));
    EXPECT_EQ(r.Samples(), "hello");
}

TEST(VoiceRecording, TheLengthLimitSendsTheTerminateCode) {
    OneRecording r(VoiceOn("long message"));   // and then nothing until told to end
    ASSERT_EQ(r.v.opened, 0);
    FastClock fast;
    EXPECT_EQ(r.Run(5), 1);
    EXPECT_TRUE(r.log.contains("Max. time for message elapsed.\n"));
    EXPECT_TRUE(r.log.contains("End of stream detected \n"));
    EXPECT_FALSE(r.log.contains("TimeOut"));
    EXPECT_EQ(r.Samples(), "long message");
}

TEST(VoiceRecording, FailuresBeforeRecordingLeaveNoFile) {
    zeqtest::TempDir dir("voicerec");
    modemsim::VoiceConfig voice = VoiceOn();
    VoiceSim v({}, voice);
    ASSERT_EQ(v.opened, 0);
    zeqtest::LogCapture log;
    const std::string path = dir.file("00000005.vc6");
    EXPECT_EQ(Record(v, path, '+', 5, 30), 0);   // no such compression
    EXPECT_FALSE(zeqtest::Exists(path));
    EXPECT_FALSE(v.Sent("AT+VRX"));
    EXPECT_EQ(Record(v, dir.file("no/such/folder/x.vc6"), '+', 4, 30), 0);
    EXPECT_FALSE(v.Sent("AT+VRX"));
    EXPECT_EQ(RecordVoice("x.vc6", '+', 0, 4, 30), -1);   // no voice line
    EXPECT_EQ(VoiceBlock, nullptr);
}

TEST(VoiceRecording, AGreetingOnAPortThatCannotBeOpenedIsNotRecorded) {
    EXPECT_EQ(RecordGreetingMessage(static_cast<char>(240), '+', "mzeq.vcg", 4, 0, 10), 0);
    EXPECT_EQ(VoiceBlock, nullptr);
    EXPECT_EQ(VoicePort, nullptr);
}

TEST(VoiceRecording, AGreetingIsRecordedThroughItsComPort) {
    zeqtest::TempDir dir("voicerec");
    modemsim::VoiceConfig voice = VoiceOn(std::string("greeting") + Dle(0x03) + "\r\nOK\r\n");
    VoiceSim v({}, voice, 62);
    ASSERT_EQ(v.opened, 0);
    CloseVoicePort(&v.port);   // the export opens the port itself
    const std::string path = dir.file("mzeq.vcg");
    EXPECT_EQ(RecordGreetingMessage(61, '+', voicetest::Dos(path).c_str(), 4, 0, 10), 1);
    EXPECT_EQ(VoicePort, nullptr);
    EXPECT_EQ(AsString(zeqtest::ReadBytes(path)).substr(kVoiceHeaderBytes), "greeting");
}

TEST(VoiceRecording, ABreakRequestEndsTheRecordingAndKeepsIt) {
    OneRecording r(VoiceOn("the caller speaks"));   // and goes on until told to end
    ASSERT_EQ(r.v.opened, 0);
    // The operator's break, once the samples are in the file (what still
    // waits on the line when the break comes is discarded).
    std::thread operatorThread = OnceSamplesCame(r.path, [] { BreakFlag = 1; });
    EXPECT_EQ(r.Run(), 1);
    operatorThread.join();
    BreakFlag = 0;
    EXPECT_TRUE(r.log.contains("Abort requested.....\n"));
    EXPECT_TRUE(r.log.contains("vrDrain1 - O.K.\n"));
    EXPECT_EQ(r.Samples(), "the caller speaks");
}

TEST(VoiceRecording, ALineLostInTheMiddleOfAMessageKeepsWhatCame) {
    OneRecording r(VoiceOn("half a message"));
    ASSERT_EQ(r.v.opened, 0);
    FastClock fast;
    // The line goes once the first samples have come.
    std::thread cut = OnceSamplesCame(r.path, [&r] { r.v.sim().Stop(); });
    EXPECT_EQ(r.Run(), 1);
    cut.join();
    EXPECT_TRUE(r.log.contains("TimeOut....\n"));
    EXPECT_EQ(r.Samples(), "half a message");
}

}  // namespace
