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

// Opens the log file at `path` ("logs/route.log") for writing at its end, creating the
// missing directories on the way (0755) and the file itself (0600). A regular file is
// emptied and made readable by its owner only, since the log holds whole payloads and
// queries. Any other kind of file is written as it is, never emptied nor narrowed: a
// device such as /dev/null (a user silencing the log, possibly through a symlink), or a
// FIFO with a reader on the other end. Returns -1 when nothing can be opened, a FIFO
// without a reader included (start-up never waits for one), and on Windows when the file
// cannot be made its owner's alone (said on standard error): the gateway then serves
// without a log file.
int openLogFile(const std::string& path);

// Whether `fd` is a regular file or the null device: a write() there never waits for a
// reader, and goes in whole (or, out of room, in part) without mixing with others.
bool isFileOrNullDevice(int fd);

// Where temporary files go: $TMPDIR when it is set and not empty, else /tmp; on Windows
// the system's choice (TMP, TEMP, the user's profile), in UTF-8.
std::string temporaryDirectory();

// A file in `directory` that has no name (or loses it when closed) and that only its
// owner may read. Returns -1 and fills `call` and `ec` when it cannot be made.
int openUnnamedFile(const std::string& directory, std::string& call, boost::system::error_code& ec);

// Reads up to `size` bytes at `offset` without using the descriptor's position. Returns
// the count, 0 at the end, -1 with `ec` set on failure.
long long readAt(int fd, char* into, std::size_t size, std::uint64_t offset, boost::system::error_code& ec);

void closeFile(int fd);

// Renames `from` to `to`, replacing a file there, also while `from` is open. False (errno
// set) when it fails. A regular file that `to` named may be taken away first and handed
// back open in `replaced` (else -1), for the caller to close with closeFile() when it
// suits: freeing its pages and blocks then costs there, not inside the rename.
bool moveReplacing(const std::string& from, const std::string& to, int& replaced);

// Puts the file open at `from` behind the descriptor number `to` (whose file it closes)
// and closes `from`. False (errno set) when it fails; `from` is closed either way.
bool replaceDescriptor(int from, int to);

// Whether `path` is a file that its owner alone may read and write.
bool isOwnerOnly(const std::string& path);

// Writes what the file that `path` names holds to stable storage, then the directory
// entry that names it.
void syncFileAndDirectory(const std::string& path, const std::string& directory);

// Runs `start` (which starts a thread) with the process's asynchronous signals blocked,
// so that the new thread never takes a signal meant for the process.
void withAsynchronousSignalsBlocked(const std::function<void()>& start);

}  // namespace platform
