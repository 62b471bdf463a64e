/*
 * Runs one Internet mail job at a time on its own thread, in a library loaded for that job.
 * ExecMZeqInet, on the GUI thread, copies the settings into a job, hands over the library binding
 * and sets inetRunning. InetExecute makes the calls, unloads the library and queues WorkerDone
 * back to the GUI thread, which joins the thread, stores the result and sends UM_INETDONE. Status
 * sends, retry boxes and WorkerDone need the GUI thread, so it must keep handling events while a
 * worker runs, as WaitInetWorker does.
 */
#include "login/core/inet_worker.h"

#include <dlfcn.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <cstdlib>
#include <string>
#include <thread>

#include "inet/exports/inet_exports.h"
#include "login/core/dialog_service.h"
#include "login/core/gateway_thread.h"
#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/core/window_messages.h"
#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

// The host seam of the Internet mail library: its status messages reach
// the windows of this program's message loop through this blocking send.
// The text a message carries lives in the library's buffer only while the
// send runs; a send that times out is withdrawn, never handled later.
extern "C" __attribute__((visibility("default"))) int ZeqSendLoopMessage(uint32_t window, uint32_t code,
                                                                         uintptr_t wparam, intptr_t lparam) {
    intptr_t reply = 0;
    plat::SendLoopMessage(window, code, wparam, lparam, 30000, &reply);
    return static_cast<int>(reply);
}

