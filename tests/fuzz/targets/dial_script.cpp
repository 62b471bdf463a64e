// Fuzz target of the dial scripts and the PAD list.  The first byte picks
// the reader; the rest is the file:
//   even: a dial script, read line by line and each line parsed, its
//         argument also normalised as a number and checked as a dial
//         string;
//   odd:  the PAD list file image.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gateway/dial/dial_script.h"
#include "gateway/dial/pad_list.h"
#include "gateway/queue/dial_lookup.h"
#include "store/util/log.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void Script(const uint8_t* data, size_t size) {
    ScriptReader* reader = OpenScriptMemory(data, size, "fuzz.pop");
    Check(reader != nullptr);
    char line[kScriptLineMax + 1];
    char wait[kScriptLineMax + 1];
    size_t lines = 0;
    while (ReadScriptLine(reader, line) == 0) {
        Check(std::strlen(line) <= kScriptLineMax);
        Check(++lines <= size + 1);
        uint16_t number = 0;
        const int code = ParseScriptLine(reader, line, &number, wait);
        Check(code == SCRIPT_NONE || code == SCRIPT_SEND || (code >= SCRIPT_WAIT && code <= SCRIPT_DIAL));
        Check(std::strlen(line) <= kScriptLineMax && std::strlen(wait) <= kScriptLineMax);
        const char* normalised = SpravneCisloText(line, 0);
        Check(std::strlen(normalised) <= 255);
        if (DialStringSafe(normalised)) {
            for (const char* p = normalised; *p; ++p) Check(*p != ';' && *p != '\r' && *p != 'A');
        }
    }
    Check(ReadScriptLine(reader, line) == -1);
    CloseScript(reader);
}

void Pads(const uint8_t* data, size_t size) {
    PadList* list = ReadPadListBytes(data, size);
    Check(list != nullptr);
    const int32_t n = list->Records->count;
    if (n > 0) Check(size == kPadFileHeadSize + sizeof(PadRecord) * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const auto* r = static_cast<const PadRecord*>(CollAt(list->Records, i));
        char text[32];
        PadText(text, r->Telephone, sizeof r->Telephone);
        Check(std::strlen(text) <= 30);
        PadText(text, r->Password, sizeof r->Password);
        Check(std::strlen(text) <= 6);
    }
    FreePadList(list);
}

int DialScriptInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    LogSink = NullLogSink;
    if (data[0] & 1) Pads(data + 1, size - 1);
    else Script(data + 1, size - 1);
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(dial_script, DialScriptInput);
