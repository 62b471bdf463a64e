// Writes well-formed starting inputs for the fuzzers, in the input forms of
// tests/fuzz/targets/store_readers.cpp, to <folder>/<target>/seed-*:
//     fuzz_seeds <folder>
// The fuzzers grow and the merge step shrinks the corpus from there.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/strcipher/str_cipher.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/keys/builtin_keys.h"
#include "store/network/password_files.h"
#include "store/tcplink/tcp_link.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::string gOut;
// Runs on across targets and is not reset per folder: Ini writes seed-1 to seed-3, so the first
// file in config is seed-4.
int gCount = 0;

// The selector becomes the file's first byte, ahead of the content. Targets whose whole input is
// the text itself go through SeedText, which leaves it out and passes a 0 that is not used.
void Seed(const std::string& target, uint8_t selector, const Bytes& content, bool withSelector = true) {
    Bytes data;
    if (withSelector) data.push_back(selector);
    data.insert(data.end(), content.begin(), content.end());
    std::filesystem::create_directories(gOut + "/" + target);
    zeqtest::WriteBytes(gOut + "/" + target + "/seed-" + std::to_string(++gCount), data);
}
void SeedText(const std::string& target, const std::string& text) { Seed(target, 0, Bytes(text.begin(), text.end()), false); }

// Writes a length byte and then the characters, with no terminator; the rest of the field keeps
// what it held. The caller must provide text.size() + 1 bytes, and one length byte can count no
// more than 255 characters.
void SetLp(uint8_t* field, const std::string& text) {
    field[0] = static_cast<uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
}

