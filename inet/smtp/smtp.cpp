// SMTP client over a connection of inet/net.
#include "inet/smtp/smtp.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "inet/mail/mail_stream.h"
#include "inet/pop3/pop3.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"

const char* SmtpService = "smtp";

namespace {

// "250-" announces a further line and "250 " is the last one. The length test keeps line[3] inside
// a short line.
bool IsContinuation(const char* line) { return std::strlen(line) >= 4 && line[3] == '-'; }

// An address that would end the command line early is never sent.
bool SafeAddress(const char* address) {
    // Null is refused too, so the callers may append the address to a std::string.
    return address && !std::strchr(address, '\r') && !std::strchr(address, '\n');
}

bool SendText(ConnectionSlot* s, const std::string& line) {
    return WaitSendLine(s, line.data(), static_cast<uint32_t>(line.size())) == 1;
}

// A message line of any length: pieces that fit the send ring, the last one
// with the line end.
bool SendLongLine(ConnectionSlot* s, const char* data, size_t n) {
    constexpr size_t kPiece = kSendRingSize - 48;
    // A line of exactly kPiece characters skips the loop, and an empty line still reaches
    // WaitSendLine, so the line end is sent once in every case. The two calls report failure
    // differently: a negative value for a block, anything but 1 for a line.
    while (n > kPiece) {
        if (WaitSendBlock(s, data, static_cast<uint32_t>(kPiece)) < 0) return false;
        data += kPiece;
        n -= kPiece;
    }
    return WaitSendLine(s, data, static_cast<uint32_t>(n)) == 1;
}

// The message file, plain or enciphered, closed on every way out.
class MessageFile {
public:
    MessageFile(const char* path, bool cipher) : cipher_(cipher) {
        // Without a path the handle stays -1 and ok() tells the caller.
        if (!path) return;
        if (cipher) {
            handle_ = OpenCipherFile(1, CipherReadMode, path, kCipherOpenRead);
            if (handle_ >= 0) length_ = CipherFileLength(handle_);
        } else {
            handle_ = plat::OpenFile(path, O_RDONLY | plat::kOpenBinary);
            if (handle_ >= 0) {
                int64_t size = plat::HandleSize(handle_);
                length_ = size > 0 ? static_cast<uint32_t>(size) : 0;
            }
        }
        // The stream's mode has to match the way the handle was opened, because ReadLine passes
        // both to StreamReadLine.
        StreamInit(&stream_, cipher ? STREAM_CIPHER : STREAM_PLAIN);
    }
    ~MessageFile() { Close(); }
    void Close() {
        if (handle_ < 0) return;
        if (cipher_)
            CloseCipherFile(handle_);
        else
            plat::CloseFile(handle_);
        // Makes a second Close harmless: SmtpSendMessage closes the file early and the destructor
        // runs later.
        handle_ = -1;
    }
    bool ok() const { return handle_ >= 0; }
    uint32_t length() const { return length_; }
    int ReadLine(char* text, int max) { return StreamReadLine(handle_, text, &stream_, max); }
private:
    bool cipher_;
    int32_t handle_ = -1;
    uint32_t length_ = 0;
    MailStream stream_{};
};

// Sends a command and reads its reply; false when either failed.
bool Exchange(ConnectionSlot* s, const std::string& command, char* first, char* last) {
    // The reply is awaited only after a successful send. True means that a reply arrived, not that
    // the server agreed, so callers check the code in first.
    return SendText(s, command) && SmtpReadReply(s, first, last, kSmtpReplySize) == 1;
}

// Ends a transaction that MAIL FROM opened and no message closed, so that
// the next message on the connection may begin with MAIL FROM again.
void ResetTransaction(ConnectionSlot* s) {
    char first[kSmtpReplySize], last[kSmtpReplySize];
    // The outcome is ignored, since the caller already has a result of its own to return.
    Exchange(s, "RSET", first, last);
}

uint16_t ConnectionFailed(ConnectionSlot* s) {
    ConnectionStatus(s, "WSASocketError: %s", WinsockErrorText(s->lastError));
    return SMTP_CONNECTION_FAILED;
}

uint16_t Greet(ConnectionSlot* s, const char* host) {
    int r = OpenConnection(s, host, SmtpService, kSmtpDefaultPort, s->window);
    if (r != OPEN_OK) {
        ReportOpenFailure(s, r, host, "smtp");
        return static_cast<uint16_t>(ConnectFailureResult(r));
    }
    return SmtpGreet(s, host);
}

}  // namespace

