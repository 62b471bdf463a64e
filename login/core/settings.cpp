/*
 * Keeps the program's settings in INI files and its secrets encrypted within them. IniFile turns
 * its name into a path in the settings folder and passes each read or write to the profile
 * functions, converting text on the way in and out; numbers and booleans are built on the string
 * calls. Secrets go through ProtectSecret and UnprotectSecret, which use AES-256-GCM with a key
 * derived from a key file and the machine id. The settings folder therefore holds both the INI
 * files and the key file, and losing the latter makes the stored secrets unreadable.
 */
#include "login/core/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "login/core/text_codes.h"
#include "platform/profile/profile.h"

namespace zeqlogin {
namespace {

// Also the limit at which ReadSection cuts a value, so that both ways of reading allow for the
// same length.
constexpr uint32_t kValueSize = 4096;
constexpr uint32_t kListSize = 65536;
// Tells an encrypted value from a plain one. Values already stored depend on it, so changing it
// would make UnprotectSecret return their hex text as the secret.
const char kMarker[] = "ZQP1:";

std::string Win(const QString& text) { return QStringToWin(text); }

// For "/a/b" it makes "/a" and then "/a/b"; starting at 1 skips the leading slash. A component
// that exists is accepted with the mode it has, and the stat at the end rejects a path that names
// something other than a folder.
bool MakePrivateFolder(const std::string& path) {
    // Each missing component is made; the last one 0700.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), i == path.size() ? 0700 : 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DosOf(const std::string& linuxPath) {
    std::string dos = linuxPath;
    for (char& c : dos)
        if (c == '/') c = '\\';
    return dos;
}

// Derives the key as SHA-256 over the 32 bytes of the key file, a fixed label and the machine id,
// in that order. A change to any of them, or to the order, makes the secrets stored so far
// undecryptable. The key file is made on first use.
bool ReadKey(uint8_t key[32]) {
    std::string folder = WindowsFolder();
    if (folder.empty()) return false;
    std::string path = folder + "/.zeqlogin.key";
    uint8_t raw[32];
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (RAND_bytes(raw, sizeof raw) != 1) return false;
        // O_EXCL lets one process create the file; a loser gets no descriptor here and goes on to
        // read the winner's bytes.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            bool ok = write(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
            close(fd);
            if (!ok) {
                // A partly written file would fail the length check at each later call, so it is
                // removed and the next call can start afresh.
                unlink(path.c_str());
                return false;
            }
        }
        // Another process may have made it first: read what is there.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
    }
    struct stat st {};
    // The checks are made on the open descriptor, so they concern the very file that is read. It
    // must be a regular file of the effective user with no rights for group or others, and hold at
    // least 32 bytes.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
              read(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
    close(fd);
    if (!ok) return false;
    // Bound to the computer: the machine id goes into the key.
    std::string machine;
    // The first file that yields some bytes is used. With neither readable the machine part stays
    // empty and the key rests on the file and the label.
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        int m = open(p, O_RDONLY | O_CLOEXEC);
        if (m < 0) continue;
        char buf[64];
        ssize_t n = read(m, buf, sizeof buf);
        close(m);
        if (n > 0) {
            machine.assign(buf, static_cast<size_t>(n));
            break;
        }
    }
    std::vector<uint8_t> material(raw, raw + sizeof raw);
    const char label[] = "zeqlogin secret key";
    // The terminating NUL of the label is left out by the -1.
    material.insert(material.end(), label, label + sizeof label - 1);
    material.insert(material.end(), machine.begin(), machine.end());
    SHA256(material.data(), material.size(), key);
    OPENSSL_cleanse(raw, sizeof raw);
    OPENSSL_cleanse(material.data(), material.size());
    return true;
}

QString ToHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    out.reserve(static_cast<int>(bytes.size() * 2));
    for (uint8_t b : bytes) {
        out += QChar(digits[b >> 4]);
        out += QChar(digits[b & 15]);
    }
    return out;
}

