// Replacing a small file as a whole, so that a reader sees the old contents
// or the new ones and never a short file, whatever happens to the writer.
//
// The new bytes are written into a file of their own in the target's folder
// and then renamed over the target.  Where the file system allows it the
// file has no name while it is written (O_TMPFILE): a writer killed then
// leaves nothing behind.  It gets a name of its own ("<target>.<12 random
// hex digits>.tmp") only for the moment before the rename; on file systems
// without unnamed files it has that name from the start.  Every writer uses
// a fresh name, so two writers at once never write into one file.
//
// Each writer holds a lock on its temporary file until the rename is done.
// A file of that name pattern that nobody holds locked is what a killed
// writer left; the next replacement of the same target removes it.
#pragma once

#include <cstddef>
#include <string_view>

enum : int {
    REPLACE_DONE = 0,
    REPLACE_NOT_CREATED = 1,   // no temporary file could be made
    REPLACE_NOT_WRITTEN = 2,   // writing or syncing it failed (nothing changed)
    REPLACE_NOT_RENAMED = 3,   // it could not take the target's place (nothing changed)
};

// Replaces (or creates) the file at path (a DOS or Linux path, mapped by
// platform/dos_path.h) with size bytes.  sync: the bytes reach the disk
// before the rename.  A read-only target is not replaced (3).
int ReplaceFileContents(std::string_view path, const void* bytes, size_t size, bool sync);

// Removes the leftovers of killed writers of path: the files named like a
// temporary file of path that no writer holds.  The number removed.
int RemoveReplaceLeftovers(std::string_view path);
