// Fuzz targets of the Internet library's reply readers: the POP3 client (log-in,
// STAT, LIST, RETR, DELE, QUIT; and the listings of a whole box, CAPA, UIDL
// and LIST, with a RETR of a known size behind a pipelined DELE), the SMTP client (greeting, HELO, MAIL FROM,
// RCPT TO, DATA, QUIT) and the SOCKS 4 reply.  The server's bytes come from
// memory: they are written into one end of a socket pair whose other end is
// the slot's connection, and that end is then shut for writing, so every
// wait ends at once when the bytes run out.
#include "tests/fuzz/fuzz_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inet/net/connection.h"
#include "inet/pop3/pop3.h"
#include "inet/smtp/smtp.h"
#include "store/util/log.h"

namespace zeqfuzz {
namespace {

// One folder per process for the files the clients read and write.
class ReplyScratch {
public:
    ReplyScratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeq-fuzz-replies-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) std::abort();
        path_ = buffer.data();
    }
    ~ReplyScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

const ReplyScratch& Scratch() {
    static ReplyScratch scratch;
    return scratch;
}

// Status texts are formatted and handed over like the sign-in program gets them.
size_t g_status_bytes = 0;
void CountStatus(StatusWindow, uint32_t, uint16_t wParam, intptr_t lParam) {
    if (wParam == kStatusText) g_status_bytes += std::strlen(reinterpret_cast<const char*>(lParam));
}

int g_status_window = 0;

// A slot whose peer has sent exactly these bytes and then closed its side;
// the library's settings for the run, restored afterwards.
class PeerConnection {
public:
    PeerConnection(const uint8_t* data, size_t size) {
        savedHook_ = InetStatusHook;
        savedPause_ = ConnectionClosePauseMs;
        savedSink_ = LogSink;
        InetStatusHook = CountStatus;
        ConnectionClosePauseMs = 0;
        LogSink = NullLogSink;
        WinsockStartup();

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        peer_ = pair[1];
        int room = 1 << 20;
        setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::send(peer_, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) std::abort();  // the whole input fits the buffers
            sent += static_cast<size_t>(n);
        }
        ::shutdown(peer_, SHUT_WR);
        slot_ = AllocConnection(&g_status_window, nullptr, 0x66E);
        if (!slot_) std::abort();
        number_ = slot_->slotNumber;
        CreateConnectionWindow(slot_);
        if (AttachConnectedSocket(slot_, pair[0]) != 0) std::abort();
    }
    ~PeerConnection() {
        if (SlotOf(number_) == slot_) CloseConnection(number_);
        ::close(peer_);
        for (int i = 0; i < kConnectionCount; ++i)
            if (ConnectionTable[i]) std::abort();  // a client left a slot behind
        InetStatusHook = savedHook_;
        ConnectionClosePauseMs = savedPause_;
        LogSink = savedSink_;
    }
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;
    ConnectionSlot* slot() const { return slot_; }
    uint16_t number() const { return number_; }

private:
    ConnectionSlot* slot_ = nullptr;
    uint16_t number_ = 0;
    int peer_ = -1;
    InetStatusFunction savedHook_;
    uint32_t savedPause_;
    ZobrazFunction savedSink_;
};

// A reply text must end inside its buffer.
void ExpectTerminated(const char* text, size_t size) {
    if (!std::memchr(text, '\0', size)) std::abort();
}

// ---- POP3 -----------------------------------------------------------------------

// Byte 0: bit 0 APOP, bit 1 progress percentages; the rest is the server.
int Pop3RepliesInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t flags = data[0];
    PeerConnection peer(data + 1, size - 1);
    uint16_t login = Pop3LogIn(peer.slot(), "fuzz.test", "uzivatel", "heslo", flags & 1);
    if (login != 0 && login != 6 && login != 7 && login != 9) std::abort();
    uint32_t count = 0, total = 0;
    Pop3Stat(peer.number(), &count, &total);
    uint32_t listed = 0;
    int list = Pop3List(peer.number(), 1, &listed);
    if (list < 0 || list > 3) std::abort();
    std::string out = Scratch().File("retr.txt");
    int retr = Pop3Retr(peer.number(), 1, out.c_str(), flags & 2);
    if (retr != 0 && retr != 1 && retr != 2 && retr != 3) std::abort();
    // A retrieval that failed leaves no partial file behind.
    if (retr != 0 && ::access(out.c_str(), F_OK) == 0) std::abort();
    ::unlink(out.c_str());
    int dele = Pop3Dele(peer.number(), 1);
    if (dele < 0 || dele > 3) std::abort();
    Pop3Quit(peer.number());  // closes the slot
    if (SlotOf(peer.number())) std::abort();
    return 0;
}

