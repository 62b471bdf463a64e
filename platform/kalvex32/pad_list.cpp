// The PAD list of a remote-mail directory: see kalvex32.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/kalvex32/library_files.h"

namespace {

// Loads, extends and saves a list of fixed-size records in MZEQ.X28. The file is this header text,
// a 16-bit record count with the low byte first, then the records. The reader expects the count at
// bytes 11 and 12, so KALVEX32_PAD_HEADER_SIZE has to be 11 for saved files to load again. Records
// entering a list through reading or adding have their text lengths capped, and the caller frees
// the list with DisposePADList.
const char kHeader[KALVEX32_PAD_HEADER_SIZE + 1] = "ZEQ X28 PAD";

std::string PadPath(const uint8_t* dir) { return kalvex32::FileInFolder(dir, "MZEQ.X28"); }

// Each text of a record keeps its length byte within its field.
void CapFields(uint8_t* r) {
    // Offsets of the four length bytes and the longest text each may announce. A field takes its
    // limit plus one byte: 0 + 31 = 31, 31 + 31 = 62, 62 + 17 = 79. A length of 200 at offset 31
    // becomes 30, and the text bytes stay as they are.
    const int at[] = {0, 31, 62, 79}, max[] = {30, 30, 16, 6};
    for (int i = 0; i < 4; ++i)
        if (r[at[i]] > max[i]) r[at[i]] = static_cast<uint8_t>(max[i]);
}

}  // namespace

extern "C" {

int16_t ReadRMX28PADList(const uint8_t* mailDir, Kalvex32PadNode** list) {
    if (!list) return KALVEX32_BAD_ARGUMENT;
    *list = nullptr;
    std::string path = PadPath(mailDir);
    if (path.empty()) return KALVEX32_BAD_ARGUMENT;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened is an empty list, not an error.
    if (!f) return KALVEX32_OK;
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    // The header and count take 13 bytes, so anything shorter cannot be indexed below.
    if (data.size() < 13) return KALVEX32_BAD_PAD_FILE;
    // Low byte first: 02 01 means 258 records.
    size_t count = data[11] | (static_cast<size_t>(data[12]) << 8);
    // The size must match the count exactly. This keeps the copy below within the data and rejects
    // cut-off files as well as ones with extra bytes.
    if (data.size() != 13 + KALVEX32_PAD_RECORD_SIZE * count) return KALVEX32_BAD_PAD_FILE;
    Kalvex32PadNode** tail = list;
    for (size_t i = 0; i < count; ++i) {
        auto* node = static_cast<Kalvex32PadNode*>(std::calloc(1, sizeof(Kalvex32PadNode)));
        if (!node) break;
        std::memcpy(node->record, &data[13 + KALVEX32_PAD_RECORD_SIZE * i], KALVEX32_PAD_RECORD_SIZE);
        CapFields(node->record);
        *tail = node;
        tail = &node->next;
    }
    return KALVEX32_OK;
}

int16_t AddPADToPADList(Kalvex32PadNode** list, const uint8_t* record) {
    if (!list || !record) return KALVEX32_BAD_ARGUMENT;
    auto* node = static_cast<Kalvex32PadNode*>(std::calloc(1, sizeof(Kalvex32PadNode)));
    if (!node) return KALVEX32_STATE_FAILED;
    std::memcpy(node->record, record, KALVEX32_PAD_RECORD_SIZE);
    // Caps the node's copy, so the caller's record is not changed.
    CapFields(node->record);
    // Walks to the last link. For an empty list that is the caller's own head pointer, so it must
    // be null or a valid list beforehand.
    Kalvex32PadNode** tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return KALVEX32_OK;
}

int16_t SaveRMX28PADList(const uint8_t* mailDir, const Kalvex32PadNode* list) {
    std::string path = PadPath(mailDir);
    if (path.empty()) return KALVEX32_BAD_ARGUMENT;
    std::vector<uint8_t> data(kHeader, kHeader + KALVEX32_PAD_HEADER_SIZE);
    size_t count = 0;
    for (const Kalvex32PadNode* p = list; p; p = p->next) ++count;
    // The count has only two bytes in the file, so a longer list is refused before anything is
    // written.
    if (count > 0xFFFF) return KALVEX32_BAD_ARGUMENT;
    data.push_back(static_cast<uint8_t>(count & 0xFF));
    data.push_back(static_cast<uint8_t>(count >> 8));
    // Written in list order, which reading restores. A null list saves just the header and a zero
    // count.
    for (const Kalvex32PadNode* p = list; p; p = p->next)
        data.insert(data.end(), p->record, p->record + KALVEX32_PAD_RECORD_SIZE);
    const bool ok = kalvex32::ReplaceFile(path, data.data(), data.size(), 0644);
    return ok ? static_cast<int16_t>(KALVEX32_OK) : static_cast<int16_t>(KALVEX32_STATE_FAILED);
}

void DisposePADList(Kalvex32PadNode* list) {
    while (list) {
        Kalvex32PadNode* next = list->next;
        std::free(list);
        list = next;
    }
}

}  // extern "C"
