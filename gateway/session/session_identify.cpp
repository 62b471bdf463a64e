// Identification and access checks: the '?' exchange, the '!' exchange with
// the list-file times and the password responses, the answering end's checks
// and records of the peer, and the peer's input folder.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_services.h"
#include "gateway/main/line_config.h"
#include "gateway/main/status_record.h"
#include "gateway/queue/output_queue.h"
#include "gateway/session/session.h"
#include "store/config/post_office.h"
#include "store/network/password_files.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// StatFile into fields of a packed record.
bool StatInto(const std::string& path, uint32_t* sizeField, uint32_t* timeField) {
    // The fields may lie unaligned in the packed record, so the values are read into locals and
    // copied bytewise. Either pointer may be null when that value is not wanted. The locals start
    // at 0, which the time comparisons of this exchange take as "no file".
    uint32_t size = 0, time = 0;
    bool found = StatFile(path.c_str(), &size, &time) != 0;
    if (sizeField) std::memcpy(sizeField, &size, sizeof size);
    if (timeField) std::memcpy(timeField, &time, sizeof time);
    return found;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// accented characters can have where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Gate() { return PostOfficeCfg ? PostOfficeCfg->AdresarSGate : ""; }

std::string OwnName() {
    if (!PostOfficeCfg) return "";
    char t[16];
    ShortFieldText(PostOfficeCfg->Record.PostOfficeName, 8, t, sizeof t);
    return t;
}

uint8_t OwnInstallType() { return PostOfficeCfg ? PostOfficeCfg->Record.InstallType : 0; }
// Limited to the highest known cipher kind, because the value is announced to the peer and also
// takes part in choosing the common kind.
uint8_t EncryptWish() {
    uint8_t e = FaxGlobPtr ? FaxGlobPtr->Encrypt : 0;
    return e > kMaxCipherKind ? kMaxCipherKind : e;
}

// Decides between the settings for offices and those for remote clients: summary type 'V' or 'R',
// and service block 0 or 7.
bool IsRemoteClientType(uint8_t installType) { return installType > 2; }

// The time already held in EmiFileTime wins; the file is consulted only while that is 0. A result
// of 0 means that no time is known.
uint32_t EmiTime() {
    if (EmiFileTime) return EmiFileTime;
    uint32_t size = 0, time = 0;
    std::string path = std::string(HomeFolder) + "mzeq.emi";
    return StatFile(path.c_str(), &size, &time) ? time : 0;
}

// This office's telephone number for the description: country, area,
// number and extension joined by '-', at most 30 characters.
std::string ComposeOwnNumber(int index) {
    // The index comes from the configuration and selects one of eight numbers; anything outside 0
    // to 7 gives an empty text.
    if (!PostOfficeCfg || index < 0 || index >= 8) return "";
    const ConfigRecord& r = PostOfficeCfg->Record;
    char country[16], area[16], number[40], extension[24];
    ShortFieldText(r.CountryCode, 8, country, sizeof country);
    ShortFieldText(r.AreaCode, 8, area, sizeof area);
    ShortFieldText(r.OwnNumbers[index], 32, number, sizeof number);
    ShortFieldText(r.OwnExtensions[index], 16, extension, sizeof extension);
    if (!number[0]) return "";
    std::string s;
    // The country code is used only together with an area code. "420", "2", "12345" and extension
    // "7" give "420-2-12345-7"; without the area code the result is "12345-7".
    if (area[0]) s = (country[0] ? std::string(country) + "-" : std::string()) + area + "-";
    s += number;
    if (extension[0]) s += std::string("-") + extension;
    if (s.size() > 30) s.resize(30);
    return s;
}

// Takes the peer's identification from the receive buffer.  false when the
// peer's name may not become a file name.
bool TakePeerIdentification(SessionContext* s) {
    LinkContext* link = s->link;
    PeerIdentification pi;
    ReadIdentificationPayload(link->receiveBuffer, link->receivedLength, &pi);
    s->peerIdentification = pi.record;
    // Protocol and version are taken over even when the name is refused below, so the refusal is
    // already sent with the peer's values in the link.
    link->peerProtocol = pi.protocol;
    link->peerVersion = pi.version;
    char name[16];
    ShortFieldText(pi.record.name, 8, name, sizeof name);
    // Must precede the copy into peerName, since file and folder paths are later built from that
    // name.
    if (!IsSafeOfficeName(name)) {
        LogAlways("%s \"%s\"\n", "Odmítnuto jméno pošty", name);
        return false;
    }
    CopyTextCut(s->peerName, sizeof s->peerName, name);
    return true;
}

// Needs s->summary to be set and peerName to be in lower case already, which
// ExchangeIdentification sees to before the call.
void BuildPeerSummary(SessionContext* s) {
    const std::string peer = s->peerName;
    ConnectionSummary* summary = BuildConnectionSummary(peer.c_str(), 1);
    const std::string gid = Gate() + peer + ".gid";
    // Without the peer's ".gid" file the summary just built is discarded, and the office's own
    // service settings are used in its place.
    if (!summary || !FileExists(gid.c_str())) {
        if (!summary) summary = static_cast<ConnectionSummary*>(calloc(1, sizeof(ConnectionSummary)));
        else std::memset(summary, 0, sizeof *summary);
        if (!summary) return;
        ConnectionInfo* gin = CtiGINOUFile((peer + ".gin").c_str(), 0);
        if (gin) {
            // Keeps the telephone number stored for a protocol 1 peer, because CheckCaller
            // compares it with the announced one to detect a change. It goes into the second
            // entry, and leaving out the last byte keeps a closing zero.
            if (s->link->peerProtocol == 1) {
                std::memset(summary->CallEntries + kSummaryPhoneEntrySize, 0, kSummaryPhoneEntrySize);
                std::memcpy(summary->CallEntries + kSummaryPhoneEntrySize, gin->PhoneEntries[1],
                            kSummaryPhoneEntrySize - 1);
            }
            free(gin);
        }
        FillServiceSummary(summary, IsRemoteClientType(s->peerIdentification.installType) ? 'R' : 'V');
    }
    // The session keeps its own copy, so the allocated summary can be freed here. If the
    // allocation above failed, neither the summary nor the volume limit is changed.
    std::memcpy(s->summary, summary, sizeof *summary);
    free(summary);
    int32_t limit = s->summary->ReceiveLimit;
    // Zero and negative limits both mean no limit.
    s->link->volumeLimit = limit > 0 ? static_cast<uint32_t>(limit) : kNoVolumeLimit;
}

void BuildOwnIdentification(SessionContext* s) {
    // The record stays in the session after sending: its challenge is needed to check the peer's
    // response and again in MakeSessionKey. It must therefore not be rebuilt later in the same
    // session.
    IdentificationRecord& own = s->ownIdentification;
    std::memset(&own, 0, sizeof own);
    SetShortField(own.name, 8, OwnName().c_str());
    own.challengeLength = kChallengeSize;
    if (!FillRandom(own.challenge, kChallengeSize)) LogAlways("%s\n", "Chyba generátoru náhodných čísel");
    own.installType = OwnInstallType();
    own.protocol = kOwnProtocolVersion;
    own.version = kOwnProgramVersion;
}

// Turns the code of a received ';' packet into a log line. A wrong password, a missing mailbox and
// a locked mailbox also leave a bit in errorFlags. Other codes, including the 0 used for a packet
// too short to carry one, get the general text.
int LogRefusal(SessionContext* s, uint16_t code) {
    char id[16] = "";
    if (PostOfficeCfg) ShortFieldText(PostOfficeCfg->Record.GatewayUserId, 8, id, sizeof id);
    switch (code) {
    case REFUSE_PASSWORD:
        LogAlways("%s\n", "Chybné heslo pro přístup k poštovnímu úřadu !");
        s->errorFlags |= SESSION_OUR_PASSWORD;
        break;
    case REFUSE_NO_PASSWORD_FILE:
        LogAlways("%s\n", "Protejší úřad vyžaduje heslo !");
        break;
    case REFUSE_HOME_OFFICE:
        LogAlways("%s\n", "Chybné jméno mateřského uřadu");
        break;
    case REFUSE_NO_MAILBOX:
        LogAlways("%s\n", (std::string("Schránka : ") + id + ". " + "Lituji, ale schránka neexistuje.").c_str());
        s->errorFlags |= SESSION_NO_MAILBOX;
        break;
    case REFUSE_MAILBOX_LOCKED:
        LogAlways("%s\n", (std::string("Schránka : ") + id + ". " +
                           "Do schránky je zakázán přístup vzdáleným klientem MailZeq.")
                              .c_str());
        s->errorFlags |= SESSION_MAILBOX_LOCKED;
        break;
    default:
        LogAlways("%s\n", "Přerušeno volaným úřadem.");
        break;
    }
    return 0;
}

using BlockTextFunction = int (*)(const char*, const uint8_t*, uint8_t*, uint8_t*);
// The two choices must switch at the same version, since one end checks what the other made.
// MakeSessionKey changes its salt at the same boundary.
BlockTextFunction VerifyFor(uint16_t peerVersion) { return peerVersion < 13 ? VerifyBlockTextA : VerifyBlockTextB; }
BlockTextFunction MakeFor(uint16_t peerVersion) { return peerVersion < 13 ? MakeBlockTextA : MakeBlockTextB; }

// The numbers before and after the point of a version text ("3.00").
void VersionNumbers(const char* text, uint8_t* major, uint8_t* minor) {
    *major = static_cast<uint8_t>(std::atoi(text));
    // "3.00" gives 3 and 0, "2.15" gives 2 and 15; a text without a point has the second number 0.
    const char* dot = std::strchr(text, '.');
    *minor = dot ? static_cast<uint8_t>(std::atoi(dot + 1)) : 0;
}

// The peer's connection information as this office learnt it (".gin").
void WritePeerConnectionInfo(SessionContext* s) {
    // Needs peerFolderName, the peer's description and the summary, so it can run only after
    // ReadPeerDescription. The zeroed allocation leaves everything not set here at 0.
    auto* ci = static_cast<ConnectionInfo*>(calloc(1, sizeof(ConnectionInfo)));
    if (!ci) return;
    char version[8], phone[32];
    ShortFieldText(s->peerDescription.version, 4, version, sizeof version);
    ShortFieldText(s->peerDescription.phone, 30, phone, sizeof phone);
    CopyTextCut(ci->Version, sizeof ci->Version, version);
    CopyTextCut(ci->Name, sizeof ci->Name, s->peerFolderName);
    ci->Kind = 0;
    // The second entry is the one BuildPeerSummary reads back for a protocol 1 peer on its next
    // call.
    CopyTextCut(ci->PhoneEntries[1], sizeof ci->PhoneEntries[1], phone);
    const ConnectionSummary* sum = s->summary;
    std::memcpy(ci->AnswerSchedule, sum->AnswerSchedule, kWeekScheduleSize);
    std::memcpy(ci->CallSchedule, sum->CallSchedule, kWeekScheduleSize);
    ci->Flags = sum->Flags;
    // Stored limits use a negative value for "none"; the service blocks use 0.
    ci->SendLimit = sum->SendLimit > 0 ? sum->SendLimit : -1;
    ci->ReceiveLimit = sum->ReceiveLimit > 0 ? sum->ReceiveLimit : -1;
    ci->MinPocet = sum->MinPocet;
    ci->NormalWait = sum->NormalWait;
    ci->LowWait = sum->LowWait;
    uint8_t major = 0, minor = 0;
    VersionNumbers(version, &major, &minor);
    auto* raw = reinterpret_cast<uint8_t*>(ci);
    // These two bytes are addressed by their offset in the record, so a change to the layout of
    // ConnectionInfo would put them into another field.
    raw[1461] = major;
    raw[1462] = minor;
    WriteConnectionInfo((std::string(s->peerFolderName) + ".gin").c_str(), ci);
    free(ci);
}

// The answering end's checks of the caller's description; 1 go on, 0 the
// session ends (a refusal went out).
int CheckCaller(SessionContext* s) {
    LinkContext* link = s->link;
    // On the first pass peerFolderName is still empty, and the lowered name used here is the same
    // value ReadPeerDescription will store.
    const std::string peer = s->peerFolderName[0] ? s->peerFolderName : Lower(s->peerName);
    // An office that calls itself, or a second one using the same name, is turned away before its
    // description is read or any file about it is written.
    if (Upper(s->peerName) == Upper(OwnName())) {
        s->errorFlags |= SESSION_SAME_NAME;
        SendPacket(link, '1', 0);
        return 0;
    }
    // Must precede the checks below: it fills peerDescription and may still correct peerProtocol
    // and peerVersion, on which they depend.
    ReadPeerDescription(s);
    if (link->peerProtocol == 1 && PostOfficeCfg && PostOfficeCfg->Record.ServiceBlocks[0].AllowProtocol1 == 0) {
        LogAlways("%s\n", "Spojení s MailZeq verze 1.00 není povoleno !");
        SendPacket(link, '1', 0);
        return 0;
    }
    const std::string gin = Gate() + peer + ".gin";
    const std::string gid = Gate() + peer + ".gid";
    // One byte longer than the entry, so that the copy is closed by a zero even when the entry is
    // full.
    char summaryPhone[kSummaryPhoneEntrySize + 1] = {};
    std::memcpy(summaryPhone, s->summary->CallEntries + kSummaryPhoneEntrySize, kSummaryPhoneEntrySize);
    char peerPhone[32];
    ShortFieldText(s->peerDescription.phone, 30, peerPhone, sizeof peerPhone);
    bool haveGin = FileExists(gin.c_str());
    // The file is written for an office not yet known and, with protocol 1, when the announced
    // number differs from the stored one. Only a peer with neither ".gin" nor ".gid" is reported
    // as new.
    if (!haveGin || (link->peerProtocol == 1 && std::strcmp(summaryPhone, peerPhone) != 0)) {
        if (!haveGin && !FileExists(gid.c_str())) s->errorFlags |= SESSION_NEW_OFFICE;
        WritePeerConnectionInfo(s);
    }
    uint32_t emi = EmiTime();
    // A peer without a ".gid" gets fresh connection information when it holds none or an older
    // one. The new time goes into ownDescription, which is sent only after this function returns,
    // so the peer learns of the file in the same exchange.
    if (link->peerProtocol > 1 && !FileExists(gid.c_str()) &&
        (emi > s->peerDescription.ginTime || s->peerDescription.ginTime == 0)) {
        ConnectionInfo* own = BuildConnectionInfo(s->peerDescription.installType == 3, 0);
        if (own && WriteConnectionInfo((peer + ".gou").c_str(), own)) s->ownDescription.gouTime = emi;
        free(own);
    }

    // The caller's response.
    const std::string hen = Gate() + peer + ".hen";
    const char* path = "";
    // sessionKey serves here as the place for the expected password and must start empty. After a
    // successful check it keeps the password for MakeSessionKey.
    std::memset(link->sessionKey, 0, sizeof link->sessionKey);
    // A password file kept for this peer takes precedence. Otherwise the access password of the
    // matching service block is used, with its length byte limited to what the field may hold.
    if (FileExists(hen.c_str())) {
        path = hen.c_str();
    } else if (PostOfficeCfg) {
        const ServiceBlock& b =
            PostOfficeCfg->Record.ServiceBlocks[IsRemoteClientType(s->peerIdentification.installType) ? 7 : 0];
        std::memcpy(link->sessionKey, b.AccessPassword, sizeof b.AccessPassword);
        if (link->sessionKey[0] > kBlobPasswordMax) link->sessionKey[0] = kBlobPasswordMax;
    }
    int r = VerifyFor(link->peerVersion)(path, &s->ownIdentification.challengeLength, s->peerDescription.response,
                                         link->sessionKey);
    // Flag 0x0001 clear means that no password is demanded, so a wrong one does not end the
    // session. The password is then erased and the caller is told PASSWORD_REFUSED, and both ends
    // fall back to the names when making the key.
    if (!(s->summary->Flags & 0x0001)) {
        if (r == 0) {
            s->ownDescription.passwordState = PASSWORD_ACCEPTED;
        } else {
            s->ownDescription.passwordState = PASSWORD_REFUSED;
            std::memset(link->sessionKey, 0, sizeof link->sessionKey);
        }
    } else if (r == -1) {
        s->errorFlags |= SESSION_CALLER_PASSWORD;
        LogAlways("%s\n", "Chybné přístupové heslo !");
        SendWordPacket(link, ';', REFUSE_PASSWORD);
        return 0;
    } else if (r == 0) {
        LogAlways("%s\n", "Heslo O.K. .");
        s->ownDescription.passwordState = PASSWORD_ACCEPTED;
    } else {
        LogAlways("%s%s\n", "Chyba čtení souboru ", hen.c_str());
        SendWordPacket(link, ';', REFUSE_NO_PASSWORD_FILE);
        return 0;
    }
    LogMasked(LOG_LINK, "SendSeznamDate \n");
    return 1;
}

// The calling end's handling of the answering end's description.
int CheckAnswer(SessionContext* s) {
    LinkContext* link = s->link;
    ReadPeerDescription(s);
    const std::string peer = s->peerFolderName;
    if (link->peerProtocol > 1 && s->summary) {
        // The key must come from the caller's password, which the answering end has just checked.
        // The password found while checking the answerer's response therefore goes into a local
        // buffer and is erased at once.
        std::memset(link->sessionKey, 0, sizeof link->sessionKey);
        uint8_t local[17] = {};
        const std::string hen = Gate() + peer + ".hen";
        int r = VerifyFor(link->peerVersion)(hen.c_str(), &s->ownIdentification.challengeLength,
                                             s->peerDescription.response, local);
        std::memset(local, 0, sizeof local);
        // Without a demanded password our own is used only if the answering end reports having
        // accepted it. The demanded case below is satisfied by any state except refused. If the
        // two ends judged this differently, their keys would not match.
        if (!(s->summary->Flags & 0x0001)) {
            if (s->peerDescription.passwordState == PASSWORD_ACCEPTED)
                std::memcpy(link->sessionKey, s->passwordState, sizeof link->sessionKey);
        } else if (r == -1) {
            s->errorFlags |= SESSION_PEER_PASSWORD;
            LogAlways("%s\n", "Chybné heslo příjemce !");
            SendWordPacket(link, ';', REFUSE_PASSWORD);
            return 0;
        } else if (r == 0) {
            if (s->peerDescription.passwordState != PASSWORD_REFUSED)
                std::memcpy(link->sessionKey, s->passwordState, sizeof link->sessionKey);
            LogAlways("%s\n", "Heslo O.K. .");
        } else {
            LogAlways("%s %s %s %s\n", "Chyba čtení souboru ", Gate().c_str(), peer.c_str(), ".hen");
            SendWordPacket(link, ';', REFUSE_NO_PASSWORD_FILE);
            return 0;
        }
    }
    // The description arrived as the reply to our own packet and is acknowledged only now, after
    // the checks; a refusal above sends a ';' packet in its place.
    WriteLinkByte(link, LINK_ACK);
    if (Upper(s->peerName) == Upper(OwnName())) {
        s->errorFlags |= SESSION_SAME_NAME;
        return 0;
    }
    return 1;
}

void AddVanLists(SessionContext* s) {
    // Applies only to an own office whose name starts with "VANZEQ" calling or called by an
    // installation of type 4, with a protocol above 1 and a package list to add to.
    const std::string own = OwnName();
    if (own.compare(0, 6, "VANZEQ") != 0 || s->peerDescription.installType != 4 || s->link->peerProtocol <= 1 ||
        !s->packages)
        return;
    const char* root = DataRootField();
    struct List {
        const char* ext;
        uint32_t mine, theirs;
    } lists[] = {{".vse", s->ownDescription.vseTime, s->peerDescription.vseTime},
                 {".vsa", s->ownDescription.vsaTime, s->peerDescription.vsaTime}};
    for (const List& l : lists) {
        std::string path = std::string(root ? root : "") + Lower(own) + l.ext;
        // A list is added when ours is newer or the peer has none, shown by time 0. Equal times
        // add nothing, so an unchanged list is not sent again.
        if ((l.mine > l.theirs || l.theirs == 0) && FileExists(path.c_str()))
            Addpth(s->packages, path.c_str(), 1, 0, 2, 0, 1);
    }
}

}  // namespace

