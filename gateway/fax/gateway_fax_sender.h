// GatewayFaxSender: the fax transmit machine the gateway uses.  It sends the
// queued fax consignments of one destination (a package list) as one fax
// job: the page files of every consignment, one after the other, each read
// through the enciphered file layer in its consignment's cipher mode, and
// books every consignment whose page files have all gone out (see
// fax_queue.h).  Progress goes into the gateway's status record.
#pragma once

#include <cstdint>

#include "gateway/fax/fax_queue.h"
#include "gateway/fax/fax_sender.h"

class GatewayFaxSender : public FaxSender {
public:
    // firstState 39 sets the modem up and dials; 57 takes a call already
    // dialled (the initialisation is then never repeated).
    GatewayFaxSender(PortRecord* port, uint16_t faxClass, const char* number, SeznamSoub* list, uint32_t firstState);
    ~GatewayFaxSender() override;

    void FileClose() override;
    int32_t FileTell() override;
    int32_t FileSize() override;
    int32_t FileSeek(int32_t position) override;
    uint16_t FileRead(void* buffer, uint16_t count) override;
    int FileOpenRead(const char* name) override;
    void Notify() override;
    // The job's end: a job that ended as sent books the consignments that
    // had no page to send.
    void UpdateJob(uint32_t outcome) override;
    int NextSource() override;
    int IsNextPage() override;

    // A first page file was found.
    bool pageSourceFound = false;
    FaxConsignmentQueue queue;
};
