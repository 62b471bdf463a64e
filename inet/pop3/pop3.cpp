// POP3 client over a connection of inet/net.
#include "inet/pop3/pop3.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"

const char* Pop3Service = "pop3";

namespace {

// The greeting's time stamp: from the first '<' to the last '>' inclusive,
// empty when either is missing.
std::string TimeStampOf(const char* greeting) {
    const char* open = std::strchr(greeting, '<');
    const char* close = std::strrchr(greeting, '>');
    // "+OK ready <17.42@host>" gives "<17.42@host>". A last '>' that stands before the first '<'
    // encloses nothing, and a range built from the two would run backwards, so it counts as no
    // stamp.
    if (!open || !close || close < open) return std::string();
    return std::string(open, close + 1);
}

bool SendCommand(ConnectionSlot* s, const std::string& line) {
    return WaitSendLine(s, line.data(), static_cast<uint32_t>(line.size())) == 1;
}

}  // namespace

void ReportOpenFailure(ConnectionSlot* s, int result, const char* host, const char* service) {
    const char* err = WinsockErrorText(s->lastError);
    switch (result) {
    case OPEN_SOCKET: ConnectionStatus(s, "Chyba při vytváření socketu."); break;
    case OPEN_HOST: ConnectionStatus(s, "Server '%s' nenalezen (%s).", host, err); break;
    case OPEN_SERVICE: ConnectionStatus(s, "Port služby '%s' nenalezen (%s).", service, err); break;
    case OPEN_NOTICES: ConnectionStatus(s, "Chyba pri WSAAsyncSelect (%s).", err); break;
    case OPEN_CONNECT: ConnectionStatus(s, "Spojení s '%s' se nezdařilo.", host); break;
    case OPEN_SOCKS_UNREACHABLE: ConnectionStatus(s, "Spojení se socks serverem se nezdařilo."); break;
    case OPEN_SOCKS_BROKEN: ConnectionStatus(s, "Spojení se socks serverem přerušeno."); break;
    case OPEN_SOCKS_IDENTD:
        ConnectionStatus(s, "Spojení socks serverem nepovoleno, protože se nepodařilo spojit s identd.");
        break;
    case OPEN_SOCKS_USERID:
        ConnectionStatus(s, "Spojení socks serverem nepovoleno, protože se identd hlásí jiné ID.");
        break;
    case OPEN_SOCKS_OTHER: ConnectionStatus(s, "Spojení se nezdařilo - neznámá chyba socks."); break;
    default: ConnectionStatus(s, "Neznámá chyba spojení."); break;
    }
}

// The OPEN_ codes double as the client's results, so a known one passes through unchanged. The
// range test relies on the codes from OPEN_SOCKS_UNREACHABLE to OPEN_SOCKS_USERID being
// consecutive. The fallback 6 is also what Pop3LogIn returns for a server that is not ready.
int ConnectFailureResult(int result) {
    bool known = result == OPEN_SOCKET || result == OPEN_HOST || result == OPEN_SERVICE ||
                 result == OPEN_NOTICES || result == OPEN_CONNECT ||
                 (result >= OPEN_SOCKS_UNREACHABLE && result <= OPEN_SOCKS_USERID) || result == OPEN_SOCKS_OTHER;
    return known ? result : 6;
}

namespace {

// Sends one log-in command and reads its reply: 0 positive, 9 connection
// failed, 7 refused (with the status text).
uint16_t LoginStep(ConnectionSlot* s, const std::string& command) {
    char reply[kPop3ReplySize];
    if (!SendCommand(s, command)) return 9;
    if (!WaitReadLine(s, reply, sizeof reply)) return 9;
    if (!Pop3IsOk(reply)) {
        ConnectionStatus(s, "Chyba při přihlášení: %s", reply);
        return 7;
    }
    return 0;
}

uint16_t Login(ConnectionSlot* s, const char* host, const char* user, const char* password, uint32_t apop) {
    int r = OpenConnection(s, host, Pop3Service, kPop3DefaultPort, s->window);
    if (r != OPEN_OK) {
        ReportOpenFailure(s, r, host, "pop3");
        return static_cast<uint16_t>(ConnectFailureResult(r));
    }
    return Pop3LogIn(s, host, user, password, apop);
}

}  // namespace

