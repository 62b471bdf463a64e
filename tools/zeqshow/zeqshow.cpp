// zeqshow: prints a post office's configuration, or one consignment's
// deciphered cover record, address records and attachment records.
//
//   zeqshow config HOME              HOME: the folder holding mzeq.emi
//   zeqshow consignment HOME BASE [KEY]
//                                    BASE: the consignment's path without
//                                    extension (or its .zas file); KEY: the
//                                    number its files are keyed with, in
//                                    hexadecimal: 0 (the default) in the
//                                    office's own folders, the addressee id
//                                    in a mailbox
//
// Folders and files are DOS paths or Linux paths.  Texts are shown as stored;
// bytes outside printable ASCII as \xNN.  Keys and passwords are never shown,
// only whether they are set and how long they are.
//
// Exit codes: 0 shown, 1 usage, 2 configuration not loaded, 3 cover record
// not read, 4 a further file of the consignment not read.
#include <cstdio>
#include <cstring>
#include <string>

#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "store/util/text.h"

namespace {

// Makes any bytes fit for the terminal: a byte 0x0D becomes the four characters \x0D. A backslash
// is itself printable and passes unchanged, so the result cannot always be turned back into the
// bytes.
std::string Printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02X", c);
            s += e;
        }
    }
    return s;
}

// A length-prefixed field of at most width characters.
std::string Lp(const uint8_t* field, size_t width) {
    // The length byte comes from the file and may exceed the field: with a width of 8, a stored
    // 200 is cut to 8, so the read stays inside the field. The width passed in must not count the
    // length byte itself.
    size_t n = field[0] < width ? field[0] : width;
    return Printable(field + 1, n);
}

// Ends the folder with a separator so that file names can be appended. The style follows the
// argument: /srv/mail gets a slash, C:\MAIL a backslash, and so does a bare name with no slash in
// it. An empty argument stays empty.
std::string Folder(const char* arg) {
    std::string f = arg;
    if (!f.empty() && f.back() != '\\' && f.back() != '/') f += (f.find('/') != std::string::npos ? '/' : '\\');
    return f;
}

// Labels are padded to 24 characters so that the values line up; the tests match this spacing
// exactly.
void Line(const char* name, const std::string& value) { std::printf("%-24s %s\n", name, value.c_str()); }
void Line(const char* name, unsigned long value) { std::printf("%-24s %lu\n", name, value); }
void Hex(const char* name, unsigned long value) { std::printf("%-24s 0x%04lX\n", name, value); }

// Types outside 0..4 give "?", which is why the caller prints the number beside the name.
const char* TypeName(int t) {
    static const char* const names[] = {"NET", "LAN", "SM", "RM", "RMV"};
    return t >= 0 && t < 5 ? names[t] : "?";
}

// Shows the raw packed value first, so that it can be compared with the file even when the date
// reads oddly. The never value is tested before the conversion and is not shown as a date.
std::string Time(uint32_t packed) {
    char s[48];
    std::snprintf(s, sizeof s, "%08X %s", packed, packed == kNeverTime ? "never" : DosDateTimeText(packed));
    return s;
}

// Returns 0 or the program's exit code 2, which the callers pass straight on. The home folder has
// to be set first, since the load call is not told which folder was asked for. After a 0 the
// caller owns the configuration and must free it.
int LoadConfig(const char* home, PostOfficeConfig** cfg) {
    std::string folder = Folder(home);
    SetHomeDir(folder.c_str());
    int r = LoadPostOfficeConfig(cfg, 0, "");
    if (r != 0) {
        std::fprintf(stderr, "zeqshow: configuration in %s not loaded (%d)\n", folder.c_str(), r);
        return 2;
    }
    SetupPostOfficeDirs(*cfg);
    // The global shares the caller's pointer. Whoever frees the configuration must also set this
    // to null, or it would point at freed memory.
    PostOfficeCfg = *cfg;
    return 0;
}

// Prints the number of entries even when it is 0, then one line per entry. The S before the user
// number marks the service table, whose entries otherwise look the same.
void ShowRights(const char* title, const UserRightsEntry* e, int count, bool service) {
    std::printf("%s: %d\n", title, count);
    for (int i = 0; i < count; ++i)
        std::printf("  %s%08x %04X\n", service ? "S" : "", e[i].UserNumber, e[i].Rights);
}

