/*
 * Serves one request that a client sends to a mailbox and answers it with entries in the
 * delivery's hand-out list and, where needed, a letter. ProcessMailboxRequest builds a Request,
 * whose Run passes through a fixed chain of stages: the letter is read, the mailbox found,
 * permissions and password checked, and then each bit of the command word is acted on. The stages
 * share command_, answer_ and index_; a stage that cannot go on throws Refused, and Run goes
 * straight to Answer. Cipher keys, read mode and several folders are process-wide, so code that
 * calls other readers has to set the keys again. The contents list is not written here:
 * RegisterMailboxService hands WriteContentsList to the delivery.
 */
#include "store/mailbox_service/mailbox_service.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/kalvex32/kalvex32.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/directory/address_cache.h"
#include "store/directory/users.h"
#include "store/mailbox_service/mailbox_internal.h"
#include "store/network/password_files.h"
#include "store/network/server_attachment.h"
#include "store/notices/work_folder.h"
#include "store/delivery/delivery.h"
#include "store/util/date_time.h"
#include "store/util/engine_services.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

using mailboxsvc::CipherFile;
using mailboxsvc::ShortText;

// ---- services of the gateway ----------------------------------------------------

namespace {

// Offsets in the engine's records (byte-exact layouts).
constexpr size_t kLekFlagsOffset = 46;           // LokalEMKonfig: the flag word
constexpr size_t kInfoDescriptionOffset = 15;    // ConnectionInfo: the office's description (61)
constexpr size_t kInfoKindOffset = 76;           // ConnectionInfo: the connection kind (u16)
constexpr size_t kInfoTransitOffset = 1416;      // ConnectionInfo: the forwarding office (9)

const MailboxPasswordCalls kDefaultPasswordCalls = {::VerifyBinderyObjectPassword, ::ChangeBinderyObjectPassword};
// The pair in use for the whole process. CheckPassword and ChangePassword call through it, so a
// replacement affects every later request until SetMailboxPasswordCalls runs again.
MailboxPasswordCalls g_calls = kDefaultPasswordCalls;

// A ".gin"/".gou" record of the engine, freed on every return.
struct InfoRecord {
    // The engine hands out a heap block that is released with free, so copying is deleted: two
    // owners would free it twice. p is null when the engine gave no record, and both readers below
    // test that first.
    explicit InfoRecord(const std::string& file) : p(reinterpret_cast<uint8_t*>(EngineServices.CtiGINOUFile(file.c_str(), 0))) {}
    ~InfoRecord() { std::free(p); }
    InfoRecord(const InfoRecord&) = delete;
    InfoRecord& operator=(const InfoRecord&) = delete;
    uint8_t* p;
};

// Copies the length byte and the text as they are, so the length is still unchecked and the reader
// must cap it at 60. Without a ".gin" it returns 0 and leaves description untouched, which is why
// the caller clears it beforehand.
int ReadOfficeDescription(const std::string& office, uint8_t* description) {
    InfoRecord r(office + ".gin");
    if (!r.p) return 0;
    std::memcpy(description, r.p + kInfoDescriptionOffset, 61);
    return 1;
}

// On failure neither output is written. The kind is put together from two bytes, low one first: 04
// 00 gives 4, which is kForwardingKind. transit is a raw short string whose length byte the caller
// still has to cap at 8.
int ReadConnectionKind(const std::string& office, uint16_t* kind, uint8_t* transit) {
    InfoRecord r(office + ".gou");
    if (!r.p) return 0;
    *kind = static_cast<uint16_t>(r.p[kInfoKindOffset] | (r.p[kInfoKindOffset + 1] << 8));
    std::memcpy(transit, r.p + kInfoTransitOffset, 9);
    return 1;
}

}  // namespace

void SetMailboxPasswordCalls(const MailboxPasswordCalls* calls) {
    // Starting from the defaults means a null table restores both calls, and a table with one null
    // member replaces just the other one.
    g_calls = kDefaultPasswordCalls;
    if (!calls) return;
    if (calls->VerifyPassword) g_calls.VerifyPassword = calls->VerifyPassword;
    if (calls->ChangePassword) g_calls.ChangePassword = calls->ChangePassword;
}

// The engine call takes no folder here; it is steered through the process-wide SupportPath, which
// is exchanged for the length of the call. Anything else that reads SupportPath meanwhile would
// see the mailbox folder. The folder has to end in a backslash, as FindMailbox passes it.
uint16_t ReadMailboxFlags(const char* folder) {
    char saved[kSupportPathSize];
    std::memcpy(saved, SupportPath, sizeof saved);
    std::snprintf(SupportPath, sizeof SupportPath, "%s", folder);
    uint8_t* lek = reinterpret_cast<uint8_t*>(EngineServices.GetLokalEMKonfig(0));
    // Put back before the null test, so that both ways out leave SupportPath as it was.
    std::memcpy(SupportPath, saved, sizeof saved);
    if (!lek) return kDefaultMailboxFlags;
    // Low byte first: the bytes 34 12 at the offset give 0x1234.
    const uint16_t flags = static_cast<uint16_t>(lek[kLekFlagsOffset] | (lek[kLekFlagsOffset + 1] << 8));
    std::free(lek);
    return flags;
}

// ---- small operations --------------------------------------------------------------

void SetCoverAddressee(ParticipantRecord participant, CoverRecord* cover) {
    cover->Adresat = participant;
    cover->Byte311 = 0;
}

bool ServiceFileNameAllowed(const char* name) {
    if (!plat::IsSafeName(name)) return false;
    const std::string n = name;
    // Names of the address caches: only the requester's own one-entry copy
    // is made from them, the named file itself is never listed.
    for (const char* stem : {"x4", "xm", "xi"})
        if (n.find(stem) != std::string::npos) return true;
    // The last dot decides: "a.b.sez" is judged by ".sez", and a name with no dot is turned down.
    // The comparison is exact, so the name must already be lower case, as DecodeClientFileRecord
    // delivers it.
    const size_t dot = n.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = n.substr(dot);
    for (const char* allowed : {".sef", ".sez", ".sev", ".sel", ".smm", ".se4", ".sem", ".sei"})
        if (ext == allowed) return true;
    return false;
}

