// The gateway's whole life: GatewayMain reads its options, the post-office
// configuration and the line configuration, opens the line, sets the modem
// up and runs one loop on the calling thread until the exit flag is set.
// Each pass pumps the thread's messages, takes a pending request of the
// control exports, watches the line (carrier, ring, incoming text: ENQ
// starts an answering session, a text line is tested for RING, CONNECT,
// NO CARRIER, +CM, FAX and the ZMODEM header) and, while the line is quiet,
// re-reads changed configuration files, reads the output queue every
// ReadQueue minutes and places the next outgoing call.  At the end it hangs
// up, closes the line and frees its records.
//
// Exit codes (the sign-in program uses the low byte):
//   0   normal end after the loop ("Konec gzeq")
//   1   a mother-office folder (option l:) on an RMV installation
//   2   "mzeq.emi" cannot be loaded (at start or at a reload)
//   5   no memory for the line configuration
//   77  the folder set cannot be derived (at start or at a reload)
//   200 the active line cannot be opened
//   201 the socket layer cannot be loaded
//   202 the modem set-up at start fails
// Every exit releases what was set up before it (line, queue, work folder,
// records); only the normal end writes "Konec gzeq".
//
// The idle wait sleeps on the line, the wake descriptor of the control
// state and the clock: a byte on the line, an exit request or a request of
// the exports ends it at once.
#pragma once

#include <cstdint>

struct PortRecord;

int GatewayMain(int argc, char** argv);
void ShutdownGateway();
void BreakSignalHandler(int signal);
void MakeWorkFolder();
void RemoveWorkFolder();
void SendConnectBanner(PortRecord* port);

// Modification times (packed DOS date and time) of "mzeq.emi" and
// "mszeq.ini" in HomeFolder as last loaded; 0 for a missing file.
extern uint32_t EmiFileTime;
extern uint32_t IniFileTime;

// The longest single idle wait of a pass in milliseconds (1000).
constexpr uint32_t kIdleWaitMs = 1000;
