// The loop bridge wakes Qt's loop for messages posted from other threads
// and for the loop's timers; the scripted dialog service answers without
// blocking and records what it showed.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <atomic>
#include <thread>

#include "login/core/dialog_service.h"
#include "login/core/qt_loop_bridge.h"
#include "login/tests/core/qt_app.h"
#include "platform/msgloop/message_loop.h"

namespace {

using namespace zeqlogin;

// Three messages reach one window: one posted and one sent by the worker, and one from the timer.
// Their order is not fixed, so the test counts each code and compares no sequence.
TEST(QtLoopBridge, MessagesFromAnotherThreadAndTimersRunInQtsLoop) {
    zeqlogintest::App();
    QtLoopBridge bridge;
    QEventLoop loop;
    std::vector<uint32_t> got;
    plat::WindowId w = plat::CreateLoopWindow([&](const plat::LoopMessage& m) -> intptr_t {
        got.push_back(m.code);
        // Stopped at its first tick, because a second one could take the place of a worker's
        // message among the three.
        if (m.code == plat::kLoopTimer) plat::StopLoopTimer(m.window, 1);
        if (got.size() == 3) loop.quit();
        // Differs from the worker's initial 0, so a reply of 41 proves that the handler's return
        // value travelled back.
        return 41;
    });
    std::thread worker([&] {
        plat::PostLoopMessage(w, 0x500);
        intptr_t reply = 0;
        plat::SendLoopMessage(w, 0x501, 0, 0, 5000, &reply);
        EXPECT_EQ(reply, 41);
    });
    plat::StartLoopTimer(w, 1, 30);
    bridge.Pump();
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // a guard, not a wait
    loop.exec();
    // Joined only after the loop has run: the worker's send waits for a reply that the handler
    // gives from this thread.
    worker.join();
    // Fails here if the guard timer ended the loop before all three had come.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x500u), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x501u), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<uint32_t>(plat::kLoopTimer)), 1);
    plat::DestroyLoopWindow(w);
}

// Each call uses up one answer, even one that does not fit, so "OK" is spent on the second box and
// the file answer is left for OpenFile.
TEST(ScriptedDialogs, BoxesTakeScriptedAnswersAndFallBackToTheirDefault) {
    zeqlogintest::App();
    ScriptedDialogService s({"Yes", "OK", "file:/x/MZEQ.EMI"});
    BoxRequest reboot{"Chyba", "Restartovat nyní?", BoxIcon::Stop, BoxButtons::YesNo, BOX_NO};
    EXPECT_EQ(s.MessageBox(reboot), BOX_YES);
    EXPECT_EQ(s.MessageBox(reboot), BOX_NO);  // "OK" is no button of a Yes/No box: its default
    EXPECT_EQ(s.OpenFile({"Adresář MailZeq", "", "", "EMI", "MZEQ.EMI", true}), "/x/MZEQ.EMI");
    EXPECT_EQ(s.MessageBox(reboot), BOX_NO);  // nothing left: the default
    EXPECT_EQ(s.OpenFile({"Adresář MailZeq", "", "", "EMI", "MZEQ.EMI", true}), "");
    // Calls that fell back to a default are recorded too: five calls, five entries.
    ASSERT_EQ(s.Shown().size(), 5);
    EXPECT_EQ(s.Shown()[0], "box|Chyba|Restartovat nyní?|Yes");
    EXPECT_EQ(s.Shown()[2], "file|Adresář MailZeq|/x/MZEQ.EMI");
}

// The script names widgets by object name, sets their values and ends with the word that closes
// the dialog.
TEST(ScriptedDialogs, ADialogIsFilledAndAcceptedWithoutBlocking) {
    zeqlogintest::App();
    QDialog d;
    d.setWindowTitle("Přihlášení");
    auto* edit = new QLineEdit(&d);
    edit->setObjectName("password");
    auto* check = new QCheckBox(&d);
    check->setObjectName("remember");
    ScriptedDialogService s({"password=tajné;remember=1;accept", "reject"});
    EXPECT_EQ(s.ExecDialog(d), QDialog::Accepted);
    EXPECT_EQ(edit->text(), "tajné");
    EXPECT_TRUE(check->isChecked());
    EXPECT_EQ(s.ExecDialog(d), QDialog::Rejected);
    EXPECT_EQ(s.ExecDialog(d), QDialog::Rejected);  // no answer left: Storno
    // The record holds the title and the closing word, not the values filled in.
    EXPECT_EQ(s.Shown()[0], "dialog|Přihlášení|accept");
}

}  // namespace