namespace {

// The hand-out list with an index of the paths it holds, so that the
// membership tests of a request over a large mailbox stay linear.  Lookup
// leaves the list's cursor as JeJmenoVSeznamu does: on the entry that holds
// the path, or past the end.
class ListIndex {
public:
    // Starts from what the list already holds, since the list may come with entries made before
    // this request. The map borrows the PackageEntry pointers, so entries must not be freed while
    // the index lives. When two entries hold the same path, emplace keeps the earlier one.
    explicit ListIndex(SeznamSoub* s) : s_(s) {
        Collection* entries = s_->List->Entries;
        for (int32_t i = 0; i < entries->count; ++i) {
            auto* e = static_cast<PackageEntry*>(entries->items[i]);
            for (int32_t j = 0; j < e->Files->count; ++j)
                paths_.emplace(static_cast<const char*>(e->Files->items[j]), e);
        }
    }
    // More than a test: the calls to SetPackageFlags that follow a hit name no entry and rely on
    // the cursor set here. A caller must therefore look up the very path it wants to change
    // immediately before changing it.
    bool Lookup(const std::string& path) {
        auto it = paths_.find(path);
        PackageList* l = s_->List;
        if (it == paths_.end()) {
            l->Current = nullptr;
            l->Index = static_cast<uint16_t>(l->Entries->count);
            return false;
        }
        l->Current = it->second;
        return true;
    }
    // Records what the last add put into the current entry.
    void Added() {
        // Relies on the add having left Current on the entry it filled. Rescanning the whole entry
        // does no harm, because emplace ignores paths that are already known.
        PackageEntry* e = s_->List->Current;
        if (!e) return;
        for (int32_t j = 0; j < e->Files->count; ++j) paths_.emplace(static_cast<const char*>(e->Files->items[j]), e);
    }
    // Additions during a request have to go through this method or AddPackage. A path put into the
    // list directly would be unknown to paths_, and a later Lookup would miss it and let it be
    // added a second time.
    void Addpth(const std::string& path, int newEntry, uint32_t size, uint8_t priority, uint16_t flags) {
        ::Addpth(s_, path.c_str(), newEntry, size, priority, flags, 1);
        Added();
    }
    void AddPackage(const std::string& base, uint32_t size, uint8_t priority, uint16_t flags) {
        ::AddPackage(s_, base.c_str(), size, priority, flags);
        Added();
    }
    bool Empty() const { return s_->List->Entries->count == 0; }
    SeznamSoub* list() const { return s_; }

private:
    SeznamSoub* s_;
    std::unordered_map<std::string, PackageEntry*> paths_;
};

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
// An empty path stays empty instead of turning into the root of the drive. Applying it twice
// changes nothing, so callers need not know whether a configured folder already ends in a
// separator.
std::string WithBackslash(std::string s) {
    if (!s.empty() && s.back() != '\\' && s.back() != '/') s += '\\';
    return s;
}

// Turns one consignment and the wish for it into a list entry: if its ".zas" path is already
// listed, that entry's flags are set, otherwise a new entry is added. noTarget selects between
// listing the bare cover path and listing the package by its base name. With a null index the list
// itself is searched. The result is 1 in every case, also when nothing was added.
int HandOut(ListIndex* index, SeznamSoub* list, const CoverRecord* request, const CoverRecord* cover,
            const std::string& base, uint16_t kind, uint16_t flags, int noTarget, const char* userId) {
    const std::string path = base + ".zas";
    const uint8_t priority = static_cast<uint8_t>(GetCoverPriority(cover));
    const uint32_t userNumber = HexToNumber(userId);
    auto inList = [&]() { return index ? index->Lookup(path) : JeJmenoVSeznamu(list, path.c_str()) != 0; };
    auto addpth = [&](uint32_t size, uint16_t f) {
        if (index) index->Addpth(path, 0, size, priority, f);
        else Addpth(list, path.c_str(), 0, size, priority, f, 1);
    };
    auto addPackage = [&](uint32_t size, uint16_t f) {
        if (index) index->AddPackage(base, size, priority, f);
        else AddPackage(list, base.c_str(), size, priority, f);
    };
    // Taken for a pure deletion; HAND_OUT together with HAND_OUT_DELETE goes on below. Nothing is
    // sent here, so the entry has size 0 and HAND_OUT_NOT, and the pick-up log is not consulted.
    if (kind == HAND_OUT_DELETE) {
        const uint16_t f = static_cast<uint16_t>(HAND_OUT_DELETE | flags | HAND_OUT_NOT);
        if (inList()) SetPackageFlags(list, HAND_OUT_DELETE | HAND_OUT_NOT);
        else if (noTarget) addpth(0, f);
        else addPackage(0, f);
        return 1;
    }
    // A result of 0 means the log already holds this request's record, so serving the same request
    // again does not hand the consignment out twice. The deletion asked for along with it is
    // skipped too.
    if (AlreadyPickedUp(request, cover, path.c_str(), userNumber) == 0) return 1;
    char folder[kDosPathSize * 2], name[kDosPathSize * 2], ext[kDosPathSize * 2];
    // The buffers for the parts have room for the added extension, but a base this long is passed
    // over without an entry.
    if (base.size() >= kDosPathSize) return 1;
    SplitPathExt(path.c_str(), folder, name, ext);
    const uint32_t size =
        PackageSize(cover->CipherMode, static_cast<int32_t>(userNumber), folder, plat::AsciiLowered(name).c_str());
    // The flags argument matters in the deletion branch alone; here HAND_OUT_CONSIGNMENT is put in
    // whatever the caller passed.
    const uint16_t f = static_cast<uint16_t>(kind | HAND_OUT_CONSIGNMENT);
    if (inList()) SetPackageFlags(list, kind);
    else if (noTarget) addpth(size, f);
    else addPackage(size, f);
    return 1;
}

}  // namespace

int AddHandOutConsignment(SeznamSoub* list, const CoverRecord* request, const CoverRecord* cover, const char* base,
                          uint16_t kind, uint16_t flags, int noTarget, const char* userId) {
    // Without an index each call searches the list. A ListIndex that exists elsewhere for the same
    // list does not learn of the entry added here.
    return HandOut(nullptr, list, request, cover, base, kind, flags, noTarget, userId);
}

// ---- the request ----------------------------------------------------------------------

namespace {

constexpr WinText kBadLetter("špatný povelový soubor");
constexpr WinText kNoMailbox("Lituji, ale schránka neexistuje.");
constexpr WinText kNoHandOut("Ze schránky je zakázán výběr.");
constexpr WinText kNoRemote("Do schránky je zakázán přístup vzdáleným klientem MailZeq.");
constexpr WinText kReadError("Chyba čtení povelového souboru.");
constexpr WinText kWrongPassword("chybné heslo");
constexpr WinText kInternalError("Interní chyba");
constexpr WinText kNoDeleting("Ve této schránce není mazání povoleno.\n");
constexpr WinText kSent("Byly poslány zásilky.\n");
constexpr WinText kDeleted("Zásilky byly smazány.\n");
constexpr WinText kNoPasswordChange("Heslo nelze měnit.\n");
constexpr WinText kPasswordChanged("Heslo změněno\n");
constexpr WinText kChangeConfig("proveďte změnu v konfiguraci\n");
constexpr WinText kPasswordChangeRefused("Změna hesla ve schránce je zakázána.\n");
constexpr WinText kRightsError("Chyba čtení práv\n");
constexpr WinText kReportsSent("Byly poslány doručenky");
constexpr WinText kListSent("Byl poslán seznam zásilek.");
constexpr WinText kAllDone("Schránkování provedeno v pořádku.");
constexpr WinText kSubject("Schránka : ");
constexpr WinText kMailboxPrefix("Schránka : ");
constexpr WinText kWrongPasswordLog("Pro přístup do schránky bylo použito nespravné uživatelské heslo.");

// The bits that make NamedConsignments work through the letter's lists. SelectionFile clears them
// together when its own items take the place of those lists.
constexpr uint16_t kListBits = REQ_HAND_OUT_LISTED | REQ_DELETE_LISTED | REQ_DELETE_LIST2;
constexpr uint16_t kDeleteBits = REQ_DELETE_LISTED | REQ_DELETE_UNCONFIRMED | REQ_DELETE_LIST2;

// Empty because it has nothing to carry: by the time Refuse throws it, the text stands in answer_
// and the refusal in command_.
struct Refused {};

constexpr uint16_t kForwardingKind = 4;   // a ".gou" that names the office forwarding for this one

// A platform handle closed on every return.
class PlainFile {
public:
    explicit PlainFile(int handle) : handle_(handle) {}
    ~PlainFile() { close(); }
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;
    int get() const { return handle_; }
    // May be called more than once, since the handle is set to -1. OfficeAccessList closes early,
    // before it lists or removes the file, and the destructor then finds nothing to do.
    void close() {
        if (handle_ >= 0) plat::CloseFile(handle_);
        handle_ = -1;
    }

private:
    int handle_;
};   // thrown inside this file only: the request goes to its answer

// The state of one request, used for a single Run. The cover is copied, but the office, the list
// and the key are borrowed and must outlive the object.
class Request {
public:
    // list and list->List must not be null, because index_ walks the entries at once. A key that
    // is null or an empty short string is replaced by the office's own key. A null path becomes an
    // empty one, which OpenLetter later refuses.
    Request(PostOfficeConfig* office, SeznamSoub* list, const CoverRecord& request, const char* requestPath,
            int noTarget, const uint8_t* keyBase, int fromOwn)
        : office_(office),
          list_(list),
          index_(list),
          request_(request),
          requestPath_(requestPath ? requestPath : ""),
          noTarget_(noTarget),
          keyBase_(keyBase && keyBase[0] ? keyBase : PostOfficeKeyField(office)),
          fromOwn_(fromOwn) {}

