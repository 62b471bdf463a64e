// The live status record.
#include "gateway/main/status_record.h"

#include <cstring>

// Starts null, which UpdateStatusRecord and CopyStatusRecord both accept, so neither needs a check
// by its caller.
StatusRecord* StatusRecordPtr = nullptr;

namespace {

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
    size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    // The whole rest is zeroed, not just one terminator, because CopyStatusRecord exports raw
    // bytes and would show the tail of a longer earlier text.
    std::memset(field + n, 0, N - n);
}

}  // namespace

void UpdateStatusRecord(StatusRecord* record, uint8_t state, uint32_t id, int32_t progress, int32_t total,
                        int32_t packageSize, int32_t itemSeconds, const char* mailbox, const char* office,
                        const char* fileName, int32_t faxBytes, int32_t seconds, uint32_t kind) {
    if (record == nullptr) return;
    if (state != STATUS_LEAVE) record->State = state;
    if (id != 0xFFFFFFFFu) record->ConsignmentId = id;
    if (progress >= 0) record->Progress = static_cast<uint32_t>(progress);
    if (total >= 0) record->Total = static_cast<uint32_t>(total);
    if (packageSize >= 0) record->PackageBytes = static_cast<uint32_t>(packageSize);
    // The mask wraps a long count: 65537 seconds are stored as 1.
    if (itemSeconds >= 0) record->ItemSeconds = static_cast<uint16_t>(itemSeconds & 0xFFFF);
    if (mailbox != nullptr) CopyText(record->Mailbox, mailbox);
    if (office != nullptr) CopyText(record->Office, office);
    if (fileName != nullptr) CopyText(record->FileName, fileName);
    if (faxBytes >= 0) record->FaxBytes = static_cast<uint32_t>(faxBytes);
    if (seconds >= 0) record->Seconds = static_cast<uint16_t>(seconds & 0xFFFF);
    if (kind != STATUS_KIND_LEAVE) record->Kind = kind;
}

// Passes 0 and empty texts rather than the leave-as-is values, so that each field is overwritten.
void ResetStatusRecord(StatusRecord* record) {
    UpdateStatusRecord(record, STATUS_IDLE, 0, 0, 0, 0, 0, "", "", "", 0, 0, STATUS_KIND_NONE);
}

void CopyStatusRecord(const StatusRecord* record, uint8_t* out) {
    if (out == nullptr) return;
    // Without a record the block is still filled, so the reader sees state 0, the idle state.
    if (record == nullptr) std::memset(out, 0, sizeof(StatusRecord));
    else std::memcpy(out, record, sizeof(StatusRecord));
}
