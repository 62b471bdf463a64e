// Steps 1-5: the configured office, consignments through the enciphered file
// layer, the output folder's package list, the period archive and a local
// notice.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "store/util/checksum.h"
#include "gateway/strcipher/str_cipher.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/archive/period_archive.h"
#include "store/cipher/cipher_file.h"
#include "store/codec/dictionary_codec.h"
#include "store/codepage/codepage.h"
#include "store/directory/users.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/packages/package_list.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

namespace {

// Indexed by InstallationType. StepOffice tests the value against 5 before it looks here, so a
// type added to this table needs that bound raised too.
const char* const kInstallTypes[] = {"NET", "LAN", "SM", "RM", "RMV"};

// Fills a length-prefixed string: the length goes in field[0], the text from field[1], with no
// terminator. Text longer than max is cut, so the field needs max + 1 bytes and max must fit in
// one byte. "BRNO" with max 8 gives 4, 'B', 'R', 'N', 'O'; the bytes behind it keep what they
// held.
void SetShort(uint8_t* field, size_t max, const std::string& text) {
    size_t n = text.size() < max ? text.size() : max;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

// The record starts zeroed because SetShort leaves the tail of a field alone. StepConsignments
// compares whole records with memcmp, so stray bytes behind a short name would count as a
// difference.
ParticipantRecord Participant(const std::string& name, const std::string& office, char kind, const std::string& id) {
    ParticipantRecord p{};
    SetShort(p.JmenoUcastnika, 30, name);
    SetShort(p.JmenoPosty, 8, office);
    p.Kind = static_cast<uint8_t>(kind);
    SetShort(p.IDUcastnika, 8, id);
    return p;
}

// A kind of 0 prints as a space, so that no NUL character gets into the text. The form is
// name@office, then kind and id, as in "@OLOMOUC (G, id 00000044)".
std::string Who(const ParticipantRecord& p) {
    return Latin2ToAscii(ShortText(p.JmenoUcastnika)) + "@" + ShortText(p.JmenoPosty) + " (" +
           static_cast<char>(p.Kind ? p.Kind : ' ') + ", id " + ShortText(p.IDUcastnika) + ")";
}

const uint8_t* OfficeKey(const DemoContext& c) { return PostOfficeKeyField(c.config); }

// Writes bytes through the file layer with key set 1 (office key, number).
bool WriteEnciphered(const uint8_t* officeKey, const std::string& path, uint8_t mode, int32_t number,
                     const std::string& bytes) {
    // The open call below takes no key, so the key set has to be filled first. The number is part
    // of the key: a reader must give the same office key and number.
    SetCipherKeySet1(officeKey, number);
    int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) return Check(false, ("cannot create " + path).c_str());
    // Empty content skips the write and still leaves a created file. Otherwise the count returned
    // must equal the whole size, so a short write is a failure.
    bool ok = bytes.empty() ||
              WriteCipherFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
    // The close stands left of && so that it runs even after a failed write. A failed close makes
    // the whole write count as failed.
    ok = CloseCipherFile(h) == 0 && ok;
    return Check(ok, ("cannot write " + path).c_str());
}

// The cipher mode bytes that callers of the archive and the size helpers
// find changed afterwards, put back on every return.
class CipherModesKept {
public:
    // The modes are saved at construction, so the object has to be declared before the first
    // assignment to either global and before the call that changes them.
    CipherModesKept() : read_(CipherReadMode), write_(CipherWriteMode) {}
    ~CipherModesKept() {
        CipherReadMode = read_;
        CipherWriteMode = write_;
    }

private:
    uint8_t read_, write_;
};

// A compressible attachment: a small price list.
std::string PriceList() {
    static const char* const items[] = {"papir A4 80g", "obalky C5", "toner cerny", "sesivacka", "spony 25 mm",
                                        "diar 2027", "lepici paska", "kancelarske nuzky"};
    std::string s = "Cenik kancelarskych potreb\r\n==========================\r\n";
    char line[96];
    // The numbers come from i alone, so each run yields the same bytes and later steps can compare
    // against them. For i = 17 the line is number 18, "obalky C5", 37 + 901 % 900 = 38 and 119 %
    // 100 = 19, so 38.19 Kc, with 221 ks in stock. A line takes 58 bytes, well inside the buffer.
    for (int i = 0; i < 240; ++i) {
        std::snprintf(line, sizeof line, "%4d  %-20s  %6d.%02d Kc  skladem %3d ks\r\n", i + 1, items[i % 8],
                      37 + (i * 53) % 900, (i * 7) % 100, (i * 13) % 250);
        s += line;
    }
    return s;
}

}  // namespace

