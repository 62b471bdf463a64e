// Fax as a transport of consignments: sending a destination's queued fax
// consignments as one fax call, and receiving a fax call into a consignment
// of the owner's mailbox.  The fax protocol is the fax classes' (the
// gateway's sender and receiver below); this is the gateway's side: the
// loops that step them between the thread's message pump and the operator's
// break request, the thread priority while fax data arrive, the booking of
// the packages and the filing of a received fax.
//
// The gateway thread only.
#pragma once

#include <cstdint>

struct ConnectionSummary;
struct PortRecord;
struct SeznamSoub;

// ---- the gateway's fax classes (gateway_fax_sender.h, gateway_fax_receiver.h)

class GatewayFaxSender;
class GatewayFaxReceiver;

// firstState 39 initialises the modem and dials number; 57 takes a call that
// is already dialled.  Null when no consignment of the list has a page file
// (the line is hung up then).
GatewayFaxSender* NewGatewayFaxSender(PortRecord* port, uint16_t faxClass, const char* number, SeznamSoub* list,
                                      uint32_t firstState);
// Destroys the sender (hanging up); its last display state.
uint8_t DeleteGatewayFaxSender(GatewayFaxSender* sender);
// One step: 3 the fax was sent, 4 the job failed, anything else go on.
int RunFaxSender(GatewayFaxSender* sender, int abort);

// startMode 1 sets the modem up and answers; 10 (class 1) or 22 (class 2,
// 2.0) continues a call the modem has answered.  The fax file is written to
// fileName through the enciphered file layer in CipherWriteMode.
GatewayFaxReceiver* NewGatewayFaxReceiver(PortRecord* port, uint16_t faxClass, const char* fileName,
                                          uint32_t startMode);
uint8_t DeleteGatewayFaxReceiver(GatewayFaxReceiver* receiver);
// One step: 0 more work, 1 waiting, 2 data may stream, 3 over, 4 failed.
int RunFaxReceiver(GatewayFaxReceiver* receiver, int abort);
// The calling station's identifier (at most 20 characters).
const char* FaxReceiverStationId(const GatewayFaxReceiver* receiver);
void SetFaxReceiverSpeeds(GatewayFaxReceiver* receiver, const uint32_t* flags, uint32_t index);

// ---- the loops -----------------------------------------------------------------

// Thread priority levels the reception switches between.
enum : int { FAX_PRIORITY_NORMAL = 0, FAX_PRIORITY_RAISED = 1 };

// One step of a reception.  *state starts at 1 (the receiver is made), runs
// at 2 and ends at 0; *priority is the thread priority the steps set
// (FAX_PRIORITY_*, -1 not yet set).  stationId: 21 bytes, filled when the
// reception ends.  The result is the receiver's step result (3 is given as
// 1), 0 while nothing has been stepped.
int FaxReceiveStep(PortRecord* port, GatewayFaxReceiver** receiver, const char* fileName, uint16_t faxClass,
                   int* state, int breakRequested, char* stationId, uint32_t startMode, const uint32_t* modulations,
                   uint32_t topModulation, int* priority);
// Receives a fax call (answered: the modem has already answered it) and
// files it as a consignment of the owner's mailbox; 1 filed, else 0.
int ReceiveFax(PortRecord* port, int answered);

// One step of a sending.  *state starts at 4 and ends at 3.  1 once the fax
// was sent.
int FaxSendStep(PortRecord* port, GatewayFaxSender** sender, SeznamSoub* list, uint16_t faxClass, int* state,
                int breakRequested, const char* number, uint32_t startMode);
// 1 sent, 0 not.
int FaxSendLoop(PortRecord* port, SeznamSoub* list, uint16_t faxClass, const char* number, uint32_t startMode);
// Sends the list's faxes to number and books the packages ("T:<number>");
// flag 1: a dial script has already connected the call.  1 sent, 0 not (0 at
// once without a list).
int FaxCall(PortRecord* port, SeznamSoub* list, const char* number, ConnectionSummary* summary, int flag);

// The thread priority for the fax steps (setpriority of the calling thread;
// a raise the system refuses leaves it as it is).
void SetFaxThreadPriority(int level);
