/*
 * Builds a working post office for tests: it fills a plain configuration record, encodes it into
 * the office's files, and has the store's own loader read them back. The loaded configuration then
 * becomes the global one, and consignments are written with its key and cipher mode. The
 * constructor keeps the earlier global values and the destructor puts them back, so offices that
 * overlap in time must go in the reverse order of their making. File writing relies on the shared
 * key set 1, which is set before each file is created.
 */
#include "tests/officebuilder/office_config_builder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "store/cipher/cipher_file.h"
#include "store/keys/builtin_keys.h"
#include "store/util/text.h"

namespace zeqtest {

namespace {

// Throws as well as recording the failure, since the helpers and the constructor that call it have
// no other way to stop the test.
void Fail(const std::string& what) {
    ADD_FAILURE() << what;
    throw std::runtime_error(what);
}

// Writes a length byte and then the text, cut to max; the field must hold max + 1 bytes. With max
// 8, "BRNO" gives 4, 'B', 'R', 'N', 'O'. Bytes behind the text are left as they were, so callers
// start from a zeroed record.
void SetLp(uint8_t* field, size_t max, const std::string& text) {
    size_t n = text.size() < max ? text.size() : max;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

void WriteFileBytes(const std::string& dosPath, const std::vector<uint8_t>& bytes) {
    WriteBytes(OfficeTree::Linux(dosPath), bytes);
}

// Writes data through the file layer with key set 1 (the office key and number).
void WriteCipher(const std::string& dosPath, uint8_t mode, const uint8_t* key, int32_t number, const void* data,
                 size_t size) {
    SetCipherKeySet1(key, number);
    int32_t h = OpenCipherFile(1, mode, dosPath.c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) Fail("cannot create " + dosPath);
    // Size 0 skips the write but still leaves a created file, which is how an empty attachment
    // comes to exist on disk.
    if (size && WriteCipherFile(h, data, static_cast<uint32_t>(size)) != static_cast<int32_t>(size)) {
        CloseCipherFile(h);
        Fail("cannot write " + dosPath);
    }
    if (CloseCipherFile(h) != 0) Fail("cannot close " + dosPath);
}

}  // namespace

std::vector<uint8_t> EncodeEmiFile(const ConfigRecord& plain, const std::string& key,
                                   const std::string& installType, const std::vector<OfficeUser>& rights) {
    if (key.size() != 8 && key.size() != 16) Fail("a post-office key has 8 or 16 characters");
    ConfigRecord r = plain;
    const uint8_t* mask1 = ConfigKeyMask1();
    const uint8_t* mask2 = ConfigKeyMask2();
    const uint8_t* perm = ConfigKeyPermutation();
    // Inverse of the reader: old = stored ^ mask1, new[i] = old[perm[i]], key = new ^ mask2.
    r.PostOfficeKey[0] = 8;
    for (int i = 0; i < 8; ++i)
        r.PostOfficeKey[1 + perm[i]] =
            static_cast<uint8_t>(static_cast<uint8_t>(key[i]) ^ mask2[i] ^ mask1[perm[i]]);
    // A key of 8 characters leaves this half zero, length byte included. Characters 9 to 16 of a
    // long key go here with mask2 only, without the permutation and mask1 used for the first half.
    std::memset(r.SecondKeyHalf, 0, sizeof r.SecondKeyHalf);
    if (key.size() == 16) {
        r.SecondKeyHalf[0] = 8;
        for (int i = 0; i < 8; ++i)
            r.SecondKeyHalf[1 + i] = static_cast<uint8_t>(static_cast<uint8_t>(key[8 + i]) ^ mask2[i]);
    }
    // The file holds the mode one lower than memory does: 3 is stored as 2, and 1 as 0. A 0 in
    // memory also stays 0 instead of wrapping round.
    r.FileCipherMode = static_cast<uint16_t>(plain.FileCipherMode ? plain.FileCipherMode - 1 : 0);

    EmiHeader h{};
    h.TextLength = 15;
    std::memcpy(h.Signature, "MZEQ.EMI", 8);
    std::memcpy(h.Version, "2.00", 4);
    // Padded with spaces to exactly three characters and cut there, so "SM" becomes "SM ".
    std::string type = (installType + "   ").substr(0, 3);
    std::memcpy(h.InstallType, type.data(), 3);
    h.FileLength = static_cast<uint32_t>(kEmiEntriesOffset + rights.size() * sizeof(UserRightsEntry));
    // The header carries these bytes, and the key that covers the record is derived from them with
    // the header mask, so the two loops must stay in step. As the bytes are fixed, equal input
    // encodes to equal files.
    for (int i = 0; i < 16; ++i) h.StoredKey[i] = static_cast<uint8_t>(0x21 + 7 * i);
    uint8_t recordKey[16];
    for (int i = 0; i < 16; ++i) recordKey[i] = static_cast<uint8_t>(h.StoredKey[i] ^ ConfigHeaderMask()[i]);

    std::vector<uint8_t> out(h.FileLength);
    std::memcpy(out.data(), &h, sizeof h);
    const uint8_t* rb = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) out[kEmiRecordOffset + i] = rb[i] ^ recordKey[i % 16];
    // The count is stored plain; only the record and the entries are covered with recordKey.
    uint16_t count = static_cast<uint16_t>(rights.size());
    std::memcpy(&out[kEmiCountOffset], &count, 2);
    for (size_t k = 0; k < rights.size(); ++k) {
        UserRightsEntry e{rights[k].number, rights[k].rights};
        const uint8_t* eb = reinterpret_cast<const uint8_t*>(&e);
        for (size_t j = 0; j < sizeof e; ++j) {
            // The key position runs on through the whole table and does not start again at each
            // entry. With entries of 6 bytes, byte 5 of entry 2 is at 17 and takes recordKey[1].
            // It counts from the start of the table, not of the file.
            size_t at = k * sizeof e + j;
            out[kEmiEntriesOffset + at] = eb[j] ^ recordKey[at % 16];
        }
    }
    return out;
}

std::vector<uint8_t> EncodePscFile(const std::vector<OfficeUser>& rights) {
    std::vector<uint8_t> out(sizeof(PscHeader) + rights.size() * sizeof(UserRightsEntry));
    PscHeader h{6, {'2', '.', '0', '0'}, static_cast<uint16_t>(rights.size())};
    std::memcpy(out.data(), &h, sizeof h);
    for (size_t k = 0; k < rights.size(); ++k) {
        UserRightsEntry e{rights[k].number, rights[k].rights};
        // UnscrambleLpStr works on a string with a length byte, so the 6 bytes of the entry are
        // wrapped in one. Only those 6 bytes reach the file, not the length.
        uint8_t s[7];
        s[0] = 6;
        std::memcpy(s + 1, &e, 6);
        UnscrambleLpStr(s);   // the reader applies the scramble
        std::memcpy(&out[sizeof h + 6 * k], s + 1, 6);
    }
    return out;
}

ParticipantRecord MakeParticipant(const std::string& name, const std::string& office, char kind,
                                  const std::string& id, const std::string& phone) {
    // Zeroed first, so the bytes behind short texts are the same each time and whole records can
    // be compared with memcmp.
    ParticipantRecord p{};
    SetLp(p.JmenoUcastnika, 30, name);
    SetLp(p.JmenoPosty, 8, office);
    p.Kind = static_cast<uint8_t>(kind);
    SetLp(p.IDUcastnika, 8, id);
    SetLp(p.TelefonniCislo, 20, phone);
    return p;
}

ConfiguredOffice::ConfiguredOffice(TempDir& dir, const OfficeConfigOptions& o)
    : savedConfig_(PostOfficeCfg), savedHome_(HomeFolder), savedRead_(CipherReadMode), savedWrite_(CipherWriteMode) {
    OfficeOptions treeOptions = o.tree;
    // Users of the rights table get a mailbox folder; serviceUsers do not get one from here.
    for (const OfficeUser& u : o.users) treeOptions.mailboxes.push_back(u.number);
    tree_ = BuildOffice(dir, treeOptions);

    auto* plain = new ConfigRecord;
    std::unique_ptr<ConfigRecord> own(plain);
    std::memset(plain, 0, sizeof *plain);
    auto path = [](uint8_t* field, const std::string& folder) { SetLp(field, 255, folder); };
    path(plain->PostOfficePath, tree_.postOffice);
    path(plain->MailboxPath, tree_.mailboxes);
    if (o.withArchive) path(plain->ArchivePath, tree_.archive);
    path(plain->GatewayPath, tree_.gate);
    SetLp(plain->PostOfficeName, 8, o.name);
    std::memcpy(plain->RawFlagWords, o.flagWords, sizeof plain->RawFlagWords);
    SetLp(plain->GatewayUserId, 8, o.gatewayUserId);
    SetLp(plain->HomeOffice, 8, o.homeOffice);
    plain->InvertRights = o.invertRights ? 1 : 0;
    plain->InvertServiceRights = o.invertServiceRights ? 1 : 0;
    plain->FileCipherMode = o.fileCipherMode;
    plain->ForwardCipherMode = o.fileCipherMode;
    // Runs after the options are copied in, so it can override them. The exception is the key:
    // EncodeEmiFile writes both key fields from o.key. A FileCipherMode set here is still the
    // value as in memory.
    if (o.edit) o.edit(*plain);

    std::vector<uint8_t> emi = EncodeEmiFile(*plain, o.key, o.installType, o.users);
    WriteFileBytes(tree_.postOffice + "mzeq.emi", emi);
    if (o.writeSecondCopy) WriteFileBytes(tree_.postOffice + "mzeq.emy", emi);
    if (!o.serviceUsers.empty()) WriteFileBytes(tree_.postOffice + "mzeq.psc", EncodePscFile(o.serviceUsers));

    // The files must be on disk by now, as the configuration is loaded from them and not taken
    // from the plain record. The consignments come last because AddConsignment needs the loaded
    // key, name and cipher mode.
    SetHomeDir(tree_.postOffice.c_str());
    int r = LoadPostOfficeConfig(&config_, 0, "");
    if (r != 0) Fail("the built configuration does not load: " + std::to_string(r));
    if (SetupPostOfficeDirs(config_) != 1) Fail("the folder set of the built office cannot be derived");
    PostOfficeCfg = config_;
    CipherReadMode = CipherWriteMode = static_cast<uint8_t>(config_->Record.FileCipherMode);
    for (const ConsignmentSpec& c : o.consignments) built_.push_back(AddConsignment(c));
}

ConfiguredOffice::~ConfiguredOffice() {
    // Puts the earlier configuration back only if this one is still installed, and does so before
    // freeing it, so the global does not point to freed memory.
    if (PostOfficeCfg == config_) PostOfficeCfg = savedConfig_;
    FreePostOfficeConfig(config_);
    SetHomeDir(savedHome_.c_str());
    CipherReadMode = savedRead_;
    CipherWriteMode = savedWrite_;
}

// The number given by InitCoverRecord names all files of the consignment: number 0x1F gives the
// base name "0000001f". The cover returned in the result is the one handed to WriteCoverFile, so a
// test can compare it with what it reads back.
BuiltConsignment ConfiguredOffice::AddConsignment(const ConsignmentSpec& s) {
    const uint8_t* key = PostOfficeKeyField(config_);
    BuiltConsignment b;
    CoverRecord& c = b.cover;
    InitCoverRecord(&c);
    b.number = c.Number;
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(b.number));
    b.base = (s.folder.empty() ? tree_.outgoing : s.folder) + name;

