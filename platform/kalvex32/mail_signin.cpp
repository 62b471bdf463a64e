// The sign-in of the mail system on this computer, kept in files: see
// kalvex32.h.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/kalvex32/library_files.h"

namespace {

// Guards the globals below and, within this process, the check and change of the sign-in file as
// one step. It is not recursive: code that holds it must not call an entry point that locks it,
// such as MailZeqIsReady.
std::mutex gMutex;
std::string gExtended;  // the extended text of the last failure
// Window and message belong together; the search sends nothing while either is 0.
uint16_t gProgressWindow = 0;
uint32_t gProgressMessage = 0;

// The content of the state folder's "signin" file, one line for each field after present, in this
// order. type uses the numbers of GetMailZeqType (0 to 4), not the directory kinds 3 to 8.
struct SignIn {
    bool present = false;
    std::string dir;  // as given (DOS or Linux form)
    uint8_t type = 0;
    std::string user;
    uint32_t id = 0;
    std::string office;
};

// Takes at most limit characters, whatever the length byte says: a length of 45 with limit 30
// gives the first 30. Null gives an empty text.
std::string FromShort(const uint8_t* s, size_t limit) {
    if (!s) return {};
    size_t n = s[0] < limit ? s[0] : limit;
    return std::string(reinterpret_cast<const char*>(s + 1), n);
}

// size counts the length byte too, so size 9 holds 8 characters; longer text is cut. The cap of
// 255 is what one length byte can express. A null out is skipped, which lets GetMyUserInfo pass
// its optional pointers straight through.
void ToShort(const std::string& text, uint8_t* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = text.size();
    if (n > size - 1) n = size - 1;
    if (n > 255) n = 255;
    out[0] = static_cast<uint8_t>(n);
    std::memcpy(out + 1, text.data(), n);
}

void Called(const char* name) {
    const char* path = std::getenv("ZEQ_KALVEX32_CALLS");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
    }
}

// Keeps empty lines, because ReadState finds its fields by position and an empty office must still
// count as the fifth line. A last line without a line break is included; a file that cannot be
// opened gives no lines.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) out.push_back(line);
    std::fclose(f);
    return out;
}

// Gives one field more than there are separators, empty ones included: "ann,1F" gives 2 and an
// empty text gives 1. The sign-in calls rely on this when they test for an exact field count.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

using kalvex32::FileInFolder;

// present means that the file exists, while kind stays 0 until a known Type is read; a sign-in
// needs both. users holds the raw values, split only when a LAN user signs in.
struct EmiFile {
    bool present = false;
    int kind = 0;
    std::string office;
    std::string loggedUser;
    std::vector<std::string> users;
};

// Keys may come in any order. A repeated Office or LoggedUser replaces the earlier one, whereas
// User lines add up. Lines without '=' are skipped, and the value starts after the first '=', so
// it may contain others.
EmiFile ReadEmi(const std::string& dir) {
    EmiFile emi;
    if (dir.empty()) return emi;
    std::string path = FileInFolder(dir, "MZEQ.EMI");
    struct stat st {};
    // Only a regular file will do: opening a FIFO of this name for reading could wait for a
    // writer.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return emi;
    emi.present = true;
    for (const std::string& line : Lines(path)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (plat::SameNoCase(key, "Type")) {
            const char* kinds[] = {"NET", "LAN", "LANV", "RM", "RMV", "ANY"};
            // The position in the table gives the kind: LANV is at index 2, hence 5. An unknown
            // value leaves kind as it was.
            for (int i = 0; i < 6; ++i)
                if (plat::SameNoCase(value, kinds[i])) emi.kind = 3 + i;
        } else if (plat::SameNoCase(key, "Office")) {
            emi.office = value;
        } else if (plat::SameNoCase(key, "LoggedUser")) {
            emi.loggedUser = value;
        } else if (plat::SameNoCase(key, "User")) {
            emi.users.push_back(value);
        }
    }
    return emi;
}

// The two numberings do not run in parallel: kind 5 is type 3, but kind 6 is type 2. Kind 8 has no
// type of its own, so the sign-in calls replace it with 3 or 4 beforehand.
uint8_t TypeOfKind(int kind) {
    switch (kind) {
        case 3:
            return 0;
        case 4:
            return 1;
        case 5:
            return 3;
        case 6:
            return 2;
        case 7:
            return 4;
        default:
            return 0;
    }
}