char* MakePeerInputFolder(char* path, const char* folderName) {
    // path must have room for kSessionPathSize characters. If the peer's folder cannot be made,
    // the work folder is put there instead, so the caller has to use the returned path and not
    // assume the peer's own folder.
    CopyTextCut(path, kSessionPathSize, (Gate() + "vstupni\\" + folderName + "\\").c_str());
    if (!FolderExists(path) && MakeDirs(path) != 0) {
        LogMasked(LOG_LINK, "Cannot make %s\n", path);
        CopyTextCut(path, kSessionPathSize, WorkFolder);
        MakeDirs(path);
    }
    return path;
}

int ExchangeIdentification(SessionContext* s) {
    LinkContext* link = s->link;
    // BuildPeerSummary copies into this target, so it has to exist before the peer's packet is
    // handled.
    if (!s->summary) s->summary = &s->localSummary;
    std::memset(&s->ownIdentification, 0, sizeof s->ownIdentification);
    std::memset(&s->peerIdentification, 0, sizeof s->peerIdentification);
    // Protocol 1 is assumed until the peer states its own; a caller that receives nothing but an
    // acknowledgement goes on with this value.
    link->peerProtocol = 1;
    int result = 0;
    // The answering end waits for the caller's '?' before sending its own. The calling end sends
    // first and finds the peer's '?' as the reply to its packet, which is why it is handled below
    // under ACK_KIND_PACKET.
    if (s->role == kSessionAnswering) {
        if (!ReceivePacket(link, 0) || link->packetType != '?') return 0;
        if (!TakePeerIdentification(s)) {
            SendPacket(link, '1', 0);
            return 0;
        }
        LogAlways("%s %s\n", "Spojeno na", s->peerName);
        UpdateStatusRecord(StatusRecordPtr, STATUS_CONNECTING, 0xFFFFFFFF, 0, 0, 0, 0, nullptr, s->peerName, nullptr,
                           0, ElapsedSeconds(&link->transferTimer), STATUS_KIND_MAIL);
        // The copy is taken before the next line lowers peerName, so destinationName keeps the
        // spelling the peer sent.
        CopyTextCut(s->destinationName, sizeof s->destinationName, s->peerName);
        CopyTextCut(s->peerName, sizeof s->peerName, Lower(s->peerName).c_str());
        LogMasked(LOG_LINK, "Brana je verze %d (%d)\n", link->peerProtocol, link->peerVersion);
        // Comes after the name was lowered and the protocol stored, since both decide which files
        // are read and what is taken from them.
        BuildPeerSummary(s);
        result = 1;
    }
    BuildOwnIdentification(s);
    std::memcpy(link->sendBuffer, &s->ownIdentification, kIdentificationSize);
    // Only the copy in the send buffer is changed. The session's record must stay readable because
    // its challenge is used again later.
    ProtectIdentification(reinterpret_cast<IdentificationRecord*>(link->sendBuffer));
    if (!SendPacket(link, '?', kIdentificationSize)) return 0;
    switch (link->ackKind) {
    case ACK_KIND_ACK:
        return 1;
    case ACK_KIND_ERROR:
        return 0;
    case ACK_KIND_PACKET:
        if (link->packetType == '1' || link->packetType == ';') {
            WriteLinkByte(link, LINK_ACK);
            return 0;
        }
        if (link->packetType == '?' && s->role != kSessionAnswering) {
            if (!TakePeerIdentification(s)) {
                SendPacket(link, '1', 0);
                return 0;
            }
            LogMasked(LOG_LINK, "Brana je verze %d (%d)\n", link->peerProtocol, link->peerVersion);
            LogAlways("%s %s\n", "Spojeno na", s->peerName);
            UpdateStatusRecord(StatusRecordPtr, STATUS_OFFICE_CONNECTING, 0xFFFFFFFF, -1, -1, -1, -1, nullptr,
                               s->peerName, nullptr, -1, -1, STATUS_KIND_LEAVE);
            CopyTextCut(s->peerName, sizeof s->peerName, Lower(s->peerName).c_str());
            // Both sides are compared in lower case. The caller acknowledges the peer's packet
            // only when the office that answered is the one it meant to call; otherwise it sends
            // '1' and ends.
            if (Lower(s->destinationName) == s->peerName) {
                WriteLinkByte(link, LINK_ACK);
                return 1;
            }
            s->errorFlags |= SESSION_WRONG_OFFICE;
            LogAlways("%s : %s neni %s.\n", "Jméno pošty neodpovídá", s->destinationName, Upper(s->peerName).c_str());
            SendPacket(link, '1', 0);
            return 0;
        }
        // Reached for a packet of an unexpected type: the answering end already has the caller's
        // identification and goes on, while the calling end fails.
        return result;
    default:
        return result;
    }
}

