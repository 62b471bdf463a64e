// Message lists of the signed-in remote-mail directory: see kalvex32.h.
#include <fcntl.h>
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

// Reads and edits two files of fixed-size records in the signed-in directory, the message list and
// the request queue. Reading turns a file into a linked list that the caller frees with
// DisposeMessageList. Changes to the queue load the whole file, alter the bytes in memory and
// replace the file. No state is kept between calls, so each call depends on who is signed in at
// that moment.
constexpr size_t kRecord = KALVEX32_MESSAGE_RECORD_SIZE;

std::string ListPath(const char* name) {
    uint8_t dir[80] = {};
    // The empty path returned here is what ReadRecords turns into KALVEX32_NOT_SIGNED_IN.
    if (!MailZeqIsReady()) return {};
    GetMailZeqDir(dir);
    return kalvex32::FileInFolder(dir, name);
}

// 0, or a status; a missing file is no records.
int16_t ReadRecords(const std::string& path, std::vector<uint8_t>& data) {
    data.clear();
    if (path.empty()) return KALVEX32_NOT_SIGNED_IN;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return KALVEX32_OK;
    uint8_t buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    // A size that is not a whole number of records rejects the file outright. The callers step
    // through the data by kRecord and rely on this.
    if (data.size() % kRecord) {
        data.clear();
        return KALVEX32_BAD_LIST_FILE;
    }
    return KALVEX32_OK;
}

int16_t WriteRecords(const std::string& path, const std::vector<uint8_t>& data) {
    const bool ok = kalvex32::ReplaceFile(path, data.data(), data.size(), 0644);
    return ok ? static_cast<int16_t>(KALVEX32_OK) : static_cast<int16_t>(KALVEX32_STATE_FAILED);
}

int16_t BuildList(const char* name, Kalvex32MessageNode** list) {
    if (!list) return KALVEX32_BAD_ARGUMENT;
    *list = nullptr;
    std::vector<uint8_t> data;
    int16_t status = ReadRecords(ListPath(name), data);
    if (status != 0) return status;
    // tail points at the link to fill next, first the caller's head and then each node's next, so
    // file order is kept without a special case for the first node.
    Kalvex32MessageNode** tail = list;
    for (size_t i = 0; i < data.size() / kRecord; ++i) {
        auto* node = static_cast<Kalvex32MessageNode*>(std::calloc(1, sizeof(Kalvex32MessageNode)));
        if (!node) {
            // The partial list is well formed, because calloc left the last next null, so it can
            // be freed the normal way.
            DisposeMessageList(*list);
            *list = nullptr;
            return KALVEX32_STATE_FAILED;
        }
        // The record's zero-based position, low byte first: index 258 is stored as 02 01 00 00.
        for (int b = 0; b < 4; ++b) node->head[b] = static_cast<uint8_t>(i >> (8 * b));
        std::memcpy(node->record, &data[i * kRecord], kRecord);
        *tail = node;
        tail = &node->next;
    }
    return KALVEX32_OK;
}

// Writes the low bytes of v, lowest first, whatever the byte order of the machine. The caller must
// make sure that at + bytes stays within r.
void Put(std::vector<uint8_t>& r, size_t at, uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) r[at + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
}

}  // namespace

extern "C" {

int16_t GetMessageList(Kalvex32MessageNode** list) { return BuildList("MZEQLIST.DAT", list); }

void DisposeMessageList(Kalvex32MessageNode* list) {
    while (list) {
        // next is fetched before the node holding it is freed.
        Kalvex32MessageNode* next = list->next;
        std::free(list);
        list = next;
    }
}

int16_t GetMessageListInQueue(uint32_t, uint32_t, Kalvex32MessageNode** list) { return BuildList("MZEQQUE.DAT", list); }

// The record is found by its full content, not by position, so the caller passes back the bytes it
// got from the queue list. record must be kRecord bytes long.
int16_t DeleteMessageInQueX(uint32_t, const uint8_t* record) {
    if (!record) return KALVEX32_BAD_ARGUMENT;
    std::string path = ListPath("MZEQQUE.DAT");
    std::vector<uint8_t> data;
    int16_t status = ReadRecords(path, data);
    if (status != 0) return status;
    for (size_t i = 0; i < data.size(); i += kRecord) {
        if (std::memcmp(&data[i], record, kRecord) == 0) {
            // Only the first match goes. Identical requests are removed one per call, and
            // returning at once means the loop never goes on over shifted data.
            data.erase(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + kRecord));
            return WriteRecords(path, data);
        }
    }
    return KALVEX32_BAD_ARGUMENT;  // no such request
}

int16_t SendGBATFromRMMessageList(uint16_t flags, uint32_t, const uint8_t*, uint32_t fromDate, uint32_t toDate,
                                  uint16_t count) {
    std::string path = ListPath("MZEQQUE.DAT");
    std::vector<uint8_t> data;
    int16_t status = ReadRecords(path, data);
    if (status != 0) return status;
    // The fields fill bytes 0 to 11 without gaps: flags at 0, the two dates at 2 and 6, count at
    // 10. The rest of the record stays zero.
    std::vector<uint8_t> r(kRecord, 0);
    Put(r, 0, flags, 2);
    Put(r, 2, fromDate, 4);
    Put(r, 6, toDate, 4);
    Put(r, 10, count, 2);
    data.insert(data.end(), r.begin(), r.end());
    return WriteRecords(path, data);
}

}  // extern "C"
