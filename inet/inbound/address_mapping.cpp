/*
 * Maps the addresses of a received message onto mailboxes and post offices, and fills the envelope
 * of the consignment made from it. ResolveRecipients walks the list and gives each entry still
 * marked RECIPIENT_RESOLVED to ResolveRecipient, which compares the domain with the gateway's own
 * and then searches either "mzeq.ire" or the local users. Results of the user search are shared
 * through one process-wide memory, filled only between BeginRecipientLookups and
 * EndRecipientLookups.
 */
#include "inet/inbound/address_mapping.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "inet/encoding/transfer_encoding.h"
#include "inet/settings/gateway_settings.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_pass.h"
#include "store/directory/users.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

constexpr size_t kParticipantNameMax = 30;
constexpr size_t kSubjectMax = 60;
// Leaves room for the three dots: 57 + 3 gives kSubjectMax again.
constexpr size_t kSubjectCut = 57;

// Results of the cache search during one pass, by the local part as written.
// Within a run (BeginRecipientLookups .. EndRecipientLookups) the user list
// and the caches are read once, by a DirectoryPass, and every name's result
// is kept; outside a run each look-up reads the files itself.
struct LookupMemory {
    bool active = false;
    std::unique_ptr<DirectoryPass> pass;
    // Holds the search code and the mailbox id. Failed searches are kept too, with an empty id.
    std::unordered_map<std::string, std::pair<int, std::string>> results;
};
LookupMemory& Memory() {
    static LookupMemory memory;
    return memory;
}

}  // namespace

// Old results go first, so a change of the users between two runs is seen. Runs do not nest: a
// second call drops what the first gathered, and one EndRecipientLookups ends both.
void BeginRecipientLookups() {
    Memory().results.clear();
    Memory().pass = std::make_unique<DirectoryPass>();
    Memory().active = true;
}

void EndRecipientLookups() {
    Memory().results.clear();
    Memory().pass.reset();
    Memory().active = false;
}

// *out is set to null before anything else, so the caller may free it after either outcome. An
// empty domain is treated like a missing one and adds no "@".
char* AddressText(char** out, const MailAddressRec* address) {
    *out = nullptr;
    if (!address || !address->user) return nullptr;
    std::string text = address->user;
    if (address->domain && address->domain[0]) text += std::string("@") + address->domain;
    *out = DupString(text.c_str());
    return *out;
}

void EnvelopeFromHeaders(HeaderList* headers, const MailAddressRec* sender, const MailAddressRec* recipient,
                         int32_t attachmentCount, CoverRecord* cover, uint16_t* outWord, int decode) {
    if (outWord) *outWord = 0;
    // Of the earlier flags only COVER_BASE52 survives.
    cover->Flags = static_cast<uint16_t>(COVER_LETTER | (cover->Flags & COVER_BASE52));

    std::string from;
    if (sender) {
        from = sender->user ? sender->user : "";
        from += "@";
        from += sender->domain ? sender->domain : "";
    }
    std::memset(&cover->Odesilatel, 0, sizeof cover->Odesilatel);
    CutToLpStr(cover->Odesilatel.JmenoUcastnika, kParticipantNameMax, from.c_str());
    cover->Odesilatel.Kind = 'I';
    CutToLpStr(cover->Odesilatel.IDUcastnika, 8, "INTERNET");
    CutToLpStr(cover->Odesilatel.JmenoPosty, 8, "INTERNET");

    std::memset(&cover->Adresat, 0, sizeof cover->Adresat);
    CutToLpStr(cover->Adresat.JmenoUcastnika, kParticipantNameMax, recipient && recipient->user ? recipient->user : "");
    char id[9] = {};
    if (recipient) std::snprintf(id, sizeof id, "%s", recipient->mailboxId);
    // Lower case as FindLocalMailbox gives it, so the cover and the look-up write an id alike.
    LowerAscii(id);
    CutToLpStr(cover->Adresat.IDUcastnika, 8, id);
    if (PostOfficeCfg) LpStrCopy(cover->Adresat.JmenoPosty, PostOfficeCfg->Record.PostOfficeName);
    // Byte 0 is the length, so lowering it shortens the name without moving any character.
    if (cover->Adresat.JmenoPosty[0] > 8) cover->Adresat.JmenoPosty[0] = 8;
    cover->Adresat.Kind = 'L';

    const char* subject = HeaderValue("Subject", headers);
    if (subject) {
        std::string text;
        // The literal subject "<NONE>" becomes an empty one; without a Subject header the field of
        // the cover is left as it was.
        if (CompareNoCase(subject, "<NONE>") != 0) {
            text = subject;
            if (decode) {
                char* decoded = DecodeHeaderWords(subject);
                // An empty decoding result is not used; the subject then stays as written in the
                // header.
                if (decoded && decoded[0]) text = decoded;
                std::free(decoded);
            }
            // Measured in bytes after decoding: 60 stay whole, 61 become the first 57 and "...".
            if (text.size() > kSubjectMax) text = text.substr(0, kSubjectCut) + "...";
        }
        CutToLpStr(cover->Subject, kSubjectMax, text.c_str());
    }
    const char* date = HeaderValue("Date", headers);
    if (date && date[0]) cover->FirstTime = ParseRfc822Date(date);
    cover->Changed = cover->Created;
    cover->AttachmentCount = static_cast<uint32_t>(attachmentCount);
}

