// Rings and the answering machine against a simulated voice modem and a
// post office: rings counted against Rings, the greeting played, the
// caller's message filed in the owner's mailbox and read back by the store,
// fax and data calls handed over, and the lines without voice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/line/active_line.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/status_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/voice/voice_sim.h"
#include "gateway/voice/answer/ring_handler.h"
#include "gateway/voice/voice_exports.h"
#include "gateway/voice/voice_file.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/notices/work_folder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_builder.h"
#include "tests/officebuilder/office_config_builder.h"

// The fax receiver of the gateway, as the answering machine calls it.
namespace {
int g_faxCalls = 0;
// Starts at -1, a value no test expects, so the checks for 0 prove that the argument was really
// passed.
int g_faxAnswered = -1;
}  // namespace
// The returned 1 is what the tests see again from HandleRing when a call goes to fax before any
// recording.
int ReceiveFax(PortRecord*, int answered) {
    ++g_faxCalls;
    g_faxAnswered = answered;
    return 1;
}

namespace {

using voicetest::AsString;
using voicetest::Dle;
using voicetest::Doubled;
using voicetest::Shield;
using voicetest::VoiceOn;

// Every 101st byte, from the first on, is 0x10 (DLE), the escape character of the voice stream;
// 4000 samples hold 40 of them. Without them a missing doubling or undoubling would go unnoticed.
// The other bytes run from seed to seed + 18.
std::string Samples(size_t n, char seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 101 == 0 ? 0x10 : seed + i % 19);
    return s;
}

// The samples follow the header undoubled; doubling belongs to the modem line, not to the file.
std::string VoiceFile(const std::string& samples) {
    VoiceFileHeader h;
    BuildVoiceFileHeader(&h, 4, 0, 9600, "mzeq", 0);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + samples;
}

// Saves each process-wide pointer and the work folder before replacing them, since the
// replacements are members that die with the test. SetUp leaves a line with voice and fax, an
// answer on the second ring and a greeting file in place; a test changes glob_ or the greeting
// before it rings.
class AnsweringMachine : public ::testing::Test {
protected:
    void SetUp() override {
        g_faxCalls = 0;
        g_faxAnswered = -1;
        glob_ = kFaxGlobDefaults;
        glob_.LineType = LINE_TYPE_TELEPHONE;
        glob_.SubMode = SUB_MODE_VOICE | SUB_MODE_FAX;
        glob_.Rings = 2;
        glob_.VoiceMode = '+';
        glob_.VoiceCompression = 4;
        glob_.VoiceDuration = 30;
        glob_.VcTelcoSpeaker = 0;
        std::strcpy(glob_.Reset, "ATZ");
        std::strcpy(glob_.Konfig, "ATX3");
        savedGlob_ = FaxGlobPtr;
        FaxGlobPtr = &glob_;
        savedStatus_ = StatusRecordPtr;
        StatusRecordPtr = &status_;
        std::memcpy(savedWork_, WorkFolder, sizeof savedWork_);
        work_ = dir_.dos() + "work\\";
        plat::MakeFolder(work_);
        SetWorkFolder(work_.c_str());
        greeting_ = Samples(4000, 'G');
        const std::string file = VoiceFile(greeting_);
        zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(std::string(HomeFolder) + "mzeq.vcg"),
                            std::vector<uint8_t>(file.begin(), file.end()));
    }
    void TearDown() override {
        // The active port and the voice port still point at the simulator's port here, so both are
        // cleared right after it goes and before anything else can use them.
        sim_.reset();
        ActivePort = nullptr;
        SetVoicePort(nullptr);
        std::memcpy(WorkFolder, savedWork_, sizeof savedWork_);
        StatusRecordPtr = savedStatus_;
        FaxGlobPtr = savedGlob_;
    }

    // The voice modem on the active line.
    void Modem(const modemsim::VoiceConfig& voice) {
        sim_ = std::make_unique<voicetest::VoiceSim>(modemsim::ZyxelVoiceTranscript(), voice);
        ASSERT_EQ(sim_->opened, 0);
        ActivePort = sim_->port;
        SetVoicePort(sim_->port);
    }
    // A ring as the main loop sees it: the modem's RING line, then HandleRing.
    int Ring() {
        sim_->sim().SendUnsolicited(voicetest::kNumber, "\r\nRING\r\n");
        // Takes the RING off the line first, so HandleRing starts where the main loop would call
        // it.
        EXPECT_EQ(WaitForLineText(sim_->port, "RING", 5000), 0);
        // Both arguments are read and written: rings_ carries the count from one ring to the next,
        // and now_ asks for an answer at once and is cleared by it.
        int r = HandleRing(&rings_, &now_);
        return r;
    }
    std::string Mailbox() const { return office_.tree().ownerMailbox; }
    std::vector<std::string> MailboxFiles() const { return zeqtest::FilesIn(Mailbox()); }

    zeqtest::TempDir dir_{"answer"};
    // Declared after dir_ because it is built from it; members are also destroyed in reverse
    // order, so the folder outlasts the office.
    zeqtest::ConfiguredOffice office_{dir_};
    FaxGlob glob_{};
    FaxGlob* savedGlob_ = nullptr;
    StatusRecord status_{};
    StatusRecord* savedStatus_ = nullptr;
    char savedWork_[kWorkFolderSize] = {};
    std::string work_;
    std::string greeting_;
    std::unique_ptr<voicetest::VoiceSim> sim_;
    int rings_ = 0;
    uint8_t now_ = 0;
};