// Reads the greeting first, since a POP3 server speaks before the client does, then sends either
// APOP alone or USER followed by PASS. Each step must be answered +OK before the next goes out;
// loggedIn is set after the last one, so a failed log-in leaves it untouched.
uint16_t Pop3LogIn(ConnectionSlot* s, const char* host, const char* user, const char* password, uint32_t apop) {
    if (!s) return 9;
    if (!host) host = "";
    if (!user) user = "";
    if (!password) password = "";
    ConnectionStatus(s, "Čekám na identifikaci...");
    char greeting[kPop3ReplySize];
    if (!WaitReadLine(s, greeting, sizeof greeting)) return 9;
    if (!Pop3IsOk(greeting)) {
        ConnectionStatus(s, "POP3 server '%s' není připraven: %s", host, greeting);
        return 6;
    }
    std::string stamp;
    if (apop) stamp = TimeStampOf(greeting);
    ConnectionStatus(s, "Přihlašuji se jako '%s'...", user);
    if (apop) {
        // Without a time stamp the digest would be the password's bare MD5,
        // which anyone listening could replay: the log-in is refused here.
        if (stamp.empty()) {
            ConnectionStatus(s, "Chyba při přihlášení: %s", greeting);
            return 7;
        }
        // The digest covers the stamp with its angle brackets, directly followed by the password:
        // "<17.42@host>" and "abc" give the input "<17.42@host>abc". The password itself is not
        // sent on this path.
        std::string input = stamp + password;
        char digest[33];
        ApopDigest(digest, input.c_str());
        uint16_t step = LoginStep(s, std::string("APOP ") + user + " " + digest);
        if (step) return step;
    } else {
        uint16_t step = LoginStep(s, std::string("USER ") + user);
        if (step) return step;
        step = LoginStep(s, std::string("PASS ") + password);
        if (step) return step;
    }
    ConnectionStatus(s, "POP3 spojení s '%s' zahájeno.", host);
    s->loggedIn = 1;
    return 0;
}

namespace {

// The decimal number after the first blank at or after position 4 of reply.
bool NumberAfterBlank(const char* reply, uint32_t* out) {
    // For "+OK 2 320" the search starts at the '2', finds the blank after it and yields 320. The
    // length test keeps reply + 4 inside the string; a bare "+OK " passes it, finds no blank and
    // gives false.
    if (std::strlen(reply) < 4) return false;
    const char* blank = std::strchr(reply + 4, ' ');
    if (!blank) return false;
    *out = static_cast<uint32_t>(std::strtoul(blank + 1, nullptr, 10));
    return true;
}

// Clears the busy flag of a slot on every way out.
struct BusyGuard {
    ConnectionSlot* slot;
    // The constructor does not look at the old value, so callers test busy first and make the
    // guard afterwards. A guard made before that test would clear the flag of the operation under
    // way when the caller returns 255.
    explicit BusyGuard(ConnectionSlot* s) : slot(s) { slot->busy = 1; }
    ~BusyGuard() { slot->busy = 0; }
};

// The output file of a retrieval; deleted unless kept.  A file already
// there (a spare taken over) is written over and cut to the message's length
// when it is closed, rather than emptied first: its blocks are used again
// instead of being freed and allocated anew.
class OutputFile {
public:
    // O_CREAT comes without O_TRUNC, so an existing file keeps its old bytes until Close cuts it.
    // A failed open shows in ok() alone.
    explicit OutputFile(const char* name) : name_(name) {
        handle_ = plat::OpenFile(name, O_WRONLY | O_CREAT | plat::kOpenBinary);
        pending_.reserve(kBufferSize);
    }
    // Unless Close succeeded or Forget was called, the file is removed, so an early return of
    // Retrieve discards a partial message. It is closed first, as Windows does not normally remove
    // a file that is still open.
    ~OutputFile() {
        if (handle_ >= 0) plat::CloseFile(handle_);
        if (!keep_) plat::RemoveFile(name_);
    }
    bool ok() const { return handle_ >= 0; }
    // The message goes out in pieces of kBufferSize bytes, not line by line.
    bool Write(const char* data, size_t n) {
        if (n == 0) return true;
        pending_.append(data, n);
        return pending_.size() < kBufferSize || Drain();
    }
    bool Close() {
        // The rest must be drained before the cut, since length_ counts what Drain has handed
        // over. Without the cut, a message of 3000 bytes written over a file of 5000 would keep
        // 2000 stale bytes at its end. If any step fails, keep_ stays false and the destructor
        // removes the file.
        bool drained = Drain() && plat::TruncateHandle(handle_, static_cast<int64_t>(length_)) == 0;
        int r = plat::CloseFile(handle_);
        handle_ = -1;
        keep_ = drained && r == 0;
        return keep_;
    }
    void Forget() { keep_ = true; }  // a file never made is not removed
private:
    static constexpr size_t kBufferSize = 64 * 1024;
    bool Drain() {
        if (pending_.empty()) return true;
        bool ok = plat::WriteFully(handle_, pending_.data(), pending_.size());
        length_ += pending_.size();
        pending_.clear();
        return ok;
    }
    std::string name_;
    std::string pending_;
    uint64_t length_ = 0;   // bytes written
    int handle_ = -1;
    bool keep_ = false;
};

}  // namespace

