// Fuzz target of the period archive's readers: a day's index and data file
// with arbitrary contents (as a damaged disk or another writer may leave
// them), opened for update, walked entry by entry, covers read back, and the
// sent and received markings run against them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/archive/period_archive.h"
#include "store/cipher/cipher_file.h"
#include "store/codec/dictionary_codec.h"
#include "store/config/post_office.h"
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using zeqfuzz::OfficeFolder;

// 17 March 1997.
constexpr uint16_t kDate = ((1997 - 1980) << 9) | (3 << 5) | 17;

// A day file with these plain bytes (post-office file, mode 0, number 0).
void WriteDayFile(const std::string& name, const std::vector<uint8_t>& plain) {
    SetCipherKeySet1(PostOfficeKeyField(PostOfficeCfg), 0);
    int32_t h = OpenCipherFile(1, 0, OfficeFolder().Dos(name).c_str(), kCipherOpenCreateTruncWrite);
    if (h < 0) std::abort();
    std::vector<uint8_t> copy(plain);
    if (!copy.empty() && WriteCipherFile(h, copy.data(), static_cast<uint32_t>(copy.size())) !=
                             static_cast<int32_t>(copy.size()))
        std::abort();
    if (CloseCipherFile(h) != 0) std::abort();
}

// The headers a valid pair starts with, so that most inputs reach the walk.
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& body, char last, bool header) {
    if (!header) return body;
    ArchiveFileHeader h = {8, {'M', 'A', 'I', 'L', 'Z', 'E', 'Q', last}, 0, kDate};
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void ExpectNoOpenCipherFiles() {
    for (const auto& slot : CipherFileTable)
        if (slot.inUse) std::abort();
}

int ArchiveInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zeqfuzz::ScratchOffice state;
    const auto& folder = OfficeFolder();
    folder.Clear();
    folder.MakeFolder("1997/03");
    const uint8_t setting = data[0];
    auto parts = zeqfuzz::SplitParts(data + 1, size - 1, 3);
    const bool header = (setting & 1) == 0;
    WriteDayFile("1997\\03\\17.ind", WithHeader(parts[0], 'I', header));
    WriteDayFile("1997\\03\\17.dat", WithHeader(parts[1], 'A', header));

    static std::vector<char> work(kCodecWorkAreaSize);
    int error = 0;
    OpenArchive(kDate, "@", ARCHIVE_UPDATE, work.data(), &error);
    if (error == 0) {
        ArchiveCursor cursor{};
        int end = 0;
        uint32_t steps = 0;
        uint32_t last = 0;
        for (RewindArchiveIndex(&cursor, &end); !end; ReadArchiveIndex(&cursor, &end)) {
            // The cursor only moves forward, one entry a step.
            if (steps++ && cursor.Next != last + sizeof(ArchiveIndexEntry)) std::abort();
            last = cursor.Next;
            CoverRecord cover;
            if (ReadArchivedCover(&cursor, &cover) && (setting & 2)) {
                cover.Flags ^= 1;
                RewriteArchivedCover(&cursor, &cover);
            }
            if (steps > 100000) std::abort();
        }
    }
    CloseArchive();
    ExpectNoOpenCipherFiles();

    // The markings look a cover up by its number and participants; the
    // cover comes from the third part (another office's record).
    CoverRecord cover{};
    if (!parts[2].empty())
        std::memcpy(&cover, parts[2].data(), parts[2].size() < sizeof cover ? parts[2].size() : sizeof cover);
    cover.Created = (static_cast<uint32_t>(kDate) << 16) | (cover.Created & 0xFFFF);
    cover.FirstTime = (static_cast<uint32_t>(kDate) << 16) | (cover.FirstTime & 0xFFFF);
    if (setting & 4) cover.ArchiveLetter = '@';
    CoverRecord copy = cover;
    ArchiveMarkSent(&copy);
    ExpectNoOpenCipherFiles();
    ArchiveMarkReceived(&cover);
    ExpectNoOpenCipherFiles();
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(archive, ArchiveInput);