// Copies the object's memory as it lies, padding included, so a seed made this way follows the
// struct's layout and goes stale when a field is added or moved.
Bytes Raw(const void* p, size_t n) { return Bytes(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }

// Plain bytes of a file written through the layer in plain mode.
template <typename Write>
Bytes PlainFile(zeqtest::TempDir& dir, Write write) {
    std::string path = dir.dos() + "plain.tmp";
    int32_t h = OpenCipherFile(1, 255, path.c_str(), kCipherOpenCreateTruncWrite);
    write(h);
    // Closed before the read back, so that the bytes include anything the layer may hold until
    // then. The next call truncates the same plain.tmp.
    CloseCipherFile(h);
    return zeqtest::ReadBytes(dir.file("plain.tmp"));
}

void Ini() {
    SeedText("ini", "[Gate]\r\nPort=COM2\r\nRychlost = 19200\r\n; poznamka\r\n[Modem]\r\nInit=\"ATZ\"\r\nPocet=-12x\r\n");
    // Section and key names that differ only in case, a line without an equals sign, an unclosed
    // bracket and a 200-character value.
    SeedText("ini", "[A]\nA=1\n[a]\na=2\nklic bez hodnoty\n[ B ]\n B = ' x ' \n[neukonceny\nX=" + std::string(200, 'y') + "\n");
    // Starts with a key ahead of any section, then has empty section and key names; the last
    // number is too large for 32 bits.
    SeedText("ini", "Port=1\r\n[Gate\r\n=prazdny\r\n[]\r\n=\r\n[Gate]Port=2\r\nPort=99999999999\r\n");
}

void Config(zeqtest::TempDir& dir) {
    zeqtest::OfficeConfigOptions o;
    o.users = {{0x1a, 0x0f}, {0x2b, 1}};
    o.serviceUsers = {{0x1, 3}};
    zeqtest::ConfiguredOffice office(dir, o);
    Seed("config", 0, zeqtest::ReadBytes(office.tree().root + "/" + o.tree.folder + "/mzeq.emi"));
    // The second image is encoded in memory from a record that is zero but for two paths. Both
    // images go under selector 0; selector 1 marks the other file form.
    ConfigRecord plain{};
    SetLp(plain.PostOfficePath, "C:\\POSTA\\");
    SetLp(plain.ArchivePath, "C:\\POSTA\\ARCHIV\\");
    Seed("config", 0, zeqtest::EncodeEmiFile(plain, "KLIC0001KLIC0002", "LAN", {{7, 7}}));
    Seed("config", 1, zeqtest::EncodePscFile({{1, 3}, {0x1a, 9}}));
}

ParticipantRecord Participant(const char* name, const char* office, char kind, const char* id) {
    return zeqtest::MakeParticipant(name, office, kind, id, "0123");
}

void Consign(zeqtest::TempDir& dir) {
    CoverRecord cover;
    // Fills the record before single fields are set, because Raw later copies all of it, including
    // the fields not touched here.
    InitCoverRecord(&cover);
    cover.Odesilatel = Participant("Odesilatel", "PRAHA", 'G', "0000001A");
    cover.Adresat = Participant("Adresat", "BRNO", 'G', "0000003B");
    SetLp(cover.Subject, "Zkouska");
    cover.AttachmentCount = 2;
    Seed("consign", 0, Raw(&cover, sizeof cover));
    // Address files, current and old form, in the four modes.
    Bytes adr = PlainFile(dir, [&](int32_t h) {
        // After the three-byte tag come heads, each followed by as many bytes as its second value
        // says: a participant, nothing, 256 bytes of text, then five bytes under the number 7. A
        // changed payload needs its head changed too.
        WriteCipherFile(h, "ADR", 3);
        ParticipantRecord p = Participant("Kopie", "PLZEN", 'G', "0000004C");
        // The leading 10 counts the characters that follow; the rest of the 256 bytes is zero and
        // is written as well.
        uint8_t text[256] = {10, 'n', 'e', 'c', 'o', ' ', 'j', 'i', 'n', 'e', 'h'};
        AdrRecord head{0, sizeof p, 4};
        WriteCipherFile(h, &head, sizeof head);
        WriteCipherFile(h, &p, sizeof p);
        head = {1, 0, 0};
        WriteCipherFile(h, &head, sizeof head);
        head = {2, 256, 1};
        WriteCipherFile(h, &head, sizeof head);
        WriteCipherFile(h, text, sizeof text);
        head = {7, 5, 0};
        WriteCipherFile(h, &head, sizeof head);
        WriteCipherFile(h, "12345", 5);
    });
    OldAdrRecord old{Participant("Stary", "OSTRAVA", 'G', "0000005D"), 0};
    Bytes oldForm = Raw(&old, sizeof old);
    oldForm.insert(oldForm.end(), oldForm.begin(), oldForm.end());
    // The low two bits carry the mode and the bits above them the input form: 4 to 7 here for
    // address files, 8 to 11 below for attachment records.
    for (uint8_t mode = 0; mode < 4; ++mode) {
        Seed("consign", static_cast<uint8_t>(4 | mode), adr);
        Seed("consign", static_cast<uint8_t>(4 | mode), oldForm);
    }
    AttachmentRecord records[3] = {};
    // Gives PRILOHA0.TXT to PRILOHA2.TXT with sizes 0, 100 and 200, so an empty attachment is
    // among them.
    for (int i = 0; i < 3; ++i) {
        SetLp(records[i].Name, "PRILOHA" + std::to_string(i) + ".TXT");
        records[i].Size = 100u * static_cast<uint32_t>(i);
    }
    for (uint8_t mode = 0; mode < 4; ++mode) Seed("consign", static_cast<uint8_t>(8 | mode), Raw(records, sizeof records));
}

void CipherFiles(zeqtest::TempDir& dir) {
    static const uint8_t kModes[6] = {2, 3, 0, 1, 255, 9};
    const uint8_t key[17] = {8, 'K', 'L', 'I', 'C', '0', '0', '0', '1'};
    // Set once ahead of the loops, so all files below are written under the same key. The key
    // field is length-prefixed: 8, then eight characters, then zeros.
    SetCipherKeySet1(key, 77);
    for (uint8_t m = 0; m < 5; ++m) {
        // The lengths lie around multiples of eight: empty, a part, exactly one, and two with five
        // left over. The sample text has 27 characters, so substr can supply each of them in full.
        for (size_t length : {0u, 5u, 8u, 21u}) {
            std::string path = dir.dos() + "c.dat";
            int32_t h = OpenCipherFile(1, kModes[m], path.c_str(), kCipherOpenCreateTruncWrite);
            std::string text = std::string("Obsah zasifrovaneho souboru").substr(0, length);
            WriteCipherFile(h, text.data(), static_cast<uint32_t>(text.size()));
            CloseCipherFile(h);
            Bytes file = zeqtest::ReadBytes(dir.file("c.dat"));
            // The plain length goes in front of the file, and Seed then puts the selector before
            // that. For m = 1 and length 21 the seed begins 1, 21. The selector is the index into
            // kModes, not the mode: 4 stands for 255.
            file.insert(file.begin(), static_cast<uint8_t>(length));
            Seed("cipher_file", m, file);
        }
    }
}

void Addresses() {
    // The literals are split after each escape because a hex escape takes in every hex digit that
    // follows: "\x01" joined to "a" would become the single byte 0x1a.
    SeedText("rfc822", "\x02" "Jan Novak <jan@example.cz>, petr@posta.cz\n\x04" "\"Eva, Nova\" <eva@x.cz> (pozn.)\n");
    SeedText("rfc822", "\x03" "skupina: a@b.c, d@e.f;\n\x01" "host!jmeno\n\x0a" "resent@x.cz\n\x06" "<@route:a@b>\n");
    SeedText("rfc822", "\x01" "a b c@d , , ;\n\x00" "Odesilatel <o@p.cz>\n\x05" "bcc@x.y\t(komentar (vnoreny))\n");
}

void Network(zeqtest::TempDir& dir) {
    uint8_t password[49] = {5, 'H', 'E', 'S', 'L', 'O'};
    uint8_t officeKey[8];
    std::memcpy(officeKey, "KLIC0001", 8);
    WriteHesPasswordWithKey(password, dir.dos().c_str(), "0000001A", officeKey);
    Bytes hes = zeqtest::ReadBytes(dir.file("mzeq.hes"));
    Seed("network", 0, hes);
    DesKeySchedule schedule;
    DesExpandKey(officeKey, schedule);
    // Decrypts in place, so the encrypted seed has to be written first. The same bytes then serve
    // as the plain form under selector 3.
    DesDecryptBlocksWith(schedule, hes.data(), kHesBlockSize / 8);
    Seed("network", 3, hes);
    // A blob holding "TAJNE".
    uint8_t blob[kPasswordBlobSize] = {};
    // Filler for the whole blob, which has to come first: bytes 8 to 13 stay as the XOR pads,
    // while later steps overwrite others. For example, blob[8] is 296 mod 256 = 40 and blob[9] is
    // 77.
    for (size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<uint8_t>(i * 37);
    const char* secret = "TAJNE";
    // Bytes 17 to 22 become 40, 43 up to 55, the places counted from byte 26 where the length and
    // the five characters go. The last is byte 81, clear of the pads and of this table.
    for (int k = 0; k <= 5; ++k) blob[17 + k] = static_cast<uint8_t>(40 + k * 3);
    // The length lands in byte 26 + 40 = 66 as 5 ^ 40 = 45. The first character, 'T', follows in
    // byte 69 as 84 ^ 77 = 25.
    blob[26 + blob[17]] = static_cast<uint8_t>(5 ^ blob[8]);
    for (int k = 1; k <= 5; ++k) blob[26 + blob[17 + k]] = static_cast<uint8_t>(secret[k - 1] ^ blob[8 + k]);
    const uint8_t* mask = PasswordBlobMask();
    // The mask comes last and covers the places and pads too, repeating over the blob; a second
    // XOR with it takes it off again.
    for (size_t i = 0; i < sizeof blob; ++i) blob[i] ^= mask[i % kPasswordBlobMaskSize];
    Seed("network", 1, Raw(blob, sizeof blob));
    // Two fields of 33 bytes and one of 9, at 0, 33 and 66. The longest text takes 31 bytes with
    // its length, so none runs into the next field.
    uint8_t fields[75] = {};
    SetLp(fields, "Vyzva pro protistranu a dalsi");
    SetLp(fields + 33, "Odpoved protistrany a tak dale");
    SetLp(fields + 66, "HESLO");
    Seed("network", 2, Raw(fields, sizeof fields));
}

void StrCipher() {
    char hex[kStrCipherHexSize];
    for (const char* text : {"1234", "", "PIN 0000  ", "dlouhy text s tridceti jedna zn"}) {
        EncryptStr2Str(hex, text);
        SeedText("strcipher", hex);
    }
    // These two skip the encryption: one mixes lower and upper case digits, the other has an odd
    // number of digits.
    SeedText("strcipher", "0123456789abcdefABCDEF");
    SeedText("strcipher", "ABC");
}

void Directory(zeqtest::TempDir& dir) {
    std::string folder = dir.path() + "/adresar";
    std::filesystem::create_directories(folder);
    zeqtest::OfficeDirectory d;
    d.users = std::vector<zeqtest::DirectoryAccount>{{"Jan Novak", "0000001A"}, {"Eva", "0000002b"}};
    zeqtest::AccountFileSpec accounts;
    accounts.records = {{"Ucet", "0000001A"}, {"Druhy", "0000003C"}};
    d.accounts = accounts;
    zeqtest::AccountFileSpec services;
    services.records = {{"Sluzba", "S0000001"}};
    d.services = services;
    d.x400 = std::vector<zeqtest::CacheEntrySpec>{{"0000001A", "C=CZ;O=POSTA", 1}, {"0000002B", "C=CZ", 2}};
    d.mhs = std::vector<zeqtest::CacheEntrySpec>{{"0000001A", "JAN@PRAHA"}};
    d.internet = std::vector<zeqtest::CacheEntrySpec>{{"0000001A", "jan@example.cz"}, {"00000002", "host!eva"}};
    zeqtest::WriteDirectoryFiles(folder, d);
    auto file = [&](const char* name) { return zeqtest::ReadBytes(folder + "/" + name); };
    Seed("directory", 0, file("mzeq.usr"));
    Seed("directory", 1, file("mzeq.acc"));
    Seed("directory", 2, file("mzeq.ses"));
    // Packs an index and its data file into one input: the index size in two bytes, low byte
    // first, then both files. An index of 300 bytes starts 44, 1; the size must stay below 65536
    // for the split to be found.
    auto cache = [&](uint8_t kind, const char* index, const char* data) {
        Bytes i = file(index), r = file(data), packed{static_cast<uint8_t>(i.size()), static_cast<uint8_t>(i.size() >> 8)};
        packed.insert(packed.end(), i.begin(), i.end());
        packed.insert(packed.end(), r.begin(), r.end());
        Seed("directory", kind, packed);
    };
    cache(3, "mzeq.x4i", "mzeq.x4a");
    cache(4, "mzeq.xmi", "mzeq.xma");
    cache(4, "mzeq.xii", "mzeq.xia");
    TcpLinkRecord* tcp = DefaultTcpLinkRecord();
    Seed("directory", 5, Raw(tcp, sizeof *tcp));
    // The record is the caller's to free, and Raw has already copied it into the seed.
    std::free(tcp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    // Set before the first Seed call, which builds its paths from it.
    gOut = argv[1];
    LogSink = NullLogSink;
    zeqtest::TempDir dir("zeq-seeds");
    Ini();
    Config(dir);
    zeqtest::TempDir dir2("zeq-seeds");
    PostOfficeConfig cfg{};
    cfg.Record.PostOfficeKey[0] = 8;
    std::memcpy(cfg.Record.PostOfficeKey + 1, "KLIC0001", 8);
    // Points at a local of main, so it is cleared again below before cfg goes out of scope.
    PostOfficeCfg = &cfg;
    Consign(dir2);
    CipherFiles(dir2);
    Addresses();
    Network(dir2);
    StrCipher();
    Directory(dir2);
    PostOfficeCfg = nullptr;
    std::printf("%d seeds\n", gCount);
    return 0;
}
