/*
 * Works out from the current page and the choices made which page comes next and which one came
 * before, and turns page list items into stored setting texts and back. Forward and Back are two
 * separate switches over one route, so a page added or moved in one has to be mirrored in the
 * other. The route runs from services through the remote client's connection pages, modem,
 * dialling, address and password to POP3 and SMTP, then fax, voice and SMS. Nothing is kept
 * between calls.
 */
#include "login/core/wizard_flow.h"

#include <QStringList>

namespace zeqlogin {
namespace {

// The tail of the route after fax: voice comes before SMS, and with neither the last page follows.
// With fax and SMS chosen, W2 gives page 15, and W1, asked from there, gives 17.
int W1(const WizardChoice& c) { return c.voice ? PAGE_VOICE : c.sms ? PAGE_SMS : PAGE_LAST; }
int W2(const WizardChoice& c) { return c.fax ? PAGE_FAX : W1(c); }

// Page 10 is passed through by a remote client, fax or ZModem.
bool ThroughDialling(const WizardChoice& c) { return c.Remote() || c.fax || c.zmodem; }

// The page of the connection chosen, after the connection page.
int ConnectionPage(WizardConnection connection) {
    switch (connection) {
        case WizardConnection::NodePoints:
            return PAGE_NODES;
        case WizardConnection::X28:
            return PAGE_X28;
        case WizardConnection::TcpIp:
            return PAGE_TCPIP;
        default:
            return PAGE_PHONES;
    }
}

}  // namespace

// A remote client over TCP/IP with fax, for example, walks pages 2, 3, 4, 8, 11, 12, 15 and 18.
int WizardNextPage(int from, const WizardChoice& c) {
    switch (from) {
        case PAGE_PROFILE:
            return PAGE_DIRECTORY;
        case PAGE_DIRECTORY:
            return PAGE_SERVICES;
        case PAGE_SERVICES:
            // Tested before the modem services, because a remote client must choose its connection
            // first; over TCP/IP it never comes to the modem page.
            if (c.Remote()) return PAGE_OFFICE;
            if (c.fax || c.zmodem || c.voice || c.sms) return PAGE_MODEM;
            return c.pop3 ? PAGE_POP3 : PAGE_LAST;
        case PAGE_OFFICE:
            return PAGE_CONNECTION;
        case PAGE_CONNECTION:
            return ConnectionPage(c.connection);
        case PAGE_NODES:
            return PAGE_PHONES;
        case PAGE_PHONES:
        case PAGE_X28:
            return PAGE_MODEM;
        case PAGE_TCPIP:
            return PAGE_ADDRESS;
        case PAGE_MODEM:
            // Voice and SMS by themselves do not need the dialling page, so they go on from the
            // modem directly.
            if (ThroughDialling(c)) return PAGE_DIALLING;
            if (c.pop3) return PAGE_POP3;
            return W1(c);
        case PAGE_DIALLING:
            // Address and password belong to remote clients; the TCP/IP branch joins the route
            // again at the address page.
            if (c.Remote()) return PAGE_ADDRESS;
            return c.pop3 ? PAGE_POP3 : W2(c);
        case PAGE_ADDRESS:
            return PAGE_PASSWORD;
        case PAGE_PASSWORD:
            return c.pop3 ? PAGE_POP3 : W2(c);
        case PAGE_POP3:
            return c.smtp ? PAGE_SMTP : W2(c);
        case PAGE_SMTP:
            return W2(c);
        case PAGE_FAX:
            return W1(c);
        case PAGE_VOICE:
            return c.sms ? PAGE_SMS : PAGE_LAST;
        case PAGE_SMS:
            return PAGE_LAST;
        default:
            return PAGE_LAST;
    }
}

int WizardBackPage(int from, const WizardChoice& c) {
    const bool remote = c.Remote();
    // The page before the voice, SMS or last page when no service page of
    // fax lies between (ZModem alone passes page 10 on the way forward).
    auto beforeServicePages = [&]() {
        // Tested from the latest page of the route to the earliest, so the first match is the
        // nearest page behind.
        if (c.smtp) return static_cast<int>(PAGE_SMTP);
        if (c.pop3) return static_cast<int>(PAGE_POP3);
        if (remote) return static_cast<int>(PAGE_PASSWORD);
        // Remote clients have returned by now, so only fax or ZModem can give the dialling page
        // here: voice with ZModem goes back to page 10, voice alone to page 9.
        return static_cast<int>(ThroughDialling(c) ? PAGE_DIALLING : PAGE_MODEM);
    };
    switch (from) {
        case PAGE_POP3:
            if (remote) return PAGE_PASSWORD;
            if (c.fax || c.zmodem) return PAGE_DIALLING;
            if (c.voice || c.sms) return PAGE_MODEM;
            return PAGE_SERVICES;
        case PAGE_ADDRESS:
            // The address page has two ways in: TCP/IP comes directly from its own page, the other
            // connections through modem and dialling.
            return c.connection == WizardConnection::TcpIp ? PAGE_TCPIP : PAGE_DIALLING;
        case PAGE_MODEM:
            if (!remote) return PAGE_SERVICES;
            // Node points reach the modem through the telephone numbers.
            if (c.connection == WizardConnection::NodePoints) return PAGE_PHONES;
            return ConnectionPage(c.connection);
        case PAGE_PHONES:
            return c.connection == WizardConnection::NodePoints ? PAGE_NODES : PAGE_CONNECTION;
        case PAGE_NODES:
        case PAGE_X28:
        case PAGE_TCPIP:
            return PAGE_CONNECTION;
        case PAGE_SMS:
            if (c.voice) return PAGE_VOICE;
            return c.fax ? PAGE_FAX : beforeServicePages();
        case PAGE_VOICE:
            return c.fax ? PAGE_FAX : beforeServicePages();
        case PAGE_FAX:
            return beforeServicePages();
        case PAGE_LAST:
            // The reverse of the forward order: the service visited last is tested first. With SMS
            // and fax both chosen, Back must show SMS.
            if (c.sms) return PAGE_SMS;
            if (c.voice) return PAGE_VOICE;
            if (c.fax) return PAGE_FAX;
            if (c.smtp) return PAGE_SMTP;
            if (c.pop3) return PAGE_POP3;
            if (remote) return PAGE_PASSWORD;
            if (c.zmodem) return PAGE_DIALLING;
            return PAGE_SERVICES;
        default:
            // Pages without a case lie right behind the page numbered one lower, as 14 behind 13
            // or 10 behind 9. Renumbering WizardPage would break this. Page 0 stays where it is.
            return from > 0 ? from - 1 : 0;
    }
}

QString MainModeText(WizardConnection connection) {
    switch (connection) {
        case WizardConnection::TcpIp:
            return "gaTCPIP";
        case WizardConnection::TaIsdn:
            return "gaisdn";
        // Telephone, X28 and NodePoints share this text, so the connection cannot be told from it
        // alone.
        default:
            return "gaTelefon";
    }
}

// The order is fixed by the code, and join puts separators only between items: a remote client
// with SMS gives "gamailzeq, gaSMS". POP3, SMTP and netClient add nothing.
QString SubModeText(const WizardChoice& c) {
    QStringList items;
    if (c.Remote()) items << "gamailzeq";
    if (c.fax) items << "gaFAX";
    if (c.zmodem) items << "gaZMODEM";
    if (c.voice) items << "gaVOICE";
    if (c.sms) items << "gaSMS";
    return items.join(", ");
}

QString ComPathText(int portIndex) {
    switch (portIndex) {
        case 3:
            return "COM4";
        case 2:
            return "COM3";
        case 1:
            return "COM2";
        // Any index outside 1 to 3, a -1 from ComPathPort included, ends up as COM1.
        default:
            return "COM1";
    }
}

int ComPathPort(const QString& stored) {
    QString t = stored.trimmed();
    if (t.left(3).compare("COM", Qt::CaseInsensitive) == 0) t = t.mid(3);
    // Exactly one digit may be left: " com3 " gives 2, while "COM10" leaves two characters and
    // gives -1. The size test also keeps t[0] from being read on an empty text.
    if (t.size() == 1 && t[0] >= '1' && t[0] <= '4') return t[0].unicode() - '1';
    return -1;
}

QString DialModeText(bool tone) { return tone ? "Tone" : "Pulse"; }

QString FaxClassText(int item) {
    switch (item) {
        case 1:
            return "Class1";
        case 2:
            return "ClassII";
        case 3:
            return "Class2.0";
        default:
            return "AutoDetect";
    }
}

QString VoiceModeText(int item) {
    switch (item) {
        case 1:
            return "ZyXEL";
        case 2:
            return "ROCKWELL";
        default:
            return "AutoDetect";
    }
}

int VoiceCompressionCode(int item) {
    switch (item) {
        case 0:
            return 2;
        case 1:
            return 3;
        case 2:
            return 4;
        // Pairs with VoiceSchemeItem: 30 is read back as item 3, so each of the four items
        // survives a round trip.
        default:
            return 30;
    }
}

QString SmsEncodingText(bool eightBit) { return eightBit ? "246" : "0"; }

bool SmsEncodingIsEightBit(const QString& stored) {
    QString t = stored.trimmed();
    // Must come before the decimal reading, which would reject the letter and report 7-bit.
    if (t.compare("F6", Qt::CaseInsensitive) == 0) return true;
    bool ok = false;
    int v = t.toInt(&ok, 10);
    return ok && v != 0;
}

// An unknown text or one in another letter case reads as item 0, which FaxClassText would write
// back as "AutoDetect".
int FaxClassItem(const QString& stored) {
    if (stored == "ClassII") return 2;
    if (stored == "Class2.0") return 3;
    if (stored == "Class1") return 1;
    return 0;
}

int VoiceModeItem(const QString& stored) {
    if (stored == "ZyXEL") return 1;
    if (stored == "ROCKWELL") return 2;
    return 0;
}

int VoiceSchemeItem(int code) {
    switch (code) {
        case 2:
            return 0;
        case 3:
            return 1;
        case 4:
            return 2;
        default:
            return 3;
    }
}

}  // namespace zeqlogin
