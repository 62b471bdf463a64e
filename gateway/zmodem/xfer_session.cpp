// The transfer object: batch life (init, abort checks, clean-up), the open
// rules of received files, the hooks, the entry points and the time helpers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gateway/line/comm_port.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"

namespace {

// Runs a ZMODEM batch from option list to result. The entry points build an XferSession, apply the
// options, hand it to the send or receive engine, clean up and return the status or the number of
// files. During the batch XferOpenFile picks or opens the next file and, when receiving, decides
// whether it is replaced, continued or skipped. XferAbortCheck and the failure paths call
// XferCleanup early, so clean-up has to bear a second call. The two hook pointers are shared by
// all sessions, while the rest of the state lives in the session.
XferOpenHook g_open_hook = &DefaultXferOpen;
XferCloseHook g_close_hook = &DefaultXferClose;

// Closes the current file without completing it and frees its record.
void DropCurrentFile(XferSession* s) {
    if (!s->currentFile) return;
    // A handle of -1 means that the close hook has closed the file already.
    if (s->currentFile->handle >= 0) CloseCipherFile(s->currentFile->handle);
    delete s->currentFile;
    s->currentFile = nullptr;
}

// The management option that a send option asks for.
int ManagementOptionOf(int32_t code) {
    switch (code) {
    case XFER_OPT_ZMNEWL: return ZMNEWL;
    case XFER_OPT_ZMAPND: return ZMAPND;
    case XFER_OPT_ZMCLOB: return ZMCLOB;
    case XFER_OPT_ZMDIFF: return ZMDIFF;
    case XFER_OPT_ZMPROT: return ZMPROT;
    case XFER_OPT_ZMNEW: return ZMNEW;
    default: return 0;
    }
}

// Options as the two entry points accept them; XFER_BAD_OPTION for an unknown code.
int ApplyOptions(XferSession* s, const int32_t* options, bool sending) {
    if (!options) return 0;
    for (const int32_t* o = options; *o != XFER_OPT_END; ++o) {
        switch (*o) {
        case XFER_OPT_NONE:
            break;
        case XFER_OPT_KEEP_FOLDERS:
            s->stripFolders = 0;
            break;
        case XFER_OPT_CARRIER_WATCH:
            s->carrierWatch = 1;
            break;
        case XFER_OPT_UNUSED_VALUE:
        case XFER_OPT_UNUSED_VALUE2:
            ++o;   // the value has no effect
            break;
        case XFER_OPT_RECURSIVE:
            if (!sending) return XFER_BAD_OPTION;
            s->recursiveList = 1;
            break;
        case XFER_OPT_RESUME:
            s->resume = 1;
            break;
        case XFER_OPT_HOLD_DURING_WRITES:
            if (sending) return XFER_BAD_OPTION;
            s->receiveFlag1015 = 1;
            break;
        case XFER_OPT_NO_STREAMING:
            if (!sending) return XFER_BAD_OPTION;
            s->streaming = 0;
            break;
        case XFER_OPT_ZMNEWL:
        case XFER_OPT_ZMAPND:
        case XFER_OPT_ZMCLOB:
        case XFER_OPT_ZMDIFF:
        case XFER_OPT_ZMPROT:
        case XFER_OPT_ZMNEW:
            if (!sending) return XFER_BAD_OPTION;
            // There is one field for all of these, so the last management option in the list wins.
            s->managementOption = ManagementOptionOf(*o);
            break;
        case XFER_OPT_ERROR_LIMIT:
            // A value of 0 is also the end mark: the list 1028, 0 sets the limit to 0, and the
            // check after the switch stops the loop before it reads past the array.
            s->errorLimit = *++o;
            break;
        case XFER_OPT_WINDOW_SIZE:
            if (!sending) return XFER_BAD_OPTION;
            s->windowSize = *++o;
            break;
        default:
            return XFER_BAD_OPTION;
        }
        // A value option at the very end of the list: its value was the end.
        if (*o == XFER_OPT_END) break;
    }
    return 0;
}

// Has to name the same codes for which ApplyOptions reads a value; otherwise a value would be
// taken as an option code, or a code as a value.
bool TakesValue(int32_t code) {
    return code == XFER_OPT_UNUSED_VALUE || code == XFER_OPT_UNUSED_VALUE2 || code == XFER_OPT_ERROR_LIMIT ||
           code == XFER_OPT_WINDOW_SIZE;
}

std::vector<int32_t> CollectOptions(va_list ap) {
    std::vector<int32_t> out;
    for (;;) {
        int32_t code = va_arg(ap, int32_t);
        out.push_back(code);
        if (code == XFER_OPT_END) break;
        if (TakesValue(code)) {
            int32_t value = va_arg(ap, int32_t);
            out.push_back(value);
            if (value == XFER_OPT_END) break;
        }
    }
    if (out.back() != XFER_OPT_END) out.push_back(XFER_OPT_END);
    return out;
}

// Each pointer is cleared once its memory is freed, because XferCleanup comes here at an abort and
// again at the end of the batch.
void FreeSessionMemory(XferSession* s) {
    std::free(s->buffer);
    s->buffer = nullptr;
    delete[] s->fileName;
    s->fileName = nullptr;
    if (s->fileList) {
        s->fileList->Destroy();
        s->fileList = nullptr;
    }
}


}  // namespace

