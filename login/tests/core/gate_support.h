// What the gateway window's and the Internet worker's tests share: one
// QApplication (offscreen unless ZEQ_TEST_QPA names another platform), the
// bridge of the message loop to Qt, a stand-in of the main window that
// records what it is sent, a wait that keeps both loops running, and
// scripted dialog services.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "login/core/dialog_service.h"
#include "login/core/gateway_thread.h"
#include "login/core/gateway_window.h"
#include "login/core/qt_loop_bridge.h"
#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "login/core/window_messages.h"
#include "login/tests/qt_test_app.h"
#include "platform/msgloop/message_loop.h"
#include "tests/fixtures/testfix.h"

namespace zeqlogintest {

inline QString U(const char* utf8) { return QString::fromUtf8(utf8); }

inline QApplication& GateApp() {
    static QApplication* app = [] {
        const char* platform = std::getenv("ZEQ_TEST_QPA");
        QApplication* a = &AppOn(platform && *platform ? platform : "offscreen");
        static zeqlogin::QtLoopBridge bridge;
        return a;
    }();
    return *app;
}

// Handles what is waiting in Qt's loop and in the message loop.
inline void PumpBoth() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    plat::PumpLoopMessages();
}

template <class F>
bool WaitUntil(F condition, int ms = 20000) {
    return zeqtest::Eventually([&] {
        PumpBoth();
        return static_cast<bool>(condition());
    }, ms);
}

// The client's INI files in a private Windows folder: ZEQ_WINDOWS_DIR is
// dir's "win" (made, mode 700), with MAILZEQ.INI and MAILZEQ0.INI open.
inline void OpenPrivateProfile(const zeqtest::TempDir& dir) {
    setenv("ZEQ_WINDOWS_DIR", dir.file("win").c_str(), 1);
    zeqtest::Run({"mkdir", "-p", dir.file("win")});
    zeqtest::Run({"chmod", "700", dir.file("win")});
    zeqlogin::SharedState& s = zeqlogin::Shared();
    s.mailIni = std::make_unique<zeqlogin::IniFile>("MAILZEQ.INI");
    s.profileIni = std::make_unique<zeqlogin::IniFile>("MAILZEQ0.INI");
}

inline void CloseProfile() {
    zeqlogin::Shared().mailIni.reset();
    zeqlogin::Shared().profileIni.reset();
}

// The main window's part in these tests: a loop window of the GUI thread
// that records the messages it gets.
class MainStandIn {
public:
    struct Message {
        uint32_t code;
        uintptr_t wparam;
        intptr_t lparam;
        std::string text;  // wparam 2 of UM_PROGRESS / UM_INETSTATUS: the text (Windows-1250)
    };
    MainStandIn() {
        window_ = plat::CreateLoopWindow([this](const plat::LoopMessage& m) -> intptr_t {
            Message r{m.code, m.wparam, m.lparam, {}};
            if ((m.code == zeqlogin::UM_PROGRESS || m.code == zeqlogin::UM_INETSTATUS) && m.wparam == 2 && m.lparam)
                r.text = reinterpret_cast<const char*>(m.lparam);
            std::lock_guard<std::mutex> guard(lock_);
            got_.push_back(r);
            return 0;
        });
        zeqlogin::SetMainLoopWindow(window_);
    }
    ~MainStandIn() {
        zeqlogin::SetMainLoopWindow(0);
        plat::DestroyLoopWindow(window_);
    }
    plat::WindowId window() const { return window_; }
    std::vector<Message> Got(uint32_t code) const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Message> out;
        for (const Message& m : got_)
            if (m.code == code) out.push_back(m);
        return out;
    }
    // The texts (wparam 2; UTF-8) in the order they came.
    std::vector<std::string> Texts(uint32_t code) const {
        std::vector<std::string> out;
        for (const Message& m : Got(code))
            if (m.wparam == 2) out.push_back(zeqlogin::WinToQString(m.text).toStdString());
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        got_.clear();
    }

private:
    plat::WindowId window_ = 0;
    mutable std::mutex lock_;
    std::vector<Message> got_;
};

// A scripted dialog service for one test; the previous service comes back.
class ScriptedDialogs {
public:
    explicit ScriptedDialogs(QStringList answers = {}) {
        auto s = std::make_unique<zeqlogin::ScriptedDialogService>(answers);
        service_ = s.get();
        zeqlogin::SetDialogService(std::move(s));
    }
    ~ScriptedDialogs() { zeqlogin::SetDialogService(nullptr); }
    zeqlogin::ScriptedDialogService& operator*() const { return *service_; }
    zeqlogin::ScriptedDialogService* operator->() const { return service_; }
    QStringList Boxes() const {
        QStringList out;
        for (const QString& s : service_->Shown())
            if (s.startsWith("box|")) out << s;
        return out;
    }

private:
    zeqlogin::ScriptedDialogService* service_;
};

// A dialog service that notes whether the gateway window still existed
// when a box was shown.
class BoxWitness : public zeqlogin::ScriptedDialogService {
public:
    int MessageBox(const zeqlogin::BoxRequest& request) override {
        windowAtBox.push_back(zeqlogin::GatewayWindow() != nullptr);
        return zeqlogin::ScriptedDialogService::MessageBox(request);
    }
    std::vector<bool> windowAtBox;
};

}  // namespace zeqlogintest

// Fontconfig and D-Bus (under X) keep caches they never free; they are no
// leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libdbus-1\n";
}