    void Run();

private:
    // Marks the request refused, withdraws the contents list and leaves the chain of stages:
    // 0x0003 becomes 0x0022. Summary is skipped as well, so the client gets whatever answer_ holds
    // at this moment; callers put their text in first.
    void Refuse() {
        command_ = static_cast<uint16_t>((command_ | REQ_REFUSED) & ~REQ_CONTENTS_LIST);
        throw Refused();
    }
    void Set(const char* text) {
        answer_.clear();
        Append(text);
    }
    // Cuts the text where the limit is reached: with 250 of 255 characters used, a text of 10 adds
    // 5. The subtraction cannot wrap below zero as long as answer_ grows nowhere but here, so new
    // code should not append to it directly.
    void Append(const char* text) {
        const size_t room = kAnswerTextMax - answer_.size();
        const size_t n = std::strlen(text);
        answer_.append(text, n < room ? n : room);
    }
    void LogAnswer() { LogMasked(LOG_MAILBOX, "%s\n", answer_.c_str()); }
    const uint8_t* OfficeKey() const { return PostOfficeKeyField(office_); }
    uint8_t OfficeMode() const { return static_cast<uint8_t>(office_->Record.FileCipherMode); }
    std::string OfficeName() const { return ShortText(office_->Record.PostOfficeName, 8); }
    uint32_t MailboxNumber() const { return HexToNumber(mailboxId_.c_str()); }
    // A filled id in Fourth marks a request from a remote client. It brings the MBX_REMOTE_REFUSED
    // test into play, makes Fourth the addressee of the answer, and adds the reminder after a
    // password change.
    bool RemoteOwn() const { return request_.Fourth.IDUcastnika[0] != 0; }
    // Key set 0 and CipherReadMode belong to the whole process, and reading a cover or writing a
    // cache may change them. Call this directly before opening or reading one of the request's own
    // files.
    void RequestKeys() {
        SetCipherKeySet0(keyBase_, 0);
        CipherReadMode = request_.CipherMode;
    }
    // The mailbox's user number goes into the reading along with the office key, so mailboxId_ has
    // to be set. The stages treat a failed read as a file to skip, not as an error of the request.
    bool ReadCover(const std::string& path, CoverRecord* cover) {
        return DejPruvodku(cover, path.c_str(), static_cast<int32_t>(MailboxNumber()), OfficeKey()) != 0;
    }
    std::string AddresseeIdLower(const CoverRecord& c) const { return plat::AsciiLowered(ShortText(c.Adresat.IDUcastnika, 8)); }
    // folder_ must already end in a backslash, which CheckPermissions sees to; before that the
    // mask would run into the folder name. The names are collected before any is handled, so files
    // that come or go during a stage do not disturb its loop.
    std::vector<plat::DirEntry> Files(const std::string& mask) {
        std::vector<plat::DirEntry> found;
        plat::SearchFolder(folder_ + mask, found);
        found.erase(std::remove_if(found.begin(), found.end(), [](const plat::DirEntry& e) { return e.isFolder; }),
                    found.end());
        return found;
    }
    // "0000012a.zas" gives "0000012a"; the cut is at the last dot, and a name without one is
    // returned whole.
    static std::string Stem(const std::string& name) {
        size_t dot = name.rfind('.');
        return dot == std::string::npos ? name : name.substr(0, dot);
    }
    void HandOutKind(const CoverRecord& cover, const std::string& base, uint16_t kind) {
        HandOut(&index_, list_, &request_, &cover, base, kind, HAND_OUT_CONSIGNMENT, noTarget_, mailboxId_.c_str());
    }
    void AppendHandOutTexts(uint16_t kind) {
        if ((kind & HAND_OUT) && !index_.Empty()) Append(kSent.c_str());
        if (kind & HAND_OUT_DELETE) Append(kDeleted.c_str());
    }
    std::vector<uint8_t> ReadRequestFile(const std::string& path, size_t limit, bool* opened);

    void SetUp();
    void OpenLetter();
    void FindMailbox();
    void CheckHeader();
    void CheckPermissions();
    void CheckPassword();
    void DeletionPermission();
    void WholeMailbox();
    void SelectionFile();
    void NamedConsignments();
    void Unconfirmed();
    void ChangePassword();
    void ListFile();
    void ServiceFiles();
    void ClientFileList(uint16_t rights);
    void CacheEntry(const std::string& name, int cache);
    void OfficeAccessList(uint16_t rights);
    bool OfficeAllowed(const std::string& office, uint16_t rights, uint8_t* description);
    void DeliveryReports();
    void Summary();
    void Answer();

    PostOfficeConfig* office_;
    SeznamSoub* list_;
    ListIndex index_;
    CoverRecord request_;
    std::string requestPath_;
    int noTarget_;
    // The key for the files that came with the request; covers in the mailbox and the answer use
    // OfficeKey instead.
    const uint8_t* keyBase_;
    int fromOwn_;

