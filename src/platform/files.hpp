// What the gateway needs of the file system beyond standard C++, one implementation per
// system (platform/posix/files.cpp, platform/windows/files.cpp). Descriptors are the C
// library's file descriptors on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace platform {

// Opens the file at `path` for appending records, creating it and the directories on the
// way: owner-only, and a regular file is emptied and narrowed to its owner if it existed
// wider. Something other than a regular file (a FIFO, a device) is written as it is. -1
// when it cannot be opened.
int openLogFile(const std::string& path);

// A file in `directory` that has no name (or loses it when closed) and that only its
// owner may read. Returns -1 and fills `call` and `ec` when it cannot be made.
int openUnnamedFile(const std::string& directory, std::string& call, boost::system::error_code& ec);

// Reads up to `size` bytes at `offset` without using the descriptor's position. Returns
// the count, 0 at the end, -1 with `ec` set on failure.
long long readAt(int fd, char* into, std::size_t size, std::uint64_t offset, boost::system::error_code& ec);

void closeFile(int fd);

// Whether `path` is a file that its owner alone may read and write.
bool isOwnerOnly(const std::string& path);

// Writes what the file that `path` names holds to stable storage, then the directory
// entry that names it.
void syncFileAndDirectory(const std::string& path, const std::string& directory);

// Runs `start` (which starts a thread) with the process's asynchronous signals blocked,
// so that the new thread never takes a signal meant for the process.
void withAsynchronousSignalsBlocked(const std::function<void()>& start);

}  // namespace platform
