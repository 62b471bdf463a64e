/*
 * Sets up and tears down the state that a fax call shares, and supplies plain-file operations that
 * work on the one handle in fileHandle. Opening and creating return a handle without storing it,
 * so the caller has to assign fileHandle before the other operations take effect. Page location
 * and the page-end search go through the virtual operations, so a derived class that overrides
 * seek and read redirects them as well. They share one file position, and a seek or read by one is
 * seen by the next.
 */
#include "gateway/fax/fax_base.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gateway/line/line_io.h"
#include "platform/file.h"
#include "platform/profile/profile.h"
#include "store/util/log.h"
#include "store/util/text.h"

FaxBase::FaxBase(PortRecord* linePort, uint16_t cls, uint32_t status)
    : faxClass(cls), port(linePort), jobStatus(status) {
    // A failed allocation leaves a null pointer instead of throwing, so ok() has to be tested
    // before the buffers are used. The trailing () zero-fills them, which makes the station id and
    // file name start as empty strings.
    pageBuffer = new (std::nothrow) uint8_t[kFaxPageBufferSize]();
    replyBuffer = new (std::nothrow) uint8_t[kFaxReplyBufferSize]();
    stationId = new (std::nothrow) char[kFaxStationIdSize]();
    currentFile = new (std::nothrow) char[kFaxFileNameSize]();
    std::memset(tcfBuffer, 0, sizeof tcfBuffer);
    StartTimer(&mainTimer, 60);
}

FaxBase::~FaxBase() {
    // Without a port there is no line to release. Otherwise waiting input and unsent output are
    // dropped before the hang-up, and the output queue is looked at only while a driver is
    // attached.
    if (port) {
        if (LineInputCount(port) > 0) FlushLineInput(port);
        if (port->driver && LineTxUsed(port) > 0) PurgeLineOutput(port);
        HangUpFaxLine(port);
    }
    delete[] pageBuffer;
    delete[] replyBuffer;
    delete[] stationId;
    delete[] currentFile;
}

// --- plain file operations ----------------------------------------------------

void FaxBase::FileClose() {
    if (fileHandle != -1) plat::CloseFile(fileHandle);
    // -1 means no open file, so a second close does nothing.
    fileHandle = -1;
}

int32_t FaxBase::FileTell() {
    if (fileHandle == -1) return -1;
    return static_cast<int32_t>(plat::SeekFile(fileHandle, 0, SEEK_CUR));
}

int32_t FaxBase::FileSize() {
    if (fileHandle == -1) return -1;
    int64_t n = plat::HandleSize(fileHandle);
    // Positions are 32-bit signed here, so a size above 0x7FFFFFFF is reported as a failure rather
    // than cut.
    return n < 0 || n > 0x7FFFFFFF ? -1 : static_cast<int32_t>(n);
}

void FaxBase::FileTruncate(int32_t length) {
    if (fileHandle != -1 && length >= 0) plat::TruncateHandle(fileHandle, length);
}

int32_t FaxBase::FileSeek(int32_t position) {
    if (fileHandle == -1 || position < 0) return -1;
    int64_t r = plat::SeekFile(fileHandle, position, SEEK_SET);
    return r < 0 ? -1 : static_cast<int32_t>(r);
}

uint16_t FaxBase::FileRead(void* buffer, uint16_t count) {
    if (fileHandle == -1) return 0;
    long n = plat::ReadFully(fileHandle, buffer, count);
    // An error and the end of the file both give 0; a caller detects a short read by comparing
    // with the count it asked for.
    return n < 0 ? 0 : static_cast<uint16_t>(n);
}

int FaxBase::FileOpenRead(const char* name) { return plat::OpenFile(name, O_RDONLY); }

uint16_t FaxBase::FileWrite(const void* buffer, uint16_t count) {
    if (fileHandle == -1) return 0;
    long n = plat::WriteFile(fileHandle, buffer, count);
    return n < 0 ? 0 : static_cast<uint16_t>(n);
}

int FaxBase::FileCreate(const char* name) { return plat::OpenFile(name, O_RDWR | O_CREAT | O_TRUNC); }

// --- pages --------------------------------------------------------------------

int16_t FaxBase::caLocatePage(uint16_t page) {
    LogMasked(LOG_FAX, "caLocatePage : %d\n", page);
    if (faxHeader.firstPage != 0) {
        if (page == 0 || page > faxHeader.pageCount) return 1;
        int32_t at = FileSeek(static_cast<int32_t>(faxHeader.firstPage));
        // Page 1 needs no step. For page 2, with firstPage 146 and a first page of 1000 bytes, the
        // 16-byte header is read up to 162 and the seek goes to 1162.
        for (uint16_t n = 1; n < page && at >= 0; n++) {
            FaxPageHeader h;
            if (FileRead(&h, sizeof h) != sizeof h) return -1;
            int32_t here = FileTell();
            // Comparing with the room left keeps the sum in the next seek from overflowing.
            if (here < 0 || h.length > static_cast<uint32_t>(0x7FFFFFFF - here)) return 1;
            at = FileSeek(here + static_cast<int32_t>(h.length));
        }
        return at < 0 ? 1 : 0;
    }
    // No page index: the next page begins where the last one ended.  A tail
    // too short for the page search is no page.
    int32_t here = FileTell();
    int32_t size = FileSize();
    if (here < 0 || size < 0 || size - here < kPageSearchMinimum) return 1;
    return 0;
}

namespace {

class FaxFileSource : public PageSearchSource {
public:
    explicit FaxFileSource(FaxBase& fax) : fax_(fax) {}
    int32_t Seek(int32_t position) override { return fax_.FileSeek(position); }
    int32_t Read(uint8_t* buffer, int32_t count) override {
        // The cast fits because the search asks for windows of 2048 bytes. A failed read arrives
        // as 0, which the search takes as no data.
        return fax_.FileRead(buffer, static_cast<uint16_t>(count));
    }
private:
    FaxBase& fax_;
};

}  // namespace

uint32_t FaxBase::FindPagePattern(int32_t* position, int32_t limit) {
    FaxFileSource source(*this);
    return SearchPageEnd(source, position, limit);
}

// --- small functions ------------------------------------------------------------

char* StripReplyPrefix(char* text) {
    char* from = std::strchr(text, ':');
    if (!from) from = std::strchr(text, '"');
    if (!from) return text;
    from++;
    // Source and target overlap, hence memmove; the extra byte carries the terminator. "+FCSI:
    // 123" becomes "123" after trimming.
    std::memmove(text, from, std::strlen(from) + 1);
    return Trim(text);
}

int32_t ReadIniNumber(const char* section, const char* key, int32_t defaultValue, const char* file) {
    char value[80];
    value[0] = 0;
    plat::ProfileGetString(section, key, "", value, sizeof value, file);
    if (!value[0]) return defaultValue;
    value[19] = 0;
    long long n = std::strtoll(value, nullptr, 10);
    // Out-of-range values are clamped: 3000000000 gives 2147483647. Text that does not start with
    // a number gives 0, not the default.
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

void HangUpFaxLine(PortRecord* port) { HangUp(port, 3); }

uint8_t DeleteFaxMachine(FaxBase* machine) {
    if (!machine) return 0;
    // Read before the delete, since the object is gone afterwards.
    const uint8_t shown = machine->displayState;
    delete machine;
    return shown;
}
