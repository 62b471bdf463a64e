// What the wizard tests share: an offscreen application, a private Windows
// folder and client-library state, the real gateway library, a scripted
// dialog service, and helpers that work the wizard's controls by name.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "login/core/dialog_service.h"
#include "login/core/settings.h"
#include "login/core/wizard.h"
#include "login/tests/core/qt_app.h"
#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace wizardtest {

using zeqlogintest::App;

// SetUp exports this path through ZEQ_GATEWAY_LIBRARY. A test that wants the library absent
// overrides the variable before it makes its wizard.
inline std::string GatewayLibrary() { return std::string(ZEQ_BINARY_DIR) + "/gateway/exports/libgzeqrm95.so"; }

// The environment and zeqlogin::Shared() belong to the whole process, so SetUp and TearDown mirror
// each other. A derived fixture that sets further variables clears them in its own TearDown and
// then calls this one.
class WizardTest : public ::testing::Test {
protected:
    // The order matters: the application before any widget, the variables and their folders before
    // MAILZEQ.INI is opened, and the dialog service before a wizard can ask anything.
    void SetUp() override {
        App();
        setenv("ZEQ_WINDOWS_DIR", dir_.file("win").c_str(), 1);
        setenv("ZEQ_KALVEX32_STATE", dir_.file("k32").c_str(), 1);
        setenv("ZEQ_GATEWAY_LIBRARY", GatewayLibrary().c_str(), 1);
        setenv("ZEQ_APP_DIR", dir_.file("app").c_str(), 1);
        setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
        zeqtest::Run({"mkdir", "-p", dir_.file("win"), dir_.file("k32"), dir_.file("app"), dir_.file("tmp")});
        // A test may sign in with InitMailZeqLoggedUser and leave the closing to the fixture, so
        // the library is closed here as well as in TearDown.
        DoneMailZeq();
        zeqlogin::Shared().mailIni = std::make_unique<zeqlogin::IniFile>("MAILZEQ.INI");
        zeqlogin::Shared().profileIni.reset();
        auto service = std::make_unique<zeqlogin::ScriptedDialogService>();
        // The raw pointer is taken before the move, which leaves service empty. Tests queue
        // answers and read Shown() through it, but must not use it once TearDown has replaced the
        // service.
        dialogs_ = service.get();
        zeqlogin::SetDialogService(std::move(service));
    }
    void TearDown() override {
        zeqlogin::SetDialogService(nullptr);
        zeqlogin::Shared().mailIni.reset();
        zeqlogin::Shared().profileIni.reset();
        DoneMailZeq();
        for (const char* v : {"ZEQ_WINDOWS_DIR", "ZEQ_KALVEX32_STATE", "ZEQ_GATEWAY_LIBRARY", "ZEQ_APP_DIR"})
            unsetenv(v);
        // TMPDIR gets a general folder instead of being unset, so that temporary files made later
        // do not go into this test's dir_.
        setenv("TMPDIR", "/tmp", 1);
    }
    // A profile exists already, so that the wizard starts on its first page.
    void SomeProfile() {
        // The name is entered in the list of profiles and also made the current one. Call this
        // before constructing the wizard, which otherwise opens on the directory page.
        zeqlogin::Shared().mailIni->WriteString("PROFILES", "Jiný", "MAILZEQ0.INI");
        zeqlogin::Shared().mailIni->WriteString("SETTINGS", "PROFILE", "Jiný");
    }
    // This composes a path inside dir_; a test that needs the folder itself makes it with mkdir.
    std::string Dir(const std::string& name) { return dir_.file(name); }
    QString QDir(const std::string& name) { return QString::fromStdString(dir_.file(name)); }

    // As a member it is built before SetUp, which already needs its paths, and destroyed after
    // TearDown.
    zeqtest::TempDir dir_{"zeq-wizard"};
    zeqlogin::ScriptedDialogService* dialogs_ = nullptr;
};