    std::string requestFolder_, requestBase_;
    // Initialised in SetUp, ahead of the first stage that can refuse, because Answer takes the
    // file name from its Number and no other line sets that.
    CoverRecord answerCover_{};
    // Lower case and at most 8 characters. It comes from the received cover and is unchecked until
    // FindMailbox has looked at it.
    std::string mailboxId_;
    bool serviceMailbox_ = false;
    // Has no closing backslash while FindMailbox tests that the folder exists, and has one from
    // CheckPermissions on.
    std::string folder_;
    uint16_t flags_ = 0;
    // Stays 0 until CheckPermissions copies the letter's word, so an earlier refusal carries
    // REQ_REFUSED alone. Later stages clear and set bits to steer the ones after them;
    // letter_.command keeps the word as received.
    uint16_t command_ = 0;
    bool letterOpened_ = false;
    std::vector<uint8_t> letterBytes_;
    RequestLetter letter_;
    std::string answer_;   // Windows-1250, at most 255 characters
};

// Reads up to limit bytes and returns what really came. opened tells a missing file from an empty
// one, since both give no bytes. A short read is no error here: the parsers note how far the data
// reached.
std::vector<uint8_t> Request::ReadRequestFile(const std::string& path, size_t limit, bool* opened) {
    std::vector<uint8_t> bytes;
    RequestKeys();
    CipherFile file(OpenCipherFile(0, CipherReadMode, path.c_str(), kCipherOpenRead));
    *opened = file.ok();
    if (!file.ok()) return bytes;
    uint32_t length = CipherFileLength(file.get());
    // The length is cut before memory is reserved, so the size of a received file cannot ask for
    // more than limit.
    if (length > limit) length = static_cast<uint32_t>(limit);
    bytes.resize(length);
    int32_t got = length ? ReadCipherFile(file.get(), bytes.data(), length) : 0;
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

void Request::SetUp() {
    char folder[kDosPathSize * 2] = "", base[kDosPathSize * 2] = "", ext[kDosPathSize * 2] = "";
    // A path too long for the buffers leaves all three parts empty, and the empty base name then
    // makes OpenLetter refuse.
    if (requestPath_.size() < kDosPathSize) SplitPathExt(requestPath_.c_str(), folder, base, ext);
    requestFolder_ = folder;
    requestBase_ = base;
    SetCipherKeySet1(OfficeKey(), 0);
    SetCipherKeySet0(keyBase_, 0);
    CipherReadMode = request_.CipherMode;
    CipherWriteMode = OfficeMode();
    InitCoverRecord(&answerCover_);
    mailboxId_ = plat::AsciiLowered(ShortText(request_.Adresat.IDUcastnika, 8));
}

void Request::OpenLetter() {
    const std::string path = requestFolder_ + requestBase_ + ".dop";
    // A letter longer than any the command word can lay out is damaged.
    letterBytes_ = ReadRequestFile(path, kRequestLetterMax + 1, &letterOpened_);
    // Asking for one byte more than allowed is what makes an oversized letter visible. The limit
    // is 27 + 2 + 98 + 2 * (2 + 45 * 65535) + 4 = 5898285 bytes: a letter of exactly that size
    // passes, a longer one comes back as 5898286 bytes and is refused.
    if (!letterOpened_ || requestBase_.empty() || letterBytes_.size() > kRequestLetterMax) {
        Set(kBadLetter.c_str());
        LogMasked(LOG_MAILBOX, "%sfff\n", answer_.c_str());
        Refuse();
    }
    // Parsing gives no verdict. CheckHeader and CheckPermissions judge the fields later, so a
    // request for an unknown mailbox is told about the mailbox before anything wrong in the
    // letter.
    ParseRequestLetter(letterBytes_.data(), letterBytes_.size(), &letter_);
}

void Request::FindMailbox() {
    // The first letter picks the tree: ids beginning with "s" lie below AdresarSeSchrankami and
    // get fixed flags, the others lie below PostovniAdresar and have their flags read from the
    // mailbox folder.
    serviceMailbox_ = !mailboxId_.empty() && mailboxId_[0] == 's';
    // The id comes from a received cover record: it must name one folder
    // below the office's folders, nothing else.
    const bool safe = plat::IsSafeName(mailboxId_);
    const std::string root = serviceMailbox_ ? office_->AdresarSeSchrankami : office_->PostovniAdresar;
    // An id that fails the check is left out, so folder_ is then just the root. That value reaches
    // the log but no search, because the request is refused a few lines on.
    folder_ = WithBackslash(root) + (safe ? mailboxId_ : std::string());
    if (safe) flags_ = serviceMailbox_ ? kServiceMailboxFlags : ReadMailboxFlags(WithBackslash(folder_).c_str());
    LogMasked(LOG_MAILBOX, "Schranka %s %s\n", folder_.c_str(), OfficeName().c_str());
    if (!safe) LogAlways("Schranka : nepripustne jmeno schranky %s\n", mailboxId_.c_str());
    // Both cases give the client the same text; the extra log line above tells them apart.
    if (!safe || !FolderExists(folder_.c_str())) {
        Set(kNoMailbox.c_str());
        LogAlways("%s\n", answer_.c_str());
        Refuse();
    }
}

void Request::CheckHeader() {
    if (!letter_.headerOk) {
        Set(kBadLetter.c_str());
        LogAnswer();
        Refuse();
    }
    LogMasked(LOG_MAILBOX, "Mailbox : %s  %s\n", plat::AsciiUppered(mailboxId_).c_str(),
              ShortText(request_.Odesilatel.JmenoUcastnika, 30).c_str());
}

void Request::CheckPermissions() {
    // The bar on the whole mailbox comes before the bar on remote clients, so a mailbox with both
    // gives the general text.
    if (!(flags_ & MBX_SERVE)) {
        Set(kNoHandOut.c_str());
        LogMasked(LOG_MAILBOX, "Vyber zakazan \n");
        Refuse();
    }
    if (RemoteOwn() && (flags_ & MBX_REMOTE_REFUSED)) {
        Set(kNoRemote.c_str());
        LogMasked(LOG_MAILBOX, "Remote zakazan \n");
        LogAlways("%s\n", answer_.c_str());
        Refuse();
    }
    // From here on folder_ can be joined directly with masks and file names, as Files and the
    // later stages do.
    folder_ = WithBackslash(folder_);
    // A letter that holds less than its command word announces is damaged
    // as a whole: nothing of it is served.
    const RequestLetter& l = letter_;
    // A list is complete when its count was read and that many whole items followed. A count of 3
    // with 100 bytes behind it yields 2 items of 45 bytes, so the letter is refused. The time for
    // delivery reports is not part of this test; DeliveryReports copes without it.
    const bool complete = (!l.list1Announced || (l.list1CountRead && l.list1.size() == l.list1Count)) &&
                          (!l.newPasswordAnnounced || l.newPasswordRead) &&
                          (!l.list2Announced || (l.list2CountRead && l.list2.size() == l.list2Count));
    if (!letter_.wordRead || !letter_.passwordRead || !complete) {
        Set(kReadError.c_str());
        LogAnswer();
        Refuse();
    }
    // Copied after every check on the letter's form, so no command bit takes effect from a letter
    // that turned out to be cut short.
    command_ = letter_.command;
}

// Does nothing for a mailbox without MBX_PASSWORD. Otherwise it asks one of three places: the
// password file in the service mailbox folder, the password file in the user's folder, or the
// server's bindery when InstallationType is 0. A result of 0 means accepted.
void Request::CheckPassword() {
    if (!(flags_ & MBX_PASSWORD)) return;
    uint8_t password[256] = {};
    std::memcpy(password, letter_.password, kPasswordRecordSize);
    uint8_t fileKey[256] = {};
    std::memcpy(fileKey, request_.Adresat.IDUcastnika, sizeof request_.Adresat.IDUcastnika);
    // The id is copied with its length byte as received, so it is capped at the field's 8
    // characters before it serves as a short string.
    if (fileKey[0] > 8) fileKey[0] = 8;
    int result;
    if (serviceMailbox_) {
        result = CheckHesPasswordOrEmpty(password, folder_.c_str(), fileKey);
    } else if (InstallationType != 0) {
        result = CheckHesPassword(password, folder_.c_str(), fileKey);
    } else {
        // A password cannot be sent as empty, so the letter carries the single byte 0xFE for it:
        // length 1 with that byte becomes length 0 before the server is asked.
        if (password[0] == 1 && password[1] == kEmptyPasswordMark) password[0] = 0;
        AttachPostOfficeServer();
        char name[kBinderyNameSize] = "";
        GetBinderyName(LpHexToNumber(fileKey), name);
        LogMasked(LOG_MAILBOX, "ObjectName : %s\n", name);
        // The server call reports success as non-zero, the file checks as 0. Mapping it to 0 or
        // 255 lets the code below treat all three alike, with 255 falling into the general case.
        result = g_calls.VerifyPassword(CToLpStatic(name), password) != 0 ? 0 : 255;
        RestorePreferredServer();
    }
    // What passed the check is what a password change gives to the server.
    std::memcpy(letter_.password, password, kPasswordRecordSize);
    if (result == 0) return;
    LogMasked(LOG_MAILBOX, "Controla : %d\n", result);
    // The reason goes to the log alone. The client gets the same text whether the password was
    // wrong or the password file was missing or unreadable.
    switch (result) {
    case 2: LogMasked(LOG_MAILBOX, "Soubor MZEQ.HES nebyl nalezen\n"); break;
    case 3: LogMasked(LOG_MAILBOX, "Soubor MZEQ.HES nelze precist.\n"); break;
    default: LogMasked(LOG_MAILBOX, "ChybneHeslo.\n"); break;
    }
    LogAlways("%s%s - %s !\n", kMailboxPrefix.c_str(), mailboxId_.c_str(), kWrongPasswordLog.c_str());
    Set(kWrongPassword.c_str());
    LogAnswer();
    Refuse();
}

void Request::DeletionPermission() {
    LogMasked(LOG_MAILBOX, "Mailbox : Heslo O.K.\n");
    LogMasked(LOG_MAILBOX, "Mailbox : %hx\n", command_);
    LogMasked(LOG_MAILBOX, "Mailbox : %hx\n", flags_);
    if ((command_ & kDeleteBits) && !(flags_ & MBX_DELETE)) {
        // This does not throw, so what remains of the request is still served. With kDeleteBits at
        // 0x0288, the command 0x000D becomes 0x0024: the listed consignments are handed out, while
        // their deletion and the contents list are dropped.
        command_ = static_cast<uint16_t>((command_ & ~(kDeleteBits | REQ_CONTENTS_LIST)) | REQ_REFUSED);
        Set(kNoDeleting.c_str());
    }
}

// One pass serves both bits, so a consignment that is to be sent and deleted gets one entry with
// both flags instead of two entries.
void Request::WholeMailbox() {
    if (!(command_ & (REQ_HAND_OUT_ALL | REQ_DELETE_ALL))) return;
    uint16_t kind = 0;
    if (command_ & REQ_HAND_OUT_ALL) kind |= HAND_OUT;
    if (command_ & REQ_DELETE_ALL) kind |= HAND_OUT_DELETE;
    for (const plat::DirEntry& e : Files("*.zas")) {
        CoverRecord cover;
        // The folder alone does not decide: a cover that cannot be read, or that is addressed to
        // another id, is passed over.
        if (!ReadCover(folder_ + e.name, &cover) || AddresseeIdLower(cover) != mailboxId_) continue;
        HandOutKind(cover, folder_ + Stem(e.name), kind);
    }
    AppendHandOutTexts(kind);
}

void Request::SelectionFile() {
    bool opened = false;
    // At most 27 + 2 + 8 * 65535 = 524309 bytes are read, the size of a file with a full count of
    // items; anything beyond is ignored.
    const std::vector<uint8_t> bytes = ReadRequestFile(requestFolder_ + requestBase_ + ".!!!",
                                                       kRequestHeaderSize + 2 + 8 * 65535u, &opened);
    // The selection file is optional. When it is missing or has the wrong header text, the lists
    // in the letter stay in force.
    if (!opened) return;
    ::SelectionFile sel;
    ParseSelectionFile(bytes.data(), bytes.size(), &sel);
    if (!sel.headerOk) return;
    for (const SelectionItem& item : sel.items) {
        uint16_t kind = 0;
        if (item.Flags & SEL_HAND_OUT) {
            kind |= HAND_OUT;
            LogMasked(LOG_MAILBOX, "Vybrat : %s%lx.zas\n", folder_.c_str(), static_cast<unsigned long>(item.Number));
        }
        if (item.Flags & (SEL_DELETE | SEL_DELETE2)) {
            kind |= HAND_OUT_DELETE;
            LogMasked(LOG_MAILBOX, "Smazat : %s%08lx.zas\n", folder_.c_str(), static_cast<unsigned long>(item.Number));
        }
        char name[16];
        // Consignment files are named by their number as eight lower-case hexadecimal digits:
        // 0x12A gives "0000012a".
        std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(item.Number));
        CoverRecord cover;
        if (ReadCover(folder_ + name + ".zas", &cover)) HandOutKind(cover, folder_ + name, kind);
    }
    // One item is enough for the selection to replace the letter's lists, and NamedConsignments
    // then returns at once. A selection without items leaves the lists in force.
    if (!sel.items.empty()) command_ = static_cast<uint16_t>(command_ & ~kListBits);
}

// Matches the mailbox's consignments against the references in the letter. With 0x0004 and 0x0200
// together, list 1 is handed out and list 2 deleted; with 0x0200 but not 0x0004, list 1 is the
// list to delete. The loop runs over the folder once and asks for each cover which reference it
// satisfies.
void Request::NamedConsignments() {
    if (!(command_ & kListBits)) return;
    const bool both = (command_ & REQ_DELETE_LIST2) && (command_ & REQ_HAND_OUT_LISTED);
    if (!letter_.list1CountRead) {
        Append(kReadError.c_str());
        Refuse();
    }
    if ((command_ & (REQ_DELETE_LISTED | REQ_DELETE_LIST2)) && !(command_ & REQ_HAND_OUT_LISTED))
        LogMasked(LOG_MAILBOX, " Smazat: %d\n", letter_.list1Count);
    else
        LogMasked(LOG_MAILBOX, "Vybrat : %d\n", letter_.list1Count);
    // An empty list ends the whole request here, so the stages after this one do not run.
    if (letter_.list1.empty()) Refuse();
    if (both) {
        if (!letter_.list2CountRead) {
            Append(kReadError.c_str());
            Refuse();
        }
        LogMasked(LOG_MAILBOX, "Smazat : %d\n", letter_.list2Count);
        if (letter_.list2.empty()) Refuse();
    }

    // Items by time: a consignment can only match an item of its changed
    // time, so each consignment looks at those alone (in list order).
    struct Pending {
        // Borrowed from letter_; the indices below stay valid because the lists are not changed
        // while they are matched.
        const std::vector<ConsignmentRefItem>* items;
        std::vector<bool> taken;
        size_t left;
        std::unordered_map<uint32_t, std::vector<size_t>> byTime;
        explicit Pending(const std::vector<ConsignmentRefItem>& v) : items(&v), taken(v.size()), left(v.size()) {
            // Indices are added in rising order, so within one time the earliest reference in the
            // list is tried first.
            for (size_t i = 0; i < v.size(); ++i) byTime[v[i].Changed].push_back(i);
        }
        // The first item not yet taken that matches the consignment.
        long First(const CoverRecord& cover, bool log) {
            const uint32_t changed = cover.Changed;
            auto it = byTime.find(changed);
            if (it == byTime.end()) return -1;
            for (size_t i : it->second) {
                // A reference is used up by one consignment. If the same reference stands in the
                // list twice, it can match two consignments with equal time and sender, one each.
                if (taken[i]) continue;
                const ConsignmentRefItem& ref = (*items)[i];
                // The client may have written the sender as the bare name or as name@office, and
                // either form is accepted.
                const bool text = RefNameMatches(&ref, &cover) || RefSenderMatches(&ref, &cover);
                if (!text) continue;
                if (log) {
                    const char* date = DosDateTimeText(ref.Changed);
                    LogMasked(LOG_MAILBOX, "Odesilatel == Odesilatel : %s\n", ref.Sender);
                    LogMasked(LOG_MAILBOX, "Datum : %s  %s  %s\n", ref.Sender, date, date);
                    LogMasked(LOG_MAILBOX, "Datum : %s  %lx %lx\n", ref.Sender, static_cast<unsigned long>(ref.Changed),
                              static_cast<unsigned long>(cover.Changed));
                }
                // Finding does not use the item up. The caller has to call Take, or the same
                // reference would match again and left would not reach 0.
                return static_cast<long>(i);
            }
            return -1;
        }
        void Take(long i) {
            taken[static_cast<size_t>(i)] = true;
            --left;
        }
    };
    Pending list1(letter_.list1);
    Pending list2(letter_.list2);
    // The letter can hold a second list although its bit is gone by now, for instance when
    // DeletionPermission removed 0x0200. Without this line its items would count as outstanding
    // and keep the loop from ending early.
    if (!both) list2.left = 0;

    for (const plat::DirEntry& e : Files("*.zas")) {
        // Once every reference has found its consignment, no further cover needs to be read.
        if (list1.left == 0 && list2.left == 0) break;
        CoverRecord cover;
        if (!ReadCover(folder_ + e.name, &cover) || AddresseeIdLower(cover) != mailboxId_) continue;
        const std::string base = folder_ + Stem(e.name);
        long m = list1.left ? list1.First(cover, true) : -1;
        if (m >= 0) {
            const char* date = DosDateTimeText(cover.Changed);
            LogMasked(LOG_MAILBOX, "Datum == datumcas : %s  %s  %s\n", letter_.list1[static_cast<size_t>(m)].Sender,
                      date, date);
            uint16_t kind = 0;
            if (command_ & REQ_HAND_OUT_LISTED) kind |= HAND_OUT;
            if (command_ & REQ_DELETE_LISTED) kind |= HAND_OUT_DELETE;
            // 0x0200 without 0x0004 turns list 1 into a deletion list, even if 0x0008 is not set.
            if ((command_ & REQ_DELETE_LIST2) && !(command_ & REQ_HAND_OUT_LISTED)) kind = HAND_OUT_DELETE;
            // A consignment that stands in both lists is dealt with in one step: list 2 adds the
            // deletion to the hand-out, and its item is used up too.
            if (both && list2.left) {
                long m2 = list2.First(cover, false);
                if (m2 >= 0) {
                    list2.Take(m2);
                    kind |= HAND_OUT_DELETE;
                }
            }
            HandOutKind(cover, base, kind);
            list1.Take(m);
        } else if (both && list2.left) {
            // Found in list 2 alone, so it is deleted without being sent.
            long m2 = list2.First(cover, false);
            if (m2 >= 0) {
                HandOutKind(cover, base, HAND_OUT_DELETE);
                list2.Take(m2);
                LogMasked(LOG_MAILBOX, "Mazat %s %hx\n", base.c_str(), static_cast<unsigned short>(0));
            }
        }
    }
    if ((command_ & REQ_HAND_OUT_LISTED) && !index_.Empty()) Append(kSent.c_str());
    if (command_ & (REQ_DELETE_LISTED | REQ_DELETE_LIST2)) Append(kDeleted.c_str());
}

void Request::Unconfirmed() {
    if (!(command_ & (REQ_HAND_OUT_UNCONFIRMED | REQ_DELETE_UNCONFIRMED))) return;
    uint16_t kind = 0;
    if (command_ & REQ_HAND_OUT_UNCONFIRMED) kind |= HAND_OUT;
    if (command_ & REQ_DELETE_UNCONFIRMED) kind |= HAND_OUT_DELETE;
    const std::string upper = plat::AsciiUppered(mailboxId_);
    for (const plat::DirEntry& e : Files("*.zas")) {
        CoverRecord cover;
        if (!ReadCover(folder_ + e.name, &cover)) continue;
        // ShortText cuts an id at 8 characters, so a damaged length byte could still yield a
        // matching text; the second test rejects such a cover.
        if (ShortText(cover.Adresat.IDUcastnika, 8) != upper || cover.Adresat.IDUcastnika[0] > 8) continue;
        if (cover.Flags & COVER_CONFIRMED) continue;
        HandOutKind(cover, folder_ + Stem(e.name), kind);
    }
    AppendHandOutTexts(kind);
}

// Has to come after CheckPassword, which leaves the old password in letter_ in the form the server
// accepts. Without an accepted old password the chain does not get here for a mailbox that
// requires one.
void Request::ChangePassword() {
    if (!(command_ & REQ_CHANGE_PASSWORD)) return;
    if (!letter_.newPasswordRead) {
        Append(kReadError.c_str());
        Refuse();
    }
    // User number 1 may not change the password, whatever the flags say. Unlike a failed change
    // further down, this does not throw, so the remaining stages still run and the answer carries
    // the refusal text.
    if (!(flags_ & MBX_PASSWORD_CHANGE) || MailboxNumber() == 1) {
        command_ = static_cast<uint16_t>((command_ & ~REQ_CONTENTS_LIST) | REQ_REFUSED);
        Append(kPasswordChangeRefused.c_str());
        return;
    }
    bool ok;
    if (InstallationType != 0) {
        const std::string root = serviceMailbox_ ? office_->AdresarSeSchrankami : office_->PostovniAdresar;
        const std::string target = WithBackslash(WithBackslash(root) + mailboxId_);
        ok = WriteHesPassword(letter_.newPassword, target.c_str(), mailboxId_.c_str()) != 0;
    } else {
        AttachPostOfficeServer();
        char name[kBinderyNameSize] = "";
        GetBinderyName(LpHexToNumber(request_.Adresat.IDUcastnika), name);
        LogMasked(LOG_MAILBOX, "ObjectName : %s\n", name);
        uint8_t objectName[256];
        LpStrCopy(objectName, CToLpStatic(name));
        ok = g_calls.ChangePassword(objectName, letter_.password, letter_.newPassword) != 0;
        RestorePreferredServer();
    }
    if (!ok) {
        Append(kNoPasswordChange.c_str());
        LogAnswer();
        Refuse();
    }
    Append(kPasswordChanged.c_str());
    if (RemoteOwn()) {
        // The change has succeeded; the bit is set because Answer writes its letter for it even
        // when no contents list was asked for. That is how the reminder to change the
        // configuration reaches the remote client.
        command_ |= REQ_REFUSED;
        Append(kChangeConfig.c_str());
    }
}

void Request::ListFile() {
    // Compares the first six characters of the office name; a shorter name does not match.
    if (!(command_ & REQ_LIST_FILE) || OfficeName().compare(0, 6, "VANZEQ") != 0) return;
    char path[kDosPathSize] = "";
    char subject[64];
    // The request's subject names the wanted file. It is capped at 60 characters, which leaves
    // room for the closing NUL in the buffer of 64.
    const size_t n = LpLength(request_.Subject, 60);
    std::memcpy(subject, request_.Subject + 1, n);
    subject[n] = '\0';
    FindListFile(path, subject, HomeFolder);
    // path was set empty beforehand, so an unsuccessful search adds nothing.
    if (path[0]) index_.Addpth(path, 1, 0x7FFFFFFF, 0, 0);
}

void Request::ServiceFiles() {
    if (!(command_ & REQ_SERVICE_FILES) || !fromOwn_) return;
    LogMasked(LOG_MAILBOX, "Prava uzivatele odkud %s\n", HomeFolder);
    uint16_t rights = 0;
    const int r = GetUserRights(mailboxId_.c_str(), &rights);
    if (r != 0) {
        LogMasked(LOG_MAILBOX, "Prava uzivatele  chyba %hd\n", static_cast<short>(r));
        Append(kRightsError.c_str());
        Refuse();
    }
    LogMasked(LOG_MAILBOX, "Prava uzivatele  %hx\n", rights);
    // The bits tested from here on forbid something. Bit 0x0001 lifts them all: rights of 0x0025
    // become 0, and neither ".sef" nor ".sez" files are held back.
    if (rights & 0x0001) rights = 0;
    ClientFileList(rights);
    // Must follow ClientFileList, whose entries tell it which files the client already holds.
    if (OfficeName().compare(0, 6, "VANZEQ") != 0 && InstallationType != 4) OfficeAccessList(rights);
}

// The three caches: stems, the other stems, the rights bit that stops them
// (0: none), the files written into WorkFolder.
struct CacheKind {
    // A name containing stem asks for the freshly written cache files; one containing otherStem
    // asks for the file of that name from HomeFolder as well.
    const char* stem;
    const char* otherStem;
    uint16_t stopRight;
    const char* rightsLog;
    // The position matters: the index file, the data file, then a third file that the "xm" cache
    // alone has. The index file's path in the hand-out list also shows that this cache has been
    // written.
    const char* files[3];
    const char* convertLog;
};
const CacheKind kCaches[3] = {
    {"x4", "se4", 0x0010, "Prava X.400 O.K.\n", {"mzeq.x4i", "mzeq.x4a", nullptr},
     "Chyba prevodu X.400 adresy : %d\n"},
    {"xm", "sem", 0, nullptr, {"mzeq.xmi", "mzeq.xma", "mzeq.xmd"}, "Chyba prevodu MHS adresy : %d\n"},
    {"xi", "sei", 0x2000, "Prava Internet O.K.\n", {"mzeq.xii", "mzeq.xia", nullptr},
     "Chyba prevodu Internet adresy : %d\n"},
};

// The first record of a kind writes the user's cache into WorkFolder and lists its files; later
// records of that kind find the index file listed and do not write it again.
void Request::CacheEntry(const std::string& name, int which) {
    const CacheKind& c = kCaches[which];
    const std::string work = WorkFolder;
    const bool ownStem = Contains(name, c.stem);
    const std::string index = work + c.files[0];
    const std::string homeCopy = std::string(HomeFolder) + name;
    if (!index_.Lookup(index)) {
        char id[16];
        std::snprintf(id, sizeof id, "%s", mailboxId_.c_str());
        const std::string data = work + c.files[1];
        int r;
        if (which == 0) r = WriteX400Cache(id, index.c_str(), data.c_str());
        else if (which == 1) r = WriteMhsCache(id, index.c_str(), data.c_str(), (work + c.files[2]).c_str());
        else r = WriteInternetCache(id, index.c_str(), data.c_str());
        // On failure nothing is listed, so another record of the same kind in the client's file
        // tries the conversion once more.
        if (r == 0) {
            // The files were made for this request, so they are marked for deletion. If the client
            // named the other stem, they are listed with HAND_OUT_NOT, and the file from
            // HomeFolder is the one to send.
            const uint16_t f = ownStem ? HAND_OUT_DELETE : HAND_OUT_DELETE | HAND_OUT_NOT;
            for (const char* file : c.files)
                if (file && FileExists((work + file).c_str())) index_.Addpth(work + file, 1, 0x7FFFFFFF, 0, f);
            if (!ownStem) index_.Addpth(homeCopy, 1, 0x7FFFFFFF, 0, 0);
        } else {
            LogMasked(LOG_MAILBOX, "Chyba konverze %d\n", r);
            if (r > 2) LogMasked(LOG_MAILBOX, c.convertLog, r);
        }
        return;
    }
    if (!ownStem) {
        index_.Addpth(homeCopy, 1, 0x7FFFFFFF, 0, 0);
        return;
    }
    for (const char* file : c.files)
        if (file && index_.Lookup(work + file)) SetPackageFlags(list_, HAND_OUT_DELETE);
}

// Compares the client's files with the service's own and lists those that are newer here. Files
// the client has up to date are partly listed as not to be sent, which OfficeAccessList then
// relies on.
void Request::ClientFileList(uint16_t rights) {
    const std::string listPath = requestFolder_ + requestBase_ + ".prs";
    RequestKeys();
    CipherFile file(OpenCipherFile(0, CipherReadMode, listPath.c_str(), kCipherOpenRead));
    if (!file.ok()) return;
    const std::string office = plat::AsciiLowered(OfficeName());
    uint8_t record[sizeof(ClientFileRecord)];
    for (;;) {
        // Other reads in between (covers, caches) switch the read keys.
        RequestKeys();
        // Ends at the first record that is not a whole 21 bytes, which covers the end of the file,
        // a cut-off record and a read error alike.
        if (ReadCipherFile(file.get(), record, sizeof record) != static_cast<int32_t>(sizeof record)) break;
        char raw[16];
        uint32_t date;
        DecodeClientFileRecord(record, raw, &date);
        const std::string name = raw;
        if (!ServiceFileNameAllowed(raw)) {
            LogAlways("PRS : odmitnuto %s\n", name.c_str());
            continue;
        }
        std::string folder;
        // The order of the tests decides: "mzeq.sel" comes from HomeFolder, because "mzeq." is
        // looked for before ".sel".
        if (Contains(name, "mzeq.")) folder = HomeFolder;
        else if (Contains(name, ".sel") || Contains(name, ".smm")) folder = folder_;
        else folder = WithBackslash(GateDirField());
        const std::string path = folder + name;
        uint32_t local = 0;
        // The time must be readable and the file must exist; otherwise the record is dropped
        // without an answer to the client.
        const int exists = GetFileDosTime(path.c_str(), &local) == 0 && FileExists(path.c_str());
        LogMasked(LOG_MAILBOX, "PRS : %s\n", path.c_str());
        LogMasked(LOG_MAILBOX, "PRS date        : %s%lx\n", DosDateTimeText(date), static_cast<unsigned long>(date));
        LogMasked(LOG_MAILBOX, "PRS origin date : %s DE: %hd\n", DosDateTimeText(local), static_cast<short>(exists));
        if (!exists) continue;
        // Packed DOS times compare as plain numbers because the year stands in the highest bits.
        // Equal times count as up to date. A date of 0 means that the client has no copy, so the
        // file is not skipped here.
        if (local <= date && date != 0) {
            // Listed with HAND_OUT_NOT as a marker. OfficeAccessList adds files of these kinds
            // when their path is not in the list, and would otherwise send the client what it
            // already has.
            if ((Contains(name, ".sev") || Contains(name, ".sel") || Contains(name, ".smm")) &&
                !Contains(name, "mzeq.") && !index_.Lookup(path))
                index_.Addpth(path, 1, 0x7FFFFFFF, 0, HAND_OUT_NOT);
            continue;
        }
        LogMasked(LOG_MAILBOX, "SrovnejCasy O.K.\n");
        int cache = -1;
        for (int i = 0; i < 3; ++i)
            if (Contains(name, kCaches[i].stem) || Contains(name, kCaches[i].otherStem)) {
                cache = i;
                break;
            }
        if (cache >= 0) {
            const CacheKind& c = kCaches[cache];
            if (c.stopRight && (rights & c.stopRight)) continue;
            if (c.rightsLog) LogMasked(LOG_MAILBOX, "%s", c.rightsLog);
            CacheEntry(name, cache);
        } else if (Contains(name, ".sef")) {
            // Rights bit 0x0020 holds back ".sef" files, and bit 0x0004 below holds back ".sez"
            // files.
            if (!(rights & 0x0020)) index_.Addpth(path, 1, 0x7FFFFFFF, 0, 0);
        } else if (Contains(name, ".sez")) {
            if (!(rights & 0x0004)) index_.Addpth(path, 1, 0x7FFFFFFF, 0, 0);
        } else if ((!office.empty() && Contains(name, office.c_str())) || Contains(name, "mzeqffff")) {
            // nothing
        } else {
            index_.Addpth(path, 1, 0x7FFFFFFF, 0, 0);
        }
    }
}

// Decides whether the mailbox's user may write to an office: first the engine's flag for the user,
// then the kind of connection against the user's rights. description is filled if the office has a
// ".gin", even when the answer turns out to be no.
bool Request::OfficeAllowed(const std::string& office, uint16_t rights, uint8_t* description) {
    if (EngineServices.GetGusUserFlag(office.c_str(), mailboxId_.c_str()) == 0) {
        LogMasked(LOG_MAILBOX, "Nepovoleny pristup :%s\n", office.c_str());
        return false;
    }
    char saved[kDosPathSize];
    std::snprintf(saved, sizeof saved, "%s", GateDirField());
    char normalised[kDosPathSize];
    CopyDirPath(normalised, saved);
    // The engine's record calls work on the process-wide gate directory, so it is set to the
    // normalised form for them. No return may be added before SetGateDir(saved) below, or the
    // changed form would remain in force.
    SetGateDir(normalised);
    ReadOfficeDescription(office, description);
    uint16_t kind = 0;
    uint8_t transit[9] = {};
    bool found = ReadConnectionKind(office, &kind, transit) != 0;
    // Forwarding records name the office that forwards; a chain is followed
    // a bounded number of times and never through an office twice.
    std::set<std::string> visited{plat::AsciiLowered(office)};
    int hops = 0;
    while (found && kind == kForwardingKind) {
        const std::string next = plat::AsciiLowered(ShortText(transit, 8));
        // With the office "a" forwarding to "b" and "b" back to "a", the second step fails to
        // insert "a" and the search ends. A received name is also checked before it becomes part
        // of a file name.
        if (!plat::IsSafeName(next) || !visited.insert(next).second || ++hops > kForwardingHops) {
            LogAlways("Presmerovani %s : kruh nebo prilis mnoho kroku (%s)\n", office.c_str(), next.c_str());
            found = false;
            break;
        }
        std::memset(transit, 0, sizeof transit);
        found = ReadConnectionKind(next, &kind, transit) != 0;
    }
    SetGateDir(saved);
    if (!found) return false;
    // The kind is that of the last office in the chain, so 4 cannot occur here. Kind 5 needs both
    // rights that kinds 0 and 1 need singly: rights of 0x0008 allow kind 0 but not kinds 1 and 5.
    // Unknown kinds are refused.
    switch (kind) {
    case 0: return !(rights & 0x0004);
    case 1: return !(rights & 0x0008);
    case 2:
    case 3: return !(rights & 0x0040);
    case 5: return !(rights & 0x0004) && !(rights & 0x0008);
    default: return false;
    }
}

// Writes the offices open to the user into WorkFolder and completes the list with the ".sev",
// ".sel" and ".smm" files the client did not report. If the file cannot be opened, the rest is
// still done and the access list itself is left out.
void Request::OfficeAccessList(uint16_t rights) {
    const std::string work = WorkFolder;
    const std::string prs = work + "mzeq.prs";
    {
        PlainFile out(plat::OpenFile(prs, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary));
        const int h = out.get();
        const std::string gate = WithBackslash(GateDirField());
        std::vector<plat::DirEntry> gids;
        plat::SearchFolder(gate + "*.gid", gids);
        uint32_t written = 0;
        for (const plat::DirEntry& e : gids) {
            if (e.isFolder) continue;
            const std::string office = Stem(e.name);
            // Office names are limited to 8 characters, which is what the 9-byte field with its
            // length byte can hold.
            if (!plat::IsSafeName(office) || office.size() > 8) continue;
            uint8_t description[61] = {};
            const bool allowed = OfficeAllowed(office, rights, description);
            const std::string sev = gate + plat::AsciiLowered(office) + ".sev";
            if (allowed) {
                LogMasked(LOG_MAILBOX, "Povoleny pristup :%s/%s\n", office.c_str(), ShortText(description, 60).c_str());
                OfficeAccessRecord rec{};
                rec.Office[0] = static_cast<uint8_t>(office.size());
                std::memcpy(rec.Office + 1, office.data(), office.size());
                const size_t dn = LpLength(description, 60);
                rec.Description[0] = static_cast<uint8_t>(dn);
                std::memcpy(rec.Description + 1, description + 1, dn);
                if (h >= 0 && plat::WriteFile(h, &rec, sizeof rec) == static_cast<long>(sizeof rec)) ++written;
                // A hit means that ClientFileList has already decided on this file, be it to send
                // it or to hold it back.
                if (FileExists(sev.c_str()) && !index_.Lookup(sev)) index_.Addpth(sev, 1, 0x7FFFFFFF, 0, 0);
            } else if (index_.Lookup(sev)) {
                // Works on the entry the Lookup above has just found: a ".sev" listed earlier is
                // marked not to be sent when its office is closed to the user.
                SetPackageFlags(list_, HAND_OUT_NOT);
            }
        }
        if (h >= 0) {
            out.close();
            // The file exists for this delivery alone, hence the deletion flag. Without a single
            // whole record it is removed at once and not listed.
            if (written) index_.Addpth(prs, 1, 0x7FFFFFFF, 0, HAND_OUT_DELETE);
            else plat::RemoveFile(prs);
        }
    }
    for (const char* mask : {"*.sel", "*.smm"}) {
        for (const plat::DirEntry& e : Files(mask)) {
            // Lower case, so that the path equals the one ClientFileList built from the client's
            // lower-cased name; Lookup compares exactly.
            const std::string name = plat::AsciiLowered(e.name);
            if (name == "mzeqffff.smm") continue;
            const std::string path = folder_ + name;
            if (!index_.Lookup(path)) index_.Addpth(path, 1, 0x7FFFFFFF, 0, 0);
        }
    }
}

void Request::DeliveryReports() {
    if (!(command_ & REQ_DELIVERY_REPORTS)) return;
    // A letter without the time counts as 0, so every report with a readable time passes the
    // comparison.
    const uint32_t since = letter_.sinceRead ? letter_.since : 0;
    LogMasked(LOG_MAILBOX, "Vybrat dorucenky : %s  %lx\n", DosDateTimeText(since), static_cast<unsigned long>(since));
    // Reports in a service mailbox are deleted once handed out; those in a user's mailbox stay.
    const uint16_t kind = serviceMailbox_ ? (HAND_OUT | HAND_OUT_DELETE) : HAND_OUT;
    bool any = false;
    for (const plat::DirEntry& e : Files("*.pot")) {
        const std::string path = folder_ + plat::AsciiLowered(e.name);
        uint32_t time = 0;
        GetFileDosTime(path.c_str(), &time);
        LogMasked(LOG_MAILBOX, "Vybrat dorucenky : %s %s\n", path.c_str(), DosDateTimeText(time));
        if (time == 0) continue;
        LogMasked(LOG_MAILBOX, "Vybrat dorucenky : %s\n", path.c_str());
        CoverRecord cover;
        // Reports without an id in Fourth do not belong to a remote client and are passed over.
        if (!ReadCover(path, &cover) || cover.Fourth.IDUcastnika[0] == 0) continue;
        // Strictly newer: a report with exactly the given time is not sent again.
        const int newer = time > since ? 1 : 0;
        LogMasked(LOG_MAILBOX, "Vybrat dorucenky od remota : %s %d \n", DosDateTimeText(time), newer);
        if (!newer || cover.ReceiptTime == 0) continue;
        LogMasked(LOG_MAILBOX, "Pridat do seznamua : %s\n", path.c_str());
        index_.Addpth(path, 1, 430, 0, static_cast<uint16_t>(kind | HAND_OUT_CONSIGNMENT));
        any = true;
    }
    if (any) Append(kReportsSent.c_str());
    Append("\n");
}

void Request::Summary() {
    if (command_ & REQ_CONTENTS_LIST) Append(kListSent.c_str());
    // The general text is used when no stage had anything to say. After a refusal that did not
    // throw, answer_ already holds its text.
    if (answer_.empty()) Set(kAllDone.c_str());
}

// Writes the answer as a consignment of its own, cover and letter, into WorkFolder and lists it.
// It runs for a contents list or a refusal; a request that succeeded without either gets no
// letter.
void Request::Answer() {
    if (!(command_ & (REQ_CONTENTS_LIST | REQ_REFUSED))) return;
    CoverRecord& a = answerCover_;
    const std::string office = OfficeName();
    // Writes a capped short string but leaves the rest of the field as it was, so the fields are
    // cleared before it is used.
    auto put = [](uint8_t* field, size_t max, const std::string& text) {
        const size_t n = text.size() < max ? text.size() : max;
        field[0] = static_cast<uint8_t>(n);
        std::memcpy(field + 1, text.data(), n);
    };
    std::memset(&a.Odesilatel, 0, sizeof a.Odesilatel);
    put(a.Odesilatel.JmenoUcastnika, 30, "GZEQ");
    put(a.Odesilatel.JmenoPosty, 8, office);
    a.Odesilatel.Kind = 'G';
    // A remote client's request is answered to the participant in Fourth, any other to its sender.
    const ParticipantRecord& to = RemoteOwn() ? request_.Fourth : request_.Odesilatel;
    std::memcpy(a.Adresat.JmenoUcastnika, to.JmenoUcastnika, sizeof to.JmenoUcastnika);
    std::memcpy(a.Adresat.JmenoPosty, to.JmenoPosty, sizeof to.JmenoPosty);
    std::memcpy(a.Adresat.IDUcastnika, to.IDUcastnika, sizeof to.IDUcastnika);
    std::memcpy(a.Adresat.TelefonniCislo, to.TelefonniCislo, sizeof to.TelefonniCislo);
    a.Adresat.Kind = 'V';
    if (command_ & REQ_REFUSED) a.Flags = COVER_LETTER;
    a.AttachmentCount = 0;
    a.Attempts = 0;
    a.NotBefore = NowDosDateTime(nullptr);
    a.End = kNeverDosTime;
    std::string subject = std::string(kSubject.c_str()) + plat::AsciiUppered(mailboxId_);
    if ((command_ & REQ_CONTENTS_LIST) && !(command_ & REQ_REFUSED)) subject += " - seznam";
    {
        char text[256];
        std::snprintf(text, sizeof text, "%s", subject.c_str());
        // Converted in place before put, so the cap of 60 applies to the bytes that are stored.
        ConvertCp4Table0(text, 1);
        std::memset(a.Subject, 0, sizeof a.Subject);
        put(a.Subject, 60, text);
    }
    std::memset(&a.Fourth, 0, sizeof a.Fourth);
    a.CipherMode = OfficeMode();

    char number[16];
    std::snprintf(number, sizeof number, "%08lx", static_cast<unsigned long>(a.Number));
    const std::string base = std::string(WorkFolder) + number;
    // SetUp made this key set with number 0. The answer belongs to the mailbox's user, so the set
    // is made again with that number before either file is written.
    SetCipherKeySet1(OfficeKey(), static_cast<int32_t>(MailboxNumber()));
    bool coverWritten = false;
    {
        // The cover is opened with mode 0 and the letter with the office's mode, which the cover
        // carries in CipherMode. A reader can thus open the cover first and learn from it how to
        // read the letter.
        CipherFile zas(OpenCipherFile(1, 0, (base + ".zas").c_str(), kCipherOpenCreateTruncWrite));
        if (zas.ok()) {
            coverWritten = WriteCipherFile(zas.get(), &a, sizeof a) == static_cast<int32_t>(sizeof a);
            // Closed by hand because the result counts: an error that shows on closing makes the
            // cover invalid, while the destructor would drop it.
            if (zas.close() != 0) coverWritten = false;
        }
    }
    if (coverWritten) {
        char text[kAnswerTextMax + 1];
        std::snprintf(text, sizeof text, "%s", answer_.c_str());
        ConvertCp4Table0(text, 1);
        CipherFile dop(OpenCipherFile(1, OfficeMode(), (base + ".dop").c_str(), kCipherOpenCreateTruncWrite));
        if (dop.ok()) WriteCipherFile(dop.get(), text, static_cast<uint32_t>(std::strlen(text)));
    }
    LogMasked(LOG_MAILBOX, "Vkladam dopis : \n");
    // The two values differ in bit 0x0004, which is set when a contents list is wanted.
    const uint16_t flags = (command_ & REQ_CONTENTS_LIST) ? 0x000F : 0x000B;
    if (noTarget_) index_.Addpth(base + ".zas", 1, 0x7FFFFFFF, 0, flags);
    else index_.AddPackage(base, 0x7FFFFFFF, 0, flags);
}

// The order is binding: checks come before anything is listed, SelectionFile before
// NamedConsignments, whose bits it may clear, and Summary last, when answer_ shows whether a stage
// has spoken.
void Request::Run() {
    SetUp();
    try {
        OpenLetter();
        FindMailbox();
        CheckHeader();
        CheckPermissions();
        CheckPassword();
        DeletionPermission();
        WholeMailbox();
        SelectionFile();
        NamedConsignments();
        Unconfirmed();
        ChangePassword();
        ListFile();
        ServiceFiles();
        DeliveryReports();
        Summary();
    } catch (const Refused&) {
    } catch (const std::bad_alloc&) {
        // A request list (or any other work record) could not be made.
        command_ = static_cast<uint16_t>((command_ | REQ_REFUSED) & ~REQ_CONTENTS_LIST);
        // Texts from stages already done are dropped, so that the letter reports just the internal
        // error and the office name.
        answer_.clear();
        Append(kInternalError.c_str());
        Append(OfficeName().c_str());
        Append(".");
    }
    // Reached after success, refusal and lack of memory alike. Entries that earlier stages put
    // into the list stay there, even if a later stage refused.
    Answer();
}

}  // namespace