// Needs d.base and a finished cover: number, flags, cipher mode, addressee and attachment count
// are taken from it as they stand. It fills in d.attachmentCode itself. The first failure returns
// at once and leaves the files already written.
bool WriteDemoConsignment(const uint8_t* officeKey, DemoConsignment& d) {
    const uint8_t mode = d.cover.CipherMode;
    // The gateway's own folders hold a consignment's files under file number 0.
    if (!WriteEnciphered(officeKey, d.base + ".dop", mode, 0, d.letter)) return false;

    // CreateAdrFile is given neither mode nor key, so both are set up beforehand through shared
    // state. The guard comes first, so the caller's write mode returns on each way out of the
    // function.
    CipherModesKept kept;
    CipherWriteMode = mode;
    SetCipherKeySet1(officeKey, 0);
    int h = -1;
    if (!Check(CreateAdrFile((d.base + ".adr").c_str(), &h) == ADR_OK, "address file not created")) return false;
    bool ok = WriteAdrRecord(h, &d.cover.Adresat, 0, 0) == ADR_OK;
    ok = CloseCipherFile(h) == 0 && ok;
    if (!Check(ok, "address file not written")) return false;

    if (!d.attachment.empty()) {
        // Three characters and a terminator at most. The code for attachment 0 becomes the file's
        // extension, and COVER_BASE52 selects how it is formed, so the cover's flags must be set
        // before this point.
        char code[4] = {};
        NumberToCode(code, 0, (d.cover.Flags & COVER_BASE52) ? 1 : 0);
        d.attachmentCode = code;
        if (!WriteEnciphered(officeKey, d.base + "." + code, mode, 0, d.attachment)) return false;
        AttachmentRecord rec{};
        SetShort(rec.Name, 80, d.attachmentName);
        rec.Time = d.cover.Created;
        // The size recorded is that of the plain bytes, not of the enciphered file.
        // StepConsignments checks it against the attachment's own length.
        rec.Size = static_cast<uint32_t>(d.attachment.size());
        if (!Check(WriteAttachmentList(d.base.c_str(), &d.cover, 0, &rec, 1) == 1, "attachment list not written"))
            return false;
    }
    // The cover goes last. StepPackages finds consignments by their .zas files, so one that failed
    // halfway here has no cover and is not picked up there.
    return Check(WriteCoverFile(&d.cover, (d.base + ".zas").c_str(), officeKey) == 1, "cover record not written");
}

namespace {

// Context handed through ExplodeData to the two callbacks below. The input string is only borrowed
// and must outlive the call; "at" is how far it has been read, and the expanded bytes collect in
// "out".
struct ExpandBuffers {
    const std::string* in;
    size_t at = 0;
    std::string out;
};

// Hands over at most *size bytes and returns how many there were. Once the input is used up it
// returns 0. With 5000 bytes and requests of 2048 the answers are 2048, 2048, 904 and then 0.
uint16_t ReadFromString(char* buffer, uint16_t* size, void* context) {
    auto* b = static_cast<ExpandBuffers*>(context);
    size_t n = std::min<size_t>(*size, b->in->size() - b->at);
    std::memcpy(buffer, b->in->data() + b->at, n);
    b->at += n;
    return static_cast<uint16_t>(n);
}

void WriteToString(char* buffer, uint16_t* size, void* context) {
    static_cast<ExpandBuffers*>(context)->out.append(buffer, *size);
}

}  // namespace

// ---- step 1 -------------------------------------------------------------------------