// findChild searches the whole widget tree, so controls on pages not currently shown are found
// too. A missing control records a failure and still returns null, so the caller has to check
// before using the pointer if it is to survive that.
template <typename T>
T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// A line edit is tried first, then an editable combo box such as "directory". Setting text from
// code emits textChanged but not textEdited, so a handler for typed text does not run.
inline void SetText(QWidget& w, const char* name, const QString& text) {
    if (auto* e = w.findChild<QLineEdit*>(name)) {
        e->setText(text);
        return;
    }
    if (auto* c = w.findChild<QComboBox*>(name)) {
        c->setEditText(text);
        return;
    }
    ADD_FAILURE() << "no edit " << name;
}

// QAbstractButton covers push buttons, check boxes and radio buttons alike. click() does nothing
// on a disabled button and toggles a check box, so clicking the same box twice undoes the choice.
inline void Click(QWidget& w, const char* name) {
    if (auto* b = w.findChild<QAbstractButton*>(name))
        b->click();
    else
        ADD_FAILURE() << "no button " << name;
}

// Column 1 holds the values. Only the grid is checked for null; the row must already have an item
// there.
inline void SetGrid(QWidget& w, const char* name, int row, const QString& text) {
    auto* g = Find<QTableWidget>(w, name);
    if (g) g->item(row, 1)->setText(text);
}

// isHidden reads the button's own flag, whatever the state of its window. A missing button counts
// as not enabled and records no failure.
inline bool NextEnabled(QWidget& w) {
    auto* b = w.findChild<QPushButton*>("next");
    return b && b->isEnabled() && !b->isHidden();
}

// One profile's walk: what is filled in on each page before "&Další>".
using PageFill = std::map<int, std::function<void(zeqlogin::SetupWizard&)>>;

// Walks forward to the last page; the pages shown, in order.  A page whose
// "&Další>" stays disabled ends the walk there (the test sees it).
inline std::vector<int> WalkForward(zeqlogin::SetupWizard& w, const PageFill& fill,
                                    int stopAt = zeqlogin::PAGE_LAST) {
    std::vector<int> pages{w.Page()};
    // The limit of 40 steps ends the walk should the flow ever go in circles. With the default
    // stopAt the second comparison adds nothing.
    for (int steps = 0; w.Page() != zeqlogin::PAGE_LAST && w.Page() != stopAt && steps < 40; ++steps) {
        auto it = fill.find(w.Page());
        // A page without an entry is left with the values it already has. Erasing an entry is
        // therefore how a test halts the walk on a page that needs input.
        if (it != fill.end()) it->second(w);
        if (!NextEnabled(w)) break;
        Click(w, "next");
        pages.push_back(w.Page());
    }
    return pages;
}

// Walks back to the first page of the walk; the pages shown.
inline std::vector<int> WalkBack(zeqlogin::SetupWizard& w, int first) {
    std::vector<int> pages{w.Page()};
    for (int steps = 0; w.Page() != first && steps < 40; ++steps) {
        auto* back = w.findChild<QPushButton*>("back");
        // A disabled Back ends the walk early; the shorter list then fails the caller's
        // comparison.
        if (!back || !back->isEnabled()) break;
        back->click();
        pages.push_back(w.Page());
    }
    return pages;
}

inline void Combo(QWidget& w, const char* name, int index) {
    if (auto* c = Find<QComboBox>(w, name)) c->setCurrentIndex(index);
}

// The pages of the profiles the tests make.
inline void FillAddressAndPassword(PageFill& f) {
    f[zeqlogin::PAGE_ADDRESS] = [](zeqlogin::SetupWizard& w) {
        SetText(w, "userName", QString::fromUtf8("Jan Novák"));
        SetText(w, "userId", "NOVAK01");
    };
    f[zeqlogin::PAGE_PASSWORD] = [](zeqlogin::SetupWizard& w) {
        SetText(w, "password", "Heslo7");
        SetText(w, "password2", "Heslo7");
    };
}

