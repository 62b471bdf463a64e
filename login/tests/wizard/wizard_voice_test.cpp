// The answering machine's greeting on the wizard's voice page: detected
// through the probe, recorded and played through the gateway library's voice
// exports on a voice modem of the modem simulator, stored at Finish.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QSpinBox>

#include "login/tests/wizard/wizard_fixture.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

namespace {

using namespace zeqlogin;
using namespace wizardtest;

class WizardVoice : public WizardTest {
protected:
    void TearDown() override {
        for (int i = 1; i <= 4; ++i) unsetenv(("ZEQ_COM" + std::to_string(i)).c_str());
        WizardTest::TearDown();
    }
};

TEST_F(WizardVoice, GreetingIsRecordedPlayedAndStoredThroughTheVoiceModem) {
    const std::string audio = "\x01\x02\x03\x04 greeting samples \x7f\x7e";
    modemsim::Simulator sim;
    modemsim::ModemConfig cfg;
    cfg.number = "1";
    cfg.transcript = modemsim::ZyxelVoiceTranscript();
    cfg.voice.on = true;
    cfg.voice.receiveStream = audio + std::string("\x10\x03", 2);
    std::string pty = sim.AddPtyModem(cfg);
    ASSERT_FALSE(pty.empty());
    sim.Start();
    setenv("ZEQ_COM1", pty.c_str(), 1);
    for (int i = 2; i <= 4; ++i) setenv(("ZEQ_COM" + std::to_string(i)).c_str(), Dir("none").c_str(), 1);

    SomeProfile();
    auto* w = new SetupWizard;
    w->show();
    PageFill fill = RemoteTelephone(QDir("voice"), false, false);
    fill[PAGE_SERVICES] = [](SetupWizard& s) {
        Click(s, "rmClient");
        Click(s, "voice");
    };
    fill[PAGE_MODEM] = [](SetupWizard& s) { Click(s, "detect"); };
    fill.erase(PAGE_VOICE);
    std::vector<int> pages = WalkForward(*w, fill, PAGE_VOICE);
    ASSERT_EQ(pages, (std::vector<int>{0, 1, 2, 3, 4, 6, 9, 10, 11, 12, 16})) << dialogs_->Shown().join("\n").toStdString();
    EXPECT_EQ(w->ChosenPort(), 0);
    EXPECT_EQ(w->Detected(0).voiceType, '+');
    EXPECT_EQ(Find<QComboBox>(*w, "voiceMode")->currentText(), "ZyXEL");
    // No greeting anywhere yet: nothing to play, but one can be recorded.
    EXPECT_FALSE(Find<QPushButton>(*w, "greetPlay")->isEnabled());
    ASSERT_TRUE(Find<QPushButton>(*w, "greetRecord")->isEnabled());
    // A short longest message keeps the recording short.
    Find<QSpinBox>(*w, "voiceDuration")->setValue(3);
    Click(*w, "greetRecord");
    ASSERT_TRUE(Find<QPushButton>(*w, "greetPlay")->isEnabled()) << dialogs_->Shown().join("\n").toStdString();
    Click(*w, "greetPlay");
    std::vector<std::string> played = sim.PlayedStreams("1");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_NE(played[0].find("greeting samples"), std::string::npos);
    Click(*w, "next");
    ASSERT_EQ(w->Page(), PAGE_LAST);
    Click(*w, "finish");
    ASSERT_EQ(w->result(), QDialog::Accepted);
    std::vector<uint8_t> stored = zeqtest::ReadBytes(Dir("voice/MZEQ.VCG"));
    std::string storedText(stored.begin(), stored.end());
    EXPECT_NE(storedText.find("greeting samples"), std::string::npos);
    IniFile line(QDir("voice/mszeq.ini"));
    EXPECT_EQ(line.ReadString("gzeqpc1", "SubMode"), "gamailzeq, gaVOICE");
    EXPECT_EQ(line.ReadString("gzeqpc1", "VoiceMode"), "ZyXEL");
    EXPECT_EQ(line.ReadString("gzeqpc1", "VoiceDuration"), "3");
    // The recording lay in a private folder, which goes with the wizard.
    ::QDir tmp(QDir("tmp"));
    QStringList own = tmp.entryList({"zeqwizard-*"}, ::QDir::Dirs);
    ASSERT_EQ(own.size(), 1);
    delete w;
    EXPECT_TRUE(tmp.entryList({"zeqwizard-*"}, ::QDir::Dirs).isEmpty());
    sim.Stop();
}

}  // namespace