// Byte 0: bits 0-2 the count of messages in the box, bit 3 progress
// percentages, bit 4 a DELE pipelined with the RETR; the rest is the server.
int Pop3ListingsInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const uint32_t count = flags & 7u;
    PeerConnection peer(data + 1, size - 1);
    Pop3CanPipeline(peer.number());
    std::vector<std::string> uids;
    int uidl = Pop3Uidl(peer.number(), count, &uids);
    if (uidl < 0 || uidl > 3 || uids.size() != count) std::abort();
    // A listed id is one RFC 1939 allows: 1 to 70 printable characters.
    for (const std::string& uid : uids) {
        if (uid.size() > 70) std::abort();
        for (unsigned char c : uid)
            if (c < 0x21 || c > 0x7E) std::abort();
    }
    std::vector<uint32_t> sizes;
    int list = Pop3ListAll(peer.number(), count, &sizes);
    if (list < 0 || list > 3 || sizes.size() != count) std::abort();
    std::string out = Scratch().File("retr-sized.txt");
    int retr = Pop3RetrSized(peer.number(), 2, count ? sizes[0] : 0, out.c_str(), (flags >> 3) & 1,
                             (flags & 0x10) ? 1 : 0);
    if (retr != 0 && retr != 1 && retr != 2 && retr != 3) std::abort();
    if (retr != 0 && ::access(out.c_str(), F_OK) == 0) std::abort();
    ::unlink(out.c_str());
    Pop3Quit(peer.number());
    if (SlotOf(peer.number())) std::abort();
    return 0;
}

// ---- SMTP -----------------------------------------------------------------------

const std::string& MessageFile() {
    static const std::string path = [] {
        std::string p = Scratch().File("message.txt");
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) std::abort();
        const char text[] = "Subject: zkouska\r\n\r\nprvni\r\n.\r\n..druhy\n.x\r\n\r\nposledni bez konce";
        std::fwrite(text, 1, sizeof text - 1, f);
        std::fclose(f);
        return p;
    }();
    return path;
}

// Byte 0: bit 0 progress percentages, bit 1 a first reply read with a small
// buffer (byte 1 sizes it); the rest is the server.
int SmtpRepliesInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t flags = data[0];
    uint32_t small = data[1] % 64u + 1;
    const std::string& message = MessageFile();
    PeerConnection peer(data + 2, size - 2);
    if (flags & 2) {
        std::vector<char> first(small), last(small);
        int r = SmtpReadReply(peer.slot(), first.data(), last.data(), small);
        if (r != 0 && r != 1) std::abort();
        ExpectTerminated(first.data(), small);
        ExpectTerminated(last.data(), small);
    }
    uint16_t greet = SmtpGreet(peer.slot(), "fuzz.test");
    if (greet != 0 && greet != 6 && greet != 8 && greet != 9) std::abort();
    peer.slot()->loggedIn = 1;  // the transfer is read whatever the greeting said

    RecipientNode* first = NewRecipient("prijemce@example.org");
    RecipientNode* second = NewRecipient("nikdo@example.org");
    RecipientNode* third = NewRecipient("treti@example.org");
    if (!first || !second || !third) std::abort();
    first->send = 1;
    second->send = 0;
    third->send = 1;
    first->next = second;
    second->next = third;
    for (int round = 0; round < 2; ++round) {
        uint16_t r = SmtpSendMessage(peer.number(), "odesilatel@example.org", first, message.c_str(), 0, flags & 1);
        if (r > SMTP_CONNECTION_FAILED) std::abort();
    }
    FreeRecipientList(first);
    SmtpQuit(peer.number());  // closes the slot
    if (SlotOf(peer.number())) std::abort();
    return 0;
}

// ---- SOCKS 4 --------------------------------------------------------------------

// The whole input is the SOCKS server's side: the 8-byte reply, then what
// the server behind it says.
int Socks4ReplyInput(const uint8_t* data, size_t size) {
    PeerConnection peer(data, size);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(110);
    target.sin_addr.s_addr = htonl(0x0A010203);
    int r = SocksConnectRequest(peer.slot(), target);
    int expected = OPEN_SOCKS_BROKEN;
    if (size >= kSocks4ReplySize) {
        switch (data[1]) {
        case static_cast<uint8_t>(Socks4Reply::Granted): expected = OPEN_OK; break;
        case static_cast<uint8_t>(Socks4Reply::Rejected): expected = OPEN_CONNECT; break;
        case static_cast<uint8_t>(Socks4Reply::IdentdUnreachable): expected = OPEN_SOCKS_IDENTD; break;
        case static_cast<uint8_t>(Socks4Reply::IdentdMismatch): expected = OPEN_SOCKS_USERID; break;
        default: expected = OPEN_SOCKS_OTHER; break;
        }
    }
    if (r != expected) std::abort();
    if (r != OPEN_OK) return 0;
    // What follows the reply is the protocol's: every byte of it is still
    // there, as lines and then a last unended piece.
    size_t taken = 0;
    char line[512];
    int complete = 1;
    while (WaitReadLinePiece(peer.slot(), line, sizeof line, &complete)) {
        ExpectTerminated(line, sizeof line);
        taken += std::strlen(line);
    }
    if (taken > size - kSocks4ReplySize) std::abort();
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(pop3_replies, Pop3RepliesInput);
ZEQ_FUZZ_TARGET(pop3_listings, Pop3ListingsInput);
ZEQ_FUZZ_TARGET(smtp_replies, SmtpRepliesInput);
ZEQ_FUZZ_TARGET(socks4_reply, Socks4ReplyInput);

}  // namespace zeqfuzz
