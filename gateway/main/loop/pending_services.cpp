// Stand-ins of the services the main loop starts that are not built yet;
// see pending_services.h.
#include "gateway/main/loop/pending_services.h"

#include <cstdio>
#include <cstring>

#include "gateway/conninfo/conn_info.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/queue/output_queue.h"
#include "store/outgoing/outgoing.h"
#include "store/util/log.h"

namespace {

void NotAvailable(const char* service) { LogAlways("%s - v teto verzi neni k dispozici.\n", service); }

}  // namespace

int SendSmsConsignments(PortRecord*, SeznamSoub*, int16_t, uint8_t, uint8_t) {
    NotAvailable("SendSmsConsignments");
    return 0;
}

void ReceiveIndicatedSms(PortRecord*, const char*, const char*) { NotAvailable("ReceiveIndicatedSms"); }

void CollectStoredSms(PortRecord*, const char*, int8_t, int, const char*) { NotAvailable("CollectStoredSms"); }
