// The gateway's temporary work folder, where generated consignments (local
// notices, answers, new part lists, one-entry caches) are built before they
// are copied out.  Both libraries link it: the gateway start sets it to the
// start folder + WorkFolderName and creates it; the Internet mail library
// sets it to the current folder (".\").  Empty means the current folder.
#pragma once

#include <cstddef>

constexpr size_t kWorkFolderSize = 128;

extern char WorkFolderName[16];            // "gzeqrm.~~~\"
extern char WorkFolder[kWorkFolderSize];   // folder path ending in a backslash, or ""

// Copies folder (at most 127 characters, a trailing backslash added when it
// fits); 1 set, 0 refused (too long: WorkFolder stays as it was).
int SetWorkFolder(const char* folder);