TEST_F(AnsweringMachine, TheSecondRingPlaysTheGreetingAndFilesTheMessage) {
    modemsim::VoiceConfig voice = VoiceOn();
    const std::string message = Samples(7000, 'a');
    // The caller's side as the modem sends it: the message with its DLE bytes shielded, DLE ETX as
    // the end mark, then the modem's OK.
    voice.receiveStream = Shield(message) + Dle(0x03) + "\r\nOK\r\n";
    Modem(voice);
    zeqtest::LogCapture log;

    // Ring 1 of 2 is only counted and shown; nothing is played or filed yet.
    EXPECT_EQ(Ring(), 0);
    EXPECT_EQ(rings_, 1);
    EXPECT_EQ(status_.State, STATUS_RINGING);
    EXPECT_EQ(+status_.Progress, 1u);
    EXPECT_TRUE(log.contains("Ring 1\n"));
    EXPECT_FALSE(sim_->Sent("AT+VTX"));
    EXPECT_TRUE(MailboxFiles().empty());

    EXPECT_EQ(Ring(), 0);
    // Answering sets the count back, so the next call starts again from ring 1.
    EXPECT_EQ(rings_, 0);
    EXPECT_TRUE(log.contains("Receive Voice Start\n"));
    EXPECT_TRUE(log.contains("Receive Voice Shutdown\n"));
    EXPECT_EQ(g_faxCalls, 0);
    // The greeting went to the caller first, the modem left in voice mode.
    auto played = sim_->sim().PlayedStreams(voicetest::kNumber);
    ASSERT_EQ(played.size(), 1u);
    // On the line each DLE of the greeting is sent twice and DLE ETX closes the stream; the header
    // of the file is not played.
    EXPECT_EQ(played[0], Doubled(greeting_) + Dle(0x03));
    EXPECT_TRUE(sim_->Sent("AT+VRX"));

    // The mailbox holds the cover, the list and the recording.
    std::vector<std::string> files = MailboxFiles();
    ASSERT_EQ(files.size(), 3u);
    // The three files share one eight-character name, which is checked below to be the consignment
    // number in lower-case hexadecimal.
    const std::string number = files[0].substr(0, 8);
    EXPECT_EQ(files[0], number + ".!!!");
    EXPECT_EQ(files[1], number + ".sou");
    EXPECT_EQ(files[2], number + ".zas");
    auto read = zeqtest::ReadConsignments(office_, Mailbox(), 1);
    ASSERT_EQ(read.size(), 1u);
    ASSERT_TRUE(read[0].coverRead);
    const CoverRecord& c = read[0].cover;
    // These fields hold a length byte followed by the characters, with no terminator to rely on.
    auto shortText = [](const uint8_t* f) { return std::string(reinterpret_cast<const char*>(f + 1), f[0]); };
    EXPECT_EQ(shortText(c.Odesilatel.JmenoUcastnika), "HLAS");
    EXPECT_EQ(shortText(c.Odesilatel.JmenoPosty), "HLAS");
    EXPECT_EQ(c.Odesilatel.Kind, 'H');
    EXPECT_EQ(c.Odesilatel.IDUcastnika[0], 0);
    EXPECT_EQ(shortText(c.Odesilatel.TelefonniCislo), "HLAS");
    // The unary plus hands the macro a temporary value instead of a reference to the record's
    // field.
    EXPECT_EQ(+c.AttachmentCount, 1u);
    EXPECT_GE(+c.Counter, 1);
    EXPECT_LE(+c.Counter, 60);
    EXPECT_EQ(+c.CipherMode, +office_.config()->Record.FileCipherMode);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(c.Number));
    EXPECT_EQ(number, hex);

    AttachmentRecord att{};
    ASSERT_EQ(ReadAttachmentRecord(&att, &c, (Mailbox() + number + ".!!!").c_str(), 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(att.Name + 1), att.Name[0]), number + ".vc6");
    EXPECT_EQ(+att.Time, +c.Changed);
    const std::vector<uint8_t> stored = zeqtest::ReadEnciphered(
        Mailbox() + number + ".!!!", c.CipherMode, PostOfficeKeyField(office_.config()), 1);
    EXPECT_EQ(+att.Size, stored.size());
    // The recording is stored as header plus plain samples: the shielding and the closing DLE ETX
    // must be gone, or the size would not be exactly 7000 bytes over the header.
    ASSERT_EQ(stored.size(), kVoiceHeaderBytes + message.size());
    EXPECT_EQ(AsString(stored).substr(kVoiceHeaderBytes), message);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data()), 6), std::string("VCZEQ\x08", 6));
    // The work copy is gone; the status shows the end of the reception.
    EXPECT_TRUE(zeqtest::FilesIn(work_).empty());
    EXPECT_EQ(+status_.Kind, STATUS_KIND_VOICE);
}

