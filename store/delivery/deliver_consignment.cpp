// Delivery of one received consignment by its cover record.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/kalvex32/kalvex32.h"
#include "store/archive/period_archive.h"
#include "store/codepage/codepage.h"
#include "store/delivery/delivery.h"
#include "store/util/engine_services.h"
#include "store/delivery/delivery_internal.h"
#include "store/directory/address_cache.h"
#include "store/directory/users.h"
#include "store/network/password_files.h"
#include "store/network/server_attachment.h"
#include "store/notices/local_notice.h"
#include "store/outgoing/outgoing.h"
#include "store/rfc822/mail_address.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/timer.h"
#include "store/util/win_text.h"

using namespace delivery;

namespace {

constexpr WinText kRetranslation("Retranslace");
constexpr WinText kCommunication("Komunikace");
constexpr WinText kError("chyba ");
constexpr WinText kRemoteRefused("Do schránky je zakázán přístup vzdáleným klientem MailZeq.");
constexpr WinText kMailbox("Schránka :");
constexpr WinText kWrongPassword("chybné heslo");
constexpr WinText kWrongPasswordNotice("Pro přístup vzdáleným klientem bylo použito nespravné uživatelské heslo.");
constexpr WinText kNoOfficeInfo("Chyba čtení informací o poštovním úřadu.");
constexpr WinText kNoRights("Pro retranslaci zásilky nemxe1te dostatečná uživatelská práva.");
constexpr WinText kFaxFailed("Chyba při vytváření faxu.");
constexpr WinText kQueued("Byla zařazena pro odeslání.");
constexpr WinText kQueuedTitle("Zařazeno : ");
constexpr WinText kIncomplete("Chyba při kompletaci zásilky ID :");
constexpr WinText kCannotCopy("Nelze kopírovat");
constexpr WinText kStaysUndelivered("Zásilka zůstala nedoručena ve vstupní frontě.");
constexpr WinText kNotIntoUnsorted("nelze do nezařa");
constexpr WinText kIntoUnsortedFailed("zásilky do NeZařazene pošty");
constexpr WinText kIntoUnsorted("Zásilka byla doručena do nezařazené pošty.");
constexpr WinText kWarning("Upozornění");
constexpr WinText kArchiveFailed("Chyba při archivaci přijaté zásilky.");
constexpr WinText kSendingRefused("posílání zakázáno");
constexpr WinText kSendingRefusedNotice("Do schránky je zakázáno posílání zásilek.");
constexpr WinText kUnsafeName("Zásilka má nepřípustné jméno účastníka nebo pošty.");

// In the packed DOS form the upper word 0x0021 is year 0 after 1980, month 1 and day 1; the lower
// word 0 is midnight.
constexpr uint32_t kPotFileTime = 0x00210000;   // 1 January 1980 00:00
constexpr int kMaxTransitHops = 16;

// EqualNoCase returns 0 for equal texts, like a comparison, so the test against 0 is right and
// must not be dropped.
bool SameOffice(const std::string& a, const std::string& b) { return EqualNoCase(a.c_str(), b.c_str()) == 0; }

std::string Name(const PostOfficeConfig* c) { return Lp(c->Record.PostOfficeName, 8); }

// Keeps the closing slash, so a file name can be appended directly. A path without a folder gives
// an empty text.
std::string FolderOfPath(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The result is lowered and cut at the last dot: "C:\in\0000AB12.ZAS" gives "0000ab12".
std::string BaseOfPath(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return Lower(dot == std::string::npos ? name : name.substr(0, dot));
}

// Lowered and without the dot.
std::string Ext(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
}

// The carrier's bytes at cover offsets 72..80 (delivery confirmation fields).
void SetConfirmedIdentity(CoverRecord* cover) {
    // The carrier record starts at offset 71 with its length byte, so these nine bytes lie over
    // the first characters of the carrier's name. They hold the number, the time and the identity
    // byte, in this order; whatever text stood there is lost.
    uint8_t* p = reinterpret_cast<uint8_t*>(cover);
    std::memcpy(p + 72, &cover->FirstNumber, 4);
    std::memcpy(p + 76, &cover->FirstTime, 4);
    p[80] = cover->IdentityByte;
}

uint32_t At32(const CoverRecord* cover, size_t offset) {
    // Copied bytewise because the packed record gives no promise of alignment for an offset.
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(cover) + offset, 4);
    return v;
}

// Carries one delivery from start to end and is used once. Run settles who the addressee is and
// whether the consignment is forwarded, Deliver copies the files and writes the new cover, and
// Archive finishes or undoes the work. The three share their findings through the flags and paths
// below, so their order matters.
class Delivery {
public:
    // The texts are copied, with null taken as empty. The offices, the read key, the cover and
    // replyTo are kept as pointers: they must outlive Run, which also writes through some of them.
    Delivery(PostOfficeConfig* a, PostOfficeConfig* b, const char* coverPath, const char* homeFolder,
             uint8_t* readKeyBase, const char* peerOffice, CoverRecord* cover, const CoverRecord* replyTo,
             uint32_t number)
        : a_(a), b_(b), coverPath_(coverPath), homeFolder_(homeFolder ? homeFolder : ""), readKey_(readKeyBase),
          peer_(peerOffice ? peerOffice : ""), cover_(cover), replyTo_(replyTo), number_(number) {}

    // Returns 1 when the consignment is dealt with, which includes a refusal or a silent drop, and
    // 0 when it was not delivered.
    int32_t Run();

private:
    void Notice(PostOfficeConfig* through, const std::string& text, const std::string& subject) {
        SendLocalNotice(through, cover_, text.c_str(), subject.c_str(), "", 0, 0);
    }
    std::string S1() const { return std::string(forward_ ? kRetranslation.c_str() : kCommunication.c_str()) + " - " + kError.c_str(); }
    std::string S2() const { return std::string(forward_ ? kRetranslation.c_str() : kCommunication.c_str()) + kError.c_str(); }
    int32_t Refuse();
    int CheckPassword();
    int CheckRights();
    int ConnectionKind(uint16_t* kind);
    int FindAddresseeInAdrFile();
    int32_t Deliver();
    int32_t Archive(const std::string& coverFile);
    // Sets the key and the mode for the incoming files together. The mode comes from the cover, so
    // this serves for reading them only until step 11 puts the new mode into the cover.
    void SetKeys0() {
        SetCipherKeySet0(readKey_, keyNumber_);
        CipherReadMode = cover_->CipherMode;
    }
    void StatusEntry();

