/*
 * Builds, parses and repairs fax files, which hold a main header and then pages that each carry
 * their own length. Data without that header is split by looking for the RTC bit patterns that end
 * a page. One windowed search serves both open files and memory, because it reads through an
 * abstract source; page repair and raw parsing hand it a MemorySource. Fax numbers are packed DOS
 * times, carried between runs in a file's time stamp and within a run in a global.
 */
#include "gateway/fax/fax_file.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

// An EOL is eleven zero bits and a one, so 00 10 01 holds two of them and nine bytes hold the six
// of an RTC. The other rows are the same bit stream at other phases: in 00 20 02 each one bit sits
// one place earlier.
const uint8_t kRtcPatterns[kRtcPatternCount][kRtcLength] = {
    {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01},
    {0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10},
    {0x00, 0x40, 0x04, 0x00, 0x40, 0x04, 0x00, 0x40, 0x04},
    {0x04, 0x00, 0x40, 0x04, 0x00, 0x40, 0x04, 0x00, 0x40},
    {0x00, 0x20, 0x02, 0x00, 0x20, 0x02, 0x00, 0x20, 0x02},
    {0x02, 0x00, 0x20, 0x02, 0x00, 0x20, 0x02, 0x00, 0x20},
    {0x00, 0x80, 0x08, 0x00, 0x80, 0x08, 0x00, 0x80, 0x08},
    {0x08, 0x00, 0x80, 0x08, 0x00, 0x80, 0x08, 0x00, 0x80},
};

FaxFileHeader MakeFaxFileHeader(uint32_t created, const char* stationId) {
    FaxFileHeader h;
    // Zeroes the reserved bytes and the page count, so whatever is not set below is written to
    // disk as zero.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.signature, kFaxSignature, sizeof h.signature);
    std::memcpy(h.version, kFaxVersion, sizeof h.version);
    h.created = created;
    h.stationId.assign(stationId ? stationId : "");
    // A nonzero offset is also what tells FaxBase::caLocatePage that the file has page headers to
    // follow.
    h.firstPage = kFaxFirstPageOffset;
    return h;
}

bool IsFaxZeqHeader(const FaxFileHeader& header) {
    // Only the signature decides; the version is not compared.
    return std::memcmp(header.signature, kFaxSignature, sizeof header.signature) == 0;
}

uint16_t FindPattern(const uint8_t* buffer, uint16_t last, const uint8_t* pattern, uint16_t length) {
    if (length == 0) return 0xFFFF;
    uint16_t matched = 0;
    // The index is wider than last, so the loop still ends when last is 0xFFFF.
    for (uint32_t i = 0; i <= last; i++) {
        if (buffer[i] == pattern[matched]) {
            matched++;
        } else {
            // The byte that failed may itself begin the pattern: in 00 00 10 01 the second 00 does
            // not match 10 but counts as a new first byte.
            matched = buffer[i] == pattern[0] ? 1 : 0;
        }
        if (matched == length) return static_cast<uint16_t>(i + 1 - length);
    }
    return 0xFFFF;
}

uint32_t SearchPageEnd(PageSearchSource& source, int32_t* position, int32_t limit) {
    const int32_t remembered = *position;
    source.Seek(remembered);
    // Too little data leaves *position unchanged, with the source already placed there.
    if (limit - remembered < kPageSearchMinimum) return 0;
    uint8_t window[kPageSearchWindow];
    int32_t at = remembered;
    uint32_t result = 0;
    for (;;) {
        int32_t got = source.Read(window, kPageSearchWindow);
        if (got <= 0) {
            *position = at;
            return 0;
        }
        // Rows are tried one after another over the whole window, so a match of an earlier row
        // wins even if a later row would match nearer the start.
        for (int p = 0; p < kRtcPatternCount; p++) {
            uint16_t index = FindPattern(window, static_cast<uint16_t>(got - 1), kRtcPatterns[p], kRtcLength);
            if (index != 0xFFFF) {
                // A window at 2039 with a match at index 100 gives 2039 + 100 + 9 = 2148. The cap
                // is needed because a window may reach beyond limit.
                int32_t end = at + index + static_cast<int32_t>(kRtcLength);
                *position = end < limit ? end : limit;
                result = 1;
                break;
            }
        }
        if (result) break;
        // The step is 9 bytes less than the window, so an RTC cut by the window's edge is whole in
        // the next one: bytes 2044 to 2052 lie inside the window that starts at 2039.
        at += kPageSearchStep;
        // A short read means the data ended without an RTC. This still gives 1, so a result of 1
        // alone does not prove that a pattern was found.
        if (got < kPageSearchWindow) {
            *position = limit;
            result = 1;
            break;
        }
        source.Seek(at);
    }
    source.Seek(remembered);
    return result;
}

