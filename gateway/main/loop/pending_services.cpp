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

int ReceiveFax(PortRecord*, int) {
    NotAvailable("ReceiveFax");
    return 0;
}