// Reads the file anew at each call, so a sign-in or sign-out by another process of the same user
// is seen at once. With fewer than five lines the result is the default SignIn: not present, type
// 0, empty texts.
SignIn ReadState() {
    SignIn s;
    std::string folder = kalvex32::StateFolder(true);
    if (folder.empty()) return s;
    std::vector<std::string> lines = Lines(folder + "/signin");
    if (lines.size() < 5) return s;
    s.present = true;
    s.dir = lines[0];
    s.type = static_cast<uint8_t>(std::strtoul(lines[1].c_str(), nullptr, 10));
    s.user = lines[2];
    s.id = static_cast<uint32_t>(std::strtoul(lines[3].c_str(), nullptr, 16));
    s.office = lines[4];
    return s;
}

// Null removes the sign-in, and a file that is already gone counts as success. The id is written
// in hexadecimal and must be read back in base 16, as ReadState does: 0x1A2B is stored as
// 00001A2B.
bool WriteState(const SignIn* s) {
    std::string folder = kalvex32::StateFolder(true);
    if (folder.empty()) return false;
    std::string path = folder + "/signin";
    if (!s) return unlink(path.c_str()) == 0 || errno == ENOENT;
    char id[16], type[8];
    std::snprintf(id, sizeof id, "%08X", s->id);
    std::snprintf(type, sizeof type, "%u", static_cast<unsigned>(s->type));
    std::string text = s->dir + "\n" + type + "\n" + s->user + "\n" + id + "\n" + s->office + "\n";
    return kalvex32::ReplaceFile(path, text.data(), text.size(), 0600);
}

// A text without line breaks (a name may never forge another line of the state).
bool OneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// Records the extended text and hands the status back, so that a caller can fail in one return
// statement. It writes gExtended, so gMutex must be held. Successful calls leave the earlier text
// in place.
int16_t Fail(int status, const std::string& extended) {
    gExtended = extended;
    return static_cast<int16_t>(status);
}

// The hash covers the salt directly followed by the password. It must be 64 hex digits, two for
// each of the 32 digest bytes, so an empty hash field refuses whatever password is given.
bool PasswordMatches(const std::string& salt, const std::string& hashHex, const std::string& password) {
    if (hashHex.size() != 64) return false;
    std::string material = salt + password;
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
    uint8_t want[32];
    for (int i = 0; i < 32; ++i) {
        char hex[3] = {hashHex[2 * static_cast<size_t>(i)], hashHex[2 * static_cast<size_t>(i) + 1], 0};
        char* end = nullptr;
        unsigned long v = std::strtoul(hex, &end, 16);
        // strtoul stops at the first character that is no hex digit: "a7" is read to its end and
        // gives 167, while "g1" stops at 'g' and refuses.
        if (*end != 0) return false;
        want[i] = static_cast<uint8_t>(v);
    }
    // Takes the same time wherever the first difference lies, so timing does not show how much of
    // the hash matched.
    bool same = CRYPTO_memcmp(digest, want, sizeof digest) == 0;
    OPENSSL_cleanse(&material[0], material.size());
    return same;
}

}  // namespace