// The entry for one request. The return value is 0 on every path, so a caller learns of a refusal
// from the answer in the list and not from here.
uint8_t ProcessMailboxRequest(PostOfficeConfig* officeA, SeznamSoub* list, CoverRecord request,
                              const char* requestPath, int noTarget, char* userIdOut, uint32_t* requestNumberOut,
                              const uint8_t* keyBase, int fromOwn) {
    // Both outputs are filled before the arguments are tested, so the caller has them even if
    // nothing is served. userIdOut needs 9 bytes, for 8 characters and the NUL.
    if (userIdOut) {
        const std::string id = ShortText(request.Adresat.IDUcastnika, 8);
        std::memcpy(userIdOut, id.c_str(), id.size() + 1);
    }
    if (requestNumberOut) *requestNumberOut = request.Number;
    // Tested here because the Request constructor follows list->List without asking.
    if (!officeA || !list || !list->List) return 0;
    try {
        Request r(officeA, list, request, requestPath, noTarget, keyBase, fromOwn);
        r.Run();
    } catch (const std::bad_alloc&) {
        // Reached when memory runs out outside the stages, that is in the constructor, SetUp or
        // Answer. The request then ends with a log line and possibly without an answer.
        LogAlways("Schranka : nedostatek pameti\n");
    }
    return 0;
}

