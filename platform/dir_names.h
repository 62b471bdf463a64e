// Case-insensitive look-up of names in a folder, for the DOS path mapping.
//
// Finding "VSTUPNI\00AB12CD.ZAS" when the disk holds "00ab12cd.zas", or
// making sure no case variant of a new name exists, means reading the whole
// folder.  In a folder of thousands of consignments that is far too slow to
// do for every open, so the names of recently searched folders are kept,
// grouped by their lower-cased form, and kept current by inotify: every
// creation, deletion and rename in such a folder, by this or any other
// process on this machine, is applied before the next look-up.  Folders on
// file systems where another machine may change them unseen (network file
// systems) are always read afresh, and so is every folder when inotify is
// not available or its watch limit is reached.  When the kernel drops events
// (its queue overflowed) everything kept is forgotten and read again.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Finds the entry of folder (a Linux path, "" for the current folder) whose
// name equals name without regard to ASCII case; among several, the first in
// byte order.  false when there is none or the folder cannot be read.
bool FindNameNoCase(const std::string& folder, std::string_view name, std::string& found);

}  // namespace plat