// The answer is in office, not in the return value: a missing table and a domain that no record
// serves both give IRE_OK with office empty. The first matching record wins.
int FindInternetRecipient(char* office, const char* domain, char* replaceDomain) {
    office[0] = '\0';
    replaceDomain[0] = '\0';
    uint8_t wanted[256];
    CutToLpStr(wanted, 255, domain ? domain : "");
    LowerLpStr(wanted);
    std::string path = std::string(GetHomeDir()) + "mzeq.ire";
    if (!FileExists(path.c_str())) return IRE_OK;
    plat::ScopedFile file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return IRE_NOT_OPENED;
    uint8_t head[kIreHeaderSize];
    if (!plat::ReadExactly(file.get(), head, sizeof head)) return IRE_BAD_FILE;
    // The record count is a little-endian word at bytes 11 and 12 of the header.
    uint16_t count = static_cast<uint16_t>(head[11] | (head[12] << 8));
    int64_t length = plat::HandleSize(file.get());
    // The length has to fit the count exactly: two records need 13 + 2 * 265 = 543 bytes.
    if (length != static_cast<int64_t>(kIreHeaderSize + kIreRecordSize * count)) {
        LogMasked(LOG_DELIVERY, "    *mzeq.ire: bad length %lld\n", static_cast<long long>(length));
        return IRE_BAD_FILE;
    }
    for (uint16_t i = 0; i < count; ++i) {
        IreRecord r;
        if (!plat::ReadExactly(file.get(), &r, sizeof r)) return IRE_BAD_FILE;
        // The length byte comes from the file; the limit keeps the text inside its 252-byte field.
        if (r.Domain[0] > 251) r.Domain[0] = 251;
        uint32_t alias = 0;
        if (!IsLocalDomain(reinterpret_cast<const char*>(r.Domain), reinterpret_cast<const char*>(wanted), &alias, 1))
            continue;
        size_t n = r.Office[0] > 8 ? 8 : r.Office[0];
        std::memcpy(office, r.Office + 1, n);
        office[n] = '\0';
        // The replacement domain is handed out only when IsLocalDomain set alias for the match.
        if (alias) {
            size_t m = r.ReplaceDomain[0] > 3 ? 3 : r.ReplaceDomain[0];
            std::memcpy(replaceDomain, r.ReplaceDomain + 1, m);
            replaceDomain[m] = '\0';
        }
        break;
    }
    return IRE_OK;
}

// The domain plays no part here; ResolveRecipient has already found it to be local. Results are
// remembered under the name exactly as written, so two spellings are searched separately.
int FindLocalMailbox(const char* user, const char* /*domain*/, char* mailboxId) {
    mailboxId[0] = '\0';
    const std::string name = user ? user : "";
    LookupMemory& memory = Memory();
    int code;
    std::string id;
    // Outside a run the end iterator stands for "not known", which sends every call to the search
    // below.
    auto known = memory.active ? memory.results.find(name) : memory.results.end();
    if (known != memory.results.end()) {
        code = known->second.first;
        id = known->second.second;
    } else {
        // The search expects the name kInternetNameOffset bytes into its key, so that many NUL
        // bytes go before it.
        std::string key(kInternetNameOffset, '\0');
        key += name;
        uint8_t found[9] = {};
        code = memory.pass ? memory.pass->FindUserByMailName(found, key.c_str())
                           : FindUserByMailName(found, key.c_str());
        if (code == 0) {
            size_t n = found[0] > 8 ? 8 : found[0];
            id.assign(reinterpret_cast<const char*>(found + 1), n);
        }
        // Failures are stored as well, so an unknown name repeated in many messages is searched
        // once in a run.
        if (memory.active) memory.results.emplace(name, std::make_pair(code, id));
    }
    if (code != 0) {
        LogMasked(LOG_DELIVERY, "    *chyba při hledání usera v lokálním seznamu: %d\n", code);
        return 0;
    }
    std::snprintf(mailboxId, 9, "%s", id.c_str());
    LowerAscii(mailboxId);
    return 1;
}

// mailboxId is written only for a local domain. For any other domain office alone decides, so a
// table that cannot be read gives RECIPIENT_NOT_LOCAL, just like an unlisted domain.
int ResolveRecipient(const char* user, const char* domain, char* replaceDomain, char* office, char* mailboxId) {
    office[0] = '\0';
    replaceDomain[0] = '\0';
    const char* own = InetConfig ? InetConfig->Domain() : "";
    if (!IsLocalDomain(own, domain ? domain : "", nullptr, 0)) {
        FindInternetRecipient(office, domain, replaceDomain);
        return office[0] ? RECIPIENT_RESOLVED : RECIPIENT_NOT_LOCAL;
    }
    return FindLocalMailbox(user, domain, mailboxId) ? RECIPIENT_RESOLVED : RECIPIENT_UNKNOWN_USER;
}

void ResolveRecipients(Collection* recipients) {
    if (!recipients) return;
    for (int32_t i = 0; i < recipients->count; ++i) {
        auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
        // RECIPIENT_RESOLVED also serves as the mark "still to be looked up"; entries set to
        // RECIPIENT_SKIPPED beforehand keep that state.
        if (!r || r->flags != RECIPIENT_RESOLVED) continue;
        char replace[4] = {};
        r->flags = static_cast<uint16_t>(ResolveRecipient(r->user, r->domain, replace, r->office, r->mailboxId));
        if (replace[0]) {
            // The record owns its domain text, so the old one is freed only once the copy exists;
            // without memory the old domain stays.
            char* copy = DupString(replace);
            if (copy) {
                std::free(r->domain);
                r->domain = copy;
            }
        }
    }
}
