// The readers of a peer's identification and description payloads.
#include <cstring>

#include "gateway/session/session_records.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

int SessionRecordsInput(const uint8_t* data, size_t size) {
    PeerIdentification id;
    ReadIdentificationPayload(data, size, &id);
    // Sixteen bytes leave room beyond the limit of 8, so a name of 9 characters still fits and
    // trips the check below.
    char name[16];
    ShortFieldText(id.record.name, 8, name, sizeof name);
    if (std::strlen(name) > 8) __builtin_trap();
    IsSafeOfficeName(name);
    // The same bytes are read under each protocol number, into a new record every time.
    for (uint16_t protocol : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
        DescriptionRecord d;
        ReadDescriptionPayload(data, size, protocol, &d);
        // Byte 0 of these fields is their length: a phone length of 30 passes, 31 traps.
        if (d.cipherWish > kMaxCipherKind || d.phone[0] > 30 || d.response[0] > 32 || d.version[0] > 4 ||
            d.typeNumber[0] > 3)
            __builtin_trap();
        char text[40];
        ShortFieldText(d.phone, 30, text, sizeof text);
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(session_records, SessionRecordsInput);
