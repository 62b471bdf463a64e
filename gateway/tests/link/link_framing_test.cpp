// Frames, packets with acknowledgement, retries, greeting and negotiation,
// between two link ends on threads of one process.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gateway/line/active_line.h"
#include "gateway/service/gateway_service.h"
#include "gateway/tests/link/link_fixture.h"

using namespace linktest;

namespace {

// The frame as the wire format has it, built here without the link code:
// CRC-32 from zlib, escapes by the rule.
std::vector<uint8_t> ExpectedFrame(uint8_t seq, uint8_t type, const std::vector<uint8_t>& payload, uint32_t mask) {
    // The mask has one bit for each code below 0x20, and a byte with the top bit set shares the
    // bit of its lower twin. Bit 3 therefore covers 0x03, sent as DLE 0x23, and 0x83, sent as DLE
    // 0xA3. Bytes from 0x20 to 0x7F and from 0xA0 up go raw whatever the mask says.
    auto esc = [&](std::vector<uint8_t>& out, uint8_t b) {
        if ((b & 0x7F) < 0x20 && ((mask >> (b & 0x7F)) & 1)) {
            out.push_back(0x10);
            out.push_back(static_cast<uint8_t>(b + 0x20));
        } else {
            out.push_back(b);
        }
    };
    // The number is a single digit, so seq has to stay within 0 to 9.
    std::vector<uint8_t> f = {0x10, 'P', static_cast<uint8_t>('0' + seq)};
    // The check sum covers the type and the payload before escaping. The three leading bytes and
    // the ETX are left out.
    std::vector<uint8_t> covered = {type};
    covered.insert(covered.end(), payload.begin(), payload.end());
    uint32_t crc = static_cast<uint32_t>(crc32(0, covered.data(), static_cast<uInt>(covered.size())));
    esc(f, type);
    for (uint8_t b : payload) esc(f, b);
    // This ETX goes raw, which is what sets it apart from an escaped 0x03 in the payload.
    f.push_back(0x03);
    // Low byte first. Check bytes can be control codes too, so they pass through the same
    // escaping.
    for (int i = 0; i < 4; ++i) esc(f, static_cast<uint8_t>(crc >> (8 * i)));
    return f;
}

TEST(LinkFrame, BytesOnTheLineMatchTheFormat) {
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        uint32_t mask;
    };
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const Case cases[] = {
        {"empty payload", '5', {}, kDefaultEscapeSet},
        {"top-bit control bytes", 'S', {0x83, 0x90, 0x91, 0x93}, kDefaultEscapeSet},
        {"bytes that go raw", 'S', {0x05, 0x06, 0x15, 0x20, 0x7F}, kDefaultEscapeSet},
        {"every byte value", 'F', all, kDefaultEscapeSet},
        {"every control escaped", 'F', all, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line line = DirectLine();
        LinkContext* a = MakeLink(line.a, 1);
        a->escapeSet = c.mask;
        // SendRawPacket puts the link's current number on the frame as it stands, hence the 7
        // expected below. SendPacket, in contrast, moves on to the next number.
        a->sequence = 7;
        if (!c.payload.empty()) memcpy(a->sendBuffer, c.payload.data(), c.payload.size());
        SendRawPacket(a, c.type, static_cast<uint16_t>(c.payload.size()));
        std::vector<uint8_t> want = ExpectedFrame(7, c.type, c.payload, c.mask);
        // One byte more than expected is asked for, so that surplus output shows up as a
        // difference. A correct frame therefore waits out the full 300 ms.
        EXPECT_EQ(ReadRaw(line.b, want.size() + 1, 300), want);
        DropLink(a);
        close(line.b);
    }
    // 0x83 as DLE, 0xA3 and 0x90 as DLE, 0xB0 under the default set.
    std::vector<uint8_t> f = ExpectedFrame(0, 'S', {0x83, 0x90}, kDefaultEscapeSet);
    // The four bytes skipped are DLE, 'P', the digit and the type 'S', which needs no escape.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 4, f.begin() + 8), (std::vector<uint8_t>{0x10, 0xA3, 0x10, 0xB0}));
}

// Sends one packet from a to b and receives it there (with the ACK).
struct Exchange {
    // The -1 marks a call that has not returned, as distinct from 0 for a failed one.
    int sent = -1, received = -1;
    std::vector<uint8_t> payload;
    uint8_t type = 0;
    uint32_t newPacket = 0;
};

// SendPacket blocks until its answer comes, so the receiving end needs a thread of its own.
// ReceivePacket leaves the ACK to its caller, who copies the payload first and then acknowledges.
// The payload has to fit the sender's buffer, as it is copied in unchecked.
Exchange SendOne(LinkContext* a, LinkContext* b, uint8_t type, const std::vector<uint8_t>& payload) {
    Exchange e;
    if (!payload.empty()) memcpy(a->sendBuffer, payload.data(), payload.size());
    std::thread receiver([&] {
        e.received = ReceivePacket(b, 0);
        if (e.received) {
            e.payload.assign(b->receiveBuffer, b->receiveBuffer + b->receivedLength);
            e.type = b->packetType;
            e.newPacket = b->newPacket;
            WriteLinkByte(b, LINK_ACK);
        }
    });
    e.sent = SendPacket(a, type, static_cast<uint16_t>(payload.size()));
    // The thread fills e by reference, so e may not be read or returned before this join.
    receiver.join();
    return e;
}

TEST(LinkPacket, EveryByteValueArrives) {
    Line line = DirectLine();
    LinkContext* a = MakeLink(line.a, 1);
    LinkContext* b = MakeLink(line.b, 0);
    std::vector<uint8_t> payload(1024);
    // Runs from 255 down to 0 four times over. 64 of the 256 values are control codes with or
    // without the top bit, so the full mask turns 1,024 bytes into 1,280 on the line.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(255 - i % 256);
    for (uint32_t mask : {kDefaultEscapeSet | kForcedEscapes, 0xFFFFFFFFu}) {
        // Both ends get the same set in each round; the link stays up between the rounds, so the
        // second packet also continues the numbering.
        a->escapeSet = b->escapeSet = mask;
        Exchange e = SendOne(a, b, '?', payload);
        EXPECT_EQ(e.sent, 1);
        ASSERT_EQ(e.received, 1);
        EXPECT_EQ(e.type, '?');
        EXPECT_EQ(e.payload, payload);
        EXPECT_EQ(a->sequence, b->sequence);
    }
    DropLink(a);
    DropLink(b);
}

TEST(LinkPacket, SequenceWrapsAfterNine) {
    Line line = DirectLine();
    LinkContext* a = MakeLink(line.a, 1);
    LinkContext* b = MakeLink(line.b, 0);
    // Both ends hold the number of the last packet, so the first one sent is 9, followed by 0 and
    // 1.
    a->sequence = b->sequence = 8;
    for (uint32_t want : {9u, 0u, 1u}) {
        Exchange e = SendOne(a, b, 'S', {1, 2, 3});
        EXPECT_EQ(e.received, 1);
        EXPECT_EQ(b->sequence, want);
    }
    DropLink(a);
    DropLink(b);
}

TEST(LinkPacket, WordPacketCarriesOneLittleEndianWord) {
    Line line = DirectLine();
    LinkContext* a = MakeLink(line.a, 1);
    LinkContext* b = MakeLink(line.b, 0);
    int sent = -1;
    // The sender waits for its ACK, which the main thread writes after the receive, hence the
    // thread.
    std::thread t([&] { sent = SendWordPacket(a, ';', 0x1234); });
    ASSERT_EQ(ReceivePacket(b, 0), 1);
    WriteLinkByte(b, LINK_ACK);
    t.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(b->packetType, ';');
    EXPECT_EQ(b->receivedLength, 2);
    EXPECT_EQ(b->receiveBuffer[0], 0x34);
    EXPECT_EQ(PacketWord(b), 0x1234);
    DropLink(a);
    DropLink(b);
}

TEST(LinkPacket, PayloadLimitsByType) {
    FastTimeouts fast;
    struct Case {
        uint8_t type;
        uint16_t length;
        bool accepted;
    };
    // 'F' and 'P' blocks may carry up to 1,037 bytes, 13 more than the 1,024 allowed to an 'S'
    // packet. Each limit is tried at its last good length and one above.
    const Case cases[] = {{'F', 1037, true}, {'F', 1038, false}, {'P', 1037, true},
                          {'S', 1024, true}, {'S', 1025, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.length);
        Line line = DirectLine();
        LinkContext* a = MakeLink(line.a, 1);
        LinkContext* b = MakeLink(line.b, 0);
        b->retryLimit = 1;   // the first rejection fails the receive
        // 0x41 is never escaped, so the length on the line follows the payload length exactly.
        memset(a->sendBuffer, 0x41, c.length);
        a->sequence = 1;
        // Written without waiting for an answer, so one thread can send first and receive
        // afterwards.
        SendRawPacket(a, c.type, c.length);
        int r = ReceivePacket(b, 0);
        EXPECT_EQ(r, c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(b->receivedLength, c.length);
        }
        DropLink(a);
        DropLink(b);
    }
}

TEST(LinkPacket, CorruptedFrameIsRejectedAndSentAgain) {
    FastTimeouts fast;
    struct Case {
        const char* what;
        uint64_t at;   // byte of the frame that is flipped
        uint8_t mask;
    };
    // Frame: DLE P digit type data... ETX crc: hit the data, a check byte and
    // the ETX (the frame then runs on into the next one).
    const Case cases[] = {{"data byte", 6, 0x01}, {"check byte", 12, 0x80}, {"end byte", 10, 0x40}};
    // The six data bytes are digits and go unescaped, so the positions hold: data at 4 to 9, ETX
    // at 10, check bytes from 11. The third flip turns ETX 0x03 into 0x43, an ordinary character.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line line = RelayedLine();
        // Faults are set before Start, while no byte has passed the relay yet.
        line.relay->Flip(faultrelay::kAtoB, c.at, c.mask);
        line.relay->KeepCopy(true);
        line.relay->Start();
        LinkContext* a = MakeLink(line.a, 1);
        LinkContext* b = MakeLink(line.b, 0);
        a->shortTimeouts = 1;   // the sender gives up waiting before the receiver does
        Exchange e = SendOne(a, b, 'S', {0x30, 0x31, 0x32, 0x33, 0x34, 0x35});
        EXPECT_EQ(e.sent, 1);
        EXPECT_EQ(e.received, 1);
        EXPECT_EQ(e.payload, (std::vector<uint8_t>{0x30, 0x31, 0x32, 0x33, 0x34, 0x35}));
        std::vector<uint8_t> answers = line.relay->Copy(faultrelay::kBtoA);
        ASSERT_FALSE(answers.empty());
        // The receiver rejects the damaged frame itself inside ReceivePacket; the ACK at the end
        // is the one SendOne writes after the good copy.
        EXPECT_EQ(answers.front(), LINK_NAK);
        EXPECT_EQ(answers.back(), LINK_ACK);
        DropLink(a);
        DropLink(b);
        line.relay->Stop();
    }
}