bool StepOffice(DemoContext& c) {
    DemoOffice& o = c.office;
    // The order counts: the listing loop at the end of this step compares the n-th record read
    // with the n-th entry here. Jan's number 0x1a is also the sender id in step 2 and so decides
    // the mailbox in step 5.
    o.users = {{0x00000001, "Spravce posty", 0x4001},
               {0x0000001a, "Jan Nov\xA0k", 0x0105},
               {0x0000002b, "Marie Svobodov\xA0", 0x0001}};
    // The line section of the gateway (line 1), read in step 6.
    char pin[kStrCipherHexSize];
    if (!Check(EncryptStr2Str(pin, c.smsPin.c_str()) == 1, "PIN not enciphered")) return false;
    std::string ini = "[gzeqpc1]\r\n"
                      "MainMode=gaTelefon\r\n"
                      "SubMode=gaMailZeq gaSms\r\n"
                      "ComPath=COM7\r\n"
                      "Speed=38400\r\n"
                      "DialMode=Tone\r\n"
                      "Konfig=ATZ&F E1 V1 X4\r\n"
                      "Rings=2\r\n"
                      "PutOff=12\r\n"
                      "SMSPin=";
    ini += pin;
    ini += "\r\n";
    if (!Check(BuildDemoOffice(o, ini), "post office not built")) return false;
    std::printf("  office tree, mzeq.emi (%zu rights entries), mzeq.usr and mszeq.ini written\n", o.users.size());

    // The order is fixed: the home folder is set, the configuration is loaded, and the folder set
    // is derived from the loaded configuration. The globals below are filled only after all of
    // this has succeeded.
    SetHomeDir(o.postOffice.c_str());
    int r = LoadPostOfficeConfig(&c.config, 0, "");
    if (!Check(r == 0 && c.config, ("configuration not loaded: " + std::to_string(r)).c_str())) return false;
    if (!Check(SetupPostOfficeDirs(c.config) == 1, "folder set not derived")) return false;
    PostOfficeCfg = c.config;
    // These become the resting values of both modes. Steps that need others change them under a
    // CipherModesKept, which brings these back.
    CipherReadMode = CipherWriteMode = static_cast<uint8_t>(c.config->Record.FileCipherMode);

    const ConfigRecord& rec = c.config->Record;
    std::printf("  loaded: office %s, install type %s, file cipher mode %u, key of %u characters (not shown)\n",
                ShortText(rec.PostOfficeName).c_str(), InstallationType < 5 ? kInstallTypes[InstallationType] : "?",
                static_cast<unsigned>(rec.FileCipherMode), static_cast<unsigned>(rec.PostOfficeKey[0]));
    // The 16-character key lies in two places in the record: PostOfficeKey holds the length byte
    // and the first 8 characters, KeyTail the other 8. Each half is therefore compared on its own.
    // InstallationType 0 is "NET" in the table above.
    if (!Check(ShortText(rec.PostOfficeName) == o.name && InstallationType == 0 && rec.FileCipherMode == o.fileCipherMode &&
                   rec.PostOfficeKey[0] == 16 && std::memcmp(rec.PostOfficeKey + 1, o.key.data(), 8) == 0 &&
                   std::memcmp(rec.KeyTail, o.key.data() + 8, 8) == 0,
               "configuration does not hold what was written"))
        return false;
    struct {
        const char* name;
        const char* value;
        std::string expected;
    } folders[] = {{"PostovniAdresar", c.config->PostovniAdresar, o.postOffice},
                   {"AdresarSeSchrankami", c.config->AdresarSeSchrankami, o.mailboxes},
                   {"AdresarSArchivem", c.config->AdresarSArchivem, o.archive},
                   {"AdresarSGate", c.config->AdresarSGate, o.gate}};
    // The comparison is exact, down to the closing separator. The demo joins file names straight
    // onto these paths, as in postOffice + "mzeq.lzs", so a missing separator would matter.
    for (const auto& f : folders) {
        std::printf("  %-20s %s\n", f.name, f.value);
        if (!Check(f.expected == f.value, "folder differs from the configuration")) return false;
    }
    // The other five folders are not configured here; the folder set then
    // names the current folder for each.
    const bool unset = std::strcmp(c.config->AdresarX400In, c.config->AdresarX400Out) == 0 &&
                       std::strcmp(c.config->AdresarX400In, c.config->AdresarSMHS) == 0 &&
                       std::strcmp(c.config->AdresarX400In, c.config->AdresarSTeletext) == 0 &&
                       std::strcmp(c.config->AdresarX400In, c.config->InternetExchangeAdresar) == 0;
    // This result is only printed. It rests on the five paths being equal to one another, and a
    // difference does not fail the step.
    std::printf("  X.400 in/out, MHS, teletext and Internet exchange folders: %s\n",
                unset ? "not configured (the current folder)" : "configured");
    std::printf("  archive modes of delivered consignments: content %u, attachments %u\n",
                ConfigFlagWord(c.config, kFlagWordDeliveredContent), ConfigFlagWord(c.config, kFlagWordDeliveredAttach));

    int handle = -1;
    if (!Check(OpenUserFile(&handle) == 0, "user file not opened")) return false;
    UserRecord user;
    size_t listed = 0;
    while (ReadUserRecord(&user, handle) == 0) {
        char id[9] = {};
        // At most 8 characters go into a zeroed buffer of 9, so the id is terminated for
        // GetUserRights and printf even when the record holds a full-length one.
        std::memcpy(id, user.Id, std::min<size_t>(user.IdLength, 8));
        uint16_t rights = 0;
        int rr = GetUserRights(id, &rights);
        std::printf("  user %s %-18s rights 0x%04x\n", id, Latin2ToAscii(ShortText(user.Name)).c_str(), rights);
        // The bound is tested before o.users is indexed, so a surplus record fails here without
        // reading past the end. A missing record passes this loop and is caught by the count after
        // it.
        bool same = listed < o.users.size() && rr == 0 && rights == o.users[listed].rights &&
                    ShortText(user.Name) == o.users[listed].name;
        if (!Check(same, "user record or rights differ from what was written")) {
            // The user file is still open here, so this early return has to close it as the normal
            // path does.
            TraceClose(handle);
            return false;
        }
        ++listed;
    }
    TraceClose(handle);
    // One length byte and 8 characters each. The first id is user 0x1a written with a capital A;
    // the second, 0xff, belongs to none of the three users, so the look-up must answer -1.
    uint8_t known[9], unknown[9];
    SetShort(known, 8, "0000001A");
    SetShort(unknown, 8, "000000ff");
    return Check(listed == o.users.size(), "not every user was listed") &&
           Check(FindUserById(known) == 0 && FindUserById(unknown) == -1, "user look-up wrong");
}

