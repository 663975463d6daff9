// What one flush makes durable on a file system: whether a flush of one file
// also carries every change made before it on the same file system (a
// journal whose commits are ordered and hold every earlier change), so that
// a batch of files can be made durable with one flush instead of one each.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace util {

// True for a journalled ext4 and for xfs (its log is always there); false for
// an ext4 without a journal (its fsync writes the flushed file's inode alone:
// the other files' metadata would wait for the write-back), btrfs (its log
// holds the flushed file alone) and anything else or unknown. Told from the
// mount table and, for ext4, the kernel's view of its journal, read under
// `root` ("" is the running system; tests give a tree of their own).
bool oneFlushCoversAll(dev_t device, const std::string& root = "");

// Runs flush(0) to flush(count - 1), a few at once when there are many: a
// flush of each file mostly waits for the disk (its data, its inode, its
// folder's entry, the disk's cache), and such waits overlap. The helper
// threads leave the stop signals to the threads that watch for them; the
// calling thread keeps them for its next call and they end with it.
void flushAtOnce(std::size_t count, const std::function<void(std::size_t)>& flush);

}  // namespace util
