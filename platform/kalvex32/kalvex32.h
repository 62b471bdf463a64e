// kalvex32: the mail system's client library, as this system sees it.
//
// On Linux there is no file server with a bindery behind the post office,
// so this library answers the server and bindery calls as a client that is
// attached to no server: every connection id is 0 ("no connection"), the
// user-id query fails, names come back empty, broadcasts are only logged and
// every password check or change fails closed.  The library is its own
// shared object (libkalvex32.so) with the entry points' exact names, so
// that the callers link it the way they link the real client.
//
// Conventions shared by every entry point:
//   - texts passed to the library are short strings (a length byte, then at
//     most 255 characters) in the mail system's DOS code page;
//   - statuses are 16-bit, 0 = success;
//   - a name buffer that a call cannot fill is left empty (its first byte
//     0), never holding an earlier name.
//
// Broadcasts are written as one line each to the file named by the
// environment variable ZEQ_KALVEX32_LOG (appended), or to standard error
// when it is not set or the file cannot be opened.
#pragma once

#include <stdint.h>

#if defined(KALVEX32_BUILDING)
#define KALVEX32_API __attribute__((visibility("default")))
#else
#define KALVEX32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Size of the buffer that GetBinderyObjectNameProc fills (a NUL-terminated
// name).
enum { KALVEX32_BINDERY_NAME_SIZE = 52 };

// Status of a call that needs a server connection this client does not have.
enum { KALVEX32_NO_CONNECTION = 0x00FF };

// Connection id of the preferred server; 0 = no connection.
KALVEX32_API uint16_t GetPreferredServerConnID(void);

// Connection id of the server whose name is given (short string);
// 0 = no connection to that server.
KALVEX32_API uint8_t GetServerConnID(const uint8_t* serverName);

// Makes the connection the preferred one.  Only a connection that exists
// can become preferred; any other id leaves the preferred connection as it
// was.
KALVEX32_API void SetPreferredServerConnID(uint8_t connId);

// Writes the name of the bindery object into name (KALVEX32_BINDERY_NAME_SIZE
// bytes) as a NUL-terminated text; an object that cannot be found gives the
// empty text.
KALVEX32_API void GetBinderyObjectNameProc(uint32_t objectId, char* name);

// Status 0 and the signed-in user's bindery object id in *id; any other
// status leaves *id 0.
KALVEX32_API uint16_t NetStartGetMyUserID(uint32_t* id);

// Sends text to the user (both short strings).  The status is 0 when the
// message was delivered.
KALVEX32_API int16_t SendBroadCastMessage(const uint8_t* userName, const uint8_t* text);

// Non-zero when password (short string) is the object's password.
KALVEX32_API uint8_t VerifyBinderyObjectPassword(const uint8_t* objectName, const uint8_t* password);

// Non-zero when the object's password was changed from oldPassword to
// newPassword (all short strings).
KALVEX32_API uint8_t ChangeBinderyObjectPassword(const uint8_t* objectName, const uint8_t* oldPassword,
                                                 const uint8_t* newPassword);

#ifdef __cplusplus
}
#endif