TEST_F(AnsweringMachine, AFaxToneDuringTheGreetingStartsTheFaxReceiver) {
    modemsim::VoiceConfig voice = VoiceOn();
    voice.playEvent = Dle('c');
    voice.playEventAfter = 100;
    Modem(voice);
    // Replaces the 4000-sample greeting with one long enough that the tone arrives while it is
    // still playing.
    greeting_ = Samples(2000000, 'G');
    const std::string file = VoiceFile(greeting_);
    zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(std::string(HomeFolder) + "mzeq.vcg"),
                        std::vector<uint8_t>(file.begin(), file.end()));
    zeqtest::LogCapture log;
    now_ = 1;   // answer now
    EXPECT_EQ(HandleRing(&rings_, &now_), 1);
    EXPECT_EQ(now_, 0);
    EXPECT_EQ(g_faxCalls, 1);
    EXPECT_EQ(g_faxAnswered, 0);
    EXPECT_TRUE(log.contains("Fax CNG detected.\n"));
    // The tone ends the voice part before recording begins, so no receive command may be sent.
    EXPECT_FALSE(sim_->Sent("AT+VRX"));
    EXPECT_TRUE(MailboxFiles().empty());
}

TEST_F(AnsweringMachine, AFaxToneDuringTheRecordingStartsTheFaxReceiverAndDropsTheMessage) {
    // Here the tone comes after four recorded bytes, so there is already a work copy to be
    // removed.
    modemsim::VoiceConfig voice = VoiceOn("beep" + Dle('c'));
    Modem(voice);
    now_ = 1;
    // The result is 0 although the fax receiver ran and returned 1, unlike a tone during the
    // greeting, where HandleRing returns 1.
    EXPECT_EQ(HandleRing(&rings_, &now_), 0);
    EXPECT_EQ(g_faxCalls, 1);
    EXPECT_TRUE(MailboxFiles().empty());
    EXPECT_TRUE(zeqtest::FilesIn(work_).empty());
}