void SetXferOpenHook(XferOpenHook hook) { g_open_hook = hook ? hook : &DefaultXferOpen; }
void SetXferCloseHook(XferCloseHook hook) { g_close_hook = hook ? hook : &DefaultXferClose; }

// Only the first letter of mode counts: w empties the file, a opens it for writing without
// emptying it, and anything else reads. The seek to the end for appending is done by XferOpenFile.
XferFile* DefaultXferOpen(XferSession*, char* name, const char* mode) {
    int flags = kCipherOpenRead;
    int keySet = 0;
    if (mode[0] == 'w') flags = kCipherOpenCreateTruncWrite, keySet = 1;
    if (mode[0] == 'a') flags = kCipherOpenCreateWrite, keySet = 1;
    int32_t h = OpenCipherFile(keySet, 255, name, flags);
    if (h < 0) return nullptr;
    XferFile* f = new (std::nothrow) XferFile;
    if (!f) {
        // There is no record to carry the handle, so it would stay open if it were not closed
        // here.
        CloseCipherFile(h);
        return nullptr;
    }
    f->handle = h;
    return f;
}

void DefaultXferClose(XferSession* s) {
    if (s->currentFile && s->currentFile->handle >= 0) CloseCipherFile(s->currentFile->handle);
    // Keeps DropCurrentFile, which runs next in XferCloseFile, from closing the same handle again.
    if (s->currentFile) s->currentFile->handle = -1;
}

int CarrierAbortHook(XferSession* s) {
    if (!s->carrierWatch || !s->port) return 0;
    int bits = s->port->ModemStatus();
    if (bits < 0) return 0;   // a failing status read counts as carrier present
    return (bits & MODEM_CARRIER) ? 0 : XFER_CARRIER_LOST;
}