// The server speaks first: its 220 line must be read before HELO goes out, and HELO must bring
// 250. The host is used here for status messages only.
uint16_t SmtpGreet(ConnectionSlot* s, const char* host) {
    if (!s) return 9;
    if (!host) host = "";
    ConnectionStatus(s, "Čekám na identifikaci...");
    char first[kSmtpReplySize], last[kSmtpReplySize];
    if (!SmtpReadReply(s, first, last, sizeof first)) return 9;
    int code = SmtpReplyCode(first);
    if (code != 220) {
        ConnectionStatus(s, "%s", first);
        ConnectionStatus(s, "SMTP služba na počítači '%s' není připravena (%d).", host, code);
        return 6;
    }
    if (!Exchange(s, "HELO " + LocalHostName(), first, last)) return 9;
    code = SmtpReplyCode(first);
    if (code != 250) {
        ConnectionStatus(s, "%s", first);
        ConnectionStatus(s, "SMTP - chyba identifikace (%d).", code);
        return 8;
    }
    ConnectionStatus(s, "SMTP spojení s '%s' zahájeno.", host);
    // Set after both replies were good; SmtpSendMessage and SmtpQuit refuse a slot without it.
    s->loggedIn = 1;
    return 0;
}

RecipientNode* NewRecipient(const char* address) {
    // Zeroed memory means send is 0 and next is null: the caller must set send to 1, or
    // SmtpSendMessage passes over the node.
    auto* node = static_cast<RecipientNode*>(std::calloc(1, sizeof(RecipientNode)));
    if (!node) return nullptr;
    node->address = strdup(address ? address : "");
    if (!node->address) {
        std::free(node);
        return nullptr;
    }
    return node;
}

void FreeRecipientList(RecipientNode* first) {
    while (first) {
        // Taken before the node is freed, as it cannot be read afterwards.
        RecipientNode* next = first->next;
        std::free(first->address);
        std::free(first);
        first = next;
    }
}

// "250-mail.example" gives 250. A line that does not start with digits gives 0, which matches none
// of the codes the callers expect.
int SmtpReplyCode(const char* line) {
    if (!line) return 0;
    char digits[4] = {};
    for (int i = 0; i < 3 && line[i]; ++i) digits[i] = line[i];
    return std::atoi(digits);
}

int SmtpReadReply(ConnectionSlot* slot, char* first, char* last, uint32_t size) {
    first[0] = 0;
    if (!WaitReadLine(slot, first, size)) return 0;
    std::strncpy(last, first, size);
    // strncpy leaves last without a terminator when first fills the whole buffer.
    last[size - 1] = 0;
    // A reply that never ends would keep the caller forever.
    for (int lines = 1; IsContinuation(last); ++lines)
        if (lines >= kSmtpReplyLinesMax || !WaitReadLine(slot, last, size)) return 0;
    return 1;
}

uint16_t SmtpConnect(uint16_t* slotNumber, const char* host, StatusWindow statusWindow,
                     ModuleInstance instance, uint32_t statusMessage) {
    if (!host) host = "";
    ConnectionSlot* s = AllocConnection(statusWindow, instance, statusMessage);
    if (!s) return 1;  // every slot in use: reported as the socket error
    // Stored before the connection is tried, so the caller gets the number even if the attempt
    // fails and the slot is closed again.
    if (slotNumber) *slotNumber = s->slotNumber;
    CreateConnectionWindow(s);
    uint16_t r = Greet(s, host);
    // SmtpGreet leaves the slot open after a failure, so it is released here. After success the
    // slot stays open until SmtpQuit.
    if (r != 0) CloseConnection(s->slotNumber);
    return r;
}

