#include "inet/startup/inet_startup.h"

#include "store/util/log.h"

void InetLibraryStart() { SetLogProfile(kInetLogProfile); }

namespace {

// The load-time entry point: the store's log state is constant-initialized,
// so it is ready whatever order the initializers run in.
struct StartAtLoad {
    StartAtLoad() { InetLibraryStart(); }
};
const StartAtLoad g_startAtLoad;

}  // namespace
