// The session: its record, the two entry points, the driver and what happens
// at its end (hang-up, bookkeeping, notices, delivery of what was received).
#include "gateway/session/session.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/status_record.h"
#include "gateway/main/win_text.h"
#include "gateway/modem/modem_command.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

SessionContext* CurrentSession = nullptr;
// The main loop keeps the time of the configuration it loaded; a program
// without the loop (zeqsession, the tests) has this one, 0.
__attribute__((weak)) uint32_t EmiFileTime = 0;

namespace {

constexpr WinText kNoticeWrongOfficeTitle("Žádost o spojení.");
constexpr WinText kNoticeWrongOffice("Jméno pošty neodpovídá ");
constexpr WinText kNoticePasswordTitle("Chybné heslo.");
constexpr WinText kNoticeCallerPassword(" Nesprávné heslo pošty");
constexpr WinText kNoticePeerPassword(" Nesprávné heslo příjemce ");
constexpr WinText kNoticeNewOfficeTitle("Nová pošta ");
constexpr WinText kNoticeNewOffice("Napojila se nová pošta.");
constexpr WinText kNoticeSameNameTitle("Stejné jméno pošty.");
constexpr WinText kNoticeSameName(" Stejné jméno pošty");
constexpr WinText kNoticeOurPassword(" Nesprávné naše přístupové heslo");
constexpr WinText kShelveText("Chyba komunikace s protějším úřadem.");
constexpr WinText kShelveNoMailbox("Lituji, ale schránka neexistuje.");
constexpr WinText kShelveMailboxLocked("Do schránky je zakázán přístup vzdáleným klientem MailZeq.");

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Without a loaded configuration the line counts as a telephone line with no flags.
uint16_t LineType() { return FaxGlobPtr ? FaxGlobPtr->LineType : uint16_t{LINE_TYPE_TELEPHONE}; }
uint16_t LineFlags() { return FaxGlobPtr ? FaxGlobPtr->LineFlags : 0; }

std::string HomeOfficeName() {
    if (!PostOfficeCfg) return "";
    char t[16];
    ShortFieldText(PostOfficeCfg->Record.HomeOffice, 8, t, sizeof t);
    return t;
}

// The peer as the notices and the log name it: upper case, with the mailbox
// id of a remote client.
std::string PeerLabel(const SessionContext* s) {
    std::string peer = Upper(s->peerName);
    // Only an installation of type 3 speaking a protocol above 1 gets its id added. The zeroed
    // ninth byte of id ends the text even when all 8 bytes are used.
    if (s->peerDescription.installType == 3 && s->link && s->link->peerProtocol > 1) {
        char id[9] = {};
        std::memcpy(id, s->peerDescription.mailboxId, 8);
        peer += " ID : ";
        peer += id;
    }
    return peer;
}

// Sets the retry limit in the link itself, but the two timeouts are globals, so they are set anew
// for each session. A line that falls to the default case but runs over a telnet socket gets the
// short timeout of TCP/IP, 4000 instead of 2000.
void SetLinkSettings(LinkContext* link) {
    switch (LineType()) {
    case LINE_TYPE_ISDN:
    case LINE_TYPE_X25:
        link->retryLimit = 8;
        LinkLongTimeout = 20000;
        LinkShortTimeout = 2000;
        break;
    case LINE_TYPE_TCPIP:
        link->retryLimit = 15;
        LinkLongTimeout = 20000;
        LinkShortTimeout = 4000;
        break;
    default:
        link->retryLimit = 15;
        LinkLongTimeout = 20000;
        LinkShortTimeout = LinkOnTelnetSocket ? 4000 : 2000;
        break;
    }
}

// Sends one setting string as a modem command, adding the carriage return. The answer and its code
// are dropped, so the caller learns nothing of a refusal.
void SendModemString(PortRecord* port, const char* text) {
    if (!port) return;
    char command[64];
    std::snprintf(command, sizeof command, "%s\r", text);
    char answer[kLineTextSize] = {};
    uint16_t code = 0;
    SendAtCommand(port, command, answer, &code);
}

// The link's code files (".dis") of the consignments whose cover record has
// arrived: those consignments are whole, and what the delivery copies into
// a mailbox is the consignment's own files only.
void RemoveFinishedCodeFiles(const char* folder) {
    // folder must end in a backslash, as names are joined to it directly. The cover decides what
    // goes: "ab12.zas" removes "ab12.dis", while a code file without a cover stays.
    std::vector<plat::DirEntry> covers;
    plat::SearchFolder(std::string(folder) + "*.zas", covers);
    for (const plat::DirEntry& e : covers) {
        size_t dot = e.name.rfind('.');
        plat::RemoveFile(plat::MapPath(std::string(folder) + e.name.substr(0, dot) + ".dis"));
    }
}

}  // namespace