extern "C" {

uint8_t MailZeqIsReady(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    Called("MailZeqIsReady");
    return ReadState().present ? 1 : 0;
}

void DoneMailZeq(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    Called("DoneMailZeq");
    const char* keep = std::getenv("ZEQ_KALVEX32_KEEP_SIGNIN");
    if (keep && std::strcmp(keep, "1") == 0) return;
    WriteState(nullptr);
}

// Checks in a fixed order: arguments, no sign-in yet, a mail directory, a usable name, then the
// user's line. An existing sign-in is not replaced; DoneMailZeq has to remove it first.
int16_t InitMailZeq(const uint8_t* mailDir, const uint8_t* userName, const uint8_t* password) {
    std::lock_guard<std::mutex> lock(gMutex);
    Called("InitMailZeq");
    if (!mailDir || !userName || !password) return Fail(KALVEX32_BAD_ARGUMENT, "");
    if (ReadState().present) return Fail(KALVEX32_SIGNED_IN, "");
    std::string dir = FromShort(mailDir, 79), user = FromShort(userName, 30), pass = FromShort(password, 30);
    EmiFile emi = ReadEmi(dir);
    if (!emi.present || emi.kind == 0) return Fail(KALVEX32_NOT_MAIL_DIR, dir);
    // Both texts become lines of the state file, where a line break would shift the fields that
    // follow.
    if (user.empty() || !OneLine(user) || !OneLine(dir)) return Fail(KALVEX32_NO_SUCH_USER, "");
    for (const std::string& line : emi.users) {
        std::vector<std::string> f = Split(line, ',');
        // Only lines with exactly four fields count. The first one with this name decides: if its
        // password does not match, later lines of the same name are not tried.
        if (f.size() != 4 || !plat::SameNoCase(f[0], user)) continue;
        if (!PasswordMatches(f[2], f[3], pass)) return Fail(KALVEX32_BAD_PASSWORD, "");
        SignIn s;
        s.dir = dir;
        // An ANY directory signs in as LAN here: kind 8 becomes 4, which is type 1.
        s.type = TypeOfKind(emi.kind == 8 ? 4 : emi.kind);
        // Stores the spelling of the directory's file, which may differ in case from the name
        // passed in.
        s.user = f[0];
        s.id = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 16));
        s.office = emi.office;
        return WriteState(&s) ? static_cast<int16_t>(KALVEX32_OK) : Fail(KALVEX32_STATE_FAILED, "");
    }
    return Fail(KALVEX32_NO_SUCH_USER, user);
}

int16_t InitMailZeqLoggedUser(const uint8_t* mailDir) {
    std::lock_guard<std::mutex> lock(gMutex);
    Called("InitMailZeqLoggedUser");
    if (!mailDir) return Fail(KALVEX32_BAD_ARGUMENT, "");
    if (ReadState().present) return Fail(KALVEX32_SIGNED_IN, "");
    std::string dir = FromShort(mailDir, 79);
    EmiFile emi = ReadEmi(dir);
    if (!emi.present || emi.kind == 0) return Fail(KALVEX32_NOT_MAIL_DIR, dir);
    std::vector<std::string> f = Split(emi.loggedUser, ',');
    // A missing LoggedUser line splits into a single empty field and so ends here as well.
    if (f.size() != 2 || f[0].empty() || !OneLine(dir)) return Fail(KALVEX32_NO_SUCH_USER, "");
    SignIn s;
    s.dir = dir;
    // Here ANY stands for NET: kind 8 becomes 3, which is type 0.
    s.type = TypeOfKind(emi.kind == 8 ? 3 : emi.kind);
    s.user = f[0];
    s.id = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 16));
    s.office = emi.office;
    return WriteState(&s) ? static_cast<int16_t>(KALVEX32_OK) : Fail(KALVEX32_STATE_FAILED, "");
}

int16_t InitMailZeqX(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    Called("InitMailZeqX");
    return ReadState().present ? static_cast<int16_t>(KALVEX32_OK) : Fail(KALVEX32_NOT_SIGNED_IN, "");
}

// Returns 0 for NET and also when nobody is signed in; MailZeqIsReady tells the two apart.
uint8_t GetMailZeqType(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return ReadState().type;
}

void GetMailZeqDir(uint8_t* dir) {
    std::lock_guard<std::mutex> lock(gMutex);
    // 80 bytes hold 79 characters, the limit that both sign-in calls put on the directory, so a
    // stored path fits whole.
    ToShort(ReadState().dir, dir, 80);
}

// Needs no lock, since it touches neither the globals nor the sign-in file. A null or empty dir
// gives 0.
uint8_t JeEMI100(const uint8_t* dir) {
    EmiFile emi = ReadEmi(FromShort(dir, 255));
    return static_cast<uint8_t>(emi.present ? emi.kind : 0);
}

int16_t GetMyUserInfo(uint8_t* userName, uint8_t* fullName, uint32_t* userId, uint8_t* office, uint8_t* note) {
    std::lock_guard<std::mutex> lock(gMutex);
    SignIn s = ReadState();
    // The results are cleared before the sign-in is checked, so a failed call leaves no earlier
    // user in them. note is not filled later and stays empty.
    if (userName) userName[0] = 0;
    if (fullName) fullName[0] = 0;
    if (userId) *userId = 0;
    if (office) office[0] = 0;
    if (note) note[0] = 0;
    if (!s.present) return Fail(KALVEX32_NOT_SIGNED_IN, "");
    ToShort(s.user, userName, 31);
    // The sign-in holds a single name, which serves as the full name too.
    ToShort(s.user, fullName, 256);
    if (userId) *userId = s.id;
    ToShort(s.office, office, 9);
    return KALVEX32_OK;
}