TEST(LinkPacket, LostAckGivesARepeatThatIsNotNew) {
    FastTimeouts fast;
    Line line = RelayedLine();
    // Position 0 from b to a is the first byte the receiver ever writes, its ACK.
    line.relay->Drop(faultrelay::kBtoA, 0);   // the first ACK
    line.relay->Start();
    LinkContext* a = MakeLink(line.a, 1);
    LinkContext* b = MakeLink(line.b, 0);
    a->shortTimeouts = 1;   // the sender gives up waiting before the receiver does
    std::vector<uint32_t> fresh;
    // Four zero bytes for the block's offset and five bytes of data make the 9 that are sent.
    memcpy(a->sendBuffer, "\0\0\0\0block", 9);
    std::thread receiver([&] {
        // The receiver has to take the packet twice and acknowledge the repeat as well, or the
        // sender would never get its answer. newPacket tells the two apart, so that a block is not
        // stored a second time.
        for (int i = 0; i < 2; ++i) {
            if (!ReceivePacket(b, 0)) break;
            fresh.push_back(b->newPacket);
            WriteLinkByte(b, LINK_ACK);
        }
    });
    EXPECT_EQ(SendPacket(a, 'F', 9), 1);
    receiver.join();
    EXPECT_EQ(fresh, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(a->sequence, b->sequence);
    DropLink(a);
    DropLink(b);
    line.relay->Stop();
}

TEST(LinkPacket, ErrorPacketFailsTheReceiver) {
    Line line = DirectLine();
    LinkContext* a = MakeLink(line.a, 1);
    LinkContext* b = MakeLink(line.b, 0);
    a->sequence = 0;
    SendRawPacket(a, '1', 0);
    EXPECT_EQ(ReceivePacket(b, 0), 0);
    // The failure stays on the link, which is why the SendPacket below returns 0 without a peer
    // that answers.
    EXPECT_EQ(b->failed, 1u);
    // A failed link gives up at once, writing a '1' frame.
    EXPECT_EQ(SendPacket(b, 'S', 0), 0);
    std::vector<uint8_t> f = ReadRaw(line.a, 64, 300);
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[3], '1');
    DropLink(a);
    DropLink(b);
}