    uint8_t mode = static_cast<uint8_t>(s.cipherMode >= 0 ? s.cipherMode : config_->Record.FileCipherMode);
    c.Odesilatel = s.sender;
    c.Prenasec = MakeParticipant(LpStrToStatic(config_->Record.PostOfficeName), LpStrToStatic(config_->Record.PostOfficeName), 'G',
                                 LpStrToStatic2(config_->Record.GatewayUserId));
    c.Adresat = s.addressee;
    SetLp(c.Subject, 60, s.subject);
    c.Flags = s.flags;
    // Set before the attachments are written, because the codes in their file names depend on this
    // flag.
    if (UsesBase52Codes(config_)) c.Flags |= COVER_BASE52;
    c.Flags2 = s.flags2;
    c.CipherMode = mode;
    c.AttachmentCount = static_cast<uint32_t>(s.attachments.size());
    int32_t number = s.keyNumber;

    if (!s.letter.empty()) WriteCipher(b.base + ".dop", mode, key, number, s.letter.data(), s.letter.size());

    // Address file: the addressee, then the copies.
    uint8_t savedWrite = CipherWriteMode;
    // CreateAdrFile is given neither mode nor key, so both are set up beforehand. The old write
    // mode returns before ok is checked, so a failed record write does not leave the consignment's
    // mode behind.
    CipherWriteMode = mode;
    SetCipherKeySet1(key, number);
    int h = -1;
    if (CreateAdrFile((b.base + ".adr").c_str(), &h) != 0) Fail("cannot create " + b.base + ".adr");
    bool ok = WriteAdrRecord(h, &c.Adresat, 0, 0) == 0;
    // After the first failed record no more are written. The close below stands before ok in its
    // condition, so the file is closed in that case too.
    for (const ParticipantRecord& p : s.copies) ok = ok && WriteAdrRecord(h, &p, 0, 4) == 0;
    ok = CloseCipherFile(h) == 0 && ok;
    CipherWriteMode = savedWrite;
    if (!ok) Fail("cannot write " + b.base + ".adr");

