// The voice exports of libgzeqrm95.so, loaded with dlopen and bound with
// dlsym as the sign-in program binds them: a voice line on a COM port of a
// simulated voice modem, its command set and compressions, a greeting
// recorded and played back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/voice/voice_exports.h"
#include "platform/dos_path.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

namespace {

// Sets the library against a simulated modem that delivers a prepared recording and keeps what is
// played to it, so both directions are compared byte for byte. One test goes through the steps in
// order: simulator and port mapping, library, enquiry on an open line, recording, playback, probe,
// and calls without a line. The greeting file links recording and playback. The exports take the
// port as an index, 63, while the environment variable carries the number, 64.
constexpr int kCom = 64;   // COM64: index 63

struct VoiceLibrary {
    void* handle = nullptr;
    InitVoiceZeqFn initVoiceZeq = nullptr;
    DoneVoiceZeqFn doneVoiceZeq = nullptr;
    SetVoicePortFn setVoicePort = nullptr;
    GetVoiceTypeFn getVoiceType = nullptr;
    GetVoiceClassFn getVoiceClass = nullptr;
    GetSupportedCompressionsFn compressions = nullptr;
    InitVoiceFn initVoice = nullptr;
    DoneVoiceFn doneVoice = nullptr;
    RecordVoiceMessageFn recordVoiceMessage = nullptr;
    RecordVoiceFn recordVoice = nullptr;
    RecordGreetingMessageFn recordGreeting = nullptr;
    RecordMessageFn recordMessage = nullptr;
    PlayFileToDeviceFn playFileToDevice = nullptr;
    PlayVoiceFn playVoice = nullptr;
    PlayFileThroughSelectedDeviceFn playStep = nullptr;

    template <class F>
    void Bind(F& f, const char* name) {
        // A missing name is reported and its pointer left null; the other names are still bound.
        f = reinterpret_cast<F>(dlsym(handle, name));
        EXPECT_NE(f, nullptr) << name;
    }
    VoiceLibrary() {
        handle = dlopen((std::string(ZEQ_BINARY_DIR) + "/gateway/exports/libgzeqrm95.so").c_str(),
                        RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (!handle) return;
        Bind(initVoiceZeq, "InitVoiceZeq");
        Bind(doneVoiceZeq, "DoneVoiceZeq");
        Bind(setVoicePort, "SetVoicePort");
        Bind(getVoiceType, "GetVoiceType");
        Bind(getVoiceClass, "GetVoiceClass");
        Bind(compressions, "GetSupportedCompressions");
        Bind(initVoice, "InitVoice");
        Bind(doneVoice, "DoneVoice");
        Bind(recordVoiceMessage, "RecordVoiceMessage");
        Bind(recordVoice, "RecordVoice");
        Bind(recordGreeting, "RecordGreetingMessage");
        Bind(recordMessage, "RecordMessage");
        Bind(playFileToDevice, "PlayFileToDevice");
        Bind(playVoice, "PlayVoice");
        Bind(playStep, "PlayFileThroughSelectedDevice");
    }
    // The test declares its library object after the simulator, so the library is unloaded while
    // the simulator still exists.
    ~VoiceLibrary() {
        if (handle) dlclose(handle);
    }
};

TEST(GatewayVoiceExports, AGreetingIsRecordedAndPlayedThroughTheLibrary) {
    zeqtest::TempDir dir("voicelib");
    modemsim::Simulator sim;
    modemsim::ModemConfig cfg;
    cfg.number = "800";
    cfg.transcript = modemsim::ZyxelVoiceTranscript();
    cfg.voice.on = true;
    // The explicit length takes in the literal's closing zero: 25 characters and the zero make 26
    // bytes. The 0x10 inside is there to test the shielding.
    const std::string greeting = std::string("Dobry den\x10 zanechte vzkaz", 26);
    std::string shielded;
    // On the line a 0x10 introduces a control code, so one in the data is sent twice. The 26 bytes
    // with a single 0x10 become 27.
    for (char c : greeting) {
        shielded += c;
        if (c == 0x10) shielded += c;
    }
    // An unshielded 0x10 followed by 0x03 ends the sound, and the modem's OK follows.
    cfg.voice.receiveStream = shielded + std::string("\x10\x03\r\nOK\r\n");
    const std::string sock = dir.file("voice.sock");
    ASSERT_TRUE(sim.AddSocketModem(cfg, sock));
    sim.Start();
    // The library keeps its own COM table: it reads the mapping from the
    // environment.
    const std::string var = "ZEQ_COM" + std::to_string(kCom);
    setenv(var.c_str(), ("sim:" + sock).c_str(), 1);

    VoiceLibrary lib;
    ASSERT_NE(lib.handle, nullptr);

    // The line and what the modem offers.
    PortRecord* port = nullptr;
    ASSERT_EQ(lib.initVoiceZeq(&port, kCom - 1), 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(lib.getVoiceType(port), '+');
    char list[32];
    EXPECT_EQ(lib.compressions(port, list, '+'), 1);
    EXPECT_EQ(std::string(list), std::string("\x02\x03\x04\x1e"));
    // Closing sets the caller's pointer to null, so the second call has no line to close and
    // answers -1.
    EXPECT_EQ(lib.doneVoiceZeq(&port), 0);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(lib.doneVoiceZeq(&port), -1);
    EXPECT_EQ(lib.getVoiceClass(), 3);   // no voice line

    // The set-up wizard's greeting.
    const std::string path = dir.file("MZEQ.VCG");
    const std::string dos = plat::ToDosPath(path);
    // Takes the port index and not a PortRecord, and comes after the enquiry line on the same port
    // has been closed.
    EXPECT_EQ(lib.recordGreeting(kCom - 1, '+', dos.c_str(), 4, 0, 20), 1);
    std::vector<uint8_t> file = zeqtest::ReadBytes(path);
    // 70 bytes come before the sound, so 96 are expected. The size is asserted first because the
    // iterators below would otherwise run past the end. The sound is stored unshielded, with its
    // 0x10 single.
    ASSERT_EQ(file.size(), 70 + greeting.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), std::string("VCZEQ\x08", 6));
    EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 20), "mzeq");
    EXPECT_EQ(std::string(file.begin() + 70, file.end()), greeting);

