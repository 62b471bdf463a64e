// Node points of the Velmora service: see kalvex32.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/kalvex32/library_files.h"

namespace {

// Turns the MZEQ.TRV file of a directory into a linked list of named nodes, each with its own
// linked list of numbers. Parse builds both levels from lines of the form name=number,number in
// file order. The caller owns the result of ReadTrilvoConnectData and frees it with
// DisposeTrilvoNodeInfoList. The yes-or-no query runs the same read and throws the list away.
std::string TrvPath(const uint8_t* dir) { return kalvex32::FileInFolder(dir, "MZEQ.TRV"); }

// Stores a length byte and then the text, cut to limit without notice. It writes up to limit + 1
// bytes, and limit must not exceed 255 or the length byte would wrap.
void PutShort(uint8_t* field, size_t limit, const std::string& text) {
    size_t n = text.size() < limit ? text.size() : limit;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

// The nodes of a file's text; null for none (or no memory).
Kalvex32TrilvoNode* Parse(const std::string& text) {
    Kalvex32TrilvoNode* head = nullptr;
    Kalvex32TrilvoNode** tail = &head;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        // Lines without an equals sign or with nothing before it are not nodes. A line such as
        // "Brno=" still makes a node, with no numbers.
        if (eq == std::string::npos || eq == 0) continue;
        auto* node = static_cast<Kalvex32TrilvoNode*>(std::calloc(1, sizeof(Kalvex32TrilvoNode)));
        // Out of memory ends the parse, and the nodes linked so far are returned.
        if (!node) break;
        PutShort(node->name, 80, line.substr(0, eq));
        Kalvex32TrilvoNumber** numbers = &node->numbers;
        std::string rest = line.substr(eq + 1);
        size_t start = 0;
        // start may equal the size, which substr allows and which happens after a trailing comma
        // or with no text at all. The piece is then empty and the loop ends.
        while (start <= rest.size()) {
            size_t comma = rest.find(',', start);
            std::string number = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Empty pieces are dropped, so "111,,222," gives just 111 and 222.
            if (!number.empty()) {
                auto* entry = static_cast<Kalvex32TrilvoNumber*>(std::calloc(1, sizeof(Kalvex32TrilvoNumber)));
                if (!entry) break;
                PutShort(entry->number, 40, number);
                *numbers = entry;
                numbers = &entry->next;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        *tail = node;
        tail = &node->next;
    }
    return head;
}

}  // namespace

extern "C" {

uint8_t NabizetSpojeniPresTrilvo(const uint8_t* dir) {
    Kalvex32TrilvoNode* list = nullptr;
    if (ReadTrilvoConnectData(dir, &list) != KALVEX32_OK) return 0;
    // A readable file without a single usable line yields a null list and so counts as no
    // connection.
    uint8_t any = list != nullptr ? 1 : 0;
    DisposeTrilvoNodeInfoList(list);
    return any;
}

int16_t ReadTrilvoConnectData(const uint8_t* dir, Kalvex32TrilvoNode** list) {
    // The null set next holds on every failure after this check, so disposing of the list is
    // harmless even then.
    if (!list) return KALVEX32_BAD_ARGUMENT;
    *list = nullptr;
    std::string text;
    if (!kalvex32::ReadWholeFile(TrvPath(dir), text, false)) return KALVEX32_NO_CONFIG;
    *list = Parse(text);
    return KALVEX32_OK;
}

void DisposeTrilvoNodeInfoList(Kalvex32TrilvoNode* list) {
    while (list) {
        Kalvex32TrilvoNode* next = list->next;
        // The numbers hang from the node, so they must be freed before the node itself.
        Kalvex32TrilvoNumber* n = list->numbers;
        while (n) {
            Kalvex32TrilvoNumber* nn = n->next;
            std::free(n);
            n = nn;
        }
        std::free(list);
        list = next;
    }
}

}  // extern "C"