// ---- the delivery's calls ----------------------------------------------------------------

namespace {

// Fits the service to the signature of the delivery's table; the last argument is accepted and
// ignored.
int ServeForDelivery(PostOfficeConfig* office, SeznamSoub* list, CoverRecord request, const char* coverPath,
                     int noTarget, char* userId, uint32_t* requestNumber, const uint8_t* keyBase, int fromOwn,
                     int32_t* /*state: not used by the service*/) {
    return ProcessMailboxRequest(office, list, request, coverPath, noTarget, userId, requestNumber, keyBase, fromOwn);
}

void PickupForDelivery(const CoverRecord* request, const char* path, uint32_t user, uint32_t requestNumber,
                       uint8_t cipherMode) {
    // The result is dropped, so a pick-up that could not be logged does not stop the delivery.
    // AlreadyPickedUp will then report the consignment as not yet fetched.
    RecordPickup(request, path, user, requestNumber, cipherMode);
}

}  // namespace

// Connects the service with the delivery, which reaches it through this table. Calling it again
// stores the same pointers once more.
void RegisterMailboxService() {
    DeliveryServices& t = DeliveryServiceTable();
    t.ProcessMailboxRequest = ServeForDelivery;
    t.WriteContentsList = WriteContentsList;
    t.RecordPickup = PickupForDelivery;
    t.ReadCarriedPassword = ReadCarriedPassword;
}
