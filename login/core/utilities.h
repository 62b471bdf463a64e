// Small shared pieces of the program: the diagnostic log, the three
// standard message boxes, a delay that keeps messages flowing, text and
// path helpers, the client library's error texts and the services the
// program body calls (reboot, restart).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTableWidget;
class QWidget;

namespace zeqlogin {

// The diagnostic log: at most 257 lines, the oldest dropped first.
void LogLine(const QString& line);
QStringList DiagLog();
void ClearDiagLog();

void ErrorBox(const QString& text);   // text + "!", "Chyba", warning icon, OK
void NoticeBox(const QString& text);  // "Upozornění", information icon, OK
bool AskYesNo(const QString& text);   // text + "?", "Dotaz", Yes/No/Cancel; true only for Yes

// Handles the messages of Qt's loop and of the message loop until at least
// ms milliseconds have passed.
void Delay(uint16_t ms);

QString FormatSeconds(uint16_t seconds);
QString AddBackslash(const QString& path);
QString RemoveBackslash(const QString& path);

// The client library's text of a status (converted from the mail code page);
// for the codes that have one, the extended text follows in parentheses.
QString MailErrorText(int code);
void ShowMailError(int code);

// Files.
bool DirExists(const QString& dir);
// The current date and time, and 31.12.2099 23:59:59, as packed DOS file dates
// (date in the high word).
uint32_t NowFileDate();
uint32_t MaxFileDate();
// Overwrites a file with zeros in blocks of 32000 bytes and deletes it; a
// link is removed, never followed.  A file that cannot be opened is still
// deleted.
void WipeFile(const QString& path);
// Copies a file in blocks of 8192 bytes into a new destination (into an
// existing folder under the source's name); false when the source cannot be
// opened, the destination cannot be made or is the source itself.
bool CopyFileTo(const QString& source, const QString& destination);
// Windows-style attribute bits as the files of this system carry them:
// read-only (the owner may not write), hidden (the name begins with '.'),
// directory, archive (a regular file).
enum FileAttributes : uint32_t {
    FILE_ATTR_READONLY = 0x01,
    FILE_ATTR_HIDDEN = 0x02,
    FILE_ATTR_DIRECTORY = 0x10,
    FILE_ATTR_ARCHIVE = 0x20,
};
// The file's attributes can be read and hold all the given bits.
bool FileHasAttr(const QString& path, uint32_t attributes);
QString TempDir();  // each with a final '/'
QString WindowsDir();
// The program's folder, or $ZEQ_APP_DIR when set (where the program's data
// files lie: the fax cover forms, the greeting, the mail client).
QString AppDir();

// The application's help file: "MZEQclnt.hlp" from start-up; the main window
// puts the program folder in front of it.  There is no help viewer here: the
// name is kept for whoever asks for it.
QString HelpFile();
void SetHelpFile(const QString& name);

// The busy cursor: a stack of 11 slots; pops below the bottom change nothing.
void PushBusyCursor();
void PopBusyCursor();
int BusyCursorTop();

// The first column of a grid as wide as the widest of its texts in the
// grid's font, plus 5 pixels.
void FitFirstColumn(QTableWidget& grid);

// Shows a window (restored when it was minimized), raises it and makes it
// the active one.
void BringToFront(QWidget& window);

// Restarts the computer.  The real service asks the system (systemctl
// reboot, by argument vector); when ZEQ_REBOOT_RECORD names a file, a fake
// only appends "reboot" to it.
class RebootService {
public:
    virtual ~RebootService() = default;
    virtual bool Reboot() = 0;
};
RebootService& Reboots();

// Starts the program file of this process again, without arguments (no
// shell); false when it could not be started.
bool StartProgramAgain();

}  // namespace zeqlogin
