// Fuzz target of what a fax modem and the far fax send: HDLC frames and
// reply lines as the transmit machine's reply reader takes them, a frame as
// the frame interpreter sees it, and the class-2 parameter texts.  The first
// byte picks the reader:
//   0: the frame interpreter on the bytes as one collected frame;
//   1: the reply reader of the transmit machine (frames, DLE shielding,
//      lines) on a line that holds the bytes, in the state byte 2 names;
//   2: the class-2 parameter parser and the reply prefix cutter on the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gateway/fax/fax_base.h"
#include "gateway/fax/fax_sender.h"
#include "gateway/line/port_record.h"
#include "platform/clock.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void Invariants(const FaxBase& fax) {
    Check(std::memchr(fax.stationId, 0, kFaxStationIdSize) != nullptr);
    Check(fax.replyLength < kFaxReplyBufferSize);
    Check(fax.speedIndex < kFaxSpeedCount);
    Check(fax.scanTimeCode < 8);
    Check(std::memchr(fax.modulationCode, 0, sizeof fax.modulationCode) != nullptr);
    Check(fax.bitRate <= 14400);
}

int FaxFramesInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    plat::ManualClock clock;
    plat::ScopedClock useClock(clock);
    const uint8_t mode = data[0] % 3;
    data++;
    size--;
    if (mode == 0) {
        FaxBase fax(nullptr, 1, 0);
        size_t n = size < kFaxReplyBufferSize - 1 ? size : kFaxReplyBufferSize - 1;
        std::memcpy(fax.replyBuffer, data, n);
        fax.replyLength = static_cast<uint32_t>(n);
        uint32_t retrain = 0, final = 0;
        uint16_t r = fax.ProcessFrame(&retrain, &final);
        Check(r == 0 || r == kFaxGotDcn);
        Check(retrain <= 1 && final <= 1);
        Invariants(fax);
    } else if (mode == 1) {
        if (size < 1) return 0;
        PortRecord* port = new PortRecord{};
        port->readPos = port->buffer;
        size_t n = size - 1 < static_cast<size_t>(kLineBufferSize) ? size - 1 : static_cast<size_t>(kLineBufferSize);
        if (n) std::memcpy(port->buffer, data + 1, n);
        port->buffered = static_cast<int32_t>(n);
        {
            FaxSender fax(port, 1, "123");
            fax.port = port;
            fax.state = TF1_CONNECT + data[0] % (TF2_NEXT_PAGE - TF1_CONNECT + 1);
            uint32_t localAll[kFaxSpeedCount] = {1, 1, 1, 1, 1, 1};
            fax.SetModemSpeeds(localAll, 5);
            for (int i = 0; i < 64 && port->buffered > 0; i++) {
                fax.ReadModemInput();
                Invariants(fax);
                if (fax.lineReady) fax.ResetReply();
            }
            fax.port = nullptr;
        }
        delete port;
    } else {
        char text[300];
        size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
        std::memcpy(text, data, n);
        text[n] = 0;
        FaxBase fax(nullptr, 2, 0);
        fax.ParseClass2Dcs(text);
        Invariants(fax);
        Check(fax.bitRate >= 2400);
        size_t before = std::strlen(text);
        StripReplyPrefix(text);
        Check(std::strlen(text) <= before);
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(fax_frames, FaxFramesInput);
