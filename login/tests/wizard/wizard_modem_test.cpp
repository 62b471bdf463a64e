// Modem detection of the wizard through the gateway library's probe, with
// COM1..COM4 on ptys: a class-2 fax modem and a data modem of the modem
// simulator, and two ptys nobody answers on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>

#include "login/tests/wizard/wizard_fixture.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

namespace {

using namespace zeqlogin;
using namespace wizardtest;

// A pty whose other end stays silent.
struct SilentPty {
    SilentPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
    }
    ~SilentPty() {
        if (master >= 0) close(master);
    }
    int master = -1;
    std::string path;
};

class WizardModems : public WizardTest {
protected:
    void TearDown() override {
        for (int i = 1; i <= 4; ++i) unsetenv(("ZEQ_COM" + std::to_string(i)).c_str());
        WizardTest::TearDown();
    }
    void MapCom(int n, const std::string& device) { setenv(("ZEQ_COM" + std::to_string(n)).c_str(), device.c_str(), 1); }
    // The wizard of a remote profile with fax and SMS, on its modem page.
    void ToModemPage(SetupWizard& w) {
        SomeProfile();
        w.show();
        PageFill fill = RemoteTelephone(QDir("praha"), true, true);
        fill.erase(PAGE_MODEM);
        WalkForward(w, fill);
        ASSERT_EQ(w.Page(), PAGE_MODEM);
    }
    QString Label(SetupWizard& w, int com) {
        return Find<QLabel>(w, ("comLabel" + std::to_string(com)).c_str())->text();
    }
    QRadioButton* Radio(SetupWizard& w, int com) {
        return Find<QRadioButton>(w, ("com" + std::to_string(com)).c_str());
    }
};

TEST_F(WizardModems, DetectionReportsTheFaxModemItsClassAndThePorts) {
    modemsim::Simulator sim;
    modemsim::ModemConfig fax;
    fax.number = "1";
    fax.transcript = modemsim::FaxModemTranscript("0,1,2");
    modemsim::ModemConfig data;
    data.number = "2";
    std::string faxPty = sim.AddPtyModem(fax);
    std::string dataPty = sim.AddPtyModem(data);
    ASSERT_FALSE(faxPty.empty());
    ASSERT_FALSE(dataPty.empty());
    sim.Start();
    SilentPty com1, com4;
    ASSERT_FALSE(com1.path.empty());
    MapCom(1, com1.path);
    MapCom(2, dataPty);
    MapCom(3, faxPty);
    MapCom(4, com4.path);

    SetupWizard w;
    ToModemPage(w);
    Click(w, "detect");
    EXPECT_EQ(Label(w, 1), "...nalezen port");
    EXPECT_EQ(Label(w, 2), "...nalezen modem");
    EXPECT_EQ(Label(w, 3), "...nalezen faxmodem (Class 2)");
    EXPECT_EQ(Label(w, 4), "...nalezen port");
    EXPECT_TRUE(Radio(w, 3)->font().bold());
    EXPECT_TRUE(Radio(w, 2)->font().bold());
    EXPECT_FALSE(Radio(w, 1)->font().bold());
    // Ports are probed from COM4 down; the last modem found stays checked.
    EXPECT_TRUE(Radio(w, 2)->isChecked());
    EXPECT_TRUE(w.DetectionRan());
    EXPECT_EQ(w.Detected(2).result, 1);
    EXPECT_EQ(w.Detected(2).faxClass, 2);
    EXPECT_EQ(w.Detected(0).result, 2);
    for (const QString& shown : dialogs_->Shown()) EXPECT_FALSE(shown.startsWith("box|Chyba")) << shown.toStdString();
    EXPECT_TRUE(NextEnabled(w));

    // The fax modem chosen: its class goes to the fax page; it takes no SMS,
    // and the answer switches SMS off.
    Radio(w, 3)->setChecked(true);
    dialogs_->Add("Yes");
    Click(w, "next");
    EXPECT_EQ(w.ChosenPort(), 2);
    EXPECT_EQ(Find<QComboBox>(w, "faxClass")->currentText(), "Class 2");
    EXPECT_TRUE(dialogs_->Shown().contains("box|Dotaz|Modem nepodporuje SMS!\\r\\rVypnout?|Yes"))
        << dialogs_->Shown().join("\n").toStdString();
    EXPECT_FALSE(w.Chosen().sms);
    EXPECT_FALSE(Find<QCheckBox>(w, "sms")->isChecked());
    std::vector<int> rest = WalkForward(w, RemoteTelephone(QDir("praha"), true, true));
    EXPECT_EQ(rest, (std::vector<int>{10, 11, 12, 15, 18}));  // no SMS page any more
    sim.Stop();
}

TEST_F(WizardModems, NoModemAnywhereChecksCom2) {
    for (int i = 1; i <= 4; ++i) MapCom(i, Dir("none" + std::to_string(i)));
    SetupWizard w;
    ToModemPage(w);
    Click(w, "detect");
    EXPECT_EQ(dialogs_->Shown().last(), QString::fromUtf8("box|Chyba|Nebyl nalezen žádný modem!|OK"));
    EXPECT_TRUE(Radio(w, 2)->isChecked());
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(Label(w, i), "");
        EXPECT_TRUE(Radio(w, i)->font().italic());
    }
    EXPECT_TRUE(NextEnabled(w));
}

TEST_F(WizardModems, WithoutTheGatewayLibraryOnlyNetworkAndPop3AreOffered) {
    setenv("ZEQ_GATEWAY_LIBRARY", Dir("missing.so").c_str(), 1);
    SomeProfile();
    SetupWizard w;
    w.show();
    for (const char* box : {"rmClient", "velmoraClient", "fax", "voice", "sms", "zmodem"})
        EXPECT_FALSE(Find<QCheckBox>(w, box)->isEnabled()) << box;
    EXPECT_TRUE(Find<QCheckBox>(w, "pop3")->isEnabled());
    std::vector<int> pages = WalkForward(w, Pop3Only(QDir("pop")));
    EXPECT_EQ(pages, (std::vector<int>{0, 1, 2, 13, 14, 18}));
    // Detection without the library reports it once, not once per port.
    w.DetectModems();
    int boxes = 0;
    for (const QString& shown : dialogs_->Shown()) boxes += shown.contains("GZEQRM95") ? 1 : 0;
    EXPECT_EQ(boxes, 1);
}

}  // namespace