// ---- step 2 -------------------------------------------------------------------------

bool StepConsignments(DemoContext& c) {
    const uint8_t mode = static_cast<uint8_t>(c.config->Record.FileCipherMode);
    const bool base52 = UsesBase52Codes(c.config) != 0;
    DemoConsignment a, b;
    // Each call draws the next consignment number, so a has to come before b for the check below.
    // If a gets 5, b gets 6 and the counter file then holds 6: the last number given out, not the
    // next one.
    InitCoverRecord(&a.cover);
    InitCoverRecord(&b.cover);
    std::string counter = ReadRaw(c.office.postOffice + "mzeq.lzs");
    uint32_t stored = 0;
    // The counter is taken as 4 raw bytes in the machine's own byte order. A file of another size
    // leaves "stored" at 0.
    if (counter.size() == 4) std::memcpy(&stored, counter.data(), 4);
    std::printf("  numbers drawn from mzeq.lzs: %08lx and %08lx (counter now %08lx)\n",
                static_cast<unsigned long>(a.cover.Number), static_cast<unsigned long>(b.cover.Number),
                static_cast<unsigned long>(stored));
    if (!Check(b.cover.Number == a.cover.Number + 1 && stored == b.cover.Number, "numbers not consecutive")) return false;

    const ParticipantRecord gateway =
        Participant(ShortText(c.config->Record.PostOfficeName), ShortText(c.config->Record.PostOfficeName), 'G',
                    ShortText(c.config->Record.GatewayUserId));
    // Runs after InitCoverRecord, because the file name is the cover's number in 8 lower-case hex
    // digits: 0x1a3 gives 000001a3. Flags is assigned as a whole, so a flag set earlier would be
    // lost.
    auto fill = [&](DemoConsignment& d, const ParticipantRecord& to, const std::string& subject) {
        char name[16];
        std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(d.cover.Number));
        d.base = c.office.outgoing + name;
        d.cover.Odesilatel = Participant("Jan Nov\xA0k", "PRAHA", 'G', "0000001a");
        d.cover.Prenasec = gateway;
        d.cover.Adresat = to;
        SetShort(d.cover.Subject, 60, subject);
        d.cover.Flags = static_cast<uint16_t>(COVER_LETTER | (base52 ? COVER_BASE52 : 0));
        d.cover.CipherMode = mode;
    };
    // The literals are split because a hex escape takes in every hex digit that follows. Without
    // the break, the "c" after \xEC and the "eb" after \xFD would be read as part of the escape.
    fill(a, Participant("Eva Dvo\xFD\xA0kov\xA0", "BRNO", 'G', "0000003b"), "Objedn\xA0vka kancel\xA0\xFDsk\xEC" "ch pot\xFD" "eb");
    a.letter = "Dobr\xEC den,\r\nv p\xFD\xA1loze pos\xA1l\xA0m cen\xA1k. Pros\xA1m o potvrzen\xA1 objedn\xA0vky.\r\n"
               "S pozdravem\r\nJan Nov\xA0k\r\n";
    a.attachmentName = "cenik.txt";
    a.attachment = PriceList();
    // WriteDemoConsignment does not derive this count. It must agree with the single attachment
    // record written there.
    a.cover.AttachmentCount = 1;
    fill(b, Participant("Petr Kr\xA0l", "OLOMOUC", 'G', "00000044"), "Porada v pond\xD8l\xA1");
    b.letter = "Porada se kon\xA0 v pond\xD8l\xA1 v 9:00.\r\n";
    SetCoverPriority(2, &b.cover);

    // The loop goes over pointers so that the attachment code set during writing lands in a and b
    // themselves. Both are copied into the context at the end of the step, and steps 3 and 4 need
    // that code.
    for (DemoConsignment* d : {&a, &b}) {
        if (!WriteDemoConsignment(OfficeKey(c), *d)) return false;
        std::printf("  written %s.* (cipher mode %u%s)\n", d->base.c_str(), static_cast<unsigned>(mode),
                    d->attachment.empty() ? "" : ", with one attachment");
    }

    // Read the first one back.
    CoverRecord back;
    if (!Check(DejPruvodku(&back, (a.base + ".zas").c_str(), 0, OfficeKey(c)) == 1, "cover record not read back"))
        return false;
    std::printf("  cover %s read back:\n", ConsignmentNumberText(&back));
    std::printf("    from     %s\n", Who(back.Odesilatel).c_str());
    std::printf("    via      %s\n", Who(back.Prenasec).c_str());
    std::printf("    to       %s\n", Who(back.Adresat).c_str());
    std::printf("    subject  %s\n", Latin2ToAscii(ShortText(back.Subject)).c_str());
    std::printf("    created  %s, flags 0x%04x, priority %d, %u attachment(s), cipher mode %u\n",
                DosDateTimeText(back.Created), back.Flags, GetCoverPriority(&back),
                static_cast<unsigned>(back.AttachmentCount), static_cast<unsigned>(back.CipherMode));
    // The whole record is compared, unused bytes included, so a field that changes on its way
    // through the file shows up even if it is not printed above.
    if (!Check(std::memcmp(&back, &a.cover, sizeof back) == 0 && CheckZAS(&back), "cover differs from what was written"))
        return false;

    CipherModesKept kept;
    CipherReadMode = mode;
    // The address file was written under key set 1 and is read under key set 0. This works because
    // both are given the same office key and file number 0.
    SetCipherKeySet0(OfficeKey(c), 0);
    int h = -1, current = 0;
    if (!Check(OpenAdrFile((a.base + ".adr").c_str(), &h, &current) == ADR_OK && current == 1, "address file not opened"))
        return false;
    // The starting value 9 keeps the test for type 0 from passing on a variable that was not
    // filled. The body is zeroed for a like reason: it is printed before adrOk is checked.
    uint16_t type = 9, extra = 9, length = 0;
    AdrRecordBody body{};
    bool adrOk = ReadAdrRecordHead(h, current, &type, &extra, &length) == 0 && type == 0 &&
                 ReadAdrRecordBody(h, current, type, &body) == 0 &&
                 std::memcmp(&body.Participant, &a.cover.Adresat, sizeof(ParticipantRecord)) == 0;
    CloseCipherFile(h);
    std::printf("  address file: type %u, %u bytes: %s\n", type, length, Who(body.Participant).c_str());
    if (!Check(adrOk, "address record differs")) return false;

    AttachmentRecord att{};
    const std::string attPath = a.base + "." + a.attachmentCode;
    bool listOk = ReadAttachmentRecord(&att, &a.cover, attPath.c_str(), 0) == 0;
    std::printf("  attachment list: %s, %u bytes, in %s\n", ShortText(att.Name).c_str(), static_cast<unsigned>(att.Size),
                attPath.c_str());
    if (!Check(listOk && ShortText(att.Name) == a.attachmentName && att.Size == a.attachment.size(),
               "attachment record differs"))
        return false;
    // LetterSize has to give the length of the plain letter, although the file on disk is longer
    // because of its padding.
    if (!Check(ReadDeciphered(a.base + ".dop", mode, 0) == a.letter && ReadDeciphered(attPath, mode, 0) == a.attachment &&
                   LetterSize(mode, 0, a.base.c_str()) == a.letter.size(),
               "letter or attachment differs when deciphered"))
        return false;

    // On disk the letter is DES blocks, never the plain text.
    const std::string raw = ReadRaw(a.base + ".dop");
    const std::string rawAttachment = ReadRaw(attPath);
    std::printf("  letter, plain:      %s...\n", Hex(a.letter.data(), 16).c_str());
    std::printf("  letter, on disk:    %s... (%zu bytes for %zu)\n", Hex(raw.data(), std::min<size_t>(16, raw.size())).c_str(),
                raw.size(), a.letter.size());
    // The expected size is the whole 8-byte blocks plus one more, even when the letter ends on a
    // block boundary: 20 bytes take 24, and 16 bytes also take 24. The words searched for are
    // plain ASCII, so they would be found in a file that was not enciphered.
    bool enciphered = raw.size() == a.letter.size() / 8 * 8 + 8 && raw.find("Dobr") == std::string::npos &&
                      rawAttachment.find("Cenik") == std::string::npos && raw.substr(0, 16) != a.letter.substr(0, 16);
    if (!Check(enciphered, "a file on disk is not enciphered")) return false;
    std::printf("  the files on disk hold no plain text\n");

    // The order a, b is relied on later: StepPackages matches by index, and steps 4 and 5 use
    // entry 0, the one with the attachment.
    c.consignments = {a, b};
    return true;
}

