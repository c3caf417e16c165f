#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace platform {

// Hands `text` to the file descriptor, continuing after a partial write and waiting for
// room when the descriptor is non-blocking and full, with no lock of any kind. Returns 0 on
// success, else the errno of the failed write. Never raises SIGPIPE (the process ignores
// it).
int writeFd(int fd, std::string_view text);

// A destination of whole lines (log records, access lines, notices) that several threads
// write to at once. Each line goes to the operating system by its own write() before
// write() returns, nothing is buffered, and lines from different threads never mix: what
// that takes depends on the kind of file behind the descriptor, which is looked up once,
// here, instead of per line (see console.cpp). A regular file costs no lock at all.
class LineOutput {
 public:
  // `fd` stays owned by the caller and must stay open while the output is used; -1
  // stands for an output that could not be opened.
  explicit LineOutput(int fd);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  int fd() const { return fd_; }

  // Writes all of `line`. Returns 0 on success, else the errno of the failed write
  // (EBADF for -1).
  int write(std::string_view line) const;

 private:
  int fd_;
  bool regular_;
  // Taken shared by lines up to PIPE_BUF bytes and alone by longer ones; never for a
  // regular file.
  mutable pthread_rwlock_t lock_;
};

// The calling thread's buffer for building one line, handed over empty: once it has grown
// to the size of the lines written, building a line allocates nothing. A line longer than
// kKeptCapacity leaves its memory only until it is done. A second LineBuffer made on the
// same thread while the first lives gets a fresh string of its own.
//
//   platform::LineBuffer line;
//   line.text() += ...;
//   output.write(line.text());
class LineBuffer {
 public:
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  LineBuffer();
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& text() { return *text_; }

 private:
  std::string* text_;
  std::string own_;
};

// Standard output and standard error as line outputs, their kind looked up at first use.
const LineOutput& standardOutput();
const LineOutput& standardError();

// Standard output and standard error, for notices whose failure is ignored.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

bool isTerminal(int fd);

}  // namespace platform