uint16_t SmtpSendMessage(uint16_t slotNumber, const char* sender, RecipientNode* first, const char* path,
                         uint32_t cipher, uint32_t progress) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s || !s->loggedIn) return SMTP_NOT_LOGGED_IN;
    // Opened before MAIL FROM, so that an unreadable file leaves no transaction open on the
    // server.
    MessageFile file(path, cipher != 0);
    if (!file.ok()) return SMTP_FILE_NOT_OPENED;

    char replyFirst[kSmtpReplySize], replyLast[kSmtpReplySize];
    if (!SafeAddress(sender)) {
        ConnectionStatus(s, "Neplatná adresa odesílatele.");
        return SMTP_SENDER_REFUSED;
    }
    if (!Exchange(s, std::string("MAIL FROM: <") + sender + ">", replyFirst, replyLast)) return ConnectionFailed(s);
    if (SmtpReplyCode(replyFirst) != 250) {
        ConnectionStatus(s, "%s", replyFirst);
        return SMTP_SENDER_REFUSED;
    }

    // One accepted recipient is enough to go on: if one of three is refused, its reply is shown
    // and the message goes to the other two.
    int accepted = 0;
    for (RecipientNode* r = first; r; r = r->next) {
        if (r->send != 1) continue;
        if (!SafeAddress(r->address)) {
            ConnectionStatus(s, "Neplatná adresa příjemce.");
            continue;
        }
        if (!Exchange(s, std::string("RCPT TO: <") + r->address + ">", replyFirst, replyLast))
            return ConnectionFailed(s);
        int code = SmtpReplyCode(replyFirst);
        // 251 means the user is not local but the server will forward, so it counts as accepted.
        if (code == 250 || code == 251)
            ++accepted;
        else
            ConnectionStatus(s, "%s", replyFirst);
    }
    if (accepted == 0) {
        // MAIL FROM was accepted earlier, so the transaction is still open.
        ResetTransaction(s);
        return SMTP_NO_RECIPIENT;
    }

    if (!Exchange(s, "DATA", replyFirst, replyLast)) return ConnectionFailed(s);
    if (SmtpReplyCode(replyFirst) != 354) {
        ConnectionStatus(s, "%s", replyFirst);
        ResetTransaction(s);
        return SMTP_DATA_REFUSED;
    }

    uint32_t length = file.length();
    ConnectionStatus(s, "Posílám zásilku (%ld b)...", static_cast<long>(length));
    uint32_t lastPercent = 0;
    if (progress) ConnectionProgress(s, kStatusPercent, 0);
    // Byte 0 is kept for a stuffed dot and the text starts at byte 1, which leaves room for 65535
    // characters and the terminator.
    std::unique_ptr<char[]> line(new char[kSmtpFileLineMax + 2]);
    uint32_t sent = 0;
    while (file.ReadLine(line.get() + 1, kSmtpFileLineMax)) {
        char* text = line.get() + 1;
        size_t n = std::strlen(text);
        // LF goes before CR, so "abc\r\n" becomes "abc". SendLongLine adds the line end again, and
        // leaving the old one would double it.
        if (n > 0 && text[n - 1] == '\n') text[--n] = 0;
        if (n > 0 && text[n - 1] == '\r') text[--n] = 0;
        // Line ends are not counted, so the percentage can stop short of 100; the final 100 is
        // reported once the server has accepted the message.
        sent += static_cast<uint32_t>(n);
        const char* out = text;
        size_t outLen = n;
        // A line "." alone would end the message, so it goes out as ".." and ".a" as "..a"; the
        // receiver removes the first dot. Writing into byte 0 avoids moving the text.
        if (text[0] == '.') {  // dot-stuffing
            line[0] = '.';
            out = line.get();
            ++outLen;
        }
        if (!SendLongLine(s, out, outLen)) return ConnectionFailed(s);
        if (progress) {
            uint32_t p = PercentOf(sent, length);
            if (p != lastPercent) {
                lastPercent = p;
                ConnectionProgress(s, kStatusPercent, p);
            }
        }
    }
    file.Close();
    // The lone dot ends the message data, and only its reply tells whether the server took the
    // message.
    if (!Exchange(s, ".", replyFirst, replyLast)) return ConnectionFailed(s);
    if (SmtpReplyCode(replyFirst) != 250) {
        ConnectionStatus(s, "%s", replyFirst);
        // No RSET is needed here, because the reply to the final dot has already closed the
        // transaction.
        return SMTP_MESSAGE_REFUSED;
    }
    if (progress) ConnectionProgress(s, kStatusPercent, 100);
    ConnectionStatus(s, "Zásilka odeslána.");
    return SMTP_SENT;
}

uint16_t SmtpQuit(uint16_t slotNumber) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s || !s->loggedIn) return SMTP_NOT_LOGGED_IN;
    char first[kSmtpReplySize], last[kSmtpReplySize];
    std::string host = s->host;
    uint16_t result;
    // Whatever code the server answers, a reply counts as a proper end. The slot is closed on both
    // paths, after the status message that still needs it.
    if (Exchange(s, "QUIT", first, last)) {
        ConnectionStatus(s, "SMTP spojení s '%s' ukončeno.", host.c_str());
        result = 0;
    } else {
        result = ConnectionFailed(s);
    }
    CloseConnection(slotNumber);
    return result;
}