namespace zeqlogin {
namespace {

constexpr uint32_t kSendTimeoutMs = 30000;

// The library's exports, as it declares them.
using ReceiveFn = decltype(&MZeqInetPOP3ReceiveMessages);
using SendFn = decltype(&MZeqInetSendQueuedDirectInternetMessagesForUser);
using CountFn = decltype(&MZeqInetPOP3NewMessages);
using SocksFn = decltype(&InitSocksUse);

// A copy is shallow: the handle and the function pointers are shared, with no count of users. One
// holder at a time may pass it to FreeInetLibrary, so a copy handed on has to be followed by a
// reset of the source.
struct InetBinding {
    void* handle = nullptr;
    ReceiveFn receive = nullptr;
    SendFn send = nullptr;
    CountFn count = nullptr;
    SocksFn socks = nullptr;
};

InetBinding g_inet;

// What one worker works with: its own copies, made on the GUI thread
// before it starts, so that it never reads the shared state.
struct InetJob {
    uint8_t flags = 0;
    bool apop = false, sendOnScan = false, receiveOnScan = false, deleteReceived = true;
    std::string mailDir, mailboxId, userHexId, pop3Server, pop3User, pop3Password, socksHost, empty, smtpServer;
    uint16_t socksPort = 0;
    plat::WindowId notify = 0;
    InetBinding lib;
};

// The worker's thread.  A program that ends while a worker runs leaves it
// to the end of the process rather than abort on a running thread.
struct WorkerThread {
    std::thread thread;
    ~WorkerThread() {
        if (thread.joinable()) thread.detach();
    }
};
WorkerThread g_workerThread;
std::thread& g_worker = g_workerThread.thread;
uint32_t g_count = 0, g_size = 0;

// The reset drops the function pointers too, since they point into code that dlclose may have
// unmapped.
void FreeInetLibrary(InetBinding& lib) {
    if (lib.handle) dlclose(lib.handle);
    lib = InetBinding();
}

// Runs on the GUI thread, where InetExecute queues it as its last act. The result is stored and
// inetRunning cleared before UM_INETDONE goes out, so the handler of that message reads the new
// figures and may already start another worker.
void WorkerDone(uint32_t count, uint32_t size) {
    if (g_worker.joinable()) g_worker.join();  // it has returned from its work
    g_count = count;
    g_size = size;
    Shared().inetRunning = false;
    if (MainLoopWindow()) plat::SendLoopMessage(MainLoopWindow(), UM_INETDONE, count, size, kSendTimeoutMs);
}

// The retry loop of one call: while it fails and the user answers Yes.
template <class Call>
void WithRetry(bool pop3, Call call) {
    // A result of 0 is success. With results 15, then 0, and Yes to the one question, call runs
    // twice; No or Cancel ends the loop and the job goes on with its next step.
    uint32_t result = call();
    while (result != 0 && AskInetRetry(result, pop3)) result = call();
}

void InetExecute(InetJob job) {
    LogLine("InetExecute...");
    LogLine(QString::fromStdString("0:") + WinToQString(job.mailDir));
    LogLine(QString::fromStdString("1:") + WinToQString(job.mailboxId));
    LogLine(QString::fromStdString("2:") + WinToQString(job.userHexId));
    LogLine(QString::fromStdString("3:") + WinToQString(job.pop3Server));
    LogLine(QString::fromStdString("4:") + WinToQString(job.pop3User));
    LogLine("5:");
    LogLine(QString::fromStdString("6:") + WinToQString(job.smtpServer));
    uint32_t count = 0, size = 0;
    // The window number travels in a pointer-sized parameter; it is no address and nothing may
    // dereference it.
    void* window = reinterpret_cast<void*>(static_cast<uintptr_t>(job.notify));
    void* instance = nullptr;
    if (job.lib.socks) job.lib.socks(job.socksHost.c_str(), job.socksPort, 0);
    // A library without this export skips the step: no retry box, and the job carries on.
    auto send = [&] {
        if (!job.lib.send) return;
        WithRetry(false, [&] {
            return job.lib.send(job.mailDir.c_str(), job.mailboxId.c_str(), job.smtpServer.c_str(), window, instance,
                                UM_INETSTATUS);
        });
    };
    auto fetch = [&] {
        if (!job.lib.receive) return;
        WithRetry(true, [&] {
            return job.lib.receive(job.mailDir.c_str(), job.userHexId.c_str(), job.pop3Server.c_str(),
                                   job.pop3User.c_str(), job.pop3Password.c_str(), job.apop ? 1 : 0,
                                   job.deleteReceived ? 1 : 0, &count, &size, window, instance, UM_INETSTATUS);
        });
    };
    auto countOnly = [&] {
        if (!job.lib.count) return;
        WithRetry(true, [&] {
            return job.lib.count(&count, &size, job.pop3Server.c_str(), job.pop3User.c_str(),
                                 job.pop3Password.c_str(), job.apop ? 1 : 0, window, instance, UM_INETSTATUS);
        });
    };
    // The periodic check: with SendOnScan on and ReceiveOnScan off it sends and then counts. A
    // request with flags 3 sends, then fetches; with flags 1 count and size stay 0 in UM_INETDONE.
    if (job.flags == 0) {
        if (job.sendOnScan) send();
        if (job.receiveOnScan) fetch();
        else countOnly();
    } else {
        if (job.flags & INET_SEND) send();
        if (job.flags & INET_FETCH) fetch();
    }
    LogLine("7");
    // clear() alone would reset the length and leave the characters in the buffer, so they are
    // overwritten first.
    std::fill(job.pop3Password.begin(), job.pop3Password.end(), '\0');
    job.mailDir.clear();
    job.pop3Password.clear();
    LogLine("8");
    if (job.notify) {
        static const char kEmpty[] = "";
        plat::SendLoopMessage(job.notify, UM_PROGRESS, 2, reinterpret_cast<intptr_t>(kEmpty), kSendTimeoutMs);
    }
    LogLine("9");
    FreeInetLibrary(job.lib);
    LogLine("...InetExecute.");
    // A thread cannot join itself, so the end is handed to the GUI thread. count and size are
    // captured by value because this frame is gone when the lambda runs.
    QMetaObject::invokeMethod(qApp, [count, size] { WorkerDone(count, size); }, Qt::QueuedConnection);
}

}  // namespace

bool LoadInetLibrary(bool showError) {
    if (g_inet.handle) return true;
    const char* name = std::getenv("ZEQ_INET_LIBRARY");
    // RTLD_NOW resolves the library's functions here, so an unresolved one shows up as a failed
    // load and not in the middle of a transfer.
    void* handle = dlopen(name && *name ? name : "libmzeqinet.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        LogLine(QString("dlopen: ") + dlerror());
        if (showError) ErrorBox(QString::fromUtf8("Knihovna \"MZEQINET\" (nebo některá její část) nebyla nalezena"));
        return false;
    }
    g_inet.handle = handle;
    // dlsym returns null for a missing export. That is no load failure: InetExecute tests each
    // pointer before its call.
    g_inet.receive = reinterpret_cast<ReceiveFn>(dlsym(handle, "MZeqInetPOP3ReceiveMessages"));
    g_inet.send = reinterpret_cast<SendFn>(dlsym(handle, "MZeqInetSendQueuedDirectInternetMessagesForUser"));
    g_inet.count = reinterpret_cast<CountFn>(dlsym(handle, "MZeqInetPOP3NewMessages"));
    g_inet.socks = reinterpret_cast<SocksFn>(dlsym(handle, "InitSocksUse"));
    return true;
}

bool InetIsRunning() { return Shared().inetRunning; }
uint32_t InetMessageCount() { return g_count; }
uint32_t InetMessageSize() { return g_size; }

bool ExecMZeqInet(plat::WindowId notifyWnd, uint8_t flags) {
    SharedState& s = Shared();
    if (s.inetRunning) return false;
    if (!LoadInetLibrary(true)) {
        // Tells the main window as if a check had ended with nothing, so that MainWindow::InetDone
        // clears pop3Busy_ and sets the next POP3 time.
        if (MainLoopWindow()) plat::SendLoopMessage(MainLoopWindow(), UM_INETDONE, 0, 0, kSendTimeoutMs);
        return false;
    }
    InetJob job;
    job.flags = flags;
    job.notify = notifyWnd ? notifyWnd : MainLoopWindow();
    if (s.profileIni) {
        IniFile& p = *s.profileIni;
        job.apop = p.ReadBool("POP3", "APOP", false);
        job.sendOnScan = p.ReadBool("POP3", "SendOnScan", false);
        job.receiveOnScan = p.ReadBool("POP3", "ReceiveOnScan", false);
        job.deleteReceived = p.ReadBool("POP3", "DeleteReceived", true);
    }
    job.mailDir = QStringToWin(s.emiDir);
    job.mailboxId = QStringToWin(s.rmProfile ? s.rmUserId : s.userHexId);
    job.userHexId = QStringToWin(s.userHexId);
    job.pop3Server = QStringToWin(s.pop3Server);
    job.pop3User = QStringToWin(s.pop3User);
    job.pop3Password = QStringToWin(s.pop3Password);
    job.socksHost = QStringToWin(s.socksHost);
    job.socksPort = s.socksPort;
    job.smtpServer = QStringToWin(s.smtpServer);
    job.lib = g_inet;  // the worker frees it at its end
    // Without this reset the GUI side would keep a handle that the worker closes, and
    // LoadInetLibrary would take it for a loaded library.
    g_inet = InetBinding();
    g_count = g_size = 0;
    s.inetRunning = true;  // before the worker: a second start is refused
    // Assigning to a std::thread that is still joinable would call std::terminate. WorkerDone
    // joins the old thread before it clears inetRunning, and the test at the top refuses a start
    // until then.
    g_worker = std::thread(InetExecute, std::move(job));
    return true;
}

// Codes 13, 16, 17, 18 and 21 depend on pop3: 17 is a login failure for POP3 but undefined for
// SMTP. Codes without a case, such as 9 and 20, give the undefined text.
QString InetErrorText(uint32_t code, bool pop3) {
    switch (code) {
        case 1: return QString::fromUtf8("Chybná cesta ke konfiguračním souborům MailZeq");
        case 2: return QString::fromUtf8("Chyba při čtení konfigurace");
        case 3: return QString::fromUtf8("Nepodařilo se inicializovat Windows Sockets");
        case 4: return QString::fromUtf8("Chyba pri zjištění počtu zásilek");
        case 5: return QString::fromUtf8("Spojení přerušeno");
        case 6: return QString::fromUtf8("Chyba při zápisu do výstupního souboru");
        case 7: return QString::fromUtf8("Se schránkou se již pracuje");
        case 8: return QString::fromUtf8("Požadavek na příjem souboru odmítnut");
        case 10: return QString::fromUtf8("Nepodařilo se navázat spojení");
        case 11: return QString::fromUtf8("Chyba při vytváření socketu");
        case 12: return QString::fromUtf8("MailServer nenalezen");
        case 13: return QString::fromUtf8(pop3 ? "Port služby POP3 nenalezen" : "Port služby SMTP nenalezen");
        case 14: return QString::fromUtf8("Chyba při volání funkce WSAAsyncSelect");
        case 15: return QString::fromUtf8("Spojení se nezdařilo");
        case 16:
            return QString::fromUtf8(pop3 ? "POP3 server není připraven" : "SMTP služba na mailservru není připravena");
        case 17: return QString::fromUtf8(pop3 ? "Chyba při přihlášení" : "nedefinovaná chyba");
        case 18: return QString::fromUtf8(pop3 ? "nedefinovaná chyba" : "SMTP - chyba identifikace (chyba při HELO)");
        case 19: return QString::fromUtf8("Spojení přerušeno");
        case 21: return QString::fromUtf8(pop3 ? "POP3 server zřejmě nepodporuje APOP" : "nedefinovaná chyba");
        default: return QString::fromUtf8("nedefinovaná chyba");
    }
}

bool AskInetRetry(uint32_t code, bool pop3) {
    BoxRequest r;
    r.caption = "Chyba POP3/SMTP";
    r.text = InetErrorText(code, pop3) + "\r" + QString::fromUtf8("\rZkusit znovu?");
    r.icon = BoxIcon::Question;
    r.buttons = BoxButtons::YesNoCancel;
    r.defaultButton = BOX_YES;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    int answer = BOX_CANCEL;
    // A blocking queued call to one's own thread would deadlock, so the GUI thread shows the box
    // directly. The worker's lambda may hold references to r and answer because the worker waits
    // until it has returned.
    if (QThread::currentThread() == app->thread()) {
        answer = Dialogs().MessageBox(r);
    } else {
        // Boxes belong to the GUI thread: the worker waits while it shows one.
        QMetaObject::invokeMethod(
            app, [&r, &answer] { answer = Dialogs().MessageBox(r); }, Qt::BlockingQueuedConnection);
    }
    return answer == BOX_YES;
}

// For the GUI thread: a plain join would block the worker's own sends, its retry box and the
// WorkerDone that clears inetRunning.
bool WaitInetWorker(uint32_t ms) {
    QElapsedTimer timer;
    timer.start();
    while (Shared().inetRunning) {
        // Tested once a round, so a retry box opened in processEvents can hold the wait beyond ms.
        if (timer.elapsed() >= ms) return false;
        plat::ServeRegistry();
        plat::PumpLoopMessages();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (Shared().inetRunning) plat::WaitLoopFor(-1, 0, 10);
    }
    return true;
}

}  // namespace zeqlogin