TEST(LinkPacket, OtherPacketOutOfSequenceDrawsSequenceAnswer) {
    FastTimeouts fast(5000, 500);   // the receiver outlasts the sender's drain
    Line line = DirectLine();
    LinkContext* a = MakeLink(line.a, 1);
    LinkContext* b = MakeLink(line.b, 0);
    a->sequence = 4;   // sends 5
    b->sequence = 1;   // expects 2
    std::thread receiver([&] {
        // A single call spans both attempts: it answers the frame numbered 5 by itself and returns
        // only for the one numbered 2.
        if (ReceivePacket(b, 0)) WriteLinkByte(b, LINK_ACK);
    });
    memcpy(a->sendBuffer, "hi", 2);
    // The answer DLE '2' sets the sender's number; the next attempt carries it.
    EXPECT_EQ(SendPacket(a, 'S', 2), 1);
    receiver.join();
    // The sender has taken over the receiver's count instead of going on from 5, so both ends
    // stand at 2.
    EXPECT_EQ(a->sequence, 2u);
    EXPECT_EQ(b->sequence, 2u);
    DropLink(a);
    DropLink(b);
}

TEST(LinkPacket, BreakOrLostCarrierAbortsTheNextPacket) {
    struct Case {
        const char* what;
        bool breakFlag;
        bool peerGone;
    };
    const Case cases[] = {{"break asked for", true, false}, {"carrier lost", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line line = DirectLine();
        LinkContext* a = MakeLink(line.a, 1);
        a->carrierWatch = 1;
        // Set to 1 for each case, because the abort clears this global and the check below needs
        // to see it change.
        LineConnected = 1;
        if (c.breakFlag) BreakFlag = 1;
        // Only the port's flag says the peer is gone. The socket itself stays open, so the '1'
        // frame can still be read at line.b.
        if (c.peerGone) a->port->peerClosed = 1;
        EXPECT_EQ(SendPacket(a, 'S', 0), 0);
        // The request is used up by the abort; left standing, it would also end the first packet
        // of the next case.
        EXPECT_EQ(BreakFlag.load(), 0);
        EXPECT_EQ(LineConnected, 0);
        // The peer is told with a '1' frame, written without waiting.
        std::vector<uint8_t> f = ReadRaw(line.b, 64, 300);
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(f[3], '1');
        DropLink(a);
        close(line.b);
    }
}

// The time-outs are left alone here: bytes keep coming, so silence cannot be what ends the
// receive. It has to give up on the amount of junk or the tries it cost.
TEST(LinkPacket, EndlessNoiseFailsTheReceive) {
    // A peer that never falls silent and never starts a frame.
    Line line = DirectLine();
    LinkContext* b = MakeLink(line.b, 0);
    b->retryLimit = 3;
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        std::vector<uint8_t> junk(4096, 'x');
        while (!stop) {
            // The wait is limited to 50 ms so that the thread sees stop even when the socket is
            // full and nobody reads any more.
            pollfd p{line.a, POLLOUT, 0};
            if (poll(&p, 1, 50) > 0 && write(line.a, junk.data(), junk.size()) < 0) break;
        }
    });
    EXPECT_EQ(ReceivePacket(b, 0), 0);
    EXPECT_EQ(b->failed, 1u);
    stop = true;
    noise.join();
    DropLink(b);
    close(line.a);
}

