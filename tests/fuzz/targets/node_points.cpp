// Fuzz target of a directory's node points file (MZEQ.TRV) as the client
// library reads it: the bytes are the file.  Every node read keeps its name
// and numbers within their fields, and the yes/no answer agrees with the
// list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

namespace zeqfuzz {
namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const ScratchFolder& Folder() {
    static ScratchFolder scratch;
    return scratch;
}

int NodePointsInput(const uint8_t* data, size_t size) {
    const ScratchFolder& folder = Folder();
    folder.Write("MZEQ.TRV", data, size);
    const std::string path = folder.Linux("");
    Check(path.size() < 256);
    std::string dir(1, static_cast<char>(path.size()));
    dir += path;
    const auto* d = reinterpret_cast<const uint8_t*>(dir.data());
    Kalvex32TrilvoNode* list = nullptr;
    Check(ReadTrilvoConnectData(d, &list) == KALVEX32_OK);
    size_t nodes = 0;
    for (const Kalvex32TrilvoNode* n = list; n; n = n->next) {
        Check(n->name[0] >= 1 && n->name[0] <= 80);
        Check(++nodes <= size);
        size_t numbers = 0;
        for (const Kalvex32TrilvoNumber* k = n->numbers; k; k = k->next) {
            Check(k->number[0] >= 1 && k->number[0] <= 40);
            Check(++numbers <= size);
        }
    }
    DisposeTrilvoNodeInfoList(list);
    Check((NabizetSpojeniPresTrilvo(d) != 0) == (nodes != 0));
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(node_points, NodePointsInput);

}  // namespace zeqfuzz