TEST_F(AnsweringMachine, SilenceAfterTheGreetingIsAnsweredAsADataCall) {
    modemsim::VoiceConfig voice = VoiceOn(Dle('s'));
    Modem(voice);
    zeqtest::LogCapture log;
    now_ = 1;
    // 2 means the call was answered as data: the caller must go on with a data connection, not
    // wait for another ring.
    EXPECT_EQ(HandleRing(&rings_, &now_), 2);
    EXPECT_TRUE(log.contains("Modem data CNG/silence detected.\n"));
    // Polled, because the simulator may take in the command a little after HandleRing has
    // returned.
    EXPECT_TRUE(zeqtest::Eventually([&] { return sim_->sim().LastCommand(voicetest::kNumber) == "ATA"; }));
    EXPECT_TRUE(MailboxFiles().empty());
}

TEST_F(AnsweringMachine, WithoutAGreetingTheMessageIsRecordedAllTheSame) {
    // Removes the file that SetUp wrote; a missing greeting must not cost the caller the message.
    plat::RemoveFile(std::string(HomeFolder) + "mzeq.vcg");
    modemsim::VoiceConfig voice = VoiceOn("hello" + Dle(0x03) + "\r\nOK\r\n");
    Modem(voice);
    now_ = 1;
    EXPECT_EQ(HandleRing(&rings_, &now_), 0);
    EXPECT_TRUE(sim_->sim().PlayedStreams(voicetest::kNumber).empty());
    EXPECT_TRUE(sim_->Sent("AT+FCLASS=8"));   // the recording puts the modem into voice mode itself
    EXPECT_EQ(MailboxFiles().size(), 3u);
}

TEST_F(AnsweringMachine, ZmodemLinesAnswerAsDataAndOtherLinesGiveTheCallToTheFaxReceiver) {
    modemsim::VoiceConfig voice = VoiceOn();
    Modem(voice);
    glob_.SubMode = SUB_MODE_ZMODEM | SUB_MODE_MAILZEQ;
    zeqtest::LogCapture log;
    EXPECT_EQ(Ring(), 0);
    // Without voice the ring count still applies: ring 1 waits, ring 2 sends ATA.
    EXPECT_EQ(Ring(), 2);
    EXPECT_TRUE(log.contains("Sending ATA\n"));
    EXPECT_TRUE(zeqtest::Eventually([&] { return sim_->sim().LastCommand(voicetest::kNumber) == "ATA"; }));
    EXPECT_EQ(g_faxCalls, 0);

    // With neither voice, fax nor Zmodem set, the call still goes to the fax receiver.
    glob_.SubMode = SUB_MODE_MAILZEQ;
    now_ = 1;
    EXPECT_EQ(HandleRing(&rings_, &now_), 1);
    EXPECT_EQ(g_faxCalls, 1);
    EXPECT_EQ(g_faxAnswered, 0);
}

TEST_F(AnsweringMachine, RingsZeroAreShownButOnlyTheAnswerNowRequestAnswers) {
    modemsim::VoiceConfig voice = VoiceOn();
    Modem(voice);
    glob_.Rings = 0;
    glob_.SubMode = SUB_MODE_FAX;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Ring(), 0);
        EXPECT_EQ(status_.State, STATUS_RINGING);
        EXPECT_EQ(+status_.Progress, static_cast<uint32_t>(i));
        // The number shown climbs 1, 2, 3 while the caller's counter stays 0, so the count can
        // never reach an answer.
        EXPECT_EQ(rings_, 0);
    }
    EXPECT_EQ(g_faxCalls, 0);
    now_ = 1;
    EXPECT_EQ(HandleRing(&rings_, &now_), 1);
    EXPECT_EQ(g_faxCalls, 1);
    EXPECT_EQ(+status_.Progress, 0u);   // the answer shows state 1 with numbers 0; no ring counted
}

}  // namespace
