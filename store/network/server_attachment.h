// Server attachment, bindery names and broadcasts: the thin layer between
// the store and the mail system's client library (platform/kalvex32).
//
// A post office on a file server (installation type NET) names its users by
// bindery object ids.  Before a call that needs the server the store makes
// the post office's server the preferred connection and afterwards restores
// the connection it saved; the saved id is one process-wide byte, so attach
// and restore are never nested.  The client library is linked (not loaded at
// run time); its calls go through ServerClientCalls so that tests can stand
// a recording client in its place.
#pragma once

#include <cstdint>

// Size of the name buffer that GetBinderyName fills (NUL-terminated).
constexpr int kBinderyNameSize = 52;

// The connection id saved by the last NWAttachToFileServer.
extern uint8_t SavedPreferredConnId;

// 0 attached, 1 unknown server.  Saves the current preferred connection id
// (its low byte) first, in either case.
int NWAttachToFileServer(const char* serverName);
// Makes the saved connection the preferred one again.
void RestorePreferredServer();
// 1 attached, 0 not: NWAttachToFileServer with the server named in the
// post office's folder path ("\\SERVER\..."); a path without two backslashes
// in a row, or without the backslash that ends the name, attaches nothing
// (and logs nothing).
int AttachPostOfficeServer();
// The server name that AttachPostOfficeServer takes from a folder path;
// false when the path names no server.
bool ServerNameOfPath(const char* path, char* server, int serverSize);

// name (kBinderyNameSize bytes) := the bindery object's name, or the empty
// text when the library cannot give it.  Always 1.
int GetBinderyName(uint32_t objectId, char* name);
// The signed-in user's object id; 0 when it cannot be had.
uint32_t GetMyUserId();
// The library's status of the broadcast (0 sent).
int16_t SendBroadcast(const char* userName, const char* text);
// Broadcasts text to the user whose id is the short string userId
// (hexadecimal), between AttachPostOfficeServer and RestorePreferredServer.
void BroadcastToAddressee(const uint8_t* userId, const char* text);

// The client library's entry points that this layer calls.  Texts are
// short strings in the mail system's DOS code page.
struct ServerClientCalls {
    uint16_t (*GetPreferredServerConnID)();
    uint8_t (*GetServerConnID)(const uint8_t* serverName);
    void (*SetPreferredServerConnID)(uint8_t connId);
    void (*GetBinderyObjectNameProc)(uint32_t objectId, char* name);
    uint16_t (*NetStartGetMyUserID)(uint32_t* id);
    int16_t (*SendBroadCastMessage)(const uint8_t* userName, const uint8_t* text);
};
// The linked client library.
const ServerClientCalls& LinkedServerClient();
// Replaces the client for tests; nullptr goes back to the linked library.
// The caller keeps the table alive while it is installed.
void SetServerClientCalls(const ServerClientCalls* calls);
