// Receivers and callers that the main loop starts and that are not part of
// this build yet.  Each is declared with the name and shape its owner will
// give it; until the owner's module is linked in, the definition here logs
// that the service is not available and returns what "nothing done" means
// for its caller (0: no call answered, nothing sent, nothing received).
//
// When an owner's module lands, its definition replaces the one here (the
// line of this file goes away with it).
#pragma once

#include <cstdint>

struct PortRecord;
struct SeznamSoub;
struct ConnectionSummary;

// Sessions with a remote post office (gateway/session/session.h): 1 when
// the session ran to its end.
int AnswerSession(SeznamSoub* packages, ConnectionSummary* summary);
int CallSession(SeznamSoub* packages, const char* destination, ConnectionSummary* summary);

// The gateway's fax receiver ReceiveFax: gateway/fax/fax_transport.h.
#include "gateway/fax/fax_transport.h"


// The call driver PlaceCall: gateway/dial/place_call.h.
#include "gateway/dial/place_call.h"