    PostOfficeConfig* a_;
    PostOfficeConfig* b_;
    std::string coverPath_;
    std::string homeFolder_;
    // The caller's 17-byte buffer. Run fills it from the first office's key field when its first
    // byte is 0, and the caller sees that change.
    uint8_t* readKey_;
    std::string peer_;
    CoverRecord* cover_;
    const CoverRecord* replyTo_;
    // Number for the new consignment, or 0 to have new ids made.
    uint32_t number_;

    // File number for reading the incoming files: 0 except for a reply, where it comes from the
    // addressee id of the message replied to.
    int32_t keyNumber_ = 0;
    std::string keptHome_;
    Timer t1_{}, t2_{};
    // remote_: the sender belongs to the second office and the fourth participant has an id.
    // forward_: the addressee's office is not the second one. rmv_: the first office has install
    // type 4, which skips the mailbox and remote-client checks. report_: the cover is a delivery
    // report.
    bool remote_ = false, forward_ = false, rmv_ = false, report_ = false;
    uint16_t senderFlags_ = kLekDefaultFlags;
    // Used only for its number, time and identity fields; it is not written out as a record.
    CoverRecord newCover_{};
    // Eight hexadecimal digits and a NUL: the base name of every file the delivery creates.
    char n_[9] = "";
    // unsorted_ sends the files to the "nezaraz" folder. known_ becomes true once the user is
    // confirmed or a file has been copied; from then on a failure ends the delivery and no longer
    // diverts it to the unsorted folder.
    bool unsorted_ = false, known_ = false;
    // The mode the parts were really written in. It ends up in the new cover, where later readers
    // look for it.
    uint8_t writtenMode_ = 0;
    std::string incoming_, base_;
    std::string lastPath_;
    // Path of the confirmation file while one exists, otherwise empty. Archive uses it to take the
    // confirmation back.
    std::string potPath_;
    // Running total of the bytes of all copied files for the status display, whatever kind of
    // consignment it is.
    int32_t faxBytes_ = 0;
};

// Tells both offices of the refusal and returns 1, so the caller counts the consignment as dealt
// with and does not try again.
int32_t Delivery::Refuse() {
    LogAlways("%s\n", kSendingRefused.c_str());
    Notice(a_, kSendingRefusedNotice.c_str(), S2());
    std::string addrId = Lp(cover_->Adresat.IDUcastnika, 8);
    LogMasked(LOG_DELIVERY, "Posilani zakazano v Leku !!!%s\n", addrId.c_str());
    // A remote sender who wrote to his own mailbox gets the notice through SendLocalNoticeToAll
    // instead of the ordinary one.
    if (remote_ && SameOffice(Lp(cover_->Odesilatel.IDUcastnika, 8), addrId))
        SendLocalNoticeToAll(b_, cover_, kSendingRefusedNotice.c_str(), S2().c_str(), "", 0);
    else
        Notice(b_, kSendingRefusedNotice.c_str(), S2());
    return 1;
}

// 0 the password is right.
int Delivery::CheckPassword() {
    // A length byte, the text and one byte to spare. The zeros make a password that was not
    // delivered an empty one.
    uint8_t password[kHesPasswordMax + 2] = {};
    DeliveryServiceTable().ReadCarriedPassword(cover_, password);
    // A length beyond the field is treated as an empty password, so no later step reads past the
    // buffer.
    if (password[0] > kHesPasswordMax) password[0] = 0;
    std::string senderId = Lp(cover_->Odesilatel.IDUcastnika, 8);
    int code;
    // With install type 0 an ordinary sender is checked against the server's bindery. Ids that
    // begin with 'S', and all other install types, are checked against the password file in the
    // sender's mailbox folder.
    if (b_->Record.InstallType == 0 && (senderId.empty() || senderId[0] != 'S')) {
        // On this path a single space stands for an empty password.
        if (password[0] == 1 && password[1] == ' ') password[0] = 0;
        AttachPostOfficeServer();
        char name[kBinderyNameSize] = "";
        GetBinderyName(UserIdNumber(senderId.c_str()), name);
        uint8_t lpName[kBinderyNameSize + 1];
        strC2Pascal(lpName, name);
        // Put on the same scale as the file check: 0 is right, and everything else is a failure.
        // Only 2 and 3 get a log line of their own.
        code = VerifyBinderyObjectPassword(lpName, password) ? 0 : 255;
        // Undoes the server attachment made above, whether or not the password was right.
        RestorePreferredServer();
        LogMasked(LOG_DELIVERY, "Net Verify %d\n", code);
    } else {
        std::string folder = MailboxFolderOf(b_, cover_->Odesilatel.IDUcastnika);
        // Without a mailbox folder there is no password file to ask; 2 is logged below as a file
        // that was not found, and the sender is refused.
        code = folder.empty() ? 2
                              : CheckHesPasswordOrEmpty(password, folder.c_str(), cover_->Odesilatel.IDUcastnika);
    }
    // The buffer is cleared before anything is logged or sent, on the good and the bad path alike.
    std::memset(password, 0, sizeof password);
    if (code == 0) return 0;
    LogAlways("%s : %s - %s !\n", kMailbox.c_str(), senderId.c_str(), kWrongPassword.c_str());
    LogMasked(LOG_DELIVERY, "Controla : %d\n", code);
    if (code == 2) LogMasked(LOG_DELIVERY, "Soubor MZEQ.HES nebyl nalezen\n");
    else if (code == 3) LogMasked(LOG_DELIVERY, "Soubor MZEQ.HES nelze precist.\n");
    else LogMasked(LOG_DELIVERY, "ChybneHeslo.\n");
    Notice(b_, kWrongPasswordNotice.c_str(), S1());
    return 1;
}

// 1 a kind was found.  A chain of offices reached through others is
// followed at most kMaxTransitHops steps and never through an office twice.
int Delivery::ConnectionKind(uint16_t* kind) {
    // The gate folder is a global. The loop below leaves only through break, so the line that puts
    // it back is reached on every path; a return inside the loop would lose it.
    std::string saved = GateDirField();
    std::string gate = FolderWithBackslash(NormalizePath(b_->AdresarSGate));
    SetGateDir(gate.c_str());
    LogMasked(LOG_DELIVERY, "Prava uzivatele %s\n", gate.c_str());
    std::string office = Lower(Lp(cover_->Adresat.JmenoPosty, 8));
    std::set<std::string> seen;
    int found = 0;
    for (int hop = 0; hop < kMaxTransitHops; ++hop) {
        // Names are lowered before they enter the set, so case cannot hide a repeat. A chain from
        // one office to a second and back stops on the third step, with nothing found. The name is
        // checked because it was read from a record and is used to look up the next one.
        if (!plat::IsSafeName(office) || !seen.insert(office).second) break;
        uint8_t transit[9] = {};
        if (!DeliveryServiceTable().ReadConnectionKind(office.c_str(), kind, transit)) break;
        // Kind 4 means that the office is reached through the one named in transit, so the search
        // goes on there. Another kind is the answer. When the function returns 0, the caller's
        // kind may hold a value of an unfinished chain and must not be used.
        if (*kind != 4) {
            found = 1;
            break;
        }
        office = Lower(Lp(transit, 8));
    }
    SetGateDir(saved.c_str());
    return found;
}

// 0 allowed; otherwise the refusal was sent.
int Delivery::CheckRights() {
    std::string senderId = Lp(cover_->Odesilatel.IDUcastnika, 8);
    char addrKind = static_cast<char>(cover_->Adresat.Kind);
    uint16_t rights = 0;
    std::string home = GetHomeDir();
    // The rights are looked up under the delivery's home folder; the previous one is put back at
    // once, before any branch can return.
    SetHomeDir(homeFolder_.c_str());
    int r = GetUserRights(senderId.c_str(), &rights);
    SetHomeDir(home.c_str());
    bool refused = false;
    if (r != 0) {
        LogMasked(LOG_DELIVERY, "Chyba cteni prav uzivatele %s  %hx\n", senderId.c_str(), rights);
        refused = true;
    } else {
        LogMasked(LOG_DELIVERY, "Prava uzivatele ! %s  %hx %c\n", senderId.c_str(), rights, addrKind);
        // This one bit permits everything. It returns before the priority and the kind are looked
        // at, so such a sender also keeps a high priority.
        if (rights & 0x0001) return 0;
        // Does not refuse: the consignment goes on, but with the low-priority bit in place of the
        // high one.
        if ((rights & 0x1000) && GetCoverPriority(cover_) == 2) SetCoverPriority(1, cover_);
        // From here on a set bit forbids. Rights of 0x0020 refuse a consignment of kind 'F' and
        // nothing else in this switch except network kinds that test another bit.
        switch (addrKind) {
        case 'F': refused = rights & 0x0020; break;
        case 'I': refused = rights & 0x2000; break;
        case 'M': refused = false; break;
        case 'X': refused = rights & 0x0010; break;
        case 'Z': refused = rights & 0x0004; break;
        case 'L': case 'P': case 'S': case 'V': case 'Y': {
            uint16_t kind = 0;
            // Sends its own notice and returns, so the sender does not get the general message
            // about rights as well.
            if (!ConnectionKind(&kind)) {
                Notice(b_, kNoOfficeInfo.c_str(), S1());
                return 1;
            }
            switch (kind) {
            case 0: refused = rights & 0x0004; break;
            case 1: refused = rights & 0x0008; break;
            case 2: case 3: refused = rights & 0x0040; break;
            // Either of the two bits is enough to refuse: rights of 0x0008 forbid connection kinds
            // 1 and 5 but leave kind 0 open.
            case 5: refused = rights & 0x000C; break;
            default: refused = true; break;
            }
            break;
        }
        // An addressee kind that is not listed is refused, so a new kind needs a case of its own
        // here.
        default: refused = true; break;
        }
    }
    if (!refused) return 0;
    Notice(b_, kNoRights.c_str(), S1());
    LogAlways("%s\n", kNoRights.c_str());
    return 1;
}

// 1 an addressee id was written into the cover.
int Delivery::FindAddresseeInAdrFile() {
    LogMasked(LOG_DELIVERY, "Prazdne ID : %s\n", GetHomeDir());
    LogMasked(LOG_DELIVERY, "Prazdne ID  : Pred OpenAdrFile\n");
    std::string path = incoming_ + base_ + ".adr";
    int h = -1, current = 0;
    // Relies on the key set and read mode that Run sets just before the call. A missing or
    // unreadable address file simply means that no addressee was found.
    if (OpenAdrFile(path.c_str(), &h, &current) != ADR_OK) return 0;
    LogMasked(LOG_DELIVERY, "Prazdne ID  : Po OpenAdrFile\n");
    int found = 0;
    uint16_t type, extra, length;
    // Stops at the first record that leads to a user. Each branch must leave the position at the
    // next head, either by reading the whole body or by skipping it.
    while (!found && ReadAdrRecordHead(h, current, &type, &extra, &length) == 0) {
        LogMasked(LOG_DELIVERY, "Prazdne ID  : Po GetNextAddrInfoType typ %hd  %hx\n", type, extra);
        // Records with either of the two lowest bits in their extra word are not considered as
        // addressees.
        if (extra & 0x0003) {
            SkipAdrRecord(h, length);
            continue;
        }
        LogMasked(LOG_DELIVERY, "Prazdne ID typ : Po Flgs \n");
        uint8_t id[9] = {};
        if (current && type == 3) {
            AdrRecordBody body;
            if (ReadAdrRecordBody(h, current, type, &body) != 0) break;
            // ReadAdrRecordBody takes 256 bytes for a text whatever the head says, so a longer
            // body needs its rest skipped here.
            if (length > 256) SkipAdrRecord(h, static_cast<uint16_t>(length - 256));
            char text[257];
            std::string t = Lp(body.Text, 255);
            std::snprintf(text, sizeof text, "%s", t.c_str());
            char to[256];
            FirstToAddress(to, text);
            LogMasked(LOG_DELIVERY, "Internet Jmeno : %s\n", to);
            // The lookup expects a record with the name at a fixed offset, so a zeroed one is
            // built with only the name filled in.
            char key[kInternetNameOffset + 256] = {};
            std::snprintf(key + kInternetNameOffset, 256, "%s", to);
            if (to[0] && PassFindUserByMailName(id, key) == 0) {
                LogMasked(LOG_DELIVERY, "Internet Getuser : %s\n", Lp(id, 8).c_str());
                found = 1;
            }
        } else if (current && type == 1 && length == kX400CacheRecordSize) {
            // The consignment's own X.400 address: the user whose cache record
            // is that address, never just the first user of the cache.
            std::vector<uint8_t> address(kX400CacheRecordSize);
            // Read directly, because ReadAdrRecordBody knows no body for type 1 and would read
            // nothing.
            if (ReadCipherFile(h, address.data(), length) != length) break;
            if (PassFindX400User(id, address.data()) == 0) found = 1;
        } else {
            SkipAdrRecord(h, length);
            continue;
        }
        if (found) {
            std::string text = Lp(id, 8);
            // The id becomes a mailbox folder name, so an empty or unsuitable one does not count
            // as found and the search goes on with the next record.
            if (text.empty() || !plat::IsSafeName(text)) found = 0;
            else std::memcpy(cover_->Adresat.IDUcastnika, id, 9);
        }
    }
    // Reached on all ways out of the loop, since a cut record leaves it by break.
    CloseCipherFile(h);
    return found;
}

void Delivery::StatusEntry() {
    // A negative result means that there is no snapshot size; the package is then measured file by
    // file. PackageSize sets key set 0 and the read mode as it goes, so both may differ after this
    // call.
    int64_t snap = SnapshotBytes(incoming_, base_);
    uint32_t bytes = snap >= 0 ? static_cast<uint32_t>(snap)
                               : PackageSize(cover_->CipherMode, keyNumber_, incoming_.c_str(), base_.c_str());
    std::string m = Lp(cover_->Adresat.IDUcastnika, 8), o = Lp(cover_->Adresat.JmenoPosty, 8);
    Status(32, cover_->Number, 0, 0, static_cast<int32_t>(bytes), ElapsedSeconds(&t2_), m.c_str(), o.c_str(),
           coverPath_.c_str(), 0, ElapsedSeconds(&t2_), 2);
}

// First drops and refuses, then settles the addressee in at most two rounds, and only then hands
// over to Deliver. Nothing is copied before that point, so the early returns need no clean-up of
// files.
int32_t Delivery::Run() {
    std::string aName = Name(a_), bName = Name(b_);
    std::string addrOffice = Lp(cover_->Adresat.JmenoPosty, 8), addrId = Lp(cover_->Adresat.IDUcastnika, 8);
    // Taken before a reply rewrites the addressee, so the drops below judge the cover as it came
    // in.
    char addrKind = static_cast<char>(cover_->Adresat.Kind);
    bool own = SameOffice(addrOffice, aName);
    bool fromPeer = SameOffice(Lp(cover_->Odesilatel.JmenoPosty, 8), peer_);
    bool relayMark = cover_->Flags & COVER_RELAY;

    // 1. Drops.
    if ((addrKind == 'S' || relayMark) && fromPeer && own) return 1;
    // Eight dashes stand in place of an office or an id. Such a consignment is dropped without a
    // notice, but only for the kinds 'V' and 'Y'; other kinds go on.
    if (addrOffice == "--------" || (addrId == "--------" && own && !relayMark))
        if (addrKind == 'V' || addrKind == 'Y') return 1;

    // 2. Set-up.
    if (readKey_[0] == 0) std::memcpy(readKey_, PostOfficeKeyField(a_), 17);
    if (replyTo_) {
        // Local delivery enciphers the files of a mailbox with the number of its owner, and the
        // files of a reply are read with that same kind of number.
        keyNumber_ = static_cast<int32_t>(LpHexToNumber(replyTo_->Adresat.IDUcastnika));
        // The reply goes to the fourth participant if it has an id, otherwise to the sender. The
        // whole record is copied, so the kind has to be set after it.
        cover_->Adresat = replyTo_->Fourth.IDUcastnika[0] ? replyTo_->Fourth : replyTo_->Odesilatel;
        cover_->Adresat.Kind = 'V';
    }
    // Both guards are declared before the key sets, the office and the home folder are changed,
    // and they live until Run returns, through Deliver and Archive as well.
    CipherBasesScope cipher;
    OfficeGuard office;
    keptHome_ = office.home();
    SetKeys0();
    SetCipherKeySet1(PostOfficeKeyField(b_), 0);
    // Replaces the read mode that SetKeys0 has just taken from the cover. Step 6 sets the cover's
    // mode again before the incoming files are read.
    CipherReadMode = static_cast<uint8_t>(a_->Record.FileCipherMode);
    StartTimerMs(&t1_, 0);
    StartTimerMs(&t2_, 0);
    PostOfficeCfg = b_;
    incoming_ = FolderOfPath(coverPath_);
    base_ = BaseOfPath(coverPath_);

    // Reports the idle state on every return from here on, refusals included. It is declared after
    // the two guards and so runs before they are destroyed.
    struct IdleOnReturn {
        PostOfficeConfig* a;
        ~IdleOnReturn() { StatusIdle(a); }
    } idle{a_};

    // Names of the cover become folders below: a cover that names anything
    // but plain names is not delivered (it stays where it lies).
    if (!ParticipantNamesSafe(&cover_->Adresat) || !ParticipantNamesSafe(&cover_->Odesilatel) ||
        !ParticipantNamesSafe(&cover_->Fourth) || !plat::IsSafeName(base_)) {
        LogAlways("%s %s\n", kUnsafeName.c_str(), coverPath_.c_str());
        return 0;
    }
    // With install type 4 the flow also leaves the rounds at once and takes the local branch in
    // Deliver, even if the addressee's office is another one.
    rmv_ = a_->Record.InstallType == 4;
    remote_ = SameOffice(Lp(cover_->Odesilatel.JmenoPosty, 8), bName) && cover_->Fourth.IDUcastnika[0] != 0;
    // Marks the fourth participant as the remote client. It overwrites the office name that came
    // with the cover, after that name has been checked.
    if (remote_) SetLp(cover_->Fourth.JmenoPosty, 8, "RMZEQ");
    LogMasked(LOG_DELIVERY, "DejPostuKamPatriPodleZasu\n");
    StatusEntry();

    // A second round happens only when the address file supplied an id. It is needed because the
    // mailbox flags and the delivery-report test depend on the addressee and were passed over
    // while the id was empty.
    for (int round = 0; round < 2; ++round) {
        addrId = Lp(cover_->Adresat.IDUcastnika, 8);
        forward_ = !SameOffice(Lp(cover_->Adresat.JmenoPosty, 8), bName);
        // 3. Mailbox configuration.
        if (!rmv_) {
            if (!forward_ && !addrId.empty()) {
                std::string folder = MailboxFolderOf(b_, cover_->Adresat.IDUcastnika);
                // A user without a mailbox folder gets the default flags, so a missing mailbox is
                // not by itself judged here.
                uint16_t flags = folder.empty() ? kLekDefaultFlags : MailboxConfigFlags(folder.c_str());
                if (!(flags & LEK_ACCEPTS)) return Refuse();
            }
            if (remote_) {
                std::string sender = Lp(cover_->Odesilatel.IDUcastnika, 8);
                std::string folder = MailboxFolderOf(b_, cover_->Odesilatel.IDUcastnika);
                senderFlags_ = folder.empty() ? kLekDefaultFlags : MailboxConfigFlags(folder.c_str());
                // Overrides what the mailbox says: sender ids that begin with 'S' get the fixed
                // service flags.
                if (!sender.empty() && sender[0] == 'S') senderFlags_ = kLekServiceFlags;
            }
        }
        LogMasked(LOG_DELIVERY, "DejPostuKamPatriPodleZasu 1\n");
        report_ = IsDeliveryReport(cover_) != 0;
        // 4. Remote-client checks.
        if (remote_ && !rmv_) {
            // Runs from the cheapest test to the dearest: the flag, the password if the mailbox
            // asks for one, and the rights only when the consignment leaves this office.
            if (senderFlags_ & LEK_REMOTE_REFUSED) {
                Notice(b_, kRemoteRefused.c_str(), S1());
                return 1;
            }
            if ((senderFlags_ & LEK_PASSWORD) && CheckPassword() != 0) return 1;
            if (forward_ && CheckRights() != 0) return 1;
        }
        // 5. Delivery reports.
        LogMasked(LOG_DELIVERY, "DejPostuKamPatriPodleZasu 2\n");
        if (!forward_ && report_ && !addrId.empty()) {
            // The office and the home folder must be set before the report is applied. A report
            // for a known local addressee ends here and does not reach the mailbox as a
            // consignment.
            PostOfficeCfg = b_;
            SetHomeDir(homeFolder_.c_str());
            ApplyDeliveryReport(cover_);
            return 1;
        }
        // 6. The new number.
        PostOfficeCfg = b_;
        SetHomeDir(homeFolder_.c_str());
        LogMasked(LOG_DELIVERY, "Spousteci %s\n", GetHomeDir());
        if (number_ == 0) {
            FillNewCoverIds(n_, &newCover_);
        } else {
            // The given number becomes both the file name and the identity: 0xAB12 gives the base
            // name "0000ab12".
            std::snprintf(n_, sizeof n_, "%08lx", static_cast<unsigned long>(number_));
            newCover_.Number = newCover_.FirstNumber = number_;
            newCover_.FirstTime = NowStamp();
            newCover_.IdentityByte = cover_->IdentityByte;
        }
        // Needed before FindAddresseeInAdrFile, which opens the address file with whatever key set
        // 0 and read mode are in force.
        SetKeys0();
        LogMasked(LOG_DELIVERY, "DejPostuKamPatriPodleZasu 3\n");
        // An id is needed only for local delivery, so a forwarded consignment goes on without one.
        if (rmv_ || forward_ || !addrId.empty()) break;
        // 7. The addressee from the address file.
        if (round == 1 || !FindAddresseeInAdrFile()) {
            // The consignment is not refused for lack of an addressee; it goes to the unsorted
            // folder.
            unsorted_ = true;
            break;
        }
    }
    return Deliver();
}

// Puts the parts in place first and the cover after them, then the confirmation, then the archive.
// Each failure on the way deletes what has been created under the new name, so a result of 0 does
// not leave half a consignment at the target.
int32_t Delivery::Deliver() {
    std::string bGate = FolderWithBackslash(b_->AdresarSGate);
    std::string addrId = Lp(cover_->Adresat.IDUcastnika, 8);
    std::string subject = Lp(cover_->Subject, 60);
    std::string newCoverPath;
    bool faxDone = false;

    if (forward_ && !rmv_) {
        // 8. Forwarding.
        LogMasked(LOG_DELIVERY, "Retranslace posta %s !=  %s\n", Lp(cover_->Adresat.JmenoPosty, 8).c_str(),
                  Name(b_).c_str());
        LogMasked(LOG_DELIVERY, "Retranslace posta %s   %c\n", peer_.c_str(), cover_->Adresat.Kind);
        LogMasked(LOG_DELIVERY, "Retranslace posta %s\n", GetHomeDir());
        char converted[64];
        // The copy is converted in place, which leaves the subject in the cover as it was. 64
        // bytes hold the 60 characters and the NUL.
        std::snprintf(converted, sizeof converted, "%s", subject.c_str());
        ConvertCp4(converted, 1);
        std::string queuedTitle = std::string(kQueuedTitle.c_str()) + converted;
        // Applies when the second office names no fax office of its own. The engine builds the fax
        // from the consignment itself, so steps 10 to 12 are passed over and only the path of the
        // new cover is noted for the archive.
        if (cover_->Adresat.Kind == 'F' && b_->Record.FaxGatewayOffice[0] == 0) {
            int made = EngineServices.CreateFaxFromConsignment(a_, b_, coverPath_.c_str(), n_,
                                                                       reinterpret_cast<uint8_t*>(cover_), readKey_);
            if (!made) Notice(b_, kFaxFailed.c_str(), S2());
            else Notice(b_, kQueued.c_str(), queuedTitle);
            newCoverPath = bGate + "vystupni\\" + n_ + ".zas";
            faxDone = true;
        } else {
            EngineServices.RestampCover(coverPath_.c_str(), reinterpret_cast<uint8_t*>(cover_), n_, 0,
                                                PostOfficeKeyField(b_));
            // Senders of kind 'G' are not told that their consignment was queued.
            if (cover_->Odesilatel.Kind != 'G') Notice(b_, kQueued.c_str(), queuedTitle);
        }
    } else if (!forward_ || rmv_) {
        // 9. Local delivery.
        LogMasked(LOG_DELIVERY, "Normal posta %s / %s\n", Lp(cover_->Odesilatel.JmenoPosty, 8).c_str(), peer_.c_str());
        // Checked before the first copy. A result of 0 leaves the incoming files alone, so the
        // delivery can be tried again when the rest has arrived.
        if (!IsConsignmentComplete(incoming_.c_str(), cover_, base_.c_str())) {
            LogAlways("%s %s.\n", kIncomplete.c_str(), base_.c_str());
            return 0;
        }
    }

    std::string tf;
    if (!faxDone) {
        // 10. The files.
        SetKeys0();
        writtenMode_ = static_cast<uint8_t>(b_->Record.FileCipherMode);
        CipherWriteMode = writtenMode_;
        if (!forward_) {
            // Removed before the folder is listed, otherwise it would be copied to the mailbox
            // with the other parts.
            plat::RemoveFile(incoming_ + base_ + ".ret");
            if (!unsorted_ && !addrId.empty() && addrId[0] != 'S') {
                uint32_t id = UserIdNumber(addrId.c_str());
                bool isKnown = true;
                char name[64] = "";
                // Type 0 asks the user records, types 1 and 2 the account files. For other types
                // the user is taken as existing.
                switch (b_->Record.InstallType) {
                case 0: isKnown = PassFindUserRecord(id) == 0; break;
                case 1: case 2: isKnown = ReadAccountFile(name, id) == 0; break;
                default: break;
                }
                if (!isKnown) {
                    LogMasked(LOG_DELIVERY, "Neni v Mail seznamech %s  %s\n", addrId.c_str(),
                              Lp(cover_->Adresat.JmenoUcastnika, 30).c_str());
                    unsorted_ = true;
                } else {
                    known_ = true;
                }
            }
            if (addrId.empty()) unsorted_ = true;
        }
        // For the copying the first office and the home folder kept at set-up are in force;
        // Archive switches back to the second office and the delivery's home folder.
        SetHomeDir(keptHome_.c_str());
        PostOfficeCfg = a_;
        std::string mailbox = MailboxFolderOf(b_, cover_->Adresat.IDUcastnika);
        if (!forward_ && !unsorted_ && mailbox.empty()) unsorted_ = true;
        if (!unsorted_ && !forward_ && !FolderExists(mailbox.c_str())) MakeDirs(NoSlash(mailbox).c_str());
        int32_t addrNumber = static_cast<int32_t>(UserIdNumber(addrId.c_str()));
        // Worked out anew at each call, because unsorted_ can still change inside the loop. A
        // target stored once before the loop would point to the wrong folder after such a change.
        auto targetFolder = [&]() {
            if (forward_) return bGate + "vystupni\\";
            if (unsorted_) return bGate + "nezaraz\\";
            return mailbox;
        };
        std::vector<std::string> names;
        ListNames(incoming_, base_ + ".*", names);
        for (const std::string& f : names) {
            std::string lower = Lower(f);
            std::string source = incoming_ + f;
            // Only the extension is taken over: with "0000ab12" as the new name, "00001234.sou"
            // becomes "0000ab12.sou".
            std::string target = targetFolder() + n_ + "." + Ext(f);
            if (forward_) {
                // Outgoing and unsorted files are written with file number 0, mailbox files with
                // the addressee's number. The cover written in step 11 follows the same rule
                // through coverKey.
                SetCipherKeySet1(PostOfficeKeyField(b_), 0);
                if ((cover_->Flags & COVER_FORWARD_CIPHER) && b_->Record.FaxGatewayOffice[0] == 0) {
                    // The mode stays changed for all later files and is noted, so that the cover
                    // will name the mode the parts really have.
                    writtenMode_ = b_->Record.ForwardCipherMode;
                    CipherWriteMode = writtenMode_;
                }
            } else if (unsorted_) {
                SetCipherKeySet1(PostOfficeKeyField(b_), 0);
            } else {
                SetCipherKeySet1(PostOfficeKeyField(b_), addrNumber);
            }
            Status(32, 0, 0, 0, -1, ElapsedSeconds(&t1_), nullptr, nullptr, source.c_str(), -1, ElapsedSeconds(&t2_), 2);
            // Covers, old and new, are not copied: step 11 writes the cover itself. A ".spl" part
            // is left out only when the two offices differ. The test looks for the extension
            // anywhere in the name.
            if (lower.find(".zas") != std::string::npos || lower.find(".vyb") != std::string::npos ||
                lower.find(".pot") != std::string::npos || lower.find(".~zs") != std::string::npos ||
                (lower.find(".spl") != std::string::npos && a_ != b_))
                continue;
            int r = CopyToMailbox(source.c_str(), target.c_str(), source.c_str(), target.c_str(), 1);
            if (r == 0) {
                // One file now lies in the target folder, so the consignment can no longer be
                // diverted without being split over two folders.
                known_ = true;
            } else {
                LogAlways("%s %s %s %s : %d.\n", kCannotCopy.c_str(), source.c_str(), "na", target.c_str(), r);
                if (forward_) {
                    DeleteByMask((bGate + "vystupni\\" + n_ + ".*").c_str());
                    return 0;
                }
                // After the first copied file, or when the target is already the unsorted folder,
                // there is nowhere else to go: all copies are deleted and the incoming files stay
                // for another attempt.
                if (known_ || unsorted_) {
                    LogAlways("%s\n", kStaysUndelivered.c_str());
                    DeleteByMask((targetFolder() + n_ + ".*").c_str());
                    return 0;
                }
                // Reached only when the very first copy fails for a user who was not confirmed.
                // This file is tried again in the unsorted folder with file number 0, and the
                // files after it follow there.
                unsorted_ = true;
                SetCipherKeySet1(PostOfficeKeyField(b_), 0);
                target = bGate + "nezaraz\\" + n_ + "." + Ext(f);
                r = CopyToMailbox(source.c_str(), target.c_str(), source.c_str(), target.c_str(), 1);
                if (r != 0) {
                    LogMasked(LOG_DELIVERY, "%s : %d\n", kNotIntoUnsorted.c_str(), r);
                    DeleteByMask((bGate + "nezaraz\\" + n_ + ".*").c_str());
                    return 0;
                }
            }
            uint32_t size = 0, time = 0;
            StatFile(target.c_str(), &size, &time);
            faxBytes_ += static_cast<int32_t>(size);
            lastPath_ = target;
            Status(32, 0, static_cast<int32_t>(size), static_cast<int32_t>(size), -1, ElapsedSeconds(&t1_), nullptr,
                   nullptr, nullptr, faxBytes_, ElapsedSeconds(&t2_), 2);
        }
        if (remote_ && !rmv_) {
            // Must run before step 11, which gives a forwarded remote consignment new ids. The
            // nine bytes thus keep the number and time under which the sender knows it, and both
            // the cover and the confirmation carry them.
            SetConfirmedIdentity(cover_);
            LogMasked(LOG_DELIVERY, "Remote : %s\n", base_.c_str());
            LogMasked(LOG_DELIVERY, "Remote : %lx\n", static_cast<unsigned long>(cover_->FirstNumber));
            LogMasked(LOG_DELIVERY, "Remote : %lx\n", static_cast<unsigned long>(cover_->FirstTime));
        }
        tf = NoSlash(targetFolder());
        // For offices whose name begins with "VANZEQ" the copies are tested as well. If a part is
        // lacking the copies are deleted, and the incoming consignment is moved to the folder
        // "vadne"; the result is 1 only if that move succeeds.
        if (Name(a_).rfind("VANZEQ", 0) == 0 && !IsConsignmentComplete(tf.c_str(), cover_, n_)) {
            DeleteByMask((tf + "\\" + n_ + ".*").c_str());
            LogAlways("%s %s.\n", kIncomplete.c_str(), base_.c_str());
            char defective[kDosPathSize * 2];
            std::snprintf(defective, sizeof defective, "%svadne%c", FolderWithBackslash(GateDirField()).c_str(), '\\');
            if (!FolderExists(defective)) MakeDirs(NoSlash(defective).c_str());
            SetCipherKeySet1(PostOfficeKeyField(a_), 0);
            CipherWriteMode = 0;
            return MoveConsignment(incoming_.c_str(), base_.c_str(), defective, 0, 0, cover_) == 1 ? 1 : 0;
        }

        // 11. The new cover record, written last and renamed into place.
        CipherReadMode = CipherWriteMode = 0;
        SetKeys0();
        // SetKeys0 takes the read mode from the cover, so it has to be set to 0 again after that
        // call.
        CipherReadMode = 0;
        int32_t coverKey = (forward_ || unsorted_) ? 0 : addrNumber;
        if (forward_) {
            // Both branches clear the on-line mark. Forwarding sets the forwarded mark, and local
            // delivery removes one left by an earlier office.
            cover_->Flags = static_cast<uint16_t>((cover_->Flags & ~COVER_ON_LINE) | COVER_FORWARDED);
        } else {
            cover_->Flags &= static_cast<uint16_t>(~(COVER_ON_LINE | COVER_FORWARDED));
        }
        // From here on the cover describes the new files and no longer the incoming ones, which
        // must not be read by its mode any more.
        cover_->CipherMode = writtenMode_;
        cover_->Created = NowStamp();
        // The number is read back from the file name, so the name and the record cannot differ.
        cover_->Number = HexToNumber(n_);
        cover_->Counter = static_cast<uint16_t>(ElapsedSeconds(&t1_));
        if (remote_ && forward_ && !rmv_) {
            // A consignment that a remote client sends on through this office starts a new
            // identity. The old one survives in the carrier's bytes 72 to 80.
            cover_->Number = newCover_.Number;
            cover_->FirstNumber = newCover_.FirstNumber;
            cover_->FirstTime = newCover_.FirstTime;
            cover_->IdentityByte = newCover_.IdentityByte;
        }
        newCoverPath = tf + "\\" + n_ + ".zas";
        if (WriteCoverAtomically(cover_, newCoverPath, PostOfficeKeyField(b_), coverKey, 0)) {
            // The file's time is made equal to the creation stamp in the record. A failure is only
            // logged, since the cover itself is complete.
            if (SetFileDosTime(newCoverPath.c_str(), cover_->Created) != 0)
                LogMasked(LOG_DELIVERY, "Nelze nastavit datum cas : %s %s", newCoverPath.c_str(),
                          DosDateTimeText(cover_->Created));
        } else if (known_ || unsorted_ || forward_) {
            LogAlways("%s\n", kStaysUndelivered.c_str());
            DeleteByMask((tf + "\\" + n_ + ".*").c_str());
            return 0;
        } else {
            // At this point no part has been copied, or known_ would be true. So the cover alone
            // can move to the unsorted folder, and nothing is left behind in the mailbox.
            cover_->Flags &= static_cast<uint16_t>(~(COVER_ON_LINE | COVER_FORWARDED));
            unsorted_ = true;
            newCoverPath = bGate + "nezaraz\\" + n_ + ".zas";
            if (!WriteCoverAtomically(cover_, newCoverPath, PostOfficeKeyField(b_), 0, 0)) {
                LogAlways("%s %s\n", kCannotCopy.c_str(), kIntoUnsortedFailed.c_str());
                DeleteByMask((bGate + "nezaraz\\" + n_ + ".*").c_str());
                return 0;
            }
        }

        // 12. Confirmation and notices.
        if (remote_ && !rmv_ && (cover_->Flags & COVER_CONFIRM_REQUESTED)) {
            std::string folder = MailboxFolderOf(b_, cover_->Odesilatel.IDUcastnika);
            if (!folder.empty()) {
                // The confirmation is the same cover record, stored under the new name in the
                // sender's mailbox and enciphered with the sender's number in place of the
                // addressee's.
                potPath_ = folder + n_ + ".pot";
                int32_t senderKey = static_cast<int32_t>(LpHexToNumber(cover_->Odesilatel.IDUcastnika));
                if (WriteCoverAtomically(cover_, potPath_, PostOfficeKeyField(b_), senderKey, 0)) {
                    LogMasked(LOG_DELIVERY, "Do potu pisu : %s  %lx\n", base_.c_str(),
                              static_cast<unsigned long>(At32(cover_, 72)));
                    LogMasked(LOG_DELIVERY, "Do potu pisu : %s  %lx\n", base_.c_str(),
                              static_cast<unsigned long>(At32(cover_, 76)));
                    LogMasked(LOG_DELIVERY, "Do potu pisu : %s  %d\n", base_.c_str(),
                              reinterpret_cast<uint8_t*>(cover_)[80]);
                    SetFileDosTime(potPath_.c_str(), kPotFileTime);
                } else {
                    // An empty path tells Archive that there is no confirmation to remove. Failing
                    // to write one does not stop the delivery.
                    potPath_.clear();
                }
            }
        }
    }
    Status(33, 0, 0, 0, 0, 0, nullptr, nullptr, (lastPath_.empty() ? newCoverPath : lastPath_).c_str(), 0, 0, 2);
    if (unsorted_ && a_ != b_) Notice(a_, kIntoUnsorted.c_str(), S2());
    // An ordinary forwarded consignment is finished here. Only local deliveries and those of
    // remote clients go on to the archive.
    if (forward_ && !remote_) return 1;
    return Archive(newCoverPath);
}

int32_t Delivery::Archive(const std::string& coverFile) {
    // Takes off the four characters of ".zas"; every path passed in ends with them. What remains
    // serves both as the archive's source and as the mask for undoing the delivery.
    std::string p = coverFile.substr(0, coverFile.size() - 4);
    if (remote_ && !rmv_) {
        LogMasked(LOG_DELIVERY, "OdRemota : %s\n", p.c_str());
        // The mode is by now the one the copies were written in, because step 11 put it into the
        // cover.
        CipherReadMode = CipherWriteMode = cover_->CipherMode;
    }
    if (!(remote_ && forward_ && cover_->Adresat.Kind == 'F'))
        cover_->Adresat.Kind = (remote_ && forward_) ? 'V' : 'L';
    PostOfficeCfg = b_;
    SetHomeDir(homeFolder_.c_str());
    int content, attach;
    uint8_t options = static_cast<uint8_t>(b_->Record.ArchiveOptions & 0xFF);
    uint8_t coverOnlyBit;
    // A forwarded consignment gets this far only when it came from a remote client. The kind was
    // settled just above, so 'F' here can only be such a client's fax.
    if (forward_ && !rmv_) {
        if (cover_->Adresat.Kind == 'F') {
            content = attach = ConfigFlagWord(b_, kFlagWordForwardFax);
        } else {
            content = ConfigFlagWord(b_, kFlagWordForwardContent);
            attach = ConfigFlagWord(b_, kFlagWordForwardAttach);
        }
        coverOnlyBit = 0x04;
    } else {
        content = ConfigFlagWord(b_, kFlagWordDeliveredContent);
        attach = ConfigFlagWord(b_, kFlagWordDeliveredAttach);
        coverOnlyBit = 0x02;
    }
    // The option keeps attachments out of the archive and reduces the content setting to 1:
    // settings of 3 and 2 become 1 and 0. A content setting of 0 stays 0, and a consignment with a
    // requested confirmation keeps both settings.
    if ((options & coverOnlyBit) && !(cover_->Flags & COVER_CONFIRM_REQUESTED)) {
        if (content != 0) content = 1;
        attach = 0;
    }
    LogMasked(LOG_DELIVERY, "Archivuji : %s  %s  %d  %lx  %c  %lx  %lx\n", p.c_str(),
              Lp(cover_->Adresat.IDUcastnika, 8).c_str(), cover_->CipherMode,
              static_cast<unsigned long>(cover_->Number), cover_->Adresat.Kind,
              static_cast<unsigned long>(cover_->FirstTime), static_cast<unsigned long>(cover_->FirstNumber));
    LogMasked(LOG_DELIVERY, "Archivuji : %d(dopisy)  %d(soubory)\n", content, attach);
    if (ArchiveConsignment(cover_, p.c_str(), content, attach) == ARCHIVE_DONE) {
        SetHomeDir(keptHome_.c_str());
        return 1;
    }
    LogMasked(LOG_DELIVERY, "Chyba pri archivaci prijate zasilky.\n");
    LogAlways("%s\n", kStaysUndelivered.c_str());
    // Removes the cover and all parts under the new name. The incoming files are not touched, so
    // the return of 0 leaves the consignment to be delivered again.
    DeleteByMask((p + ".*").c_str());
    // The delivery is undone whole: its confirmation goes as well.
    if (!potPath_.empty()) plat::RemoveFile(potPath_);
    if (Name(a_).rfind("VANZEQ", 0) == 0)
        SendLocalNoticeToAll(b_, cover_, kStaysUndelivered.c_str(), kWarning.c_str(), kArchiveFailed.c_str(), 0);
    return 0;
}

}  // namespace

int32_t DejPostuKamPatriPodleZasu(PostOfficeConfig* officeA, PostOfficeConfig* officeB, const char* coverPath,
                                  const char* homeFolder, uint8_t* readKeyBase, const char* peerOffice,
                                  CoverRecord* cover, const CoverRecord* replyTo, uint32_t number) {
    // The home folder, the peer office and replyTo may be null; the constructor and Run allow for
    // that. The cover is not only read: a delivery rewrites its addressee, ids, flags and mode, so
    // the caller must not count on its old contents.
    if (!officeA || !officeB || !coverPath || !readKeyBase || !cover) return 0;
    Delivery d(officeA, officeB, coverPath, homeFolder, readKeyBase, peerOffice, cover, replyTo, number);
    return d.Run();
}