namespace {

// Keeps a pointer to bytes it does not own, so they must stay in place while it is used. A seek
// beyond the end is accepted, and the read after it gives 0.
class MemorySource : public PageSearchSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int32_t Seek(int32_t position) override {
        if (position < 0) return -1;
        pos_ = static_cast<size_t>(position);
        return position;
    }
    int32_t Read(uint8_t* buffer, int32_t count) override {
        if (pos_ >= size_ || count <= 0) return 0;
        size_t n = std::min(size_ - pos_, static_cast<size_t>(count));
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

bool NormalizePageEnd(std::vector<uint8_t>& page) {
    const int32_t end = static_cast<int32_t>(page.size());
    // The tail searched never reaches back before the start of this page.
    const int32_t from = end > kRtcSearchTail ? end - kRtcSearchTail : 0;
    // Standing at the end means that no RTC has been located yet.
    int32_t position = end;
    if (end - from >= kPageSearchMinimum) {
        MemorySource source(page.data(), page.size());
        position = from;
        if (!SearchPageEnd(source, &position, end)) position = end;
    } else {
        // A tail too short for the windowed search is scanned directly.
        for (int32_t i = from; i + static_cast<int32_t>(kRtcLength) <= end && position == end; i++)
            for (int k = 0; k < kRtcPatternCount; k++)
                if (std::memcmp(page.data() + i, kRtcPatterns[k], kRtcLength) == 0) {
                    // Ends the outer loop too, since position no longer equals end; for an RTC in
                    // the very last 9 bytes the loop has run out of room anyway.
                    position = i + static_cast<int32_t>(kRtcLength);
                    break;
                }
    }
    // The search also succeeds when the data merely ran out, so the 9 bytes before position are
    // compared again to learn whether an RTC is really there.
    bool found = false;
    if (position >= static_cast<int32_t>(kRtcLength))
        for (int k = 0; k < kRtcPatternCount && !found; k++)
            found = std::memcmp(page.data() + position - kRtcLength, kRtcPatterns[k], kRtcLength) == 0;
    if (position < static_cast<int32_t>(kRtcLength)) {
        // Fewer than 9 bytes: the RTC goes after them.
        page.insert(page.end(), kRtcPatterns[0], kRtcPatterns[0] + kRtcLength);
        return false;
    }
    // An RTC ending at byte 390 of a 400-byte page is rewritten in place and the page cut to 390.
    // Without one, position is 400 and bytes 391 to 399 are replaced.
    std::memcpy(page.data() + position - kRtcLength, kRtcPatterns[0], kRtcLength);
    page.resize(static_cast<size_t>(position));
    return found;
}

namespace {

// Filled at compile time; for example 0x01 maps to 0x80 and 0x83 to 0xC1.
struct BitTable {
    uint8_t t[256];
    constexpr BitTable() : t{} {
        for (int i = 0; i < 256; i++) {
            uint8_t r = 0;
            for (int b = 0; b < 8; b++)
                if (i & (1 << b)) r = static_cast<uint8_t>(r | (0x80 >> b));
            t[i] = r;
        }
    }
};
constexpr BitTable kReversed;

// Keeps numbers rising within a run even when the time stamp could not be stored.
uint32_t g_lastFaxNumber = 0;

int MonthLength(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 31;
    // Century years are leap years only when divisible by 400: 2000 is, 2100 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

uint8_t ReverseBits(uint8_t byte) { return kReversed.t[byte]; }

void ReverseBitsInPlace(uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; i++) data[i] = kReversed.t[data[i]];
}

uint32_t NextDosTime(uint32_t packed) {
    // From the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute and 5
    // of seconds halved. This order makes a later time a larger number.
    uint32_t year = packed >> 25;
    uint32_t month = (packed >> 21) & 0x0F;
    uint32_t day = (packed >> 16) & 0x1F;
    uint32_t hour = (packed >> 11) & 0x1F;
    uint32_t minute = (packed >> 5) & 0x3F;
    uint32_t sec2 = packed & 0x1F;
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    if (day < 1) day = 1;
    // Units of two seconds end at 29. From 1999-12-31 23:59:58 every field carries, giving
    // 2000-01-01 00:00:00.
    if (++sec2 > 29) {
        sec2 = 0;
        if (++minute > 59) {
            minute = 0;
            if (++hour > 23) {
                hour = 0;
                if (++day > static_cast<uint32_t>(MonthLength(static_cast<int>(1980 + year), static_cast<int>(month)))) {
                    day = 1;
                    if (++month > 12) {
                        month = 1;
                        year++;
                    }
                }
            }
        }
    }
    // After the end of 2107 the year no longer fits its 7 bits and next wraps to a small value, so
    // the comparison below falls back to packed + 1.
    uint32_t next = (year << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | sec2;
    // An input with out-of-range fields may map below itself; never go back.
    return next > packed ? next : packed + 1;
}

void ResetFaxFileNumber() { g_lastFaxNumber = 0; }

uint32_t NextFaxFileNumber() {
    std::string path = GetHomeDir();
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    std::string folder = path + "VYSTUPNI\\";
    path = folder + "fmzeq.lfx";
    uint32_t number = 0;
    uint32_t stamp = 0;
    if (!FileExists(path.c_str()) || GetFileDosTime(path.c_str(), &stamp) != 0) {
        // Without a usable stamp the folder and an empty file are created first, so that there is
        // something to stamp. Numbering then starts at the current time, moved past the last
        // number if the clock is not ahead of it.
        MakeDirs(folder.c_str());
        int h = plat::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (h >= 0) plat::CloseFile(h);
        number = NowDosDateTime(nullptr);
        if (number <= g_lastFaxNumber) number = NextDosTime(g_lastFaxNumber);
    } else {
        // The stamp holds the last number handed out; a number of this run
        // that the file could not keep still counts.
        uint32_t base = stamp > g_lastFaxNumber ? stamp : g_lastFaxNumber;
        number = NextDosTime(base);
    }
    // Stored before the stamping, whose result is not checked, so a failure there cannot repeat a
    // number in this run.
    g_lastFaxNumber = number;
    SetFileDosTime(path.c_str(), number);
    return number;
}

int WriteFaxCoverFile(const FaxCoverFile& record, const char* name) {
    int h = plat::OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (h < 0) return 0;
    // The packed structure is written as it lies in memory, so its layout is the file format.
    bool ok = plat::WriteFully(h, &record, sizeof record);
    // A failed close counts as a failed write, because data may still be lost at that point.
    if (plat::CloseFile(h) != 0) ok = false;
    if (!ok) {
        DeleteByMask(name);
        return 0;
    }
    return 1;
}

// --- whole files -------------------------------------------------------------

int WriteFaxFile(const std::string& path, const std::vector<FaxPage>& pages, const char* stationId,
                 uint32_t created) {
    FaxFileHeader h = MakeFaxFileHeader(created, stationId);
    // The page count field has 16 bits; the test comes before the narrowing and before the target
    // file is touched.
    if (pages.size() > 0xFFFF) return FAXFILE_FORMAT;
    h.pageCount = static_cast<uint16_t>(pages.size());
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    for (const FaxPage& p : pages) {
        FaxPageHeader ph;
        std::memset(&ph, 0, sizeof ph);
        ph.length = static_cast<uint32_t>(p.data.size());
        // Only the two resolution and width bits reach the file; other flag bits are dropped.
        ph.flags = p.flags & (kFaxPageFine | kFaxPageWide);
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&ph), reinterpret_cast<const uint8_t*>(&ph) + sizeof ph);
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    int f = plat::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (f < 0) return FAXFILE_OPEN;
    bool ok = plat::WriteFully(f, out.data(), out.size());
    if (plat::CloseFile(f) != 0) ok = false;
    return ok ? FAXFILE_OK : FAXFILE_IO;
}

int ParseFaxFile(const uint8_t* data, size_t size, FaxFileHeader* header, std::vector<FaxPage>* pages) {
    pages->clear();
    // The raw search works with signed 32-bit positions.
    if (size > 0x7FFFFFFF) return FAXFILE_FORMAT;
    FaxFileHeader h;
    std::memset(&h, 0, sizeof h);
    if (size >= sizeof h) std::memcpy(&h, data, sizeof h);
    if (size >= sizeof h && IsFaxZeqHeader(h)) {
        *header = h;
        size_t at = h.firstPage;
        for (uint32_t n = 0; n < h.pageCount; n++) {
            FaxPageHeader ph;
            // at is tested against size first, because firstPage comes from the file and size - at
            // would wrap if it lay beyond the end. Pages read before a format error stay in the
            // output.
            if (at > size || size - at < sizeof ph) return FAXFILE_FORMAT;
            std::memcpy(&ph, data + at, sizeof ph);
            at += sizeof ph;
            // With 20 bytes left before a page header, 4 remain after it, so a length of 5 is
            // refused.
            if (ph.length > size - at) return FAXFILE_FORMAT;
            FaxPage p;
            p.flags = ph.flags;
            p.data.assign(data + at, data + at + ph.length);
            pages->push_back(std::move(p));
            at += ph.length;
        }
        return FAXFILE_OK;
    }
    // Raw page data: pages end at their RTC; a tail too short to search holds
    // no further page.
    std::memset(&h, 0, sizeof h);
    *header = h;
    MemorySource source(data, size);
    int32_t start = 0;
    const int32_t limit = static_cast<int32_t>(size);
    while (limit - start >= kPageSearchMinimum) {
        int32_t p = start;
        // The second test guarantees progress, so the loop cannot stay at one position.
        if (!SearchPageEnd(source, &p, limit) || p <= start) break;
        FaxPage page;
        page.data.assign(data + start, data + p);
        pages->push_back(std::move(page));
        // The next page begins right after the RTC, or at limit when none was found, which ends
        // the loop.
        start = p;
    }
    return FAXFILE_OK;
}

int ReadFaxFile(const std::string& path, FaxFileHeader* header, std::vector<FaxPage>* pages) {
    int f = plat::OpenFile(path, O_RDONLY);
    if (f < 0) return FAXFILE_OPEN;
    int64_t size = plat::HandleSize(f);
    if (size < 0 || size > 0x7FFFFFFF) {
        plat::CloseFile(f);
        return FAXFILE_IO;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    bool ok = plat::ReadExactly(f, data.data(), data.size());
    plat::CloseFile(f);
    if (!ok) return FAXFILE_IO;
    // An empty file counts as raw data without pages and gives FAXFILE_OK.
    return ParseFaxFile(data.data(), data.size(), header, pages);
}