PortRecord* SessionPort(const SessionContext* session) {
    // ActivePort stands in only when there is no link; a link whose port is null gives null.
    return session && session->link ? session->link->port : ActivePort;
}

// Builds the session and its link and hands them over through holder. packages and summary are
// kept as pointers, so they must outlive the session. On success the caller must finish with
// EndSession, which frees both session and link; on 0 nothing is left to free.
int NewSession(SessionContext** holder, SeznamSoub* packages, const char* destination, uint32_t role,
               ConnectionSummary* summary) {
    // The zeroed memory matters: EndSession reads peerName and peerInputFolder as texts even when
    // the session broke off before they were filled.
    auto* s = static_cast<SessionContext*>(calloc(1, sizeof(SessionContext)));
    if (!s) return 0;
    *holder = s;
    uint32_t limit = 0;
    // Only a positive limit of a calling session is passed on; a negative one would turn into a
    // huge unsigned number.
    if (role != kSessionAnswering && summary && summary->ReceiveLimit > 0)
        limit = static_cast<uint32_t>(summary->ReceiveLimit);
    if (!NewLinkContext(&s->link, role, limit)) {
        free(s);
        *holder = nullptr;
        return 0;
    }
    s->role = role;
    MapReceivedName = MapSessionReceivedName;
    if (role != kSessionAnswering) {
        LogAlways("%s\n", ("MAILZEQ - " + Upper(destination ? destination : "")).c_str());
        UpdateStatusRecord(StatusRecordPtr, STATUS_OFFICE_CONNECTING, 0, 0, 0, 0, 0, nullptr, destination, nullptr, 0,
                           -1, STATUS_KIND_MAIL);
    }
    s->packages = packages;
    s->summary = summary;
    if (packages) {
        // Path starts as the first file to send when calling, and as the input folder "vstupni\"
        // when answering. It is left alone when the calling list has no current file.
        if (role != kSessionAnswering) {
            SeznamFirst(packages);
            const char* f = packages->List && packages->List->Current ? SeznamCurrentFile(packages) : nullptr;
            if (f) CopyTextCut(packages->Path, sizeof packages->Path, f);
        } else {
            std::string p = std::string(PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "") + "vstupni\\";
            CopyTextCut(packages->Path, sizeof packages->Path, p.c_str());
        }
    }
    CopyTextCut(s->destinationName, sizeof s->destinationName, Upper(destination ? destination : "").c_str());
    s->link->fileNumber = 0;
    if (PostOfficeCfg) {
        // Both key sets start from the office key; the session's own key is made later, in
        // RunSession.
        SetCipherKeySet0(PostOfficeKeyField(PostOfficeCfg), 0);
        SetCipherKeySet1(PostOfficeKeyField(PostOfficeCfg), 0);
    }
    PortRecord* port = SessionPort(s);
    if (port && port->driver) {
        if (LineFlags() & LINE_FLAG_SW_FLOW) port->driver->SetXonXoff(1);
        if (LineFlags() & LINE_FLAG_HW_FLOW) port->driver->SetRtsCts(1);
    }
    s->errorFlags = 0;
    SetLinkSettings(s->link);
    return 1;
}

// Runs the steps in a fixed order and stops at the first one that fails, returning 0. It releases
// nothing, so EndSession must follow whatever the result.
int RunSession(SessionContext* session) {
    LinkContext* link = session->link;
    StartTimer(&link->transferTimer, 0);
    if (!LineConnected) {
        // An ISDN line that has its carrier may go on although LineConnected is not set; any other
        // unconnected line ends here.
        if (!(LineHasCarrier() && LineType() == LINE_TYPE_ISDN)) return 0;
    }
    // The carrier watch is turned on only after the connection test and before the first exchange
    // on the link.
    link->carrierWatch = 1;
    if (!StartLink(link)) return 0;
    if (!ExchangeIdentification(session)) return 0;
    if (!SendSeznamDate(session)) return 0;
    MakeSessionKey(session);
    return ExchangePackages(session) ? 1 : 0;
}

void LogReceivedCount(SessionContext* session) {
    LogAlways("%s (%s)  : %d\n", "Přijato", "zásilek", session->receivedCount);
}

