/*
 * Keeps the path prefix for temporary files and lets SetWorkFolder replace it, checking the room
 * for path, added backslash and terminator before writing anything.
 */
#include "store/notices/work_folder.h"

#include <cstring>

char WorkFolderName[16] = "gzeqrm.~~~\\";
char WorkFolder[kWorkFolderSize] = "";

int SetWorkFolder(const char* folder) {
    size_t n = std::strlen(folder);
    bool slash = n > 0 && folder[n - 1] != '\\' && folder[n - 1] != '/';
    if (n + (slash ? 1 : 0) >= kWorkFolderSize) return 0;
    std::memcpy(WorkFolder, folder, n);
    if (slash) WorkFolder[n++] = '\\';
    WorkFolder[n] = '\0';
    return 1;
}