// dir is captured by value because the returned functions run long after this call has ended.
inline PageFill Pop3Only(const QString& dir) {
    PageFill f;
    f[zeqlogin::PAGE_PROFILE] = [](zeqlogin::SetupWizard& w) { SetText(w, "newName", "Internet"); };
    f[zeqlogin::PAGE_DIRECTORY] = [dir](zeqlogin::SetupWizard& w) { SetText(w, "directory", dir); };
    f[zeqlogin::PAGE_SERVICES] = [](zeqlogin::SetupWizard& w) { Click(w, "pop3"); };
    f[zeqlogin::PAGE_POP3] = [](zeqlogin::SetupWizard& w) {
        SetText(w, "pop3Server", "pop.example.cz");
        SetText(w, "pop3User", "novak");
        SetText(w, "pop3Password", "tajne");
    };
    return f;
}

// A remote client over the telephone with the services given ("fax", "sms").
inline PageFill RemoteTelephone(const QString& dir, bool fax, bool sms) {
    PageFill f;
    f[zeqlogin::PAGE_PROFILE] = [](zeqlogin::SetupWizard& w) { SetText(w, "newName", "Praha"); };
    f[zeqlogin::PAGE_DIRECTORY] = [dir](zeqlogin::SetupWizard& w) { SetText(w, "directory", dir); };
    // The fax and SMS entries below are set whatever the flags say; an entry for a page the walk
    // does not reach is simply not called.
    f[zeqlogin::PAGE_SERVICES] = [fax, sms](zeqlogin::SetupWizard& w) {
        Click(w, "rmClient");
        if (fax) Click(w, "fax");
        if (sms) Click(w, "sms");
    };
    f[zeqlogin::PAGE_OFFICE] = [](zeqlogin::SetupWizard& w) { SetText(w, "office", "PRAHA"); };
    f[zeqlogin::PAGE_PHONES] = [](zeqlogin::SetupWizard& w) { SetGrid(w, "phones", 0, "0221234567"); };
    f[zeqlogin::PAGE_MODEM] = [](zeqlogin::SetupWizard& w) { Click(w, "com3"); };
    FillAddressAndPassword(f);
    f[zeqlogin::PAGE_FAX] = [](zeqlogin::SetupWizard& w) {
        Combo(w, "faxClass", 2);
        Combo(w, "resolution", 1);
        SetText(w, "faxId", "PRAHA FAX");
    };
    f[zeqlogin::PAGE_SMS] = [](zeqlogin::SetupWizard& w) {
        SetText(w, "smsCentre", "+420603052000");
        Combo(w, "smsCoding", 1);
        SetText(w, "smsPin", "4711");
    };
    return f;
}

// A remote client with SMS, POP3 and SMTP over X.28 (one PAD added through
// the PAD dialog).
inline PageFill RemoteX28WithSms(const QString& dir, zeqlogin::ScriptedDialogService* dialogs) {
    // The telephone profile serves as the base. Its services entry is replaced whole, and its
    // telephone page stays unused because the X.28 path does not pass it.
    PageFill f = RemoteTelephone(dir, false, true);
    f[zeqlogin::PAGE_SERVICES] = [](zeqlogin::SetupWizard& w) {
        Click(w, "rmClient");
        Click(w, "sms");
        Click(w, "pop3");
        Click(w, "smtp");
    };
    f[zeqlogin::PAGE_CONNECTION] = [](zeqlogin::SetupWizard& w) { Click(w, "connX28"); };
    f[zeqlogin::PAGE_X28] = [dialogs](zeqlogin::SetupWizard& w) {
        SetGrid(w, "x25", 0, "23421000");
        // The answer must be queued before the click, since the click itself runs the dialog.
        dialogs->Add("note=Praha PAD;phone=0221111;nui=NUI1;password=pw;accept");
        Click(w, "padAdd");
    };
    f[zeqlogin::PAGE_POP3] = Pop3Only(dir)[zeqlogin::PAGE_POP3];
    return f;
}

// No service is ticked here. The directory must already hold an MZEQ.EMI with Type=NET, as the
// table test writes it.
inline PageFill NetworkClient(const QString& dir) {
    PageFill f;
    f[zeqlogin::PAGE_PROFILE] = [](zeqlogin::SetupWizard& w) { SetText(w, "newName", "Kancelář"); };
    f[zeqlogin::PAGE_DIRECTORY] = [dir](zeqlogin::SetupWizard& w) { SetText(w, "directory", dir); };
    return f;
}

}  // namespace wizardtest
