// t30decode: spandsp's own reading of DIS, DTC and DCS frames.
//
// Each argument is one frame in hexadecimal as it goes on the line (address
// FF, control, FCF, FIF...).  For each, "FRAME <hex>" is printed and then
// spandsp's T.30 decoder's lines for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <spandsp.h>
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libspandsp.so\n";
}

namespace {
void Print(int, const char* text) { std::fputs(text, stdout); }
}  // namespace

int main(int argc, char** argv) {
    fax_state_t* fax = fax_init(nullptr, 0);
    t30_state_t* t30 = fax_get_t30_state(fax);
    logging_state_t* log = t30_get_logging_state(t30);
    span_log_set_level(log, SPAN_LOG_FLOW);
    span_log_set_message_handler(log, Print);
    for (int i = 1; i < argc; i++) {
        uint8_t frame[64];
        int n = 0;
        for (const char* p = argv[i]; p[0] && p[1] && n < 64; p += 2) {
            char pair[3] = {p[0], p[1], 0};
            frame[n++] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16));
        }
        std::printf("FRAME %s\n", argv[i]);
        t30_decode_dis_dtc_dcs(t30, frame, n);
    }
    std::fflush(stdout);
    fax_free(fax);
    return 0;
}