void ReadPeerDescription(SessionContext* s) {
    LinkContext* link = s->link;
    ReadDescriptionPayload(link->receiveBuffer, link->receivedLength, link->peerProtocol, &s->peerDescription);
    const DescriptionRecord& p = s->peerDescription;
    link->plainTransfer = p.plainTransfer;
    if (link->plainTransfer)
        LogAlways("%s %s\n", "Protější úřad vypnul šifrování bloků:", Upper(s->peerName).c_str());
    uint8_t wish = EncryptWish();
    // Both ends take the higher cipher wish and the lower compression, and so reach the same
    // choice without another message: wishes of 1 and 2 give 2, compression of 3 and 1 gives 1.
    link->cipherKind = wish > p.cipherWish ? wish : p.cipherWish;
    if (link->compressOn > p.compress) link->compressOn = p.compress;
    // Must be set before MakePeerInputFolder below, and before any file is received, as the target
    // paths contain this name.
    CopyTextCut(s->peerFolderName, sizeof s->peerFolderName, Lower(s->peerName).c_str());
    char phone[32];
    ShortFieldText(p.phone, 30, phone, sizeof phone);
    if (p.installType != 3 && p.installType != 4) LogAlways("Tel.    : %s\n", phone);
    if (s->role == kSessionAnswering) CopyTextCut(s->peerPhone, sizeof s->peerPhone, phone);
    char version[8];
    ShortFieldText(p.version, 4, version, sizeof version);
    // For these peers the version text decides, limited to 1 or 2: "1.00" gives 1, "3.00" gives 2,
    // and a text without a number gives 1. Their program version is likewise taken from the
    // description further down.
    if (link->peerProtocol < 3) {
        int v = std::atoi(version);
        link->peerProtocol = static_cast<uint16_t>(v < 1 ? 1 : v > 2 ? 2 : v);
    }
    LogMasked(LOG_LINK, "Verze %d Codetype %d FaxGlob %d Typkod %d Subversio %d Pack %d Packovat %d Password %x\n",
              link->peerProtocol, p.cipherWish, wish, link->cipherKind, p.programVersion, link->compressOn, p.compress,
              p.passwordState);
    // The field has eight bytes and no terminator, so the ninth byte here closes it. Control
    // characters become '?' to keep the log entry on one line.
    char variant[9] = {};
    std::memcpy(variant, p.variantId, 8);
    for (char& c : variant)
        if (c && (static_cast<unsigned char>(c) < 0x20)) c = '?';
    LogAlways("%s %s %s\n", "Brána", variant, version);
    char type[8];
    ShortFieldText(p.typeNumber, 3, type, sizeof type);
    LogAlways("%s %s\n", "Typové číslo : ", type);
    if (link->peerProtocol < 3) link->peerVersion = p.programVersion;
    if (p.programVersion > 10) LogMasked(LOG_LINK, "Poradove cislo : %d\n", p.lineNumber);
    if (OwnInstallType() == 4) IncrementPdfCounter();
    static const char* const kTypes[] = {"?", "WIN32", "WIN16", "UNIX", "DOS"};
    // A program type above 4 is shown as "?", which also keeps the index inside the table.
    LogMasked(LOG_LINK, "Program type : %s\n", kTypes[p.programType <= 4 ? p.programType : 0]);
    MakePeerInputFolder(s->peerInputFolder, s->peerFolderName);
}

