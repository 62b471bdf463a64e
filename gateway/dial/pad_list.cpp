/*
 * Reads, selects from and writes the list of PADs, a file with a fixed head followed by equally
 * sized records. Both readers demand that the size match the record count in the head exactly, and
 * give an empty list with a log entry when it does not. GetPadEntry loads the list anew at each
 * call and hands out one record, moving the caller's index on. The text fields hold a length byte
 * followed by the characters, which SetPadText and PadText convert from and to C strings.
 */
#include "gateway/dial/pad_list.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/win_text.h"
#include "store/util/text.h"

namespace {

// Log texts in the gateway's Windows code page.
constexpr WinText kText1("Chyba při čtení souboru se seznamem PAD† !");

const char* const kPadReadError = kText1.c_str();

PadList* NewPadList() {
    PadList* list = static_cast<PadList*>(std::calloc(1, sizeof(PadList)));
    if (!list) return nullptr;
    list->Records = NewColl(16, 8);
    if (!list->Records) {
        std::free(list);
        return nullptr;
    }
    return list;
}

// Stores a heap copy, so the source buffer may be reused at once. The copy belongs to the list
// only if CollAppend returned 0; otherwise it is freed here.
void Append(PadList* list, const uint8_t* record) {
    void* copy = std::malloc(sizeof(PadRecord));
    if (!copy) return;   // skipped
    std::memcpy(copy, record, sizeof(PadRecord));
    if (CollAppend(list->Records, copy) != 0) std::free(copy);
}

}  // namespace

PadList* ReadPadListBytes(const uint8_t* data, size_t size) {
    PadList* list = NewPadList();
    if (!list) return nullptr;
    if (size < kPadFileHeadSize) {
        LogAlways("%s\n", kPadReadError);
        return list;
    }
    // The count is stored low byte first: 0x2C, 0x01 means 300 records.
    const size_t n = static_cast<size_t>(data[11]) | static_cast<size_t>(data[12]) << 8;
    if (size != kPadFileHeadSize + sizeof(PadRecord) * n) {
        LogAlways("%s\n", kPadReadError);
        return list;
    }
    for (size_t i = 0; i < n; ++i) Append(list, data + kPadFileHeadSize + i * sizeof(PadRecord));
    return list;
}

PadList* LoadPadList() {
    PadList* list = NewPadList();
    if (!list) return nullptr;
    char path[kDosPathSize];
    const std::string p = std::string(GetHomeDir()) + kPadListFileName;
    // A missing file is no error: the list is simply empty and nothing is logged. Null is returned
    // only when memory runs out.
    if (p.size() >= sizeof path || !FileExists(p.c_str())) return list;
    std::strcpy(path, p.c_str());
    plat::ScopedFile file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    uint8_t head[kPadFileHeadSize];
    if (file.get() < 0 || !plat::ReadExactly(file.get(), head, sizeof head)) {
        LogAlways("%s\n", kPadReadError);
        return list;
    }
    const int64_t size = plat::HandleSize(file.get());
    const size_t n = static_cast<size_t>(head[11]) | static_cast<size_t>(head[12]) << 8;
    if (size != static_cast<int64_t>(kPadFileHeadSize + sizeof(PadRecord) * n)) {
        LogAlways("%s\n", kPadReadError);
        return list;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t record[sizeof(PadRecord)];
        if (!plat::ReadExactly(file.get(), record, sizeof record)) {
            LogAlways("%s\n", kPadReadError);
            // The records read so far stay in the list.
            break;
        }
        Append(list, record);
    }
    return list;
}

int FreePadList(PadList* list) {
    if (!list) return 0;
    if (list->Records) CollFree(list->Records);
    std::free(list);
    return 0;
}

// Returns a copy that outlives the list and that the caller must free, or null, with the index
// unchanged, when the list is empty or memory runs out.
PadRecord* GetPadEntry(uint8_t* dialIndex) {
    PadList* list = LoadPadList();
    if (!list) return nullptr;
    PadRecord* copy = nullptr;
    const int32_t count = list->Records->count;
    if (count > 0) {
        // The index is left one past the entry returned: with 3 records, index 2 gives the third
        // and becomes 3, and the next call wraps to the first.
        if (*dialIndex >= count) *dialIndex = 0;
        copy = static_cast<PadRecord*>(std::malloc(sizeof(PadRecord)));
        if (copy) {
            std::memcpy(copy, CollAt(list->Records, *dialIndex), sizeof(PadRecord));
            char phone[31];
            PadText(phone, copy->Telephone, sizeof copy->Telephone);
            LogMasked(LOG_QUEUE, "Lastnum Max X.28 %x   %s\n", *dialIndex, phone);
            *dialIndex = static_cast<uint8_t>(*dialIndex + 1);
        }
    }
    FreePadList(list);
    return copy;
}

void SetPadText(uint8_t* field, size_t fieldSize, const char* text) {
    std::memset(field, 0, fieldSize);
    size_t n = std::strlen(text);
    // One byte goes to the length, so a 7-byte field keeps the first 6 characters of a longer
    // text.
    if (n > fieldSize - 1) n = fieldSize - 1;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text, n);
}

// out needs fieldSize bytes: the text can take fieldSize - 1, and the terminator takes the place
// of the length byte.
void PadText(char* out, const uint8_t* field, size_t fieldSize) {
    const size_t n = LpLength(field, fieldSize - 1);
    std::memcpy(out, field + 1, n);
    out[n] = 0;
}

int WritePadList(const char* path, const uint8_t* header, const PadRecord* records, uint16_t count) {
    plat::ScopedFile file(plat::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary));
    if (file.get() < 0) return 0;
    uint8_t head[kPadFileHeadSize] = {};
    if (header) std::memcpy(head, header, kPadHeaderSize);
    // Written after the header is copied, so the count always comes from the argument and not from
    // a header passed in.
    head[11] = static_cast<uint8_t>(count & 0xFF);
    head[12] = static_cast<uint8_t>(count >> 8);
    if (!plat::WriteFully(file.get(), head, sizeof head)) return 0;
    if (count && !plat::WriteFully(file.get(), records, sizeof(PadRecord) * count)) return 0;
    return 1;
}