    // And played back to the line.
    ASSERT_EQ(lib.initVoice(kCom - 1), 0);
    EXPECT_EQ(lib.getVoiceClass(), '+');
    // The answer is -1 although the whole stream arrives, and -1 again later without a line, so
    // the simulator's record is what shows the playback.
    EXPECT_EQ(lib.playVoice(dos.c_str(), '+', 0), -1);
    lib.doneVoice();
    ASSERT_TRUE(zeqtest::Eventually([&] { return sim.PlayedStreams("800").size() == 1; }));
    // The 0x10 is doubled again on the way out and the end mark added: 27 and 2 make 29 bytes.
    EXPECT_EQ(sim.PlayedStreams("800")[0], shielded + std::string("\x10\x03"));

    // The modem probe of the set-up wizard lists the compressions too.
    using ProbeFn = char (*)(char, char*, char*, char*, char*, char*, char*);
    auto probe = reinterpret_cast<ProbeFn>(dlsym(lib.handle, "IsModemOnComEx"));
    ASSERT_NE(probe, nullptr);
    char faxClass = 0, voiceType = 0, sms = 0;
    // The "x" makes an untouched list fail the comparison.
    char faxClasses[4] = {}, smsModes[3] = {}, offered[32] = "x";
    EXPECT_EQ(probe(kCom - 1, &faxClass, &voiceType, faxClasses, offered, &sms, smsModes), 1);
    EXPECT_EQ(voiceType, '+');
    EXPECT_EQ(std::string(offered), std::string("\x02\x03\x04\x1e"));

    // Without a line.
    EXPECT_EQ(lib.playVoice(dos.c_str(), '+', 0), -1);
    EXPECT_EQ(lib.recordVoice(dos.c_str(), '+', 0, 4, 20), -1);
    EXPECT_EQ(lib.recordMessage(nullptr, dos.c_str(), '+', 0, 4, 0, 20, nullptr), -1);
    EXPECT_EQ(lib.playStep(nullptr, dos.c_str(), '+', 0, nullptr), -1);
    // Where char is signed, 230 arrives as -26. Both calls refuse it, each in its own way: 0 where
    // a recording gives 1, and 4 where an opened line gives 0.
    EXPECT_EQ(lib.recordGreeting(static_cast<char>(230), '+', dos.c_str(), 4, 0, 20), 0);
    EXPECT_EQ(lib.initVoice(static_cast<char>(230)), 4);
    sim.Stop();
    unsetenv(var.c_str());
}

}  // namespace
