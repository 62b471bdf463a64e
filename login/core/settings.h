// The program's settings files and the state it shares between its parts.
//
// MAILZEQ.INI and the profile files MAILZEQ<n>.INI lie in the folder that
// stands for the Windows folder ($ZEQ_WINDOWS_DIR, else
// $XDG_CONFIG_HOME/zeqlogin, else ~/.config/zeqlogin; made 0700).  The files
// are private-profile files (platform/profile) with Windows-1250 texts, as
// the Windows program wrote them; this object takes and gives Qt strings and
// converts at that boundary.
//
// Values: a missing key gives the caller's default; integers are decimal or,
// after "0x"/"0X", hexadecimal, and a text that is no number gives the
// default; booleans are written "1"/"0" and read as integers, non-zero
// being true.  Every write goes to the file at once.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>

namespace zeqlogin {

// The Windows folder as a Linux path without a final '/'; "" when it cannot
// be made.
std::string WindowsFolder();

class IniFile {
public:
    // A bare name lies in the Windows folder; a name with '/' is taken as it is.
    explicit IniFile(const QString& fileName);
    const QString& FileName() const { return name_; }
    std::string Path() const;  // the Linux path of the file

    QString ReadString(const QString& section, const QString& key, const QString& defaultValue = {}) const;
    int32_t ReadInteger(const QString& section, const QString& key, int32_t defaultValue) const;
    bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;
    bool WriteString(const QString& section, const QString& key, const QString& value);
    bool WriteInteger(const QString& section, const QString& key, int32_t value);
    bool WriteBool(const QString& section, const QString& key, bool value);
    QStringList ReadSectionKeys(const QString& section) const;
    // Every entry of the section in one reading of the file: the key in upper
    // case to its value as ReadString gives it (the first entry of a key).
    QHash<QString, QString> ReadSection(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;
    bool EraseSection(const QString& section);
    bool DeleteKey(const QString& section, const QString& key);

    // Secrets: written protected (ProtectSecret), read through the
    // protection; a value stored plain is taken unchanged.
    QString ReadSecret(const QString& section, const QString& key) const;
    bool WriteSecret(const QString& section, const QString& key, const QString& secret);

private:
    QString name_;
};

// The number rule of the settings files: decimal, or hexadecimal after
// "0x"/"0X" (blanks around allowed); false for anything else.
bool ParseSettingInteger(const QString& text, int32_t& value);

// The profile's file name (a bare name): the stored [PROFILES] value, else
// the first "MAILZEQ<n>.INI" (n 0..9) that does not exist, else "MAILZEQ9.INI".
QString ProfileIniName(const IniFile& mailIni, const QString& profileName);

// Protects a secret for this user on this computer: "ZQP1:" and the hex of
// nonce, AES-256-GCM ciphertext and tag, under a per-user key (32 random
// bytes in the Windows folder's ".zeqlogin.key", mode 0600) bound to the
// computer's machine id.  "" when no key can be had.
QString ProtectSecret(const QString& secret);
// The secret back.  A value without the marker is plain and comes back
// unchanged; a protected value that does not open (another user, another
// computer, tampered) gives "" and ok false.
QString UnprotectSecret(const QString& stored, bool* ok = nullptr);

// A text cut to a field's limit in characters.
inline QString CutTo(const QString& text, int limit) { return text.size() > limit ? text.left(limit) : text; }

enum MailTypes : uint8_t {
    MAIL_NET = 0,
    MAIL_LAN = 1,
    MAIL_RM = 2,
    MAIL_LANV = 3,
    MAIL_RMV = 4
};

// State shared by the program's parts (main thread; workers read the POP3
// texts).  Texts hold at most their fields' sizes (Set* cut them).
struct SharedState {
    std::unique_ptr<IniFile> mailIni;
    std::unique_ptr<IniFile> profileIni;
    QString profileName;  // 255
    QString emiDir;       // 79
    uint8_t mailType = 0;
    bool rmProfile = false;
    bool internetOnly = false;
    std::string userName;     // 30, mail code page
    std::string lanPassword;  // 30, mail code page
    QString userHexId;        // 8
    QString rmOffice;         // 8
    QString rmUserId;         // 8
    bool pop3Enabled = false;
    QString pop3Server, pop3User, smtpServer;  // 259 each
    QString pop3Password;                      // 131
    QString socksHost;                         // 257
    uint16_t socksPort = 0;
    bool useApop = false;
    bool faxAvailable = false, zmodemAvailable = false, voiceAvailable = false, smsAvailable = false;
    uint32_t m3List = 0;
    bool gatewayRunning = false, inetRunning = false, restartAfterExit = false;
    int screenWidth = 0, screenHeight = 0, hScrollHeight = 0, vScrollWidth = 0;
    int captionHeight = 0, menuHeight = 0, frameHeight = 0;

    void SetEmiDir(const QString& dir) { emiDir = CutTo(dir, 79); }
    void SetProfileName(const QString& name) { profileName = CutTo(name, 255); }
};

SharedState& Shared();

}  // namespace zeqlogin