// ---- step 3 -------------------------------------------------------------------------

bool StepPackages(DemoContext& c) {
    CipherModesKept kept;
    std::vector<plat::DirEntry> covers;
    if (!Check(plat::SearchFolder(c.office.outgoing + "*.zas", covers) && covers.size() == 2,
               "output folder does not hold the two cover records"))
        return false;
    SeznamSoub* list = NewSeznamSoub();
    if (!Check(list != nullptr, "no memory for the package list")) return false;
    for (const plat::DirEntry& e : covers) {
        char base[kDosPathSize];
        BaseName(base, e.name.c_str());
        CoverRecord cover;
        const std::string path = c.office.outgoing + e.name;
        // An unreadable cover is skipped without a message here, but the list then has fewer than
        // two packages and the count check below fails the step.
        if (!DejPruvodku(&cover, path.c_str(), 0, OfficeKey(c))) continue;
        uint32_t size = PackageSize(cover.CipherMode, 0, c.office.outgoing.c_str(), base);
        AddPackage(list, (c.office.outgoing + base).c_str(), size, static_cast<uint8_t>(GetCoverPriority(&cover)),
                   PACKAGE_QUEUED);
    }
    // Walk the list with its cursor, as the senders do.
    std::vector<PackageEntry*> packages;
    std::vector<std::vector<std::string>> files;
    SeznamFirst(list);
    while (list->List->Current) {
        // The cursor moves by file and passes into the next package by itself, so a new package is
        // recognised by its changed pointer. packages and files grow together and share one index.
        if (packages.empty() || packages.back() != list->List->Current) {
            packages.push_back(list->List->Current);
            files.emplace_back();
        }
        const char* f = SeznamCurrentFile(list);
        if (!f) break;
        files.back().push_back(f);
        SeznamNextFile(list);
    }
    bool ok = packages.size() == 2;
    // Three files are expected without an attachment (.dop, .adr, .zas) and five with one, which
    // adds the attachment and its .sou list. The loop ends at the first package that does not
    // match.
    for (size_t i = 0; ok && i < packages.size(); ++i) {
        const PackageEntry* e = packages[i];
        const DemoConsignment& d = c.consignments[i];
        std::printf("  package %zu: %08lx, %lu bytes, priority %u, flags 0x%04x\n", i + 1,
                    static_cast<unsigned long>(e->Number), static_cast<unsigned long>(e->Size),
                    static_cast<unsigned>(e->Priority), static_cast<unsigned>(e->Flags));
        for (const std::string& f : files[i]) {
            char name[kDosPathSize];
            FileNamePart(name, f.c_str());
            std::printf("    %s\n", name);
        }
        // The letter goes first and the cover record last.
        ok = e->Number == d.cover.Number && files[i].size() == (d.attachment.empty() ? 3u : 5u) &&
             files[i].front() == d.base + ".dop" && files[i].back() == d.base + ".zas";
    }
    const std::string attachment = c.consignments[0].base + "." + c.consignments[0].attachmentCode;
    ok = ok && JeJmenoVSeznamu(list, attachment.c_str()) == 1;
    // The pointers in packages belong to the list, so it is freed only after the last look at
    // them. No return lies between the walk and this call.
    FreeSeznamSoub(list);
    return Check(ok, "package list not as expected");
}