bool Pop3IsOk(const char* reply) { return reply && std::strncmp(reply, "+OK", 3) == 0; }
bool Pop3IsErr(const char* reply) { return reply && std::strncmp(reply, "-ERR", 4) == 0; }

uint16_t Pop3Connect(uint16_t* slotNumber, const char* host, const char* user, const char* password,
                     uint32_t apop, StatusWindow statusWindow, ModuleInstance instance,
                     uint32_t statusMessage) {
    if (!host) host = "";
    if (!user) user = "";
    if (!password) password = "";
    ConnectionSlot* s = AllocConnection(statusWindow, instance, statusMessage);
    if (!s) return 1;  // every slot in use: reported as the socket error
    if (slotNumber) *slotNumber = s->slotNumber;
    CreateConnectionWindow(s);
    uint16_t r = Login(s, host, user, password, apop);
    if (r != 0) CloseConnection(s->slotNumber);
    return r;
}

uint32_t Pop3Stat(uint16_t slotNumber, uint32_t* count, uint32_t* size) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return plat::WSAENOTSOCK;
    char reply[kPop3StatReplySize];
    SendCommand(s, "STAT");
    WaitReadLine(s, reply, sizeof reply);
    if (!Pop3IsOk(reply)) return s->lastError ? s->lastError : 1;
    // "+OK" alone is three characters long, so reply + 4 would lie beyond its NUL; the count is
    // then 0. "+OK 2 320" gives count 2 and size 320. Without a second number *size stays as the
    // caller had it.
    if (count) *count = std::strlen(reply) > 4 ? static_cast<uint32_t>(std::strtoul(reply + 4, nullptr, 10)) : 0;
    uint32_t total = 0;
    if (size && NumberAfterBlank(reply, &total)) *size = total;
    return 0;
}

// Does not test busy, unlike Pop3Dele, because Pop3Retr calls it while its own guard holds the
// flag; a test here would make that call fail.
int Pop3List(uint16_t slotNumber, uint32_t message, uint32_t* size) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 1;
    char reply[kPop3ReplySize];
    if (!SendCommand(s, "LIST " + std::to_string(message))) return 1;
    if (!WaitReadLine(s, reply, sizeof reply)) return 2;
    if (!Pop3IsOk(reply)) return 3;
    uint32_t n = 0;
    if (!NumberAfterBlank(reply, &n)) n = 0;
    if (size) *size = n;
    return 0;
}