void HangUpSession(SessionContext* session) {
    PortRecord* port = SessionPort(session);
    if (port) {
        FlushLineInput(port);
        // Output still waiting gets time to leave before the line is dropped.
        WaitLineDrained(port, 1000);
        // Modem hang-up is for real telephone and ISDN ports only; a port on a socket is skipped.
        // The telephone case also sends a carriage return (13) and then discards what came in.
        if (LineType() == LINE_TYPE_TELEPHONE && !port->socket) {
            HangUp(port, 3);
            WriteLineByte(port, 13);
            FlushLineInput(port);
        } else if (LineType() == LINE_TYPE_ISDN && !port->socket) {
            HangUp(port, 3);
            FlushLineInput(port);
        }
        if (port->driver && (LineFlags() & LINE_FLAG_HW_FLOW)) SetHardwareFlow(port->driver, 1, 2);
    }
    // Cleared even when there is no port, so no later step takes the line for connected.
    LineConnected = 0;
}

// Sends one notice for each flag found in the table, so errorFlags 0x0009 (wrong office and new
// office) gives two. The two mailbox refusals have no entry here; EndSession puts them into the
// shelving text instead.
void SendSessionNotices(SessionContext* session, const char* peer, const char* homeOffice) {
    if (!PostOfficeCfg) return;
    struct Notice {
        uint16_t bit;
        const char* title;
        std::string text;
    };
    const std::string p = peer;
    const Notice notices[] = {
        {SESSION_NEW_OFFICE, kNoticeNewOfficeTitle.c_str(), std::string(kNoticeNewOffice.c_str()) + p + " \"."},
        {SESSION_WRONG_OFFICE, kNoticeWrongOfficeTitle.c_str(),
         std::string(kNoticeWrongOffice.c_str()) + homeOffice + "\" != \" " + p + "\"."},
        {SESSION_CALLER_PASSWORD, kNoticePasswordTitle.c_str(), p + kNoticeCallerPassword.c_str()},
        {SESSION_OUR_PASSWORD, kNoticePasswordTitle.c_str(), p + kNoticeOurPassword.c_str()},
        {SESSION_PEER_PASSWORD, kNoticePasswordTitle.c_str(), p + kNoticePeerPassword.c_str()},
        {SESSION_SAME_NAME, kNoticeSameNameTitle.c_str(), p + kNoticeSameName.c_str()},
    };
    for (const Notice& n : notices) {
        if (!(session->errorFlags & n.bit)) continue;
        // Each notice starts from a fresh zeroed cover record, so nothing carries over from the
        // one before.
        CoverRecord work{};
        SendLocalNoticeToAll(PostOfficeCfg, &work, n.text.c_str(), n.title, "", 1);
    }
}