    if (!s.attachments.empty()) {
        std::vector<AttachmentRecord> records(s.attachments.size());
        for (size_t i = 0; i < s.attachments.size(); ++i) {
            const AttachmentSpec& a = s.attachments[i];
            AttachmentRecord& r = records[i];
            std::memset(&r, 0, sizeof r);
            SetLp(r.Name, 80, a.name);
            r.Time = a.time;
            r.Size = static_cast<uint32_t>(a.content.size());
            char code[4] = "";
            // The extension comes from the position in the list, starting at 0; a reader needs the
            // same position and the same flag to find the file.
            NumberToCode(code, static_cast<int32_t>(i), c.Flags & COVER_BASE52);
            WriteCipher(b.base + "." + code, mode, key, number, a.content.data(), a.content.size());
        }
        if (WriteAttachmentList(b.base.c_str(), &c, number, records.data(), static_cast<uint32_t>(records.size())) != 1)
            Fail("cannot write " + b.base + ".sou");
    }
    // The cover goes last. ReadConsignments looks for ".zas" files, so the consignment is listed
    // only once its other files are there.
    if (WriteCoverFile(&c, (b.base + ".zas").c_str(), key) != 1) Fail("cannot write " + b.base + ".zas");
    return b;
}

}  // namespace zeqtest