// ---- step 4 -------------------------------------------------------------------------

bool StepArchive(DemoContext& c) {
    DemoConsignment& d = c.consignments[0];
    const uint8_t mode = d.cover.CipherMode;
    // What each archived file must expand to.
    std::map<std::string, std::string> originals;
    // The archive index holds names in capitals, while d.base is in lower case. Number 0x1a3 is
    // therefore looked up as 000001A3.DOP.
    const std::string number = [&] {
        char n[16];
        std::snprintf(n, sizeof n, "%08lX", static_cast<unsigned long>(d.cover.Number));
        return std::string(n);
    }();
    originals[number + ".DOP"] = d.letter;
    // The demo keeps no plain copy of the address file or the attachment list, so these two are
    // deciphered from disk, before the consignment is archived.
    originals[number + ".ADR"] = ReadDeciphered(d.base + ".adr", mode, 0);
    originals[number + ".SOU"] = ReadDeciphered(d.base + ".sou", mode, 0);
    std::string code = d.attachmentCode;
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    originals[number + "." + code] = d.attachment;

    // A copy, because archiving fills in the archive letter and changes the flags. The consignment
    // in the context stays as step 2 wrote it.
    CoverRecord cover = d.cover;
    int result;
    {
        CipherModesKept kept;
        result = ArchiveConsignment(&cover, d.base.c_str(), ConfigFlagWord(c.config, kFlagWordDeliveredContent),
                                    ConfigFlagWord(c.config, kFlagWordDeliveredAttach));
    }
    if (!Check(result == ARCHIVE_DONE, ("not archived: " + std::to_string(result)).c_str())) return false;
    // Taken after archiving, since the archived cover is expected to carry the changes made to the
    // record during that call.
    originals[number + ".ZAS"] = std::string(reinterpret_cast<const char*>(&cover), sizeof cover);
    // Created is a packed DOS date and time with the date in the upper 16 bits. 19 December 2026,
    // 10:15:00 is 0x5D9351E0, which gives the date 0x5D93.
    const uint16_t date = static_cast<uint16_t>(cover.Created >> 16);
    char indexPath[kDosPathSize], dataPath[kDosPathSize];
    if (!Check(ArchivePairPaths(c.config->AdresarSArchivem, date, cover.ArchiveLetter, indexPath, dataPath) == 1,
               "archive paths"))
        return false;
    std::printf("  archived into %s (letter '%c', flags now 0x%04x)\n", indexPath, cover.ArchiveLetter, cover.Flags);

    // The index.
    int error = 0;
    const char letter = static_cast<char>(cover.ArchiveLetter);
    OpenArchive(date, &letter, ARCHIVE_UPDATE, nullptr, &error);
    if (!Check(error == 0, ("archive not opened: " + std::to_string(error)).c_str())) return false;
    std::vector<ArchiveIndexEntry> entries;
    ArchiveCursor cursor{};
    int end = 0;
    bool coverOk = false;
    // The rewind already delivers the first entry, so the body runs before the first
    // ReadArchiveIndex. An empty index sets end at once and the body is not entered.
    for (RewindArchiveIndex(&cursor, &end); !end; ReadArchiveIndex(&cursor, &end)) {
        entries.push_back(cursor.Entry);
        if (cursor.Entry.Name[0] && ShortText(cursor.Entry.Name) == number + ".ZAS") {
            CoverRecord archived;
            coverOk = ReadArchivedCover(&cursor, &archived) == 1 && archived.Number == cover.Number;
        }
    }
    CloseArchive();
    // The five originals are the letter, addresses, attachment list, attachment and cover. The
    // extra entry is the one for the participants, which has no file, so six are expected.
    if (!Check(coverOk && entries.size() == originals.size() + 1, "archive index not as expected")) return false;

    // The data file: each entry header, its bytes, expanded and compared.
    SetCipherKeySet0(OfficeKey(c), 0);
    // The data file is opened with cipher mode 0 rather than the consignment's own mode, and under
    // key set 0, which was filled just before.
    int32_t data = OpenCipherFile(0, 0, dataPath, kCipherOpenRead);
    if (!Check(data >= 0, "archive data file not opened")) return false;
    std::unique_ptr<char[]> work(new char[kCodecWorkAreaSize]);
    uint64_t totalIn = 0, totalOut = 0;
    bool ok = true;
    std::printf("  %-14s %8s  %-8s %7s %7s %6s  %s\n", "index entry", "position", "method", "bytes", "stored", "ratio",
                "check");
    for (const ArchiveIndexEntry& e : entries) {
        // An empty name marks the participants entry. Its 12 bytes after the length hold three
        // numbers, lowest byte first: 1a 00 00 00 is 0000001a. The top byte is widened to uint32_t
        // before the shift, as a shift by 24 could otherwise reach the sign bit of an int.
        if (e.Name[0] == 0) {
            std::printf("  %-14s addressee %08lx, carrier %08lx, sender %08lx\n", "(participants)",
                        static_cast<unsigned long>(e.Name[1] | e.Name[2] << 8 | e.Name[3] << 16 | uint32_t(e.Name[4]) << 24),
                        static_cast<unsigned long>(e.Name[5] | e.Name[6] << 8 | e.Name[7] << 16 | uint32_t(e.Name[8]) << 24),
                        static_cast<unsigned long>(e.Name[9] | e.Name[10] << 8 | e.Name[11] << 16 | uint32_t(e.Name[12]) << 24));
            continue;
        }
        ArchiveEntryHeader h{};
        SeekCipherFile(data, e.Position);
        std::string stored;
        // The signature and the 16 MB limit are tested before StoredLength is used, so a damaged
        // header cannot ask for a huge buffer in the resize below.
        bool read = ReadCipherFile(data, &h, sizeof h) == static_cast<int32_t>(sizeof h) && h.Signature == 'A' &&
                    h.StoredLength < (1u << 24);
        if (read) {
            stored.resize(h.StoredLength);
            read = h.StoredLength == 0 ||
                   ReadCipherFile(data, stored.data(), h.StoredLength) == static_cast<int32_t>(h.StoredLength);
        }
        std::string plain;
        if (read && h.Method == ARCHIVE_IMPLODED) {
            ExpandBuffers io{&stored, 0, {}};
            read = ExplodeData(ReadFromString, WriteToString, work.get(), &io) == kExplodeOk;
            plain = io.out;
        } else if (read) {
            plain = stored;
        }
        const std::string name = ShortText(e.Name);
        // The sum starts from all ones and is inverted at the end, the usual CRC-32 convention. It
        // covers the expanded bytes, not the stored ones, so it also tests the expansion.
        const uint32_t crc = ~Crc32Buffer(static_cast<uint32_t>(plain.size()), 0xFFFFFFFFu, plain.data());
        const auto original = originals.find(name);
        // The test against end() has to precede original->second. The name in the data file's
        // header must also agree with the index, which shows that Position led to the right entry.
        const bool same = read && original != originals.end() && plain == original->second && crc == h.Crc &&
                          plain.size() == h.Length && ShortText(h.Name) == name;
        // An empty file counts as 100 %, which avoids a division by zero. 2000 bytes stored in 500
        // print as 25.0 %.
        std::printf("  %-14s %8lu  %-8s %7lu %7lu %5.1f%%  %s\n", name.c_str(), static_cast<unsigned long>(e.Position),
                    h.Method == ARCHIVE_IMPLODED ? "imploded" : "stored", static_cast<unsigned long>(h.Length),
                    static_cast<unsigned long>(h.StoredLength), h.Length ? 100.0 * h.StoredLength / h.Length : 100.0,
                    !same ? "DIFFERS" : h.Method == ARCHIVE_IMPLODED ? "expanded: same bytes, CRC-32 ok" : "same bytes, CRC-32 ok");
        // The totals run over all the files, and the last check wants the stored bytes to be under
        // half of them: 14000 bytes in must take less than 7000.
        totalIn += h.Length;
        totalOut += h.StoredLength;
        ok = ok && same;
    }
    CloseCipherFile(data);
    std::printf("  in all %lu bytes kept in %lu (%.1f%%)\n", static_cast<unsigned long>(totalIn),
                static_cast<unsigned long>(totalOut), totalIn ? 100.0 * totalOut / totalIn : 0.0);
    // The letter and the price list are text and must have shrunk.
    return Check(ok, "an archived file does not expand to its original") &&
           Check(totalOut * 2 < totalIn, "the archive did not compress the text");
}

