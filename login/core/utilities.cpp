#include "login/core/utilities.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFontMetrics>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "login/core/dialog_service.h"
#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

extern char** environ;

namespace zeqlogin {
namespace {

std::mutex gLogMutex;
std::deque<QString> gLog;

struct CursorStack {
    QCursor saved[11];
    bool set[11] = {};
    int top = 0;
} gCursors;

class SystemReboot : public RebootService {
public:
    bool Reboot() override {
        char cmd[] = "systemctl", arg[] = "reboot";
        char* argv[] = {cmd, arg, nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

class RecordingReboot : public RebootService {
public:
    explicit RecordingReboot(QString path) : path_(std::move(path)) {}
    bool Reboot() override {
        QFile f(path_);
        if (!f.open(QIODevice::Append)) return false;
        f.write("reboot\n");
        return true;
    }

private:
    QString path_;
};

}  // namespace

void LogLine(const QString& line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLog.size() > 256) gLog.pop_front();
    gLog.push_back(line);
    // Mirrored to a file when one is named (for whoever watches the program).
    if (const char* path = std::getenv("ZEQ_DIAG_LOG"); path && *path) {
        QFile f(QString::fromLocal8Bit(path));
        if (f.open(QIODevice::Append)) f.write(line.toUtf8() + "\n");
    }
}

QStringList DiagLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return QStringList(gLog.begin(), gLog.end());
}

void ClearDiagLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
}

void ErrorBox(const QString& text) {
    Dialogs().MessageBox({"Chyba", text + "!", BoxIcon::Warning, BoxButtons::Ok, BOX_OK});
}

void NoticeBox(const QString& text) {
    Dialogs().MessageBox({QString::fromUtf8("Upozornění"), text, BoxIcon::Information, BoxButtons::Ok, BOX_OK});
}

bool AskYesNo(const QString& text) {
    return Dialogs().MessageBox({"Dotaz", text + "?", BoxIcon::Question, BoxButtons::YesNoCancel, BOX_YES}) == BOX_YES;
}

void Delay(uint16_t ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        plat::ServeRegistry();
        plat::PumpLoopMessages();
        if (QCoreApplication::instance()) {
            QEventLoop loop;
            qint64 left = ms - timer.elapsed();
            uint32_t next = plat::NextLoopTimerMs();
            if (next < left) left = next;
            if (left < 1) left = 1;
            if (left > 50) left = 50;  // the loop's wake descriptor is not Qt's
            QTimer::singleShot(static_cast<int>(left), &loop, &QEventLoop::quit);
            loop.exec();
        } else {
            int fd = plat::RegistryDescriptor();
            plat::WaitLoopFor(fd, POLLIN, static_cast<uint32_t>(ms - timer.elapsed() > 0 ? ms - timer.elapsed() : 0));
        }
    }
}

QString FormatSeconds(uint16_t seconds) {
    int h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0) return QString::asprintf("%d:%.2d:%.2d", h, m, s);
    return QString::asprintf("%.2d:%.2d", m, s);
}

QString AddBackslash(const QString& path) { return path.endsWith('\\') ? path : path + '\\'; }

QString RemoveBackslash(const QString& path) {
    return path.size() > 3 && path.endsWith('\\') ? path.left(path.size() - 1) : path;
}

QString MailErrorText(int code) {
    uint8_t text[256] = {};
    Err2StringProc(static_cast<int16_t>(code), text, sizeof text);
    QString result = MailToQString(ShortToString(text));
    static const int extended[] = {19, 34, 56, 65, 87, 88, 126, 138, 174, 175};
    for (int e : extended) {
        if (e != code) continue;
        uint8_t more[256] = {};
        GetExtendedErrorInfoProc(more, sizeof more);
        if (more[0]) result += "\r(" + MailToQString(ShortToString(more)) + ")";
    }
    return result;
}

void ShowMailError(int code) { ErrorBox(MailErrorText(code)); }