void XferLog(XferSession* s, const char* format, ...) {
    if (!s->log) return;
    char line[kXferLogLineSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The text lives in this call's stack frame, so a log function that keeps it has to copy it.
    s->log(line);
}

// Returns 1 when the batch may start. On 0 the status holds the reason and XferCleanup has already
// run. The buffer pointer is overwritten without a free, so a session must be cleaned up before it
// is initialised again.
int XferInit(XferSession* s) {
    s->status = 0;
    s->totalErrors = 0;
    s->consecutiveErrors = 0;
    s->currentFile = nullptr;
    s->position = -1;
    s->bufferLength = -1;
    s->blockCount = 1;
    s->cleanedUp = 0;
    s->buffer = static_cast<uint8_t*>(std::calloc(kXferBufferSize, 1));
    if (!s->buffer) {
        XferLog(s, "Failed to allocate XFER buffer(s)");
        s->status = XFER_NO_MEMORY;
        XferCleanup(s);
        return 0;
    }
    if (s->port) s->port->status = 0;
    return XferAbortCheck(s) ? 0 : 1;
}

// Returns 1 only when this call found the carrier lost and cleaned up. A status that is already
// negative, perhaps set by the progress function, gives 0 without a clean-up, so callers have to
// look at the status as well.
int XferAbortCheck(XferSession* s) {
    if (s->progress) s->progress(s);
    if (s->status < 0) return 0;
    int r = CarrierAbortHook(s);
    if (r != 0) {
        s->status = r;
    } else {
        return 0;
    }
    XferLog(s, "Transfer aborted...");
    XferCleanup(s);
    return 1;
}

void XferCloseFile(XferSession* s) {
    if (!s->currentFile) return;
    // A hook that closes the handle must also set it to -1, as DefaultXferClose does, or the next
    // call closes it a second time.
    g_close_hook(s);
    DropCurrentFile(s);
}

void XferCleanup(XferSession* s) {
    // A received file is completed through the close hook; a file being
    // sent is only closed.
    if (s->direction == 1) {
        DropCurrentFile(s);
    } else {
        XferCloseFile(s);
    }
    // Clean-up runs at an abort and again at the end of the batch: the cancel
    // and the wait happen once.
    if (s->cleanedUp) {
        FreeSessionMemory(s);
        return;
    }
    s->cleanedUp = 1;
    // Subpackets still gathered belong to a good batch and go out; after a failure they are
    // dropped instead.
    if (s->port && s->status == 0) FlushOutput(s);
    if (s->port) {
        // After a remote cancel the far end has given up already, so none is sent back. In the
        // other cases pending output is purged first, or the cancel would wait behind file data.
        if (s->status != 0 && s->status != XFER_REMOTE_CANCEL) {
            DropOutput(s);
            s->port->PurgeTx();
            uint8_t cancel[20];
            // Ten CANs are more than the five in a row that ZMODEM takes as a cancel; the
            // backspaces wipe them from a terminal's screen.
            std::memset(cancel, CAN, 10);
            std::memset(cancel + 10, 0x08, 10);
            // Put back after the write, so that a failure to send the cancel cannot replace the
            // reason the batch ended.
            int32_t keep = s->status;
            WriteBuffer(s, cancel, sizeof cancel);
            s->status = keep;
        }
        // The wait gives late characters from the far end time to arrive, so that the discard
        // catches them too.
        WaitYielding(s->port, 1000);
        XferDiscardInput(s);
    }
    FreeSessionMemory(s);
}

// The result points into name and is not a copy. c:\in\a.txt and c:a.txt both give a.txt, and a
// name ending in a separator gives an empty string.
const char* StripPath(const char* name) {
    const char* slash = std::strrchr(name, '\\');
    if (slash) return slash + 1;
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// A result of 1 means that a file is open or, with status XFER_SKIP_FILE, that this one is to be
// passed over. A result of 0 means no further file or a failure, told apart by the status.
int XferOpenFile(XferSession* s) {
    if (s->status == XFER_SKIP_FILE) s->status = 0;
    s->position = 0;
    if (s->direction == 1) {
        if (!s->fileName) return 0;
        // The file list paces the batch: each file it yields is one call of
        // the open hook, which may announce another name and set the list's
        // current time to the time to announce.
        for (;;) {
            if (!s->fileList || !s->fileList->Next()) return 0;
            const std::string& path = s->fileList->currentPath;
            // At most 511 characters, so that the copy below fits fileName with its terminator. A
            // longer path is logged and the list moves on.
            if (path.size() < kXferSendNameSize) break;
            XferLog(s, "Name too long: %s", path.c_str());
        }
        const std::string& path = s->fileList->currentPath;
        std::memcpy(s->fileName, path.c_str(), path.size() + 1);
        XferLog(s, "Opening file %s", s->fileName);
        XferFile* f = g_open_hook(s, s->fileName, "rb");
        if (f) {
            s->currentFile = f;
            // Measured on the opened file and not taken from the list, since the hook may have
            // opened another one.
            s->fileSize = static_cast<int32_t>(CipherFileLength(f->handle));
            s->fileTime = s->fileList ? s->fileList->seconds : -1;
            return XferAbortCheck(s) ? 0 : 1;
        }
        // Without a file, the hook's status decides: 0 ends like an exhausted list, XFER_SKIP_FILE
        // passes over this file, and anything else becomes XferOpenFailed.
        if (s->status == 0) return 0;
        if (s->status == XFER_SKIP_FILE) return 1;
        s->status = XferOpenFailed;
        XferLog(s, "Failed to open file");
        XferCleanup(s);
        return 0;
    }

    if (!s->fileName) return 0;
    XferLog(s, "Opening file %s", s->fileName);
    // Resuming can be asked for by this side's option or by the sender's ZFILE header.
    const bool R = s->resume != 0 || s->conversionOption == ZCRESUM;
    const int M = s->managementOption;
    const int32_t S = s->fileSize;
    const int32_t Ti = s->fileTime;
    // Stays 0 when no local file was looked up, so an offered time above 0 then counts as newer.
    int32_t Tl = 0;
    if (s->fileList && !s->fileList->currentPath.empty()) Tl = s->fileList->seconds;

    // With no resume and no rule that depends on the local copy, the file is emptied by the open
    // itself and written from position 0.
    const bool plain = !R && M != ZMAPND && (M == 0 || M == ZMCLOB);
    const bool append = R || M == ZMAPND;
    // Where the rules below look at the local copy, it is opened without
    // emptying it, so that its length can be told (and a protected or newer
    // copy survives a skip); a copy that is to be written from the start is
    // emptied afterwards.
    XferFile* f = g_open_hook(s, s->fileName, plain ? "wb" : "ab");
    if (!f) {
        s->status = XferOpenFailed;
        XferLog(s, "Failed to open file");
        XferCleanup(s);
        return 0;
    }
    s->currentFile = f;
    ++s->filesDone;
    if (plain) return 1;
    const int32_t L = static_cast<int32_t>(CipherFileLength(f->handle));
    if (append) SeekCipherFile(f->handle, static_cast<uint32_t>(L));

    // kKept leaves position at 0 and has the old data emptied below, kKeptAtL goes on at the local
    // length L, and kSkipped refuses the file.
    enum { kKept, kKeptAtL, kSkipped } outcome = kKeptAtL;
    bool decided = false;
    if (L > S) {
        decided = true;
        // A local copy longer than the offer cannot be its beginning: with 5000 bytes here and
        // 3000 offered, the file is received anew.
        if (R && M == 0) {
            outcome = kKept;   // replaced: emptied below
        } else if (M == ZMNEWL || M == ZMNEW) {
            outcome = Tl < Ti ? kKept : kSkipped;
        } else if (M == ZMPROT) {
            outcome = kSkipped;
        } else if (M == ZMCRC || M == ZMCLOB || (R && (M == ZMAPND || M == ZMDIFF))) {
            outcome = kKept;
        } else {
            decided = false;   // not R, M = 3 or 6: as if L were not larger
        }
    }
    if (!decided) {
        if (L == 0) {
            outcome = kKept;
        } else if (R && L != S) {
            // With 4096 bytes here and 10000 offered, position becomes 4096 and 5904 bytes remain
            // to be received.
            XferLog(s, "Resuming at offset %ld", static_cast<long>(L));
            outcome = kKeptAtL;
        } else if (R) {
            // Complete already: delivered as it is, and the sender skips it.
            XferCloseFile(s);
            s->status = XFER_SKIP_FILE;
            return 1;
        } else if (M == ZMAPND) {
            // The offered size does not matter here: a local copy of 5000 bytes sets position to
            // 5000 even for an offer of 3000.
            XferLog(s, "Appending at offset %ld", static_cast<long>(L));
            outcome = kKeptAtL;
        } else if (M == ZMDIFF && L == S) {
            outcome = Tl == Ti ? kKeptAtL : kSkipped;
        } else if ((M == ZMNEWL || M == ZMNEW) && L == S) {
            outcome = Tl < Ti ? kKeptAtL : kSkipped;
        } else {
            outcome = kKeptAtL;
        }
    }
    if (outcome == kSkipped) {
        // Dropped without the close hook, which would otherwise treat the untouched local copy as
        // a received file.
        DropCurrentFile(s);
        s->status = XFER_SKIP_FILE;
        return 1;
    }
    if (outcome == kKeptAtL) {
        s->position = L;
    } else if (s->position == 0 && s->currentFile && CipherFileLength(s->currentFile->handle) > 0) {
        // Written again from the start: nothing of the old copy may remain
        // behind the new data.
        DropCurrentFile(s);
        // This is a second hook call for the same file, and it gets the name as the first call
        // left it. A hook that rewrites names has to accept its own result. An old copy of length
        // 0 does not come here.
        f = g_open_hook(s, s->fileName, "wb");
        if (!f) {
            s->status = XferOpenFailed;
            XferLog(s, "Failed to open file");
            XferCleanup(s);
            return 0;
        }
        s->currentFile = f;
    }
    return 1;
}

// ---- entry points ------------------------------------------------------------

int XferReceiveOptions(CommPort* port, XferLogFn log, XferProgressFn progress, const int32_t* options) {
    // The session carries its read-ahead and output buffers inside it, nearly 60 KB, all on the
    // caller's stack.
    XferSession s;
    // Checked before the port is set, so a bad option returns with nothing sent and nothing
    // allocated.
    int r = ApplyOptions(&s, options, false);
    if (r != 0) return r;
    s.port = port;
    s.log = log;
    s.progress = progress;
    s.direction = 0;
    ZmodemReceiveBatch(&s);
    XferCleanup(&s);
    return s.status != 0 ? s.status : s.filesDone;
}

int XferSendOptions(CommPort* port, const char* listText, XferLogFn log, XferProgressFn progress,
                    const int32_t* options) {
    XferSession s;
    int r = ApplyOptions(&s, options, true);
    if (r != 0) return r;
    s.port = port;
    s.log = log;
    s.progress = progress;
    s.direction = 1;
    // The session owns the list from here on, and XferCleanup frees it.
    s.fileList = NewXferFileList(listText ? listText : "", s.recursiveList);
    if (!s.fileList) return XFER_NO_MEMORY;
    XferSendFiles(&s);
    XferCleanup(&s);
    return s.status != 0 ? s.status : s.filesDone;
}

int XferReceive(CommPort* port, XferLogFn log, XferProgressFn progress, ...) {
    va_list ap;
    va_start(ap, progress);
    std::vector<int32_t> options = CollectOptions(ap);
    va_end(ap);
    return XferReceiveOptions(port, log, progress, options.data());
}

int XferSend(CommPort* port, const char* listText, XferLogFn log, XferProgressFn progress, ...) {
    va_list ap;
    va_start(ap, progress);
    std::vector<int32_t> options = CollectOptions(ap);
    va_end(ap);
    return XferSendOptions(port, listText, log, progress, options.data());
}

// ---- times ---------------------------------------------------------------------

int32_t JulianDayNumber(int year, int month, int day) {
    // Division truncates towards zero, so a is -1 for January and February and 0 from March on.
    // The first two months thus count as the end of the previous year, which puts the leap day
    // last.
    int32_t a = (month - 14) / 12;
    // For 1 January 1970 the terms are 2472377 + 336 - 51 + 1 - 32075 = 2440588.
    return (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
           (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
}

// The inverse of JulianDayNumber. It first takes off whole 400-year cycles of 146097 days in
// quarters, then years, then months counted from March. Day 2440588 gives n = 68, i = 69 and j =
// 11, which is 1 January 1970.
void DateFromJulianDay(int32_t jdn, int* year, int* month, int* day) {
    int32_t l = jdn + 68569;
    int32_t n = (4 * l) / 146097;
    l = l - (146097 * n + 3) / 4;
    int32_t i = (4000 * (l + 1)) / 1461001;
    l = l - (1461 * i) / 4 + 31;
    int32_t j = (80 * l) / 2447;
    *day = l - (2447 * j) / 80;
    // This is 1 when j is 11 or more, the January and February that end a March-based year; it
    // moves them into the next calendar year.
    l = j / 11;
    *month = j + 2 - 12 * l;
    *year = 100 * (n - 49) + i + l;
}

// No time zone is applied, so local time in gives local seconds out. Years before 1970 give 0.
int32_t UnixTimeFromDate(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1970) return 0;
    // 2440588 is the day number of 1 January 1970. 1 January 1980 lies 3652 days later, which
    // makes 315532800 seconds.
    int64_t days = JulianDayNumber(year, month, day) - 2440588;
    int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<int32_t>(t);
}
