// The gateway's fax sender: page files from the queued consignments.
#include "gateway/fax/gateway_fax_sender.h"

#include <cstdio>
#include <new>

#include "gateway/fax/cipher_fax_file.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/main/status_record.h"
#include "store/cipher/cipher_file.h"
#include "store/util/log.h"

// Sends the page files of a consignment list through the transmit machine, with the queue choosing
// each file and the cipher layer reading it. Construction sets the state and timers and then looks
// for the first page file; the factory keeps the object only if one was found. Each RunFaxSender
// call is one step, and the queue is told at the job's end whether it was sent.
GatewayFaxSender::GatewayFaxSender(PortRecord* linePort, uint16_t cls, const char* number, SeznamSoub* list,
                                   uint32_t firstState)
    : FaxSender(linePort, cls, number), queue(list) {
    SetState(firstState);
    if (firstState > 1) initRetries = 3;
    StartTimerMs(&statusTimer, 500);
    StartTimer(&mainTimer, 60);
    // Notify reports the seconds elapsed since this point, so the timer is started although it has
    // no length.
    StartTimerMs(&connectTimer, 0);
    dataCount = 0;
    displayState = 27;
    // NextSource writes the path into currentFile, so without that buffer no search is made and
    // the object counts as having nothing to send.
    pageSourceFound = currentFile && NextSource() != 0;
}

GatewayFaxSender::~GatewayFaxSender() {
    if (fileHandle != -1) GatewayFaxSender::FileClose();
}

void GatewayFaxSender::FileClose() { CloseCipherFaxFile(&fileHandle); }

int32_t GatewayFaxSender::FileTell() { return CipherFaxFileTell(fileHandle); }

int32_t GatewayFaxSender::FileSize() { return CipherFaxFileSize(fileHandle); }

int32_t GatewayFaxSender::FileSeek(int32_t position) { return SeekCipherFaxFile(fileHandle, position); }

uint16_t GatewayFaxSender::FileRead(void* buffer, uint16_t count) { return ReadCipherFaxFile(fileHandle, buffer, count); }

int GatewayFaxSender::FileOpenRead(const char* name) {
    // The mode comes from the consignment the queue stands at, so NextSource must have moved there
    // before its file is opened.
    const int32_t h = OpenCipherFile(0, queue.Cover().CipherMode, name, kCipherOpenRead);
    return h < 0 ? -1 : h;
}

void GatewayFaxSender::Notify() {
    if (!TimerExpired(&statusTimer) && !statusChanged) return;
    statusChanged = 0;
    UpdateStatusRecord(StatusRecordPtr, displayState, queue.Cover().Number, static_cast<int32_t>(dataCount),
                       static_cast<int32_t>(pageSize), -1, ElapsedSeconds(&connectTimer), "", dialText, currentFile,
                       -1, queue.JobSeconds(), STATUS_KIND_FAX);
    StartTimerMs(&statusTimer, 500);
}

// Any outcome other than TF_STEP_SENT reaches the queue as not sent.
void GatewayFaxSender::UpdateJob(uint32_t outcome) { queue.JobEnded(outcome == TF_STEP_SENT); }

int GatewayFaxSender::NextSource() { return queue.NextSource(currentFile, kFaxFileNameSize); }

int GatewayFaxSender::IsNextPage() {
    if (fileHandle != -1) {
        // A file with this header states its page count: with 3 pages and pageNumber 2 another
        // follows. Without it, only more than 50 unread bytes count as a page, so a 1000 byte file
        // read up to 950 has none left.
        if (IsFaxZeqHeader(faxHeader)) {
            if (faxHeader.pageCount > pageNumber) return 1;
        } else if (FileSize() - FileTell() > 50) {
            return 1;
        }
    }
    // Reached with no file open or with the open one used up; the answer then depends on the queue
    // having another page file.
    return queue.PageFileFollows();
}

// ---- what the gateway's loops call -------------------------------------------------

GatewayFaxSender* NewGatewayFaxSender(PortRecord* port, uint16_t faxClass, const char* number, SeznamSoub* list,
                                      uint32_t firstState) {
    auto* s = new (std::nothrow) GatewayFaxSender(port, faxClass, number, list, firstState);
    if (s && (!s->ok() || !s->pageSourceFound)) {
        // Nothing to fax: the object goes again (and the line is hung up).
        delete s;
        return nullptr;
    }
    return s;
}

uint8_t DeleteGatewayFaxSender(GatewayFaxSender* sender) { return DeleteFaxMachine(sender); }

// A missing sender gives the failed step, which ends the caller's loop.
int RunFaxSender(GatewayFaxSender* sender, int abort) { return sender ? sender->Run(abort != 0) : TF_STEP_FAILED; }