int16_t ReadRMConfiguration(const uint8_t* mailDir, uint8_t** config) {
    if (!config) return KALVEX32_BAD_ARGUMENT;
    *config = nullptr;
    std::string dir = FromShort(mailDir, 79);
    if (dir.empty()) return KALVEX32_NO_CONFIG;
    std::string path = FileInFolder(dir, "MZEQRM.CFG");
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return KALVEX32_NO_CONFIG;
    auto* block = static_cast<uint8_t*>(GetMemX(KALVEX32_RM_CONFIG_SIZE));
    size_t n = block ? std::fread(block, 1, KALVEX32_RM_CONFIG_SIZE, f) : 0;
    // The extra fgetc detects a longer file: only one of exactly KALVEX32_RM_CONFIG_SIZE bytes is
    // accepted. If the block could not be allocated, n is 0 and the same path refuses; freeing
    // null does nothing.
    bool exact = n == KALVEX32_RM_CONFIG_SIZE && std::fgetc(f) == EOF;
    std::fclose(f);
    if (!exact) {
        FreeMemX(block, KALVEX32_RM_CONFIG_SIZE);
        return KALVEX32_NO_CONFIG;
    }
    *config = block;
    return KALVEX32_OK;
}

// The block is zeroed. Size 0 still allocates one byte, so null means that memory ran out.
void* GetMemX(uint32_t size) { return std::calloc(size ? size : 1, 1); }

void FreeMemX(void* block, uint32_t) { std::free(block); }

void Err2StringProc(int16_t code, uint8_t* text, uint16_t size) {
    const char* t;
    switch (code) {
        case KALVEX32_OK:
            t = "Bez chyby";
            break;
        case KALVEX32_NOT_MAIL_DIR:
            t = "Adres\xA0\xFD nen\xA1 adres\xA0\xFD MailZeq";
            break;
        case KALVEX32_NO_SUCH_USER:
            t = "Nezn\xA0m\xEC u\xA7ivatel";
            break;
        case KALVEX32_BAD_PASSWORD:
            t = "Chybn\x82 heslo";
            break;
        case KALVEX32_SIGNED_IN:
            // The literal is split because a hex escape takes in every hex digit that follows; the
            // 'e' would otherwise become part of it. The other split texts below need it for the
            // same reason.
            t = "U\xA7ivatel je ji\xA7 p\xFDihl\xA0\xE7"
                "en";
            break;
        case KALVEX32_NOT_SIGNED_IN:
            t = "\xA6\xA0"
                "dn\xEC u\xA7ivatel nen\xA1 p\xFDihl\xA0\xE7"
                "en";
            break;
        case KALVEX32_STATE_FAILED:
            t = "Nelze zapsat stav p\xFDihl\xA0\xE7"
                "en\xA1";
            break;
        case KALVEX32_NO_CONFIG:
            t = "Nelze na\x9F\xA1st konfiguraci";
            break;
        case KALVEX32_BAD_ARGUMENT:
            t = "Chybn\xEC parametr";
            break;
        default:
            t = nullptr;
    }
    // Declared outside the if because t may point into it until ToShort has copied the text. A
    // status without a case, such as KALVEX32_CANCELLED, gives "Chyba 174".
    char unknown[48];
    if (!t) {
        std::snprintf(unknown, sizeof unknown, "Chyba %d", code);
        t = unknown;
    }
    ToShort(t, text, size);
}

void GetExtendedErrorInfoProc(uint8_t* text, uint16_t size) {
    std::lock_guard<std::mutex> lock(gMutex);
    ToShort(gExtended, text, size);
}

void SetWinMessageHandle(uint16_t window, uint32_t message) {
    // Both values change under one lock, so GetWinMessageHandle cannot return a new window with an
    // old message.
    std::lock_guard<std::mutex> lock(gMutex);
    gProgressWindow = window;
    gProgressMessage = message;
}

void GetWinMessageHandle(uint16_t* window, uint32_t* message) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (window) *window = gProgressWindow;
    if (message) *message = gProgressMessage;
}

}  // extern "C"
