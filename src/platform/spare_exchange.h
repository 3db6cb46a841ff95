// Replacing a small file that every run writes again (the run record)
// without allocating or freeing disk blocks on the way. The new content goes
// over a spare file beside the path (".<name>.spare": the file that the
// previous replacement took off the path), reaches the disk, and the spare
// is exchanged with the file at the path in one rename (RENAME_EXCHANGE): the
// earlier file becomes the next spare. A fresh file and the rename over the
// old one cost an allocation and a release of its blocks each time, and a
// release is a synchronous discard on a file system mounted with it.
//
// A power cut leaves the earlier file or the new one at the path, each whole,
// as ReplaceFile does. Without the entry sync, the content is written out but
// not flushed from the disk's cache before the exchange; on a journalling file
// system with write barriers (ext4, XFS, btrfs as mounted by default) the
// exchange's commit flushes it first, so that still holds there. One thing
// differs: the earlier file is written over by the replacement after next, so a
// reader that opened it and has not read it by then (a whole run later) reads a
// mix. The file at the path is never torn; readers check what they read and
// take such a read as unreadable. Where the spare is not a plain file of this
// process alone (a link, another owner) or the file system cannot exchange, it
// is ReplaceFile's way instead.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/file_replacement.h"

namespace vek::platform {

FileReplacement ReplaceThroughSpare(const std::string& path, mode_t mode,
                                    const std::string& content, EntrySync entry_sync);

// The spare's path for `path`.
std::string SpareOf(const std::string& path);

}  // namespace vek::platform