// The inverse of ToHex: "0F10" gives the bytes 15 and 16. An odd length or a pair that is no hex
// number fails, and out may then hold the bytes read so far.
bool FromHex(const QString& hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (int i = 0; i < hex.size(); i += 2) {
        bool ok = false;
        uint v = hex.mid(i, 2).toUInt(&ok, 16);
        if (!ok) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

// The first variable that is set and not empty decides. ZEQ_WINDOWS_DIR is taken as it stands,
// while XDG_CONFIG_HOME=/x gives /x/zeqlogin. The folder is created if need be at each call; an
// empty result means there is none to use.
std::string WindowsFolder() {
    std::string folder;
    if (const char* e = std::getenv("ZEQ_WINDOWS_DIR"); e && *e)
        folder = e;
    else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        folder = std::string(x) + "/zeqlogin";
    else if (const char* h = std::getenv("HOME"); h && *h)
        folder = std::string(h) + "/.config/zeqlogin";
    else
        return "";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return MakePrivateFolder(folder) ? folder : "";
}

IniFile::IniFile(const QString& fileName) : name_(fileName) {}

std::string IniFile::Path() const {
    std::string n = name_.toStdString();
    // A name with a slash is a path already and bypasses the settings folder.
    if (n.find('/') != std::string::npos) return n;
    return WindowsFolder() + "/" + n;
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const {
    std::vector<char> buf(kValueSize);
    std::string d = Win(defaultValue);
    uint32_t n = plat::ProfileGetString(Win(section).c_str(), Win(key).c_str(), d.c_str(), buf.data(), kValueSize,
                                        DosOf(Path()));
    return WinToQString(std::string(buf.data(), n));
}

// Accepts signed and unsigned 32-bit numbers, decimal or after 0x. Values above INT32_MAX wrap to
// negative: 0xFFFFFFFF is 4294967295 and comes out as -1. On failure value is left untouched.
bool ParseSettingInteger(const QString& text, int32_t& value) {
    QString t = text.trimmed();
    bool ok = false;
    qlonglong v;
    if (t.startsWith("0x", Qt::CaseInsensitive))
        v = t.mid(2).toLongLong(&ok, 16);
    else
        v = t.toLongLong(&ok, 10);
    if (!ok || v < INT32_MIN || v > UINT32_MAX) return false;
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

int32_t IniFile::ReadInteger(const QString& section, const QString& key, int32_t defaultValue) const {
    if (!ValueExists(section, key)) return defaultValue;
    int32_t v;
    return ParseSettingInteger(ReadString(section, key), v) ? v : defaultValue;
}

bool IniFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const {
    // Any number but 0 is true. A word such as "yes" is not a number and gives the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    return plat::ProfileWriteString(Win(section).c_str(), Win(key).c_str(), Win(value).c_str(), DosOf(Path()));
}

bool IniFile::WriteInteger(const QString& section, const QString& key, int32_t value) {
    return WriteString(section, key, QString::number(value));
}

bool IniFile::WriteBool(const QString& section, const QString& key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

QStringList IniFile::ReadSectionKeys(const QString& section) const {
    std::vector<char> buf(kListSize);
    // A null key asks for the names of the section's keys, each ended by a NUL. For "A", "BC" the
    // loop steps from 0 to 2 to 5.
    uint32_t n = plat::ProfileGetString(Win(section).c_str(), nullptr, "", buf.data(), kListSize, DosOf(Path()));
    QStringList keys;
    size_t pos = 0;
    while (pos < n) {
        size_t len = std::strlen(buf.data() + pos);
        if (len == 0) break;
        keys << WinToQString(std::string(buf.data() + pos, len));
        pos += len + 1;
    }
    return keys;
}

// Reads a section in one call instead of one call for each key. The keys of the result are upper
// case, so callers must look them up that way.
QHash<QString, QString> IniFile::ReadSection(const QString& section) const {
    QHash<QString, QString> entries;
    struct stat st {};
    const std::string path = Path();
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return entries;
    // Each entry is no longer than its line, and ends in a NUL where the
    // line ended: the file's size and two NULs hold them all.
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
    uint32_t n = plat::ProfileGetSection(Win(section).c_str(), buf.data(), static_cast<uint32_t>(buf.size()),
                                         DosOf(path));
    size_t pos = 0;
    while (pos < n) {
        std::string entry(buf.data() + pos);
        if (entry.empty()) break;
        pos += entry.size() + 1;
        // The first equals sign separates, so "a=b=c" gives A with "b=c". A line without one
        // becomes a key with an empty value.
        size_t eq = entry.find('=');
        std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1, kValueSize - 1);
        QString key = WinToQString(entry.substr(0, eq)).toUpper();
        // Of keys that differ in case alone or are repeated, the first is kept.
        if (!entries.contains(key)) entries.insert(key, WinToQString(value));
    }
    return entries;
}

bool IniFile::ValueExists(const QString& section, const QString& key) const {
    for (const QString& k : ReadSectionKeys(section))
        if (k.compare(key, Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool IniFile::EraseSection(const QString& section) {
    // A null key removes the whole section; DeleteKey below passes a null value to remove a single
    // key.
    return plat::ProfileWriteString(Win(section).c_str(), nullptr, nullptr, DosOf(Path()));
}

bool IniFile::DeleteKey(const QString& section, const QString& key) {
    return plat::ProfileWriteString(Win(section).c_str(), Win(key).c_str(), nullptr, DosOf(Path()));
}

QString IniFile::ReadSecret(const QString& section, const QString& key) const {
    return UnprotectSecret(ReadString(section, key));
}

bool IniFile::WriteSecret(const QString& section, const QString& key, const QString& secret) {
    // An empty secret is stored as an empty value without the marker, which UnprotectSecret hands
    // back unchanged. It also keeps an empty result of ProtectSecret free to mean failure.
    if (secret.isEmpty()) return WriteString(section, key, "");
    QString stored = ProtectSecret(secret);
    if (stored.isEmpty()) return false;  // never written plain
    return WriteString(section, key, stored);
}

// Returns the file listed for the profile, or proposes a free name: with MAILZEQ0.INI on disk and
// MAILZEQ1.INI listed for another profile, it is MAILZEQ2.INI. Nothing is recorded here, so until
// the caller lists the name or creates the file, a further call proposes the same one.
QString ProfileIniName(const IniFile& mailIni, const QString& profileName) {
    QString stored = mailIni.ReadString("PROFILES", profileName);
    if (!stored.isEmpty()) return stored;
    // The folder's names are compared without regard to case, as on Windows.
    QStringList present;
    if (DIR* d = opendir(WindowsFolder().c_str())) {
        while (dirent* e = readdir(d)) present << QString::fromLocal8Bit(e->d_name).toUpper();
        closedir(d);
    }
    // A file another profile is listed with is taken even when it is missing,
    // so that two profiles never share one file.
    for (const QString& key : mailIni.ReadSectionKeys("PROFILES"))
        present << mailIni.ReadString("PROFILES", key).toUpper();
    for (int n = 0; n < 9; ++n) {
        QString name = QString("MAILZEQ%1.INI").arg(n);
        if (!present.contains(name)) return name;
    }
    return "MAILZEQ9.INI";
}

// The result is the marker and the hex of a 12-byte nonce, the ciphertext and a 16-byte tag. GCM
// keeps the length, so a secret of 5 UTF-8 bytes gives 33 bytes, 66 digits and 71 characters in
// total.
QString ProtectSecret(const QString& secret) {
    uint8_t key[32];
    if (!ReadKey(key)) return {};
    QByteArray plain = secret.toUtf8();
    std::vector<uint8_t> out(12 + static_cast<size_t>(plain.size()) + 16);
    // GCM must not use a nonce twice with the same key, so a new one is drawn for each call; the
    // same secret thus gives different text each time.
    bool ok = RAND_bytes(out.data(), 12) == 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The chain stops at the first failing step. The tag comes last because it exists only after
    // EVP_EncryptFinal_ex.
    ok = ok && ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
         EVP_EncryptUpdate(ctx, out.data() + 12, &len, reinterpret_cast<const uint8_t*>(plain.constData()),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    if (!ok) return {};
    return QString(kMarker) + ToHex(out);
}

// Failure and an empty secret both return an empty string; a caller who must tell them apart has
// to pass ok.
QString UnprotectSecret(const QString& stored, bool* ok) {
    if (ok) *ok = true;
    if (!stored.startsWith(kMarker)) return stored;  // stored plain
    std::vector<uint8_t> raw;
    uint8_t key[32];
    // 28 is the nonce of 12 bytes plus the tag of 16, the length of an encrypted secret with no
    // content.
    if (!FromHex(stored.mid(static_cast<int>(sizeof kMarker - 1)), raw) || raw.size() < 28 || !ReadKey(key)) {
        if (ok) *ok = false;
        return {};
    }
    size_t n = raw.size() - 28;
    // The extra byte keeps the buffer from being empty when n is 0.
    std::vector<uint8_t> plain(n + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The tag is set before EVP_DecryptFinal_ex, which compares it. Until that call succeeds the
    // bytes in plain are unverified, so the result is built from them only when good is true.
    bool good = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, raw.data()) == 1 &&
                EVP_DecryptUpdate(ctx, plain.data(), &len, raw.data() + 12, static_cast<int>(n)) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + 12 + n) == 1 &&
                EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    QString result =
        good ? QString::fromUtf8(reinterpret_cast<const char*>(plain.data()), static_cast<int>(n)) : QString();
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!good && ok) *ok = false;
    return result;
}

// Created at the first call and shared by the whole process; InitialiseState in program.cpp gives
// it its starting values.
SharedState& Shared() {
    static SharedState state;
    return state;
}

}  // namespace zeqlogin