int ShowConfig(const char* home) {
    PostOfficeConfig* cfg = nullptr;
    if (int r = LoadConfig(home, &cfg)) return r;
    const ConfigRecord& r = cfg->Record;
    Line("installation", std::string(TypeName(r.InstallType)) + " (" + std::to_string(r.InstallType) + ")");
    Line("post office", Lp(r.PostOfficeName, 8));
    // Only the length byte of the key field is read here, so none of its characters can reach the
    // output.
    Line("key", r.PostOfficeKey[0] ? std::to_string(r.PostOfficeKey[0]) + " characters" : std::string("none"));
    std::string flags;
    for (int i = 0; i < 11; ++i) {
        char w[8];
        // The space goes before every word but the first. With four digits and the closing zero
        // that takes 6 of the 8 bytes.
        std::snprintf(w, sizeof w, "%s%04X", i ? " " : "", ConfigFlagWord(cfg, i));
        flags += w;
    }
    Line("flag words", flags);
    Line("base-52 codes", UsesBase52Codes(cfg) ? "yes" : "no");
    const struct {
        const char* name;
        const char* value;
    } folders[] = {
        {"PostovniAdresar", cfg->PostovniAdresar},     {"AdresarSeSchrankami", cfg->AdresarSeSchrankami},
        {"AdresarSArchivem", cfg->AdresarSArchivem},   {"AdresarSGate", cfg->AdresarSGate},
        {"AdresarX400In", cfg->AdresarX400In},         {"AdresarX400Out", cfg->AdresarX400Out},
        {"AdresarSMHS", cfg->AdresarSMHS},             {"AdresarSTeletext", cfg->AdresarSTeletext},
        {"InternetExchangeAdresar", cfg->InternetExchangeAdresar},
    };
    // The folder paths are zero-terminated strings, unlike the length-prefixed texts of the
    // record, hence strlen here and Lp below.
    for (const auto& f : folders)
        Line(f.name, Printable(reinterpret_cast<const uint8_t*>(f.value), std::strlen(f.value)));
    Line("CountryCode", Lp(r.CountryCode, 8));
    Line("AreaCode", Lp(r.AreaCode, 8));
    Line("OutsideLinePrefix", Lp(r.OutsideLinePrefix, 8));
    Line("InternationalPrefix", Lp(r.InternationalPrefix, 8));
    Line("fax gateway office", Lp(r.FaxGatewayOffice, 8));
    Line("X.400 gateway office", Lp(r.X400GatewayOffice, 8));
    Line("MHS gateway office", Lp(r.MhsGatewayOffice, 8));
    Line("ZMODEM gateway office", Lp(r.ZmodemGatewayOffice, 8));
    Line("Internet gateway office", Lp(r.InternetGatewayOffice, 8));
    Line("gateway user id", Lp(r.GatewayUserId, 8));
    Line("home office", Lp(r.HomeOffice, 8));
    Line("InvertRights", r.InvertRights);
    Line("InvertServiceRights", r.InvertServiceRights);
    Line("file cipher mode", r.FileCipherMode);
    Line("forward cipher mode", r.ForwardCipherMode);
    Hex("archive options", r.ArchiveOptions);
    Hex("service bits", r.ServiceBits);
    Line("MhsExtraName", Lp(r.MhsExtraName, 8));
    for (int i = 0; i < 8; ++i) {
        // A slot is left out when its number, DNIC and subscriber all have length 0; an extension
        // alone does not make it appear.
        if (!r.OwnNumbers[i][0] && !r.X25Dnics[i][0] && !r.X25Subscribers[i][0]) continue;
        std::printf("own number %d: %s ext %s dnic %s subscriber %s\n", i, Lp(r.OwnNumbers[i], 32).c_str(),
                    Lp(r.OwnExtensions[i], 16).c_str(), Lp(r.X25Dnics[i], 4).c_str(),
                    Lp(r.X25Subscribers[i], 10).c_str());
    }
    for (int k = 0; k < 8; ++k) {
        const ServiceBlock& b = r.ServiceBlocks[k];
        std::printf("service block %d: flags 0x%04X limit %u/%u MinPocet %u WaitNormal %u WaitLow %u list '%s' "
                    "password %s\n",
                    k, b.Flags, b.TransferLimit, b.SecondLimit, b.MinPocet, b.WaitNormal, b.WaitLow,
                    Lp(b.ListName, 8).c_str(), b.AccessPassword[0] ? "set" : "none");
    }
    UserRightsEntry* entries = nullptr;
    int count = 0;
    // The table that GetUserRights answers from: "mzeq.emi" only.
    ConfigRecord* scratch = new ConfigRecord;
    // The reader wants a record to work on besides the table. The scratch one keeps it away from
    // cfg->Record, and it is deleted whether or not the reading succeeds.
    if (ReadEmiFile(scratch, &entries, &count, 0, "") == 0) {
        ShowRights("rights", entries, count, false);
        FreeRightsEntries(entries);
    } else {
        // An unreadable table is reported in the output only; the exit code stays 0, because the
        // configuration itself was shown.
        std::printf("rights: mzeq.emi unreadable\n");
    }
    delete scratch;
    // The same two variables are used again, so the first table has to be freed before this call.
    if (ReadPscFile(&count, &entries) == 0) {
        ShowRights("service rights", entries, count, true);
        FreeRightsEntries(entries);
    } else {
        std::printf("service rights: mzeq.psc unreadable\n");
    }
    // r refers into cfg, so nothing may be printed from it after this.
    FreePostOfficeConfig(cfg);
    PostOfficeCfg = nullptr;
    return 0;
}

