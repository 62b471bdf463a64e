// The profile dialog's "&Nový..." (the set-up wizard), "&Procházet..." and
// the hand-over of a new-profile request that clicks "&Nový..." 200 ms after
// the dialog shows.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <functional>

#include "login/core/signin.h"
#include "login/tests/wizard/wizard_fixture.h"

namespace {

using namespace zeqlogin;
using namespace wizardtest;

const QString kProfileTitle = QString::fromUtf8("Přihlášení do MailZeq");

// Scripted boxes and dialogs, but the profile dialog runs for real: the test
// acts on it (or lets its timer act) and it ends by its own buttons.
class LiveProfileDialog : public ScriptedDialogService {
public:
    std::function<void(QDialog&)> act;
    int profileShown = 0;
    qint64 closedAfterMs = -1;
    int ExecDialog(QDialog& dialog) override {
        if (dialog.windowTitle() != kProfileTitle) return ScriptedDialogService::ExecDialog(dialog);
        ++profileShown;
        dialog.setResult(QDialog::Rejected);
        dialog.show();
        QElapsedTimer clock;
        clock.start();
        if (act) act(dialog);
        zeqtest::Eventually([&] {
            QCoreApplication::processEvents();
            return !dialog.isVisible();
        }, 5000);
        closedAfterMs = clock.elapsed();
        if (dialog.isVisible()) dialog.reject();
        return dialog.result();
    }
};

class ProfileDialogTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        auto service = std::make_unique<LiveProfileDialog>();
        live_ = service.get();
        dialogs_ = service.get();
        SetDialogService(std::move(service));
        MakeNet("net1");
        MakeNet("net2");
        IniFile& mail = *Shared().mailIni;
        mail.WriteString("PROFILES", "Prvni", "MAILZEQ0.INI");
        mail.WriteString("SETTINGS", "PROFILE", "Prvni");
        IniFile("MAILZEQ0.INI").WriteString("SETTINGS", "MAILZEQDIR", QDir("net1"));
    }
    void MakeNet(const std::string& name) {
        zeqtest::Run({"mkdir", "-p", Dir(name)});
        zeqtest::WriteText(Dir(name + "/MZEQ.EMI"), "Type=NET\r\nLoggedUser=Novak,0000002A\r\n");
    }
    LiveProfileDialog* live_ = nullptr;
};

TEST_F(ProfileDialogTest, ANewProfileRequestClicksNewAfter200MsAndTheWizardsProfileIsTaken) {
    Shared().mailIni->WriteBool("TEMP", "NEWPROFILE", true);
    live_->Add("newName=Druhy;directoryEdit=" + QDir("net2") + ";accept");  // the wizard
    ASSERT_TRUE(ChooseProfile(true));
    EXPECT_EQ(live_->profileShown, 1);
    EXPECT_GE(live_->closedAfterMs, 190);  // the timer's 200 ms, then the wizard and OK
    EXPECT_TRUE(live_->Shown().contains(QString::fromUtf8("dialog|Průvodce službami MailZeq|accept")));
    EXPECT_EQ(Shared().profileName, "Druhy");
    EXPECT_EQ(Shared().mailIni->ReadString("SETTINGS", "PROFILE"), "Druhy");
    EXPECT_EQ(Shared().emiDir, QDir("net2"));
    EXPECT_EQ(Shared().mailType, MAIL_NET);
    // The request is gone; the next instance takes the new profile without asking.
    EXPECT_FALSE(Shared().mailIni->ReadBool("TEMP", "NEWPROFILE", false));
    EXPECT_TRUE(Shared().mailIni->ReadBool("TEMP", "CHANGEPROFILE", false));
}

