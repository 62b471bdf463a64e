/*
 * Reads and writes the phone's entries over the port held in SmsSession, with a FlushLineInput
 * call ahead of each command. Reading sends one range request, then turns the answer lines one by
 * one into heap nodes until an end line, a timeout or a failed allocation; what was read by then
 * stays in the list. Writing sends one command per node and waits for its answer before the next.
 * Nodes are made with new, so a list that was read has to be freed through DisposeSMSPhoneBook.
 */
#include "gateway/sms/sms_phonebook.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gateway/line/line_io.h"
#include "gateway/modem/modem_command.h"
#include "gateway/sms/sms_session.h"
#include "platform/clock.h"
#include "store/util/log.h"

namespace {

// The phone gets 30 s to start answering; once lines arrive, a gap of 2 s ends the reading.
constexpr uint32_t kFirstLineMs = 30000;
constexpr uint32_t kNextLineMs = 2000;
constexpr uint32_t kWriteAnswerMs = 5000;
constexpr size_t kFieldChars = 59;

void CopyCut(char* out, const std::string& text) {
    size_t n = text.size() < kFieldChars ? text.size() : kFieldChars;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

bool Dialable(const char* number) {
    if (!number[0]) return false;
    for (const char* p = number; *p; ++p)
        if (!std::strchr("+0123456789*#", *p)) return false;
    return true;
}

}  // namespace

// The line +CPBR: 7,"+123","145","Novak, Jan" gives index 7, number +123 and text Novak, Jan,
// because the splitter keeps a comma inside quotes. The third field is not stored.
bool ParsePhoneBookLine(const char* line, PhoneBookEntry* out) {
    std::memset(out, 0, sizeof *out);
    const char* p = std::strstr(line, "+CPBR:");
    if (!p) return false;
    auto f = SplitAnswerFields(p + 6, " \t");
    if (f.size() < 2 || f[0].empty()) return false;
    for (char c : f[0])
        if (c < '0' || c > '9') return false;
    unsigned long index = std::strtoul(f[0].c_str(), nullptr, 10);
    // More than six digits give 255 by length alone, so the result does not depend on how strtoul
    // handles an overflow.
    if (f[0].size() > 6) index = 255;
    if (f[1].empty()) return false;
    out->index = static_cast<uint8_t>(index > 255 ? 255 : index);
    CopyCut(out->number, f[1]);
    CopyCut(out->text, f.size() > 3 && !f[3].empty() ? f[3] : "?");
    return true;
}

bool PhoneBookWriteCommand(char* out, int place, const PhoneBookEntry* entry) {
    out[0] = 0;
    char number[kFieldChars + 1], text[kFieldChars + 1];
    // The copies get their own NUL, so a field filled to its last byte cannot run on into the next
    // one.
    std::memcpy(number, entry->number, kFieldChars);
    number[kFieldChars] = 0;
    std::memcpy(text, entry->text, kFieldChars);
    text[kFieldChars] = 0;
    if (!Dialable(number)) return false;
    for (char* c = text; *c; ++c) {
        const auto b = static_cast<unsigned char>(*c);
        if (b == '"') *c = '\'';
        else if (b < 32 || b == 127) *c = ' ';
    }
    std::snprintf(out, kPhoneBookCommandSize, "AT+CPBW=%d,\"%s\",%d,\"%s\"", place, number,
                  std::strchr(number, '+') ? 145 : 129, text);
    return true;
}

extern "C" int ReadPhoneBookSMS(PhoneBookEntry** list, int first, int last) {
    PortRecord* port = SmsSession;
    if (!port || !list || *list) return 0;
    char command[64];
    std::snprintf(command, sizeof command, "AT+CPBR=%d,%d\r", first, last);
    FlushLineInput(port);
    SendStringDelayed(port, command);
    PhoneBookEntry* tail = nullptr;
    int made = 0;
    char line[kSmsAnswerLineSize];
    uint32_t wait = kFirstLineMs;
    bool ended = false;
    while (WaitAnswerLine(port, line, wait)) {
        wait = kNextLineMs;
        if (AnswerLineEnd(line) != ANSWER_LINE_MORE) {
            ended = true;
            break;
        }
        PhoneBookEntry entry;
        // The echo of the command and other lines that are not entries are passed over.
        if (!ParsePhoneBookLine(line, &entry)) continue;
        auto* node = new (std::nothrow) PhoneBookEntry(entry);
        if (!node) break;
        node->next = nullptr;
        // The link is a packed field: it is set by its name, never through a pointer to it.
        if (tail) tail->next = node;
        else *list = node;
        tail = node;
        ++made;
    }
    if (!ended) LogAlways("SMS: phone book not read to its end\n");
    return made;
}

extern "C" int16_t WritePhoneBookSMS(PhoneBookEntry* list) {
    PortRecord* port = SmsSession;
    if (!port) return 1;
    int place = 1;
    for (PhoneBookEntry* e = list; e; e = e->next, ++place) {
        char command[kPhoneBookCommandSize + 1];
        if (!PhoneBookWriteCommand(command, place, e)) {
            LogAlways("SMS: phone book entry %d has no number to dial\n", place);
            break;
        }
        std::strcat(command, "\r");
        FlushLineInput(port);
        SendStringDelayed(port, command);
        char answer[kModemTextSize];
        uint16_t code = 0;
        ReadMultiLineAnswer(port, answer, &code, 0, kWriteAnswerMs, 0);
        // Leaving here keeps place at the refused entry: if the third of five is refused the
        // result is 3, while five accepted entries give 6.
        if (!std::strstr(answer, "OK") || std::strstr(answer, "ERROR")) break;
        // Stops before place outgrows the int16_t result.
        if (place >= 0x7FFF) break;
    }
    return static_cast<int16_t>(place);
}

extern "C" void DisposeSMSPhoneBook(PhoneBookEntry** list) {
    if (!list) return;
    PhoneBookEntry* e = *list;
    while (e) {
        PhoneBookEntry* next = e->next;
        delete e;
        e = next;
    }
    *list = nullptr;
}
