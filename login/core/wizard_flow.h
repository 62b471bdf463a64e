// The set-up wizard's page flow and the texts its pages turn into in the
// gateway's line settings (MSZEQ.INI [gzeqpc1]): plain functions of the
// choices, so that the flow can be checked whole.
#pragma once

#include <QString>
#include <cstdint>

namespace zeqlogin {

// The wizard's pages.
enum WizardPage : int {
    PAGE_PROFILE = 0,
    PAGE_DIRECTORY = 1,
    PAGE_SERVICES = 2,
    PAGE_OFFICE = 3,
    PAGE_CONNECTION = 4,
    PAGE_NODES = 5,
    PAGE_PHONES = 6,
    PAGE_X28 = 7,
    PAGE_TCPIP = 8,
    PAGE_MODEM = 9,
    PAGE_DIALLING = 10,
    PAGE_ADDRESS = 11,
    PAGE_PASSWORD = 12,
    PAGE_POP3 = 13,
    PAGE_SMTP = 14,
    PAGE_FAX = 15,
    PAGE_VOICE = 16,
    PAGE_SMS = 17,
    PAGE_LAST = 18,
    PAGE_COUNT = 19
};

// The connection chosen on page 4.
enum class WizardConnection { Telephone, X28, TcpIp, NodePoints, TaIsdn };

// The nine services copied from page 2 when Forward leaves it, and the
// connection.
struct WizardChoice {
    bool netClient = false;
    bool rmClient = false;       // remote client, MailZeq kind
    bool velmoraClient = false;  // remote client, Velmora kind
    bool pop3 = false;
    bool smtp = false;
    bool fax = false;
    bool zmodem = false;
    bool voice = false;
    bool sms = false;
    WizardConnection connection = WizardConnection::Telephone;
    bool Remote() const { return rmClient || velmoraClient; }
};

// The page that "&Další>" leads to from a page, and the one "<&Zpět" leads
// back to; Back always returns to the page Forward came from.
int WizardNextPage(int from, const WizardChoice& c);
int WizardBackPage(int from, const WizardChoice& c);

// Texts of the line settings.
QString MainModeText(WizardConnection connection);  // "gaTCPIP", "gaisdn", "gaTelefon"
QString SubModeText(const WizardChoice& c);          // "gamailzeq, gaFAX, ..." or ""
// The port as the gateway opens it: "COM1".."COM4" (the gateway takes a
// port name, and a bare digit names no port there).
QString ComPathText(int portIndex);
// The port index of a stored ComPath, "1".."4" or "COM1".."COM4"; -1 else.
int ComPathPort(const QString& stored);
QString DialModeText(bool tone);                     // "Tone" or "Pulse"
QString FaxClassText(int item);                      // "AutoDetect", "Class1", "ClassII", "Class2.0"
QString VoiceModeText(int item);                     // "AutoDetect", "ZyXEL", "ROCKWELL"
int VoiceCompressionCode(int item);                  // 2, 3, 4, 30
// SMSEncoding: "0" for 7-bit; for 8-bit the data coding octet 0xF6 written
// in decimal, "246", so that the gateway's decimal reader takes it.
QString SmsEncodingText(bool eightBit);
// Reading it back: the old hexadecimal form "F6" and any non-zero number
// are 8-bit.
bool SmsEncodingIsEightBit(const QString& stored);

// Reading the line settings back into the page lists (exact comparisons).
int FaxClassItem(const QString& stored);    // 0 Autodetekce, 1 Class 1, 2 Class 2, 3 Class 2.0
int VoiceModeItem(const QString& stored);   // 0 Autodetekce, 1 ZyXEL, 2 Rockwell
int VoiceSchemeItem(int code);              // 2, 3, 4 -> 0, 1, 2; anything else 3 (BIT3ADNEW)

}  // namespace zeqlogin
