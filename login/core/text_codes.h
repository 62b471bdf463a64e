// Texts at the program's boundaries: the mail system's code page (what the
// client library and the post office hold), Windows-1250 (the settings files
// and what the Windows program showed) and Qt's Unicode strings.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace zeqlogin {

extern const uint8_t kMailToWin[128];
extern const uint8_t kWinToMail[128];
extern const uint16_t kWinToUnicode[128];

// Each byte from 0x80 up through the tables; the length never changes.
std::string MailToWinStr(const std::string& text);
std::string WinToMailStr(const std::string& text);

// Windows-1250 to and from Unicode; a character Windows-1250 lacks becomes "?".
QString WinToQString(const std::string& text);
std::string QStringToWin(const QString& text);

// Mail code page to and from Unicode (through Windows-1250).
inline QString MailToQString(const std::string& text) { return WinToQString(MailToWinStr(text)); }
inline std::string QStringToMail(const QString& text) { return WinToMailStr(QStringToWin(text)); }

// A short string (length byte, at most 255 bytes) from and to bytes.
std::string ShortToString(const uint8_t* s);
std::string StringToShort(const std::string& text);  // cut to 255

}  // namespace zeqlogin
