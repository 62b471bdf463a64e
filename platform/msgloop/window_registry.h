// The per-user window registry: top-level windows of one user's programs
// found and reached across processes by title and class.
//
// Every process that registers a window listens on one Unix socket
// "<pid>.sock" in the user's private runtime folder ($ZEQ_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/zeq-windows, else /tmp/zeq-windows-<uid>).  The folder is
// made with mode 0700 and used only when it belongs to the user and nobody
// else may write to it; every socket file is made 0600.  Both ends check the
// other's credentials (SO_PEERCRED): a peer of another user is refused
// before a byte of its request is read, whatever the file modes say.
//
// A request is one frame on a fresh connection and gets one reply frame:
// list the windows, send a message (with an optional text carried by value)
// and wait for the window's result, post one, show (raise) a window, close
// one.  Sent and shown messages reach the window procedure on the thread
// that registered it, through the ordinary message loop; the text of a sent
// message is valid while the window procedure runs (lparam points to a
// RegistryText).  The registering thread serves requests when its loop
// watches the listening descriptor (ServeRegistry) or when a bridge to
// another loop calls ServeRegistry on readiness.
//
// Z order: a process's windows in the order they were last shown or
// registered, newest first; processes by the time their socket was last
// touched, newest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/msgloop/message_loop.h"

namespace plat {

// Messages the registry delivers to a registered window.
enum : uint32_t {
    kRegistryShow = 0x0018,   // "show yourself and come to the foreground"
    kRegistryClose = 0x0010,  // "close"
};

// The text of a sent message, passed by value: lparam of the delivered
// message points to one of these (lparam is 0 when no text was sent).
struct RegistryText {
    const char* data;
    uint32_t size;
};

// The private runtime folder (made when missing); "" when it cannot be made
// or is not private to this user.
std::string RegistryFolder();

// Registers a window of the calling thread under a title and class; false
// when the folder or the socket cannot be made.  The first registration of
// a process opens its listening socket.
bool RegisterLoopWindow(WindowId window, const std::string& title, const std::string& className);
// Changes the title of a registered window.
void SetRegisteredTitle(WindowId window, const std::string& title);
void UnregisterLoopWindow(WindowId window);
// Closes the listening socket and removes the socket file (the process's
// windows are no longer found).
void CloseWindowRegistry();

// The listening descriptor (-1 before the first registration); readable
// when a request waits.
int RegistryDescriptor();
// Serves every request waiting now; the count served.
int ServeRegistry();

// A window of another (or this) process.
struct RemoteWindow {
    int pid = 0;
    WindowId window = 0;
    std::string title;
    std::string className;
    bool valid() const { return pid != 0; }
};

// Every registered window of this user, in Z order.
std::vector<RemoteWindow> ListRemoteWindows();
// The first window in Z order whose title starts with titlePrefix and whose
// class starts with classPrefix (ASCII case ignored); invalid when none.
RemoteWindow FindWindowByPrefix(const std::string& titlePrefix, const std::string& classPrefix);
// Whether the window is still registered by a living process.
bool RemoteWindowExists(const RemoteWindow& target);

enum : int {
    REMOTE_OK = 0,
    REMOTE_NO_WINDOW = -1,  // no such process or window
    REMOTE_TIMED_OUT = -2,  // no reply in time
    REMOTE_REFUSED = -3,    // the peer is not of this user, or the frame was bad
};
// Sends a message (with an optional text) and waits for the window's result.
int SendRemoteMessage(const RemoteWindow& target, uint32_t code, uintptr_t wparam, const std::string* text,
                      uint32_t timeoutMs, intptr_t* reply = nullptr);
// Sends a message whose lparam is a plain value (no text) and waits for the
// window's result.
int SendRemoteValue(const RemoteWindow& target, uint32_t code, uintptr_t wparam, intptr_t lparam, uint32_t timeoutMs,
                    intptr_t* reply = nullptr);
// Posts a message; REMOTE_OK when it was queued there.
int PostRemoteMessage(const RemoteWindow& target, uint32_t code, uintptr_t wparam, intptr_t lparam);
// Asks the window to show itself (kRegistryShow) / to close (kRegistryClose).
int ShowRemoteWindow(const RemoteWindow& target);
int CloseRemoteWindow(const RemoteWindow& target);

}  // namespace plat
