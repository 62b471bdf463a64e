// The directory search, LAN messages and the delivery of progress: see
// kalvex32.h.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kalvex32/kalvex32.h"

namespace {

using SendHook = intptr_t (*)(uint32_t, uint32_t, uintptr_t, intptr_t);

// Sends one step of the search to the window set by SetWinMessageHandle. GetWinMessageHandle locks
// the sign-in code's mutex, which is not recursive, so this must not run with that mutex held.
void Progress(uintptr_t found, const std::string& path) {
    uint16_t window = 0;
    uint32_t message = 0;
    GetWinMessageHandle(&window, &message);
    if (window == 0 || message == 0) return;
    // Looked up once, at the first progress that has a window; the result, null included, is kept
    // for the life of the process.
    static SendHook hook = reinterpret_cast<SendHook>(dlsym(RTLD_DEFAULT, "zeq_SendLoopMessage"));
    if (!hook) return;
    // Longer paths are cut to 255 characters. The buffer lives on the stack, so the receiver may
    // use the text only during the call.
    char text[256] = {};
    std::snprintf(text, sizeof text, "%s", path.c_str());
    hook(window, message, found, reinterpret_cast<intptr_t>(text));
}

// One reading of a folder: whether it holds MZEQ.EMI (any case; name as
// stored) and its sub-folders (links not followed).
bool ReadFolder(const std::string& folder, const std::string& sep, std::string& emi,
                std::vector<std::string>& children) {
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool isDir = e->d_type == DT_DIR;
        // Some file systems give no entry type; lstat then decides, and it reports a link as a
        // link, so links cannot lead the search in a circle.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string child = folder + sep + e->d_name;
            isDir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) children.push_back(folder + sep + e->d_name);
        if (!found && !isDir && strcasecmp(e->d_name, "MZEQ.EMI") == 0) {
            emi = e->d_name;
            found = true;
        }
    }
    closedir(d);
    return found;
}

// Follows the same path rule as kalvex32::StateFolder; the two must stay in step, or messages
// would be looked for outside the sign-in's folder.
std::string StateFolderOf() {
    if (const char* e = std::getenv("ZEQ_KALVEX32_STATE"); e && *e) return e;
    char name[48];
    std::snprintf(name, sizeof name, "/tmp/kalvex32-%u", static_cast<unsigned>(geteuid()));
    return name;
}

}  // namespace

extern "C" {

// Walks the folders with an explicit stack instead of recursion. Roots and children are pushed in
// reverse because the last entry is taken first: for "/a:/b" the stack starts as /b, /a, so the
// whole tree of /a is finished before /b.
int16_t FindAllEMIs(uint16_t* count, const volatile uint8_t* cancel) {
    if (count) *count = 0;
    std::vector<std::string> roots;
    const char* env = std::getenv("ZEQ_KALVEX32_SEARCH_ROOTS");
    std::string list = env && *env ? env : "/";
    size_t start = 0;
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        std::string r = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!r.empty()) roots.push_back(r);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Depth first, names in byte order; the stack holds folders still to visit.
    std::vector<std::string> stack(roots.rbegin(), roots.rend());
    uint16_t found = 0;
    while (!stack.empty()) {
        if (cancel && *cancel) {
            if (count) *count = found;
            return KALVEX32_CANCELLED;
        }
        std::string folder = stack.back();
        stack.pop_back();
        std::string sep = !folder.empty() && folder.back() == '/' ? "" : "/";
        std::string emi;
        std::vector<std::string> children;
        // A folder that cannot be opened gives no hit and no children, yet its progress is still
        // sent.
        bool hit = ReadFolder(folder, sep, emi, children);
        Progress(hit ? 1 : 0, folder + sep + (hit ? emi : "MZEQ.EMI"));
        // The count stays at 65535 instead of wrapping round to 0.
        if (hit && found < 0xFFFF) ++found;
        std::sort(children.begin(), children.end());
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    if (count) *count = found;
    return KALVEX32_OK;
}

// Uses the file as a queue: reads it all, cuts off the first line and writes the rest back through
// the same descriptor. An empty first line still counts as a message and returns 1 with an empty
// text.
uint8_t CheckForLanMessage(char* text, uint16_t size) {
    if (!text || size == 0) return 0;
    text[0] = 0;
    if (!MailZeqIsReady()) return 0;
    std::string path = StateFolderOf() + "/lanmsg";
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    size_t end = all.find('\n');
    if (all.empty()) {
        close(fd);
        return 0;
    }
    std::string first = all.substr(0, end);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    std::string rest = end == std::string::npos ? "" : all.substr(end + 1);
    // The rest is written back in place of the whole file.
    bool ok = ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 &&
              (rest.empty() || write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()));
    close(fd);
    if (!ok) return 0;
    // One byte is kept for the NUL: size 10 takes at most 9 characters.
    size_t len = std::min<size_t>(first.size(), size - 1u);
    std::memcpy(text, first.data(), len);
    text[len] = 0;
    return 1;
}

}  // extern "C"
