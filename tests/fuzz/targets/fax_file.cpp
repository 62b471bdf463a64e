// Fuzz target of fax files: a file from a queued consignment or a damaged
// disk, read whole by the file reader (page index or raw pages found by
// their RTC, each page end normalised again) and page by page as the
// transmit machine takes its pages from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_sender.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/zeq-fuzz-fax-" + std::to_string(getpid()) + ".fax";
}

int FaxFileInput(const uint8_t* data, size_t size) {
    FaxFileHeader header;
    std::vector<FaxPage> pages;
    int r = ParseFaxFile(data, size, &header, &pages);
    Check(r == FAXFILE_OK || r == FAXFILE_FORMAT);
    size_t total = 0;
    for (FaxPage& p : pages) {
        total += p.data.size();
        NormalizePageEnd(p.data);
        Check(p.data.size() >= kRtcLength);
        Check(std::memcmp(p.data.data() + p.data.size() - kRtcLength, NormalRtc(), kRtcLength) == 0);
    }
    Check(total <= size);
    // The zero fill of the minimum scan-line time on each page as stored.
    for (const FaxPage& p : pages) {
        ScanLineFill fill;
        fill.Reset(static_cast<uint32_t>(size % 97) * 8);
        std::vector<uint8_t> out;
        fill.Feed(p.data.data(), p.data.size(), out);
        fill.Flush(out);
        Check(out.size() >= p.data.size());
    }

    // Page by page through the transmit machine's file operations.
    const std::string path = ScratchFile();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    {
        FileListFaxSender sender(nullptr, 1, "", {path});
        int prepared = sender.PreparePage(true);
        for (int page = 0; prepared == 0 && page < 300; page++) {
            sender.pageSize = sender.pageHeader.length;
            uint16_t read = 0, wanted = 0;
            do {
                sender.ReadPageChunk(&read, &wanted);
                Check(read <= wanted && wanted <= kFaxPageBufferSize);
            } while (read && sender.dataCount < sender.pageSize);
            Check(sender.dataCount <= sender.pageSize);
            sender.IsNextPage();
            prepared = sender.PreparePage(false);
        }
        Check(prepared >= -2 && prepared <= 1);
        sender.FileClose();
    }
    std::remove(path.c_str());
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(fax_file, FaxFileInput);