int SendSeznamDate(SessionContext* s) {
    LinkContext* link = s->link;
    if (!s->summary) s->summary = &s->localSummary;
    DescriptionRecord& own = s->ownDescription;
    std::memset(&own, 0, sizeof own);
    int result = 0;
    const std::string gate = Gate();
    const std::string peer = Lower(s->peerName);

    // One byte longer than the stored name, which may fill its field completely. The lowered name
    // is also written back to the summary, so later users see the same spelling.
    char listName[sizeof s->summary->ListName + 1] = {};
    std::memcpy(listName, s->summary->ListName, sizeof s->summary->ListName);
    for (char& c : listName) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::memcpy(s->summary->ListName, listName, sizeof s->summary->ListName);
    std::string path = gate + listName + ".see";
    LogMasked(LOG_LINK, "Exportni seznam : %s\n", path.c_str());
    // When the file is missing the fields stay 0, which tells the peer that there is no such list
    // here.
    if (StatInto(path, &own.exportSize, &own.exportTime)) LogMasked(LOG_LINK, "Exportni seznam O.K.\n");
    path = gate + peer + ".gou";
    LogMasked(LOG_LINK, "GOU : %s\n", path.c_str());
    if (StatInto(path, nullptr, &own.gouTime)) LogMasked(LOG_LINK, "GOU O.K.\n");
    const std::string ownName = OwnName();
    if (ownName.compare(0, 6, "VANZEQ") == 0 || OwnInstallType() == 4) {
        const char* root = DataRootField();
        std::string base = std::string(root ? root : "") + ownName;
        StatInto(base + ".vsa", nullptr, &own.vsaTime);
        StatInto(base + ".vse", nullptr, &own.vseTime);
    }
    SetShortField(own.version, 4, "3.00");
    own.plainTransfer = 0;
    SetShortField(own.phone, 30, ComposeOwnNumber(FaxGlobPtr ? FaxGlobPtr->MyPhoneNumOffset : 0).c_str());
    own.installType = OwnInstallType();
    own.programVersion = kDescriptionProgramVersion;
    own.cipherWish = EncryptWish();
    own.compress = link->compressOn;
    SetShortField(own.typeNumber, 3, "AAA");
    // The starting value on both ends. Only CheckCaller changes it, so what the calling end sends
    // is always this state.
    own.passwordState = PASSWORD_REFUSED;
    std::memcpy(own.variantId, VariantPeerId, 8);
    if (PostOfficeCfg) {
        char id[16];
        ShortFieldText(PostOfficeCfg->Record.GatewayUserId, 8, id, sizeof id);
        // NUL-padded, not NUL-terminated when the id fills the field.
        std::memset(own.mailboxId, 0, sizeof own.mailboxId);
        std::memcpy(own.mailboxId, id, strnlen(id, sizeof own.mailboxId));
    }
    own.lineNumber = FaxGlobPtr ? FaxGlobPtr->LineNumber : 0;
    own.programType = 1;
    // The times of the lists already received from this peer. They let the peer see what is out of
    // date, and peerExportTime also enters the salt in MakeSessionKey.
    StatInto(gate + peer + ".sev", &own.peerExportSize, &own.peerExportTime);
    StatInto(gate + peer + ".gin", nullptr, &own.ginTime);

    // The field is filled with random bytes first and keeps them if no response can be made, so it
    // has the same form in every case.
    own.response[0] = kChallengeSize;
    FillRandom(own.response + 1, kChallengeSize);
    // Despite its name this holds the password behind our response. CheckAnswer copies it into
    // sessionKey once the peer has accepted it.
    std::memset(s->passwordState, 0, sizeof s->passwordState);
    if (link->peerProtocol > 1) {
        const std::string heo = gate + peer + ".heo";
        uint8_t response[33];
        std::memcpy(response, own.response, sizeof response);
        uint8_t pw[17] = {};
        // Works on a copy of the response so that a failure leaves the random bytes as they were.
        // Response and password are taken over together or not at all.
        if (MakeFor(link->peerVersion)(heo.c_str(), &s->peerIdentification.challengeLength, response, pw) == 0) {
            std::memcpy(own.response, response, sizeof response);
            std::memcpy(s->passwordState, pw, sizeof s->passwordState);
        }
        std::memset(pw, 0, sizeof pw);
    }

    if (s->role == kSessionAnswering) {
        if (!ReceivePacket(link, 0) || link->packetType != '!') return 0;
        // Must run before our description is copied for sending, because it enters the password
        // state and possibly a new gouTime into it.
        if (!CheckCaller(s)) return 0;
    }
    // Zero times make the peer treat its lists as missing here. They are cleared in own and not
    // just in the packet, because MakeSessionKey reads own and both ends must use the same values.
    if (s->ownOfficeFlagged || (s->packages && s->packages->OwnOfficeFlagged)) {
        own.peerExportTime = 0;
        own.ginTime = 0;
    }
    // Byte order and protection are applied to a copy only; own stays in its normal form for
    // MakeSessionKey and AddVanLists.
    DescriptionRecord wire = own;
    FixDescriptionByteOrder(&wire);
    if (link->peerProtocol > 2) ProtectDescription(&wire);
    std::memcpy(link->sendBuffer, &wire, kDescriptionSize);
    if (!SendPacket(link, '!', kDescriptionSize)) return 0;
    switch (link->ackKind) {
    case ACK_KIND_ACK:
        // A bare acknowledgement is enough for the answering end, which has already checked the
        // caller. The calling end still needs the peer's '!' and keeps the result 0 without it.
        if (s->role == kSessionAnswering) result = 1;
        break;
    case ACK_KIND_ERROR:
        return 0;
    case ACK_KIND_PACKET:
        if (link->packetType == '!' && s->role != kSessionAnswering) {
            if (!CheckAnswer(s)) return 0;
            result = 1;
        } else if (link->packetType == '1') {
            WriteLinkByte(link, LINK_ACK);
            return 0;
        } else if (link->packetType == ';') {
            // A packet with fewer than two bytes carries no reason; code 0 then leads to the
            // general message.
            uint16_t code = link->receivedLength >= 2 ? PacketWord(link) : 0;
            LogRefusal(s, code);
            WriteLinkByte(link, LINK_ACK);
            return 0;
        }
        break;
    default:
        break;
    }
    // Comes last because it compares the times in both descriptions, and the peer's is known on
    // both ends only by now.
    AddVanLists(s);
    return result;
}