// The kind is a single character without a length byte; a zero is shown as an empty text. The
// strings made by Lp and Printable live until printf returns, which keeps their c_str pointers
// valid.
void ShowParticipant(const char* title, const ParticipantRecord& p) {
    std::printf("%-24s name '%s' office '%s' kind '%s' id '%s' phone '%s'\n", title,
                Lp(p.JmenoUcastnika, 30).c_str(), Lp(p.JmenoPosty, 8).c_str(), Printable(&p.Kind, p.Kind ? 1 : 0).c_str(),
                Lp(p.IDUcastnika, 8).c_str(), Lp(p.TelefonniCislo, 20).c_str());
}

// Prints the cover record, then the address file, then the attachments. Only a missing cover stops
// everything, with 3, as the later steps need its cipher mode, flags and attachment count. A later
// failure sets status to 4, and what was already printed stands.
int ShowConsignment(const char* home, const char* baseArg, int32_t keyNumber) {
    PostOfficeConfig* cfg = nullptr;
    if (int r = LoadConfig(home, &cfg)) return r;
    std::string base = baseArg;
    // Only an all-lower-case or all-upper-case extension is cut off, and the longer-than-4 test
    // keeps a bare ".zas" from becoming an empty base. The extensions are then added again in
    // lower case.
    if (base.size() > 4 && (base.compare(base.size() - 4, 4, ".zas") == 0 || base.compare(base.size() - 4, 4, ".ZAS") == 0))
        base.resize(base.size() - 4);
    const uint8_t* key = PostOfficeKeyField(cfg);
    CoverRecord c;
    int status = 0;
    // keyNumber is not used here, so the cover of a mailbox consignment reads without KEY and only
    // the files after it depend on it.
    if (!DejPruvodku(&c, (base + ".zas").c_str(), 0, key)) {
        std::fprintf(stderr, "zeqshow: cover record %s.zas not read\n", base.c_str());
        FreePostOfficeConfig(cfg);
        PostOfficeCfg = nullptr;
        return 3;
    }
    std::printf("cover %s.zas\n", base.c_str());
    ShowParticipant("Odesilatel", c.Odesilatel);
    ShowParticipant("Prenasec", c.Prenasec);
    ShowParticipant("Adresat", c.Adresat);
    ShowParticipant("fourth participant", c.Fourth);
    Line("Subject", Lp(c.Subject, 60));
    char n[16];
    std::snprintf(n, sizeof n, "%08x", c.Number);
    Line("number", n);
    std::snprintf(n, sizeof n, "%08x", c.FirstNumber);
    Line("first number", n);
    Line("created", Time(c.Created));
    Line("changed", Time(c.Changed));
    Line("not before", Time(c.NotBefore));
    Line("end", Time(c.End));
    Line("first time", Time(c.FirstTime));
    Line("receipt time", Time(c.ReceiptTime));
    Hex("flags", c.Flags);
    Hex("flags 2", c.Flags2);
    Line("priority", GetCoverPriority(&c));
    Line("attempts", c.Attempts);
    Line("attachments", c.AttachmentCount);
    Line("cipher mode", c.CipherMode);
    Line("counter", c.Counter);
    Line("line", c.Line);
    Line("archive letter", c.ArchiveLetter ? Printable(&c.ArchiveLetter, 1) : std::string());

    int32_t number = keyNumber;
    // The read mode is global and comes from the cover just read, so it and the key set must be in
    // place before the address file is opened.
    CipherReadMode = c.CipherMode;
    SetCipherKeySet0(key, number);
    int h = -1, current = 0;
    int r = OpenAdrFile((base + ".adr").c_str(), &h, &current);
    // A failure here does not end the run: the attachments are still tried, and status remembers
    // the 4.
    if (r != 0) {
        std::printf("address file: not read (%d)\n", r);
        status = 4;
    } else {
        std::printf("address file: %s\n", current ? "current" : "old form");
        uint16_t type, extra, length;
        // After each head its body must be read or skipped in full, otherwise the next head would
        // be taken from the middle of a record. The type decides which member of body is filled:
        // Participant for 0, Text for 2 and 3.
        while (ReadAdrRecordHead(h, current, &type, &extra, &length) == 0) {
            AdrRecordBody body;
            if (type == 0) {
                if (ReadAdrRecordBody(h, current, type, &body) != 0) {
                    std::printf("  record cut short\n");
                    status = 4;
                    // Leaves the loop because the start of the next record is no longer known. The
                    // file is still closed below.
                    break;
                }
                char title[48];
                std::snprintf(title, sizeof title, "  type 0 extra %u", extra);
                ShowParticipant(title, body.Participant);
            } else if (type == 2 || type == 3) {
                if (ReadAdrRecordBody(h, current, type, &body) != 0) {
                    std::printf("  record cut short\n");
                    status = 4;
                    break;
                }
                std::printf("  type %u extra %u text '%s'\n", type, extra, Lp(body.Text, 255).c_str());
            } else {
                std::printf("  type %u extra %u length %u\n", type, extra, length);
                // Other types are shown by their head alone; the length from it leads to the next
                // record.
                SkipAdrRecord(h, length);
            }
        }
        CloseCipherFile(h);
    }
    // The count comes from the cover; the fixed bound limits the loop whatever count is stored
    // there.
    for (uint32_t i = 0; i < c.AttachmentCount && i < 75843; ++i) {
        char code[4] = "";
        // The consignment's own flag chooses the code form, not the office's present setting, so
        // the names match those its files were given. The code is three characters and a closing
        // zero, which fills the array.
        NumberToCode(code, static_cast<int32_t>(i), c.Flags & COVER_BASE52);
        AttachmentRecord a;
        int ar = ReadAttachmentRecord(&a, &c, (base + "." + code).c_str(), number);
        if (ar != 0) {
            std::printf("attachment %u .%s: not read (%d)\n", i, Printable(reinterpret_cast<uint8_t*>(code), 3).c_str(), ar);
            status = 4;
            // The first attachment that cannot be read ends the list, so later ones are not tried.
            break;
        }
        std::printf("attachment %u .%s: '%s' %u bytes %s\n", i, Printable(reinterpret_cast<uint8_t*>(code), 3).c_str(),
                    Lp(a.Name, 80).c_str(), a.Size, Time(a.Time).c_str());
    }
    FreePostOfficeConfig(cfg);
    PostOfficeCfg = nullptr;
    return status;
}

}  // namespace

// The command word and the exact argument count are tested together; whatever fits neither command
// falls through to the usage text and returns 1.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "config") == 0) return ShowConfig(argv[2]);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "consignment") == 0) {
        int32_t keyNumber = 0;
        if (argc == 5) {
            // Eight hexadecimal digits are 32 bits, the most that keyNumber can hold. Leading
            // zeros may be left out: 1 and 00000001 give the same number.
            if (!*argv[4] || !IsHexText(argv[4]) || std::strlen(argv[4]) > 8) {
                std::fprintf(stderr, "zeqshow: KEY must be up to 8 hexadecimal digits\n");
                return 1;
            }
            keyNumber = static_cast<int32_t>(HexToNumber(argv[4]));
        }
        return ShowConsignment(argv[2], argv[3], keyNumber);
    }
    std::fprintf(stderr,
                 "usage: zeqshow config HOME\n"
                 "       zeqshow consignment HOME BASE [KEY]\n");
    return 1;
}