namespace {

// The reply to "DELE message": 0 deleted, 2 connection lost, 3 refused.
int DeleReply(ConnectionSlot* s, uint32_t message) {
    char reply[kPop3ReplySize];
    if (!WaitReadLine(s, reply, sizeof reply)) {
        ConnectionStatus(s, "Chyba spojení (%s).", WinsockErrorText(s->lastError));
        return 2;
    }
    if (Pop3IsOk(reply)) {
        ConnectionStatus(s, "Zásilka č. %u smazána.", message);
        return 0;
    }
    ConnectionStatus(s, "%s", reply);
    return 3;
}

// RETR of one message into fileName, its size (for the progress) known;
// deleteFirst (not 0) is a message whose DELE goes out with the RETR, in one
// piece, and whose reply is read before the RETR's.
int Retrieve(ConnectionSlot* s, uint32_t message, uint32_t listSize, const char* fileName, uint32_t progress,
             uint32_t deleteFirst = 0) {
    char reply[kPop3ReplySize];
    if (deleteFirst) {
        ConnectionStatus(s, "Mažu zásilku č. %u...", deleteFirst);
        // Sent as a block, so both line ends are written out here: deleting 3 and fetching 4 gives
        // "DELE 3\r\nRETR 4\r\n".
        const std::string both = "DELE " + std::to_string(deleteFirst) + "\r\nRETR " + std::to_string(message) + "\r\n";
        if (WaitSendBlock(s, both.data(), static_cast<uint32_t>(both.size())) != static_cast<int32_t>(both.size())) {
            ConnectionStatus(s, "Chyba při výmazu zásilky: %s", WinsockErrorText(s->lastError));
            return 1;
        }
        // A refused DELE (3) does not stop the retrieval: the RETR has gone out already, and its
        // reply must be read or it would be taken for the answer to the next command.
        if (DeleReply(s, deleteFirst) == 2) return 1;
    } else if (!SendCommand(s, "RETR " + std::to_string(message))) {
        return 1;
    }
    if (!WaitReadLine(s, reply, sizeof reply)) return 1;
    if (Pop3IsErr(reply)) return 2;
    if (!Pop3IsOk(reply)) return 1;

    // Opened after the server's +OK, so a refused message neither creates fileName nor touches a
    // file already there.
    OutputFile file(fileName ? fileName : "");
    if (!fileName || !file.ok()) {
        // Without this the destructor would remove the name, which may belong to an existing file
        // that could not be opened.
        file.Forget();
        ConnectionStatus(s, "Chyba při založení výstupního souboru '%s'.", fileName ? fileName : "");
        return 3;
    }
    ConnectionStatus(s, "Přijímám zásilku č. %u (%ld b)...", message, static_cast<long>(listSize));
    uint32_t lastPercent = 0;
    if (progress) ConnectionProgress(s, kStatusPercent, 0);

    char line[kPop3MessageLineSize];
    uint32_t written = 0;
    bool lineStart = true;  // the next piece begins a line
    for (;;) {
        int complete = 1;
        if (!WaitReadLinePiece(s, line, sizeof line, &complete)) return 1;  // the file goes
        const char* text = line;
        // Both dot rules apply at the start of a line alone. A whole line "." ends the message,
        // and "..x" is stored as ".x", since the server doubles a leading dot. A line longer than
        // the buffer comes in pieces; a later piece that begins with '.' is plain text and keeps
        // it.
        if (lineStart) {
            if (complete && std::strcmp(line, ".") == 0) {
                if (progress) ConnectionProgress(s, kStatusPercent, 100);
                return file.Close() ? 0 : 1;
            }
            if (line[0] == '.') ++text;
        }
        size_t n = std::strlen(text);
        // The line end is added after the last piece of a line, so a line split over several
        // pieces is joined again in the file.
        if (!file.Write(text, n) || (complete && !file.Write("\r\n", 2))) return 1;
        written += static_cast<uint32_t>(n) + (complete ? 1 : 0);
        lineStart = complete != 0;
        if (progress) {
            uint32_t p = PercentOf(written, listSize);
            if (p != lastPercent) {
                lastPercent = p;
                ConnectionProgress(s, kStatusPercent, p);
            }
        }
    }
}

// A multi-line listing of command (UIDL, LIST) with one line "n text" per
// message: each text of a message 1..count goes to take.  0 listed; 1 not
// sent, 2 connection lost, 3 refused.
template <typename Take>
int ReadListing(uint16_t slotNumber, const char* command, uint32_t count, Take take) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 1;
    if (s->busy) return 255;
    BusyGuard busy(s);
    if (!SendCommand(s, command)) return 1;
    char reply[kPop3ReplySize];
    if (!WaitReadLine(s, reply, sizeof reply)) return 2;
    if (!Pop3IsOk(reply)) return 3;
    for (;;) {
        if (!WaitReadLine(s, reply, sizeof reply)) return 2;
        if (std::strcmp(reply, ".") == 0) return 0;
        char* end = nullptr;
        unsigned long n = std::strtoul(reply, &end, 10);
        // Keeps lines such as "2 1200" and skips those with no number, no blank after it or a
        // number outside 1..count. With count 3, "0 10" and "7 500" are dropped; passed on, they
        // would make the callers write outside their vectors at n - 1.
        if (!end || end == reply || *end != ' ' || n == 0 || n > count) continue;
        take(static_cast<uint32_t>(n), end + 1);
    }
}

}  // namespace

