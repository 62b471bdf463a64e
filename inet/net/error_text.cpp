// Texts of socket error codes for the status lines.
#include <cstdio>

#include "inet/net/connection.h"

namespace {

// Indexed by code minus 10035, so the order is fixed and a gap would shift each later name: 10054
// is entry 19, WSAECONNRESET.
const char* const kNames10035[] = {
    "WSAEWOULDBLOCK", "WSAEINPROGRESS", "WSAEALREADY", "WSAENOTSOCK", "WSAEDESTADDRREQ",
    "WSAEMSGSIZE", "WSAEPROTOTYPE", "WSAENOPROTOOPT", "WSAEPROTONOSUPPORT", "WSAESOCKTNOSUPPORT",
    "WSAEOPNOTSUPP", "WSAEPFNOSUPPORT", "WSAEAFNOSUPPORT", "WSAEADDRINUSE", "WSAEADDRNOTAVAIL",
    "WSAENETDOWN", "WSAENETUNREACH", "WSAENETRESET", "WSAECONNABORTED", "WSAECONNRESET",
    "WSAENOBUFS", "WSAEISCONN", "WSAENOTCONN", "WSAESHUTDOWN", "WSAETOOMANYREFS",
    "WSAETIMEDOUT", "WSAECONNREFUSED", "WSAELOOP", "WSAENAMETOOLONG", "WSAEHOSTDOWN",
    "WSAEHOSTUNREACH", "WSAENOTEMPTY", "WSAEPROCLIM", "WSAEUSERS", "WSAEDQUOT",
    "WSAESTALE", "WSAEREMOTE",
};

// Gives null for a code without a name, which the caller must test. The 37 codes 10035 to 10071
// run without a gap and come from the table; the scattered ones need the switch.
const char* NameOf(uint32_t code) {
    if (code >= 10035 && code <= 10071) return kNames10035[code - 10035];
    switch (code) {
    case 10091: return "WSASYSNOTREADY";
    case 10092: return "WSAVERNOTSUPPORTED";
    case 10093: return "WSANOTINITIALISED";
    case 10101: return "WSAEDISCON";
    case 11001: return "WSAHOST_NOT_FOUND";
    case 11002: return "WSATRY_AGAIN";
    case 11003: return "WSANO_RECOVERY";
    default: return nullptr;
    }
}

// Covers other codes than NameOf: 10035 has a name but no text here, 11004 a text but no name.
const char* CzechTextOf(uint32_t code) {
    switch (code) {
    case 10048: return "Adresa je již používána";
    case 10049: return "Adresa není k dispozici";
    case 10050: return "Síť není v provozu";
    case 10051: return "Síť není dosažitelná";
    case 10052: return "Síť je resetována";
    case 10053: return "Spojení přerušeno";
    case 10054: return "Spojení resetováno";
    case 10055: return "Nedostatek buferů";
    case 10056: return "Spojení je již navázáno";
    case 10057: return "Spojení není navázáno";
    case 10060: return "Spojení zrušeno pro timeout";
    case 10061: return "Spojení odmítnuto";
    case 10064: return "Server je mimo provoz";
    case 10065: return "Server není dosažitelný";
    case 11001: return "Server nebyl nalezen";
    case 11002: return "Server se zatím nepodařilo nalézt";
    case 11003: return "Chyba bez možnosti zotavení";
    case 11004: return "K tomuto platnému jménu neexistuje hledaný záznam";
    default: return nullptr;
    }
}

// One buffer for all calls: a returned text holds until the next call overwrites it.
char error_text[256];

}  // namespace

const char* WinsockErrorText(uint32_t code) {
    const char* name = NameOf(code);
    const char* text = CzechTextOf(code);
    // n is the write offset. The prefix and the longest name take 32 characters, so it stays well
    // inside the buffer.
    int n = std::snprintf(error_text, sizeof error_text, "Winsock chyba");
    if (name) n += std::snprintf(error_text + n, sizeof error_text - n, " %s", name);
    // 10054 gives "Winsock chyba WSAECONNRESET: Spojení resetováno", 10035 ends after the name,
    // and a code known to neither function, such as 5, gives "Winsock chyba: 5".
    if (text)
        std::snprintf(error_text + n, sizeof error_text - n, ": %s", text);
    else if (!name)
        std::snprintf(error_text + n, sizeof error_text - n, ": %u", code);
    return error_text;
}