// ---- step 5 -------------------------------------------------------------------------

bool StepNotice(DemoContext& c) {
    static constexpr WinText kTitle("Zásilka odeslána");
    static constexpr WinText kLine1("Zásilka byla předána bráně k odeslání.");
    static constexpr WinText kLine2("Adresát ji dostane při příštím spojení.");
    const DemoConsignment& d = c.consignments[0];
    // The folder has to be set before the notice is sent. It is searched again afterwards, where a
    // file left behind fails the step.
    if (!Check(SetWorkFolder(c.office.work.c_str()) == 1, "work folder not set")) return false;
    int sent = SendLocalNotice(c.config, &d.cover, kLine1.c_str(), kTitle.c_str(), kLine2.c_str(), 0, 0);
    if (!Check(sent == 1, "notice not delivered")) return false;

    // The notice goes back to whoever sent the consignment. The id "0000001a" becomes 0x1a, which
    // names the mailbox and also serves as the file number when the notice is deciphered.
    const uint32_t sender = LpHexToNumber(d.cover.Odesilatel.IDUcastnika);
    const std::string mailbox = c.office.Mailbox(sender);
    std::vector<plat::DirEntry> found, left;
    if (!Check(plat::SearchFolder(mailbox + "*.zas", found) && found.size() == 1, "no single notice in the mailbox"))
        return false;
    plat::SearchFolder(c.office.work + "*.*", left);
    size_t leftFiles = 0;
    for (const plat::DirEntry& e : left)
        if (!e.isFolder) ++leftFiles;
    CoverRecord notice;
    const std::string path = mailbox + found[0].name;
    // Files in a mailbox are read under the owner's number, not under 0 as in the gateway's own
    // folders. The letter below needs the same number.
    if (!Check(DejPruvodku(&notice, path.c_str(), static_cast<int32_t>(sender), OfficeKey(c)) == 1,
               "notice cover not read"))
        return false;
    char base[kDosPathSize];
    BaseName(base, path.c_str());
    const std::string letter = ReadDeciphered(mailbox + base + ".dop", notice.CipherMode, static_cast<int32_t>(sender));
    std::printf("  notice %s in mailbox %s\n", found[0].name.c_str(), mailbox.c_str());
    std::printf("    from    %s\n", Who(notice.Odesilatel).c_str());
    std::printf("    to      %s\n", Who(notice.Adresat).c_str());
    std::printf("    subject %s\n", Latin2ToAscii(ShortText(notice.Subject)).c_str());
    std::printf("    letter:\n");
    size_t at = 0;
    // A last line without CR LF runs to the end of the text. "ab\r\ncd" is cut at 0 and 4; "at"
    // then becomes 8, past the length of 6, and the loop ends.
    while (at < letter.size()) {
        size_t eol = letter.find("\r\n", at);
        if (eol == std::string::npos) eol = letter.size();
        std::printf("      | %s\n", Latin2ToAscii(letter.substr(at, eol - at)).c_str());
        at = eol + 2;
    }
    // The source line is in CP1250 and the stored letter in Latin-2, so their bytes differ for
    // accented letters. Both are brought down to ASCII before the search.
    const std::string line1 = Latin2ToAscii(Cp1250ToAscii(kLine1.c_str()));
    return Check(ShortText(notice.Odesilatel.JmenoUcastnika) == kNoticeSenderName &&
                     ShortText(notice.Adresat.IDUcastnika) == ShortText(d.cover.Odesilatel.IDUcastnika),
                 "notice not from GZEQ to the sender") &&
           Check(Latin2ToAscii(letter).find(line1) != std::string::npos, "notice letter lacks its text") &&
           Check(leftFiles == 0, "temporary files left in the work folder");
}

}  // namespace zeqdemo