int Pop3Retr(uint16_t slotNumber, uint32_t message, const char* fileName, uint32_t progress) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 1;
    if (s->busy) return 255;
    BusyGuard busy(s);

    uint32_t listSize = 0;
    int list = Pop3List(slotNumber, message, &listSize);
    // LIST and RETR number their failures differently: LIST's 1 and 2 (not sent, no reply) both
    // become 1, and its refusal 3 becomes 2, the result of a refused RETR.
    if (list == 1 || list == 2) return 1;
    if (list == 3) return 2;
    return Retrieve(s, message, listSize, fileName, progress);
}

int Pop3RetrSized(uint16_t slotNumber, uint32_t message, uint32_t size, const char* fileName, uint32_t progress,
                  uint32_t deleteFirst) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 1;
    if (s->busy) return 255;
    BusyGuard busy(s);
    return Retrieve(s, message, size, fileName, progress, deleteFirst);
}

bool Pop3CanPipeline(uint16_t slotNumber) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s || s->busy) return false;
    BusyGuard busy(s);
    if (!SendCommand(s, "CAPA")) return false;
    char reply[kPop3ReplySize];
    if (!WaitReadLine(s, reply, sizeof reply) || !Pop3IsOk(reply)) return false;
    bool pipelining = false;
    for (;;) {
        if (!WaitReadLine(s, reply, sizeof reply)) return false;
        // The list is read to its closing "." even after PIPELINING was found; lines left unread
        // would be taken for the reply to the next command.
        if (std::strcmp(reply, ".") == 0) return pipelining;
        // The name has ten letters, so reply[10] is the character after it: a NUL or blank accepts
        // it, while "PIPELININGX" does not match. The comparison comes first and proves that the
        // reply reaches as far as reply[10].
        if (::strncasecmp(reply, "PIPELINING", 10) == 0 && (reply[10] == '\0' || reply[10] == ' '))
            pipelining = true;
    }
}

int Pop3ListAll(uint16_t slotNumber, uint32_t count, std::vector<uint32_t>* sizes) {
    // Sized before the listing, so the vector has count entries whatever the result. After a lost
    // connection the sizes read so far are kept and the rest are 0.
    sizes->assign(count, 0);
    return ReadListing(slotNumber, "LIST", count, [&](uint32_t n, const char* text) {
        (*sizes)[n - 1] = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    });
}

int Pop3Dele(uint16_t slotNumber, uint32_t message) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 1;
    if (s->busy) return 255;
    BusyGuard busy(s);
    ConnectionStatus(s, "Mažu zásilku č. %u...", message);
    if (!SendCommand(s, "DELE " + std::to_string(message))) {
        ConnectionStatus(s, "Chyba při výmazu zásilky: %s", WinsockErrorText(s->lastError));
        return 1;
    }
    return DeleReply(s, message);
}

int Pop3Uidl(uint16_t slotNumber, uint32_t count, std::vector<std::string>* uids) {
    uids->assign(count, std::string());
    return ReadListing(slotNumber, "UIDL", count, [&](uint32_t n, const char* text) {
        std::string uid = text;
        // Accepts 1 to 70 characters from 0x21 to 0x7E. An id of 71 characters, or one with a
        // blank in it, leaves its entry empty, which a caller cannot tell from a message that was
        // not listed.
        bool ok = !uid.empty() && uid.size() <= 70;
        for (unsigned char c : uid)
            if (c < 0x21 || c > 0x7E) ok = false;
        if (ok) (*uids)[n - 1] = uid;
    });
}

// A POP3 server carries out the deletions asked for with DELE at QUIT, so the result 0, given for
// +OK alone, is the sign that it accepted them. The slot is closed on each outcome, and its number
// is not to be used afterwards.
int Pop3Quit(uint16_t slotNumber) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 1;
    char reply[kPop3StatReplySize];
    SendCommand(s, "QUIT");
    WaitReadLine(s, reply, sizeof reply);
    std::string host = s->host;
    int result;
    if (Pop3IsOk(reply)) {
        ConnectionStatus(s, "POP3 spojení s '%s' řádně ukončeno.", host.c_str());
        result = 0;
    } else if (reply[0]) {
        ConnectionStatus(s, "POP3 spojení s '%s' ukončeno s chybou:", host.c_str());
        ConnectionStatus(s, "%s", reply);
        result = 1;
    } else {
        ConnectionStatus(s, "POP3 spojení s '%s' ukončeno bez potvrzení.", host.c_str());
        result = 1;
    }
    CloseConnection(slotNumber);
    return result;
}
