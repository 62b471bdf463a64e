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

int HandleRing(int* ringCount, uint8_t* receiveNow) {
    NotAvailable("HandleRing");
    if (ringCount) *ringCount = 0;
    if (receiveNow) *receiveNow = 0;
    return 0;
}

int ReceiveFax(PortRecord*, int) {
    NotAvailable("ReceiveFax");
    return 0;
}

int ReceiveZmodemBatch(PortRecord*) {
    NotAvailable("ReceiveZmodemBatch");
    return 0;
}

int InitLpoList() {
    NotAvailable("InitLpoList");
    return 0;
}

void FreeLpoList() {}

int RunMeziServerPass(Timer*) {
    NotAvailable("RunMeziServerPass");
    return 0;
}

int SendMeziServer2(SeznamSoub*, const char*, ConnectionSummary*, int) {
    NotAvailable("SendMeziServer2");
    return 0;
}

int SendSmsConsignments(PortRecord*, SeznamSoub*, int16_t, uint8_t, uint8_t) {
    NotAvailable("SendSmsConsignments");
    return 0;
}

void ReceiveIndicatedSms(PortRecord*, const char*, const char*) { NotAvailable("ReceiveIndicatedSms"); }

void CollectStoredSms(PortRecord*, const char*, int8_t, int, const char*) { NotAvailable("CollectStoredSms"); }

int PlaceCall(const char* name, uint16_t kind, ConnectionSummary* summary, const char* text, SeznamSoub* list,
              char letter) {
    const bool tcpLine = FaxGlobPtr && FaxGlobPtr->LineType == LINE_TYPE_TCPIP;
    if (!tcpLine || kind != QUEUE_KIND_TCPIP || letter != 'V' || summary == nullptr || ActivePort == nullptr) {
        LogAlways("PlaceCall %s (druh %u, typ %c) - v teto verzi neni k dispozici.\n", name ? name : "",
                  static_cast<unsigned>(kind), letter ? letter : ' ');
        return 0;
    }
    char host[kSummaryTcpHostSize + 1] = {};
    char port[kSummaryTcpPortSize + 1] = {};
    std::memcpy(host, summary->CallEntries, kSummaryTcpHostSize);
    std::memcpy(port, summary->CallEntries + kSummaryTcpPortOffset, kSummaryTcpPortSize);
    char address[kSummaryTcpHostSize + kSummaryTcpPortSize + 2];
    if (port[0]) std::snprintf(address, sizeof address, "%s:%s", host, port);
    else std::snprintf(address, sizeof address, "%s", host);
    LogMasked(LOG_CONNECT, "TCP/IP spojeni s %s\n", address);
    int32_t socket = ConnectTcp(address, kDefaultTcpPort);
    if (socket < 0) {
        LogMasked(LOG_CONNECT, "Dial error %d\n", static_cast<int>(GetPortStatus(ActivePort)));
        LogAlways("%s %s\n", "Chyba spojeni TCP/IP s", address);
        char number[24];
        std::snprintf(number, sizeof number, "x:%.20s", address);
        MarkPackageSent(list, number);
        return 0;
    }
    ActivePort->socket = socket;
    ActivePort->buffered = 0;
    ActivePort->readPos = ActivePort->buffer;
    ActivePort->peerClosed = 0;
    LineConnected = 1;
    return CallSession(list, text, summary);
}