// Closes a session whether or not it succeeded: hang-up, bookkeeping of the sent packages,
// notices, delivery, and last the release of link and session. The line is dropped first, so the
// slower local work does not hold it. The session pointer is invalid afterwards.
void EndSession(SessionContext* session) {
    LinkContext* link = session->link;
    for (char* c = session->peerName; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    const std::string peer = PeerLabel(session);
    const std::string homeOffice = HomeOfficeName();
    std::string carrier = "T:";
    size_t n = std::strlen(session->destinationName);
    // The carrier text skips the first 9 characters of the destination and takes at most 20 after
    // them: a 12-character name adds its last 3, one of 9 or fewer leaves just "T:".
    if (n > 9) carrier += std::string(session->destinationName + 9).substr(0, 20);

    HangUpSession(session);
    if (session->role != kSessionAnswering) {
        if (session->packages) {
            MarkPackageSent(session->packages, carrier.c_str());
            // Only the calling end shelves packages, and only when a flag was set. A session that
            // broke off without a flag is marked but not shelved.
            if (session->errorFlags) {
                std::string text = kShelveText.c_str();
                if (session->errorFlags & SESSION_NO_MAILBOX) text += std::string("\r\n") + kShelveNoMailbox.c_str();
                if (session->errorFlags & SESSION_MAILBOX_LOCKED)
                    text += std::string("\r\n") + kShelveMailboxLocked.c_str();
                ShelvePackages(session->packages, text.c_str());
            }
        }
        LogReceivedCount(session);
    } else {
        LogReceivedCount(session);
        if (session->packages) MarkPackageSent(session->packages, carrier.c_str());
    }
    if (session->errorFlags) SendSessionNotices(session, peer.c_str(), homeOffice.c_str());

    // Delivery of what was received.
    std::string peerOffice = Upper(session->peerName);
    // Without a link the delivery is told protocol 1, the oldest case PeerLabel tells apart.
    uint16_t protocol = link ? link->peerProtocol : 1;
    // The peer's own input folder is used when it was set and exists; otherwise the delivery takes
    // the work folder under StartFolder.
    if (session->peerInputFolder[0] && plat::MapPath(session->peerInputFolder).size() &&
        FolderExists(session->peerInputFolder)) {
        std::string root = std::string(PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "") + "vstupni\\";
        // This must come before the delivery, which would otherwise find the code files among the
        // consignments.
        RemoveFinishedCodeFiles(session->peerInputFolder);
        if (SessionDelivery) SessionDelivery(root.c_str(), session->peerFolderName, peerOffice.c_str(), protocol);
        std::string folder = session->peerInputFolder;
        // The purge is given the folder without its closing backslash, unlike the calls above.
        if (!folder.empty() && folder.back() == '\\') folder.pop_back();
        PurgeOldConsignments(folder.c_str(), FaxGlobPtr ? FaxGlobPtr->Cleanup : 0, session->peerFolderName[0] != 0);
    } else if (SessionDelivery) {
        SessionDelivery(StartFolder, WorkFolderName, peerOffice.c_str(), protocol);
    }

    // The port is looked up through the link, so this has to happen before FreeLinkContext.
    PortRecord* port = SessionPort(session);
    if (port) FlushLineInput(port);
    // The global is cleared before the memory goes, so it never points to a freed session; another
    // session's entry is left alone.
    if (CurrentSession == session) CurrentSession = nullptr;
    FreeLinkContext(&session->link);
    free(session);
}

// Takes an incoming call from start to end. The reception-done status is set on every path, even
// when the session failed or could not be made, so only the return value tells the outcome.
int AnswerSession(SeznamSoub* packages, ConnectionSummary* summary) {
    UpdateStatusRecord(StatusRecordPtr, STATUS_CONNECTING, 0, 0, 0, 0, 0, nullptr, nullptr, "", 0, -1,
                       STATUS_KIND_MAIL);
    SessionContext* s = nullptr;
    int result = 0;
    if (!NewSession(&s, packages, "", kSessionAnswering, summary)) {
        LogAlways("%s\n", "Málo paměti");
    } else {
        // CurrentSession must be set before the run, since the mapping of received names reads it.
        // LineConnected is set here because the caller is already on the line, and RunSession
        // tests it.
        CurrentSession = s;
        LineConnected = 1;
        result = RunSession(s);
        EndSession(s);
    }
    UpdateStatusRecord(StatusRecordPtr, STATUS_RECEPTION_DONE, 0xFFFFFFFF, 0, 0, 0, 0, nullptr, nullptr, "", 0, -1,
                       STATUS_KIND_MAIL);
    return result;
}

// Runs a call over a line that is already connected: LineConnected is not set here, so RunSession
// depends on the dialling having done it.
int CallSession(SeznamSoub* packages, const char* destination, ConnectionSummary* summary) {
    if (!packages) return 0;
    SessionContext* s = nullptr;
    if (!NewSession(&s, packages, destination, kSessionCalling, summary)) {
        LogAlways("%s", "Málo paměti");
        return 0;
    }
    CurrentSession = s;
    UpdateStatusRecord(StatusRecordPtr, STATUS_CONNECTING, 0xFFFFFFFF, 0, 0, 0, 0, nullptr, destination, "", 0, -1,
                       STATUS_KIND_MAIL);
    // Fetched now because EndSession frees the session, while the port is still needed for the
    // modem strings below.
    PortRecord* port = SessionPort(s);
    int result = RunSession(s);
    EndSession(s);
    if (result == 1) {
        UpdateStatusRecord(StatusRecordPtr, STATUS_SENDING_DONE, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, destination,
                           nullptr, -1, -1, STATUS_KIND_LEAVE);
    } else {
        UpdateStatusRecord(StatusRecordPtr, STATUS_SENDING_BROKEN, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, destination,
                           nullptr, -1, -1, STATUS_KIND_LEAVE);
        // After a failed call a real modem gets its reset string and then its configuration
        // string, in that order, since a reset would undo settings made before it. Ports on a
        // socket and other line types are left as they are.
        if (LineType() == LINE_TYPE_TELEPHONE && FaxGlobPtr && port && !port->socket) {
            SendModemString(port, FaxGlobPtr->Reset);
            SendModemString(port, FaxGlobPtr->Konfig);
        }
    }
    return result;
}
