// Connection set-up of outgoing calls on the active line: dialling a
// telephone number with the modem (also an X.28 PAD from the PAD list, with
// its log-in), sending an address unchanged, an X.28 selection on a PAD
// line, or a TCP/IP connection; attempts, busy and no-carrier answers, an
// incoming call taking precedence, the operator's break and ReDial.
//
// Gateway thread only.  The line is ActivePort; the destination's DialIndex
// is that of the output queue's current destination.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/conninfo/conn_info.h"
#include "gateway/dial/pad_list.h"

// Connection types of ConnectLine (the low byte of the type argument).
enum : int {
    CONNECT_TELEPHONE = 0,
    CONNECT_ADDRESS = 1,     // the address is sent unchanged
    CONNECT_X28 = 2,         // X.28 selection on a PAD line
    CONNECT_PAD = 4,         // a PAD from the PAD list (mode of letter '8')
    CONNECT_TCPIP = 6,
};

constexpr int kConnectAttempts = 4;
constexpr int kAttemptSeconds = 110;
constexpr int kAnswerLineMax = 98;

// Set by the export ReDial; ConnectLine makes the next attempt at once.
extern std::atomic<int32_t> RedialFlag;

// 9941 connected; otherwise 9942 (an incoming call), 9943 (attempts used
// up, or a number refused), 2926 (operator break), 0 ("NO DIAL"), or the
// line's failure.  Also left in ActivePort's status.
int ConnectLine(const char* number, const char* waitText, const ConnectionSummary* summary, uint16_t type,
                const char* destination, char letter);

// The address of the next attempt, in a static buffer; *pad gets the PAD
// entry for type 4 (the caller frees it with free()), else none.
const char* SelectCallAddress(const ConnectionSummary* summary, uint8_t* dialIndex, int type, PadRecord** pad);
int CountCallAddresses(const ConnectionSummary* summary, int type);

// The DialIndex ConnectLine uses: the output queue's current destination's,
// or one of its own when there is none.
uint8_t* CurrentDialIndex();