bool DirExists(const QString& dir) {
    struct stat st {};
    return stat(dir.toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
uint32_t PackDos(int year, int month, int day, int hour, int minute, int second) {
    uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
}
}  // namespace

uint32_t NowFileDate() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return PackDos(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

uint32_t MaxFileDate() { return PackDos(2099, 12, 31, 23, 59, 59); }

void WipeFile(const QString& path) {
    QByteArray p = path.toLocal8Bit();
    int fd = open(p.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            std::vector<char> block(32000);
            std::vector<char> zeros(32000, 0);
            for (;;) {
                ssize_t n = read(fd, block.data(), block.size());
                if (n <= 0) break;
                if (lseek(fd, -n, SEEK_CUR) < 0 || write(fd, zeros.data(), static_cast<size_t>(n)) != n) break;
                if (n < static_cast<ssize_t>(block.size())) break;
            }
            fsync(fd);
        }
        close(fd);
    }
    unlink(p.constData());
}

bool CopyFileTo(const QString& source, const QString& destination) {
    QString dest = destination;
    if (DirExists(dest)) dest = (dest.endsWith('/') ? dest : dest + '/') + source.section('/', -1);
    QByteArray src = source.toLocal8Bit(), dst = dest.toLocal8Bit();
    int in = open(src.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat a {
    }, b{};
    if (fstat(in, &a) != 0 || (stat(dst.constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)) {
        close(in);
        return false;  // never onto itself
    }
    int out = open(dst.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    ok = close(out) == 0 && ok;
    return ok;
}

QString TempDir() {
    const char* t = std::getenv("TMPDIR");
    QString dir = t && *t ? QString::fromLocal8Bit(t) : QString("/tmp");
    return dir.endsWith('/') ? dir : dir + '/';
}

QString WindowsDir() { return QString::fromStdString(WindowsFolder()) + '/'; }

bool FileHasAttr(const QString& path, uint32_t attributes) {
    QByteArray p = path.toLocal8Bit();
    struct stat st {};
    if (p.isEmpty() || lstat(p.constData(), &st) != 0) return false;
    uint32_t have = 0;
    if (!(st.st_mode & S_IWUSR)) have |= FILE_ATTR_READONLY;
    int slash = path.lastIndexOf('/');
    if (path.mid(slash + 1).startsWith('.')) have |= FILE_ATTR_HIDDEN;
    if (S_ISDIR(st.st_mode)) have |= FILE_ATTR_DIRECTORY;
    if (S_ISREG(st.st_mode)) have |= FILE_ATTR_ARCHIVE;
    return (have & attributes) == attributes;
}

namespace {
QString gHelpFile;
std::mutex gHelpMutex;
}  // namespace

QString HelpFile() {
    std::lock_guard<std::mutex> lock(gHelpMutex);
    return gHelpFile;
}

void SetHelpFile(const QString& name) {
    std::lock_guard<std::mutex> lock(gHelpMutex);
    gHelpFile = name;
}

void FitFirstColumn(QTableWidget& grid) {
    QFontMetrics metrics(grid.font());
    int widest = 0;
    for (int row = 0; row < grid.rowCount(); ++row)
        if (const QTableWidgetItem* item = grid.item(row, 0))
            widest = std::max(widest, metrics.horizontalAdvance(item->text()));
    grid.setColumnWidth(0, widest + 5);
}

void BringToFront(QWidget& window) {
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
}

QString AppDir() {
    if (const char* e = std::getenv("ZEQ_APP_DIR"); e && *e) {
        QString dir = QString::fromLocal8Bit(e);
        return dir.endsWith('/') ? dir : dir + '/';
    }
    QString dir = QCoreApplication::applicationDirPath();
    return dir.endsWith('/') ? dir : dir + '/';
}

void PushBusyCursor() {
    int top = gCursors.top;
    if (QGuiApplication* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        gCursors.set[top] = QGuiApplication::overrideCursor() != nullptr;
        if (gCursors.set[top]) gCursors.saved[top] = *QGuiApplication::overrideCursor();
        (void)app;
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
    if (gCursors.top < 10) ++gCursors.top;
}

void PopBusyCursor() {
    if (gCursors.top == 0) return;
    --gCursors.top;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
        if (gCursors.set[gCursors.top]) QGuiApplication::setOverrideCursor(gCursors.saved[gCursors.top]);
    }
}

int BusyCursorTop() { return gCursors.top; }

RebootService& Reboots() {
    static std::unique_ptr<RebootService> service = []() -> std::unique_ptr<RebootService> {
        const char* record = std::getenv("ZEQ_REBOOT_RECORD");
        if (record && *record) return std::make_unique<RecordingReboot>(QString::fromLocal8Bit(record));
        return std::make_unique<SystemReboot>();
    }();
    return *service;
}

bool StartProgramAgain() {
    char path[260] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path - 1)) return false;
    path[n] = 0;
    char* argv[] = {path, nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0;
}

}  // namespace zeqlogin
