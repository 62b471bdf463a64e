// GatewayFaxReceiver: the fax receiver the gateway uses.  Its fax file goes
// through the enciphered file layer (store/cipher) in the layer's write
// mode at the file's creation (the gateway writes it plain: CipherWriteMode
// 255), under the name given at construction; its progress goes into the
// gateway's status record.  It writes no ".FCK" cover: the gateway files
// the fax as a consignment instead (fax_transport.h).
#pragma once

#include <cstdint>

#include "gateway/fax/fax_receiver.h"

class GatewayFaxReceiver : public FaxReceiver {
public:
    // startMode: the first state (1, 10 or 22).
    GatewayFaxReceiver(PortRecord* port, uint16_t faxClass, const char* fileName, uint32_t startMode);
    ~GatewayFaxReceiver() override;

    void FileClose() override;
    int32_t FileTell() override;
    int32_t FileSize() override;
    // Cuts the file when it is written plain; in an enciphered mode the
    // layer is given a write of nothing, which does not cut.
    void FileTruncate(int32_t length) override;
    int32_t FileSeek(int32_t position) override;
    uint16_t FileRead(void* buffer, uint16_t count) override;
    uint16_t FileWrite(const void* buffer, uint16_t count) override;
    int FileCreate(const char* name) override;
    void Notify() override;
    char* MakeFileName(char* out) override;
    int WriteCover() override;

private:
    uint8_t writeMode_ = 0;   // the layer's write mode the file was created in
};
