// Server attachment through the client library: see server_attachment.h.
#include "store/network/server_attachment.h"

#include <cstring>
#include <string>

#include "platform/kalvex32/kalvex32.h"
#include "store/config/post_office.h"
#include "store/util/log.h"
#include "store/util/text.h"

// Holds 0 until the first attach, so a restore made before any attach would select connection id
// 0.
uint8_t SavedPreferredConnId = 0;

namespace {

// The entries are matched by position, so their order must follow the members of
// ServerClientCalls.
const ServerClientCalls linkedClient = {
    ::GetPreferredServerConnID, ::GetServerConnID,     ::SetPreferredServerConnID,
    ::GetBinderyObjectNameProc, ::NetStartGetMyUserID, ::SendBroadCastMessage,
};

// Never null: SetServerClientCalls turns a null table into &linkedClient, so the functions below
// call through it unchecked.
const ServerClientCalls* client = &linkedClient;

// A NUL-terminated text as the short string the library takes (cut at 255).
struct ShortText {
    uint8_t bytes[256];
    // A null text gives length 0. "ABC" gives the bytes 3, 'A', 'B', 'C'; bytes after the text
    // stay uninitialised, so readers must go by the length byte.
    explicit ShortText(const char* text) {
        size_t n = text != nullptr ? std::strlen(text) : 0;
        if (n > 255) n = 255;
        bytes[0] = static_cast<uint8_t>(n);
        if (n > 0) std::memcpy(bytes + 1, text, n);
    }
};

}  // namespace

const ServerClientCalls& LinkedServerClient() { return linkedClient; }

void SetServerClientCalls(const ServerClientCalls* calls) { client = calls != nullptr ? calls : &linkedClient; }

int NWAttachToFileServer(const char* serverName) {
    SavedPreferredConnId = static_cast<uint8_t>(client->GetPreferredServerConnID() & 0xFF);
    ShortText name(serverName);
    const uint8_t id = client->GetServerConnID(name.bytes);
    // Id 0 means the server was not found; the preferred connection is then still the one just
    // saved.
    if (id == 0) return 1;
    client->SetPreferredServerConnID(id);
    return 0;
}

void RestorePreferredServer() { client->SetPreferredServerConnID(SavedPreferredConnId); }

// Takes what lies between the first double backslash, wherever it stands, and the next single one:
// "\\SRV\POST\" gives "SRV". On failure server is the empty text, provided the buffer itself was
// usable.
bool ServerNameOfPath(const char* path, char* server, int serverSize) {
    if (server == nullptr || serverSize < 1) return false;
    server[0] = '\0';
    if (path == nullptr) return false;
    const char* start = std::strstr(path, "\\\\");
    if (start == nullptr) return false;
    start += 2;
    const char* end = std::strchr(start, '\\');
    if (end == nullptr) return false;
    const size_t n = static_cast<size_t>(end - start);
    // A name that would leave no room for the NUL is refused, not cut, since a cut name could be
    // that of another server.
    if (n >= static_cast<size_t>(serverSize)) return false;
    std::memcpy(server, start, n);
    server[n] = '\0';
    return true;
}

int AttachPostOfficeServer() {
    if (PostOfficeCfg == nullptr) return 0;
    char server[kFolderFieldSize];
    // The folder field is NUL-terminated within its 128 bytes.
    char path[kFolderFieldSize + 1];
    std::memcpy(path, PostOfficeCfg->PostovniAdresar, kFolderFieldSize);
    path[kFolderFieldSize] = '\0';
    if (!ServerNameOfPath(path, server, sizeof server)) return 0;
    const int result = NWAttachToFileServer(server);
    // The meaning flips here: NWAttachToFileServer reports success as 0, this function as 1.
    if (result == 0) return 1;
    LogMasked(LOG_MAILBOX, "Chyba \"NWAttachToFileServer(%s)\" : %d\n", server, result);
    return 0;
}

int GetBinderyName(uint32_t objectId, char* name) {
    if (name == nullptr) return 1;
    // Cleared first, so that a call which writes nothing leaves the empty text.
    std::memset(name, 0, kBinderyNameSize);
    client->GetBinderyObjectNameProc(objectId, name);
    name[kBinderyNameSize - 1] = '\0';
    return 1;
}

uint32_t GetMyUserId() {
    uint32_t id = 0;
    if (client->NetStartGetMyUserID(&id) != 0) return 0;
    return id;
}

int16_t SendBroadcast(const char* userName, const char* text) {
    ShortText name(userName);
    ShortText message(text);
    return client->SendBroadCastMessage(name.bytes, message.bytes);
}

void BroadcastToAddressee(const uint8_t* userId, const char* text) {
    AttachPostOfficeServer();
    char name[kBinderyNameSize];
    // The attach result is not looked at: the broadcast is tried either way. A null userId is
    // looked up as object 0.
    GetBinderyName(userId != nullptr ? LpHexToNumber(userId) : 0, name);
    SendBroadcast(name, text);
    RestorePreferredServer();
}