// ---- start of a link ----------------------------------------------------------------

TEST(LinkStart, GreetingAndNegotiation) {
    // The offer is brought into the range 128 to 4,096: 60,000 becomes 4,096 and 0 becomes 128.
    // The caller's buffer is twice the agreed size but at least 2,048, so 128 still gives 2,048
    // and 4,096 gives 8,192.
    struct Case {
        uint16_t offered;
        uint16_t agreed;
        uint16_t callerBuffer;
    };
    const Case cases[] = {{1024, 1024, 2048}, {2048, 2048, 4096}, {60000, 4096, 8192}, {0, 128, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        Line line = DirectLine();
        LinkContext* caller = MakeLink(line.a, 1);
        LinkContext* answerer = MakeLink(line.b, 0);
        int callerResult = -1, answerResult = -1;
        // Each end blocks on the other, so the answering side runs on a thread. The offer is made
        // only if the greeting succeeded.
        std::thread t([&] {
            answerResult = AwaitGreeting(answerer, 10) && OfferPacketSize(answerer, c.offered, 0x00000001);
        });
        callerResult = StartLink(caller);
        t.join();
        EXPECT_EQ(callerResult, 1);
        EXPECT_EQ(answerResult, 1);
        EXPECT_EQ(caller->packetSize, c.agreed);
        EXPECT_EQ(answerer->packetSize, c.agreed);
        EXPECT_EQ(caller->bufferSize, c.callerBuffer);
        // The offer held bit 0 alone. Bits 3 and 16 are there as well, for ETX and DLE, which the
        // framing itself uses and which must not appear raw in a payload.
        EXPECT_EQ(caller->escapeSet, 0x00010009u);
        EXPECT_EQ(answerer->escapeSet, 0x00010009u);
        EXPECT_EQ(caller->sequence, answerer->sequence);
        // The link carries packets both ways afterwards.
        std::vector<uint8_t> p(c.agreed, 0x10);
        // A payload of nothing but DLE is the worst case for escaping: each byte doubles, so 4,096
        // bytes take 8,192 on the line.
        EXPECT_EQ(SendOne(caller, answerer, 'S', p).payload, p);
        EXPECT_EQ(SendOne(answerer, caller, 'S', p).payload, p);
        DropLink(caller);
        DropLink(answerer);
    }
}

TEST(LinkStart, FirstEnqLostGreetsInTheRounds) {
    // The answering end missed the first ENQ: the caller's line falls quiet
    // and a later round's ENQ is answered.
    Line line = RelayedLine();
    // The caller's first byte is its ENQ, and the relay swallows just that one.
    line.relay->Drop(faultrelay::kAtoB, 0);
    line.relay->Start();
    LinkContext* caller = MakeLink(line.a, 1);
    LinkContext* answerer = MakeLink(line.b, 0);
    // A number chosen to stand out: the caller can end up with 6 only by taking it from the
    // greeting's answer.
    answerer->sequence = 6;
    int answered = -1;
    std::thread t([&] { answered = AwaitGreeting(answerer, 10); });
    EXPECT_EQ(CallGreeting(caller), 1);
    t.join();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(caller->sequence, 6u);
    DropLink(caller);
    DropLink(answerer);
    line.relay->Stop();
}

TEST(LinkStart, OfferAnsweredByPlainAckEndsTheLink) {
    FastTimeouts fast;
    Line line = DirectLine();
    LinkContext* answerer = MakeLink(line.b, 0);
    std::vector<uint8_t> after;
    std::thread peer([&] {
        // The offer is shorter than 64 bytes, so this read lasts the full 300 ms. That stays below
        // the 500 ms short time-out, and the ACK still arrives while the offer is waiting.
        std::vector<uint8_t> offer = ReadRaw(line.a, 64, 300);   // the whole offer frame
        uint8_t ack = LINK_ACK;
        (void)!write(line.a, &ack, 1);
        // Collects what the answering end writes after the bare ACK. An ACK alone does not agree
        // on a size, so a '1' frame is expected here, and it is acknowledged in turn.
        after = ReadRaw(line.a, 64, 300);
        (void)!write(line.a, &ack, 1);
    });
    EXPECT_EQ(OfferPacketSize(answerer, 1024, kDefaultEscapeSet), 0);
    peer.join();
    // Filled by the peer thread, so it is read only after the join.
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after[3], '1');
    DropLink(answerer);
    close(line.a);
}

TEST(LinkStart, CallerWithoutAnswerGivesUp) {
    FastTimeouts fast(300, 100);
    Line line = DirectLine();
    LinkContext* caller = MakeLink(line.a, 1);
    // The quiet line ends the quieting after 3 s; then 50 short rounds fail.
    EXPECT_EQ(CallGreeting(caller), 0);
    // The greeting rounds run on short time-outs; the flag has to be cleared on failure too, or
    // later waits on this link would stay short.
    EXPECT_EQ(caller->shortTimeouts, 0u);
    DropLink(caller);
    close(line.b);
}

}  // namespace
