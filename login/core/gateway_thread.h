// The gateway inside zeqlogin: the binding of the gateway library
// (libgzeqrm95.so, loaded by name), the run state, the start of the gateway
// on a thread of its own and the texts of its states and exit codes.
//
// Everything here runs on the GUI thread unless it says otherwise.  The
// binding is counted: every successful LoadGateway is paired with one
// FreeGateway, and the library is unbound only when the last user frees it,
// so that a short use (the service check, the wizard's modem probe) never
// unbinds a running gateway.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "gateway/exports/gateway_exports.h"
#include "platform/msgloop/message_loop.h"

namespace zeqlogin {

// The library's entry points; an export the library lacks stays null.
struct GatewayBinding {
    Gzeqrm95Fn gzeqrm95 = nullptr;
    VoidFn SpeedUp = nullptr;
    VoidFn BreakAction = nullptr;
    GetStatusRecordFn GetStatusRecord = nullptr;
    VoidFn ExitGate = nullptr;
    SetZobrazFunctionFn SetZobrazFunction = nullptr;
    ActDeActGateFn ActDeActGate = nullptr;
    VoidFn ForceReread = nullptr;
    void* RecordGreetingMessage = nullptr;  // only its presence is used here
    void* IsModemOnComEx = nullptr;         // shape: IsModemOnComEx of gateway_exports.h
    VoidFn ReceiveNow = nullptr;
    GetGatewayOutputQueueFn GetGatewayOutputQueue = nullptr;
    DisposeOutputQueueListFn DisposeOutputQueueList = nullptr;
    SpeedUpExFn SpeedUpEx = nullptr;
    void* EncryptStr2Str = nullptr;         // char (*)(char* out, const char* in)
    void* DecryptStr2Str = nullptr;         // void (*)(char* out, const char* in)
};

// Loads "GZEQRM95" (libgzeqrm95.so; $ZEQ_GATEWAY_LIBRARY names another
// file for tests) and binds its exports.  On failure, with showError, the
// error box 'Knihovna "GZEQRM95" (nebo některá její část) nebyla nalezena'.
bool LoadGateway(bool showError);
// Gives back one LoadGateway; the last one frees the library.
void FreeGateway();
// The current binding (all null while the library is not loaded).
const GatewayBinding& Gateway();
bool GatewayLoaded();

// The main window's loop window: it gets UM_UPDATERM and UM_INETDONE, and
// the progress when a start names no window.  The main window sets it.
void SetMainLoopWindow(plat::WindowId window);
plat::WindowId MainLoopWindow();

// Starts the gateway (mode 0 a periodic scan, 1 by hand, 2 pick up mail,
// others from the mail client), or, when it runs, shows its window,
// queues the request again and asks it to re-read its queue.  notifyWnd (0:
// the main window) gets UM_PROGRESS.  false when the library cannot be
// loaded.
bool ExecGZEQRM95(plat::WindowId notifyWnd, uint8_t mode);
// Whether a gateway window exists (set before its thread starts, cleared
// when the thread's end has been handled).
bool GatewayIsRunning();
// Asks a running gateway to end (its window closes when its thread has
// ended); false when none runs.
bool CloseGatewayWindow();
// Called on the GUI thread once the gateway window is gone (after the
// exit-code box).  One handler; an empty function removes it.
void SetGatewayEndedHandler(std::function<void()> handler);
// The last gateway's exit code (its low byte).
uint8_t GatewayExitCode();

// "Portavel" texts.
QString GatewayStatusText(uint8_t state, uint32_t kind, const QString& office, const QString& file,
                          uint32_t progress);
QString GatewayExitText(int code);  // "" for 0

// The argument vector of a gateway life (argv[0] included), as RunGateway
// builds it from the settings.
QStringList GatewayArguments();
// Whether MSZEQ.INI [gzeqpc1] Rings is 0 (the user answers calls by hand).
bool GatewayAnswersByHand();
// The request that a gateway start of the mode queues at the home office
// (none for a mode without bit 0 or 1; mode 0 takes the "OnScan" keys).
// The flags word queued; 0 when nothing was queued.
uint16_t GatewayRequestFlags(uint8_t mode);
void QueueGbatRequest(uint8_t mode);
// The window that gets the gateway's UM_PROGRESS, and the mode of the last start.
plat::WindowId GatewayNotifyWnd();
uint8_t GatewayMode();

// For the gateway window.
namespace gatewaydetail {
void SetNotify(plat::WindowId window, uint8_t mode);
void SetExitCode(uint8_t code);
void GatewayEnded();
}  // namespace gatewaydetail

}  // namespace zeqlogin
