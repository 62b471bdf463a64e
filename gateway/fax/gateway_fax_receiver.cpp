// The gateway's fax receiver: the file on the enciphered file layer, the
// progress in the status record.
#include "gateway/fax/gateway_fax_receiver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "gateway/fax/cipher_fax_file.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/main/status_record.h"
#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

// Runs a fax reception for the gateway by putting the receive machine's file operations onto the
// cipher layer and its progress into the status record. The constructor stores the file name first
// and then sets the start state; after that each RunFaxReceiver call takes the machine one step,
// until DeleteGatewayFaxReceiver ends it. Creating the file fixes the write mode that a later
// truncation depends on.
GatewayFaxReceiver::GatewayFaxReceiver(PortRecord* linePort, uint16_t cls, const char* fileName, uint32_t startMode)
    : FaxReceiver(linePort, cls, 0) {
    if (currentFile) std::snprintf(currentFile, kFaxFileNameSize, "%s", fileName ? fileName : "");
    SetState(startMode);
}

GatewayFaxReceiver::~GatewayFaxReceiver() {
    // A file left open by a machine that never reached its end.
    if (fileHandle != -1) GatewayFaxReceiver::FileClose();
}

void GatewayFaxReceiver::FileClose() { CloseCipherFaxFile(&fileHandle); }

int32_t GatewayFaxReceiver::FileTell() { return CipherFaxFileTell(fileHandle); }

int32_t GatewayFaxReceiver::FileSize() { return CipherFaxFileSize(fileHandle); }

void GatewayFaxReceiver::FileTruncate(int32_t length) {
    if (fileHandle == -1 || length < 0) return;
    if (writeMode_ == kCipherPlain) {
        const int r = TruncateCipherFile(fileHandle, static_cast<uint32_t>(length));
        LogMasked(LOG_FAX, "Truncate %X %d\n", static_cast<unsigned>(length), r);
    } else {
        WriteCipherFile(fileHandle, "", 0);
    }
}

int32_t GatewayFaxReceiver::FileSeek(int32_t position) { return SeekCipherFaxFile(fileHandle, position); }

uint16_t GatewayFaxReceiver::FileRead(void* buffer, uint16_t count) { return ReadCipherFaxFile(fileHandle, buffer, count); }

uint16_t GatewayFaxReceiver::FileWrite(const void* buffer, uint16_t count) {
    // A layer error is reported as 0 bytes written; a plain cast would turn -1 into 65535, which
    // reads as a huge write.
    if (fileHandle == -1) return 0;
    const int32_t n = WriteCipherFile(fileHandle, buffer, count);
    return n < 0 ? 0 : static_cast<uint16_t>(n);
}

int GatewayFaxReceiver::FileCreate(const char* name) {
    // The mode is remembered because CipherWriteMode is a shared setting that may have changed by
    // the time FileTruncate asks how this file was written.
    writeMode_ = CipherWriteMode;
    const int32_t h = OpenCipherFile(1, CipherWriteMode, name, O_RDWR | O_CREAT | O_TRUNC);
    return h < 0 ? -1 : h;
}

// Between changes the record is refreshed at most every 500 ms; statusChanged forces an update at
// once.
void GatewayFaxReceiver::Notify() {
    if (!TimerExpired(&statusTimer) && !statusChanged) return;
    statusChanged = 0;
    char base[260];
    // The file's base name is read as a hexadecimal number, so 0000001a is reported as 26.
    BaseNameLower(base, currentFile);
    const int32_t seconds = ElapsedSeconds(&connectTimer);
    UpdateStatusRecord(StatusRecordPtr, displayState, HexToNumber(base), static_cast<int32_t>(pageBytes),
                       static_cast<int32_t>(totalBytes), -1, seconds, "", stationId, currentFile, -1, seconds,
                       STATUS_KIND_FAX);
    StartTimerMs(&statusTimer, 500);
}

char* GatewayFaxReceiver::MakeFileName(char* out) {
    // snprintf must not copy a buffer onto itself, so a caller that passes currentFile gets it
    // back untouched.
    if (out != currentFile) std::snprintf(out, kFaxFileNameSize, "%s", currentFile);
    return out;
}

int GatewayFaxReceiver::WriteCover() { return 1; }

// ---- what the gateway's loops call -------------------------------------------------

GatewayFaxReceiver* NewGatewayFaxReceiver(PortRecord* port, uint16_t faxClass, const char* fileName,
                                          uint32_t startMode) {
    auto* r = new (std::nothrow) GatewayFaxReceiver(port, faxClass, fileName, startMode);
    // A machine whose own set-up failed is destroyed here, so the caller gets either null or an
    // object that passed ok().
    if (r && !r->ok()) {
        delete r;
        return nullptr;
    }
    return r;
}

uint8_t DeleteGatewayFaxReceiver(GatewayFaxReceiver* receiver) { return DeleteFaxMachine(receiver); }

// A missing receiver counts as a failed step (4), so a loop stepping it ends.
int RunFaxReceiver(GatewayFaxReceiver* receiver, int abort) { return receiver ? receiver->Run(abort != 0) : 4; }

// The text belongs to the receiver and must be copied before the receiver is deleted.
const char* FaxReceiverStationId(const GatewayFaxReceiver* receiver) {
    return receiver && receiver->stationId ? receiver->stationId : "";
}

void SetFaxReceiverSpeeds(GatewayFaxReceiver* receiver, const uint32_t* flags, uint32_t index) {
    if (receiver && flags) receiver->SetModemSpeeds(flags, index);
}