// A pending request shows the dialog even where the profile would otherwise be
// taken without asking: one profile (choice off by default), choice switched
// off, a profile named on the command line.
TEST_F(ProfileDialogTest, ANewProfileRequestShowsTheDialogWhereTheProfileWouldBeTakenWithoutAsking) {
    struct Case {
        const char* what;
        bool secondProfile;
        const char* selectProfile;  // nullptr: not written
        QStringList commandLine;
    };
    const Case cases[] = {
        {"one profile, choice by default", false, nullptr, {}},
        {"one profile, choice off", false, "0", {}},
        {"two profiles, choice off", true, "0", {}},
        {"profile on the command line", true, "1", {"/profile:Prvni"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile& mail = *Shared().mailIni;
        mail.EraseSection("PROFILES");
        mail.EraseSection("SETTINGS");
        mail.EraseSection("TEMP");
        mail.WriteString("PROFILES", "Prvni", "MAILZEQ0.INI");
        if (c.secondProfile) mail.WriteString("PROFILES", "Dalsi", "MAILZEQ0.INI");
        mail.WriteString("SETTINGS", "PROFILE", "Prvni");
        if (c.selectProfile) mail.WriteString("SETTINGS", "SELECTPROFILE", c.selectProfile);
        mail.WriteBool("TEMP", "NEWPROFILE", true);
        SetCommandLine(c.commandLine);
        live_->profileShown = 0;
        live_->closedAfterMs = -1;
        live_->Add("newName=Druhy;directoryEdit=" + QDir("net2") + ";accept");  // the wizard
        bool chosen = ChooseProfile(false);
        SetCommandLine({});
        ASSERT_TRUE(chosen);
        EXPECT_EQ(live_->profileShown, 1);
        EXPECT_GE(live_->closedAfterMs, 190);
        EXPECT_EQ(Shared().profileName, "Druhy");
        EXPECT_EQ(mail.ReadString("SETTINGS", "PROFILE"), "Druhy");
        EXPECT_EQ(Shared().emiDir, QDir("net2"));
        EXPECT_FALSE(mail.ReadBool("TEMP", "NEWPROFILE", false));
        EXPECT_TRUE(mail.ReadBool("TEMP", "CHANGEPROFILE", false));
    }
    // The hand-over is used up: the next choice takes the new profile without asking.
    live_->profileShown = 0;
    ASSERT_TRUE(ChooseProfile(false));
    EXPECT_EQ(live_->profileShown, 0);
    EXPECT_EQ(Shared().profileName, "Druhy");
}

TEST_F(ProfileDialogTest, StornoInTheWizardClosesTheProfileDialogWithStorno) {
    live_->act = [](QDialog& d) { Click(d, "newProfile"); };
    live_->Add("reject");
    EXPECT_FALSE(ChooseProfile(true));
    EXPECT_EQ(Shared().mailIni->ReadString("SETTINGS", "PROFILE"), "Prvni");
}

TEST_F(ProfileDialogTest, BrowseTakesTheChosenFilesDirectory) {
    live_->act = [this](QDialog& d) {
        live_->Add(QString::fromStdString("file:" + Dir("net2/MZEQ.EMI")));
        Click(d, "browse");
        EXPECT_EQ(Find<QLineEdit>(d, "directory")->text(), QDir("net2"));
        // A cancelled browse changes nothing.
        live_->Add("file:");
        Click(d, "browse");
        EXPECT_EQ(Find<QLineEdit>(d, "directory")->text(), QDir("net2"));
        Click(d, "properties");  // expanded: OK also stores the directory in the profile
        for (QPushButton* b : d.findChildren<QPushButton*>())
            if (b->text() == "OK") b->click();
    };
    ASSERT_TRUE(ChooseProfile(true));
    EXPECT_TRUE(live_->Shown().contains(QString::fromUtf8("file|Adresář MailZeq|") + QDir("net2/MZEQ.EMI")));
    EXPECT_EQ(Shared().emiDir, QDir("net2"));
    EXPECT_EQ(IniFile("MAILZEQ0.INI").ReadString("SETTINGS", "MAILZEQDIR"), QDir("net2"));
}

TEST_F(ProfileDialogTest, NewIsOfferedOnlyBelowTenProfiles) {
    bool enabled = true;
    live_->act = [&enabled](QDialog& d) {
        enabled = Find<QPushButton>(d, "newProfile")->isEnabled();
        d.reject();
    };
    for (int i = 1; i < 10; ++i) Shared().mailIni->WriteString("PROFILES", QString("P%1").arg(i), "MAILZEQ0.INI");
    EXPECT_FALSE(ChooseProfile(true));
    EXPECT_FALSE(enabled);
    Shared().mailIni->DeleteKey("PROFILES", "P9");
    EXPECT_FALSE(ChooseProfile(true));
    EXPECT_TRUE(enabled);
}

}  // namespace
