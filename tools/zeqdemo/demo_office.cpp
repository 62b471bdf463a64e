#include "tools/zeqdemo/demo_office.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/directory/users.h"
#include "store/keys/builtin_keys.h"
#include "store/util/file_util.h"
#include "store/util/text.h"

namespace zeqdemo {

namespace {

void SetShort(uint8_t* field, size_t max, const std::string& text) { CutToLpStr(field, max, text); }

bool WriteWhole(const std::string& dosPath, const void* bytes, size_t size) {
    int h = plat::OpenFile(dosPath, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    if (h < 0) {
        std::fprintf(stderr, "zeqdemo: cannot create %s\n", dosPath.c_str());
        return false;
    }
    bool ok = plat::WriteFile(h, bytes, size) == static_cast<long>(size);
    ok = plat::CloseFile(h) == 0 && ok;
    if (!ok) std::fprintf(stderr, "zeqdemo: cannot write %s\n", dosPath.c_str());
    return ok;
}

// The configuration file: header, the record XORed with the record key, the
// count of rights entries and the entries under the same key.  The key field
// is stored masked and permuted (the reader undoes: old = stored ^ mask 1,
// new[i] = old[perm[i]], key = new ^ mask 2); a 16-character key keeps its
// second half in SecondKeyHalf, masked with mask 2 only.  The cipher mode is
// stored one lower than the configuration holds it in memory.
std::vector<uint8_t> EncodeEmi(const DemoOffice& o) {
    auto record = std::make_unique<ConfigRecord>();
    ConfigRecord& r = *record;
    std::memset(&r, 0, sizeof r);
    SetShort(r.PostOfficePath, 255, o.postOffice);
    SetShort(r.MailboxPath, 255, o.mailboxes);
    SetShort(r.ArchivePath, 255, o.archive);
    SetShort(r.GatewayPath, 255, o.gate);
    SetShort(r.PostOfficeName, 8, o.name);
    SetShort(r.GatewayUserId, 8, "00000002");
    SetShort(r.CountryCode, 8, "420");
    SetShort(r.AreaCode, 8, "2");
    // Archive modes of delivered consignments: content 2 (imploded), attachments 2.
    r.RawFlagWords[kFlagWordDeliveredContent] = 2;
    r.RawFlagWords[kFlagWordDeliveredAttach] = 2;
    // Calls over every line at any time of the week: the other office may
    // call and is answered, consignments go both ways in one call (0x0002)
    // and delivery reports are allowed (0x0004); a single consignment is
    // enough to call.
    for (ServiceBlock& b : r.ServiceBlocks) {
        std::memset(b.WeekTable, 1, sizeof b.WeekTable);
        std::memset(b.SendWindow, 1, sizeof b.SendWindow);
        b.Flags = 0x0006;
        b.MinPocet = 0;
    }
    r.FileCipherMode = static_cast<uint16_t>(o.fileCipherMode - 1);
    r.ForwardCipherMode = o.fileCipherMode;

    const uint8_t* mask1 = ConfigKeyMask1();
    const uint8_t* mask2 = ConfigKeyMask2();
    const uint8_t* perm = ConfigKeyPermutation();
    r.PostOfficeKey[0] = 8;
    for (int i = 0; i < 8; ++i)
        r.PostOfficeKey[1 + perm[i]] = static_cast<uint8_t>(static_cast<uint8_t>(o.key[i]) ^ mask2[i] ^ mask1[perm[i]]);
    if (o.key.size() == 16) {
        r.SecondKeyHalf[0] = 8;
        for (int i = 0; i < 8; ++i) r.SecondKeyHalf[1 + i] = static_cast<uint8_t>(static_cast<uint8_t>(o.key[8 + i]) ^ mask2[i]);
    }

    EmiHeader h{};
    h.TextLength = 15;
    std::memcpy(h.Signature, "MZEQ.EMI", 8);
    std::memcpy(h.Version, "2.00", 4);
    std::memcpy(h.InstallType, (o.installType + "   ").data(), 3);
    h.FileLength = static_cast<uint32_t>(kEmiEntriesOffset + o.users.size() * sizeof(UserRightsEntry));
    for (int i = 0; i < 16; ++i) h.StoredKey[i] = static_cast<uint8_t>(0x5A + 11 * i);
    uint8_t recordKey[16];
    for (int i = 0; i < 16; ++i) recordKey[i] = static_cast<uint8_t>(h.StoredKey[i] ^ ConfigHeaderMask()[i]);

    std::vector<uint8_t> out(h.FileLength);
    std::memcpy(out.data(), &h, sizeof h);
    const uint8_t* rb = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) out[kEmiRecordOffset + i] = static_cast<uint8_t>(rb[i] ^ recordKey[i % 16]);
    uint16_t count = static_cast<uint16_t>(o.users.size());
    std::memcpy(&out[kEmiCountOffset], &count, sizeof count);
    for (size_t k = 0; k < o.users.size(); ++k) {
        UserRightsEntry e{o.users[k].number, o.users[k].rights};
        const uint8_t* eb = reinterpret_cast<const uint8_t*>(&e);
        for (size_t j = 0; j < sizeof e; ++j) {
            size_t at = k * sizeof e + j;
            out[kEmiEntriesOffset + at] = static_cast<uint8_t>(eb[j] ^ recordKey[at % 16]);
        }
    }
    return out;
}

// "mzeq.usr": one 256-byte record per user, name and id stored scrambled.
std::vector<uint8_t> EncodeUsers(const DemoOffice& o) {
    std::vector<uint8_t> out;
    for (const DemoUser& u : o.users) {
        UserRecord rec{};
        SetShort(rec.Name, 48, u.name);
        UnscrambleLpStr(rec.Name);
        char id[16];
        std::snprintf(id, sizeof id, "%08lx", static_cast<unsigned long>(u.number));
        SetShort(&rec.IdLength, 8, id);
        UnscrambleLpStr(&rec.IdLength);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&rec);
        out.insert(out.end(), b, b + sizeof rec);
    }
    return out;
}

}  // namespace

std::string DemoOffice::Mailbox(uint32_t number) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx\\", static_cast<unsigned long>(number));
    return postOffice + name;
}

bool BuildDemoOffice(DemoOffice& o, const std::string& iniText) {
    o.postOffice = o.root + "mailzeq\\";
    o.mailboxes = o.postOffice + "schranky\\";
    o.archive = o.postOffice + "archiv\\";
    o.gate = o.postOffice + "gate\\";
    o.outgoing = o.gate + "vystupni\\";
    o.work = o.root + "gzeqrm.~~~\\";
    std::vector<std::string> folders = {o.postOffice, o.mailboxes, o.archive,  o.gate,
                                        o.outgoing,   o.outgoing + "odstaven\\", o.gate + "nezaraz\\",
                                        o.gate + "vstupni\\", o.gate + "prackom\\", o.work};
    for (const DemoUser& u : o.users) folders.push_back(o.Mailbox(u.number));
    for (const std::string& f : folders) {
        if (MakeDirs(f.c_str()) != 0) {
            std::fprintf(stderr, "zeqdemo: cannot create %s\n", f.c_str());
            return false;
        }
    }
    std::vector<uint8_t> emi = EncodeEmi(o), usr = EncodeUsers(o);
    return WriteWhole(o.postOffice + "mzeq.emi", emi.data(), emi.size()) &&
           WriteWhole(o.postOffice + "mzeq.usr", usr.data(), usr.size()) &&
           WriteWhole(o.postOffice + "mszeq.ini", iniText.data(), iniText.size());
}

}  // namespace zeqdemo
