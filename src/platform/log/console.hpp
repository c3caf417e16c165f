#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Hands `text` to the file descriptor, continuing after a partial write and waiting for
// room when the descriptor is non-blocking and full, with no lock of any kind. Returns 0 on
// success, else the errno of the failed write. Never raises SIGPIPE (the process ignores
// it).
int writeFd(int fd, std::string_view text);

class ConsoleWriter;

// A destination of whole lines (log records, access lines, notices) that several threads
// write to at once. Lines from different threads never mix, and what that takes depends
// on the kind of file behind the descriptor, which is looked up once, here, instead of
// per line (see console.cpp). A regular file costs no lock at all.
//
// By default each line goes to the operating system by its own write() before write()
// returns, nothing is buffered: the promise of the log file. A console output instead
// calls neverWait() once serving starts, and from then on never holds its caller up.
class LineOutput {
 public:
  // What a console output may hold in memory while its console takes nothing: the bytes
  // of the lines waiting plus kQueuedLineCost for each of them.
  static constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
  static constexpr std::size_t kQueuedLineCost = 64;

  // `fd` stays owned by the caller and must stay open while the output is used; -1
  // stands for an output that could not be opened.
  explicit LineOutput(int fd);
  // With a writer thread (neverWait()), waits until the lines queued are written or have
  // failed: a pipe must be read or closed at its other end first.
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  int fd() const { return fd_; }

  // Writes all of `line` in one write() where the kind of file allows. Returns 0 on
  // success, else the errno of the failed write (EBADF for -1). A line that a regular file
  // takes only in part (its disk is full) is not written further and fails; a line feed
  // then goes in before the next line that the file takes, so that no line of the file
  // joins the part to what follows (see console.cpp for what several threads can still
  // do).
  //
  // After neverWait(), a line for a descriptor that can make a writer wait (a pipe, a
  // FIFO, a terminal, a socket) is queued for the output's writer thread, which writes
  // the lines in order, each whole by one write(); write() returns 0 at once. A line that
  // finds the queue full (more than kQueueBytes waiting, since the console takes nothing)
  // is dropped and counted, and write() returns EAGAIN. Once the console takes lines
  // again, one notice line says how many were dropped, where they would have been:
  // "<name>: 3 console lines were dropped while the console took no output".
  int write(std::string_view line) const;

  // Starts the writer thread described at write(), with `name` (the program's) opening
  // the notices of dropped lines. Nothing changes for a regular file or the null device,
  // which never make a writer wait, nor for an output that could not be opened. Called
  // once, before the threads that write start; later calls do nothing.
  void neverWait(std::string_view name);

  // Lines dropped since neverWait() because the queue was full.
  std::uint64_t droppedLines() const;

 private:
  int writeToFile(std::string_view line) const;
  int writeOrCut(std::string_view line) const;
  int writeAfterCut(std::string_view line) const;
  int endCutLine() const;

  int fd_;
  // A regular file or the null device: every write() goes in whole or, out of room, in
  // part, never mixed with another one and never waiting for a reader.
  bool file_;
  // Taken shared by lines up to PIPE_BUF bytes and alone by longer ones; never for a
  // file.
  mutable pthread_rwlock_t lock_;
  // For a file: how many writes were cut since the file last ended at a line break, and
  // the lock that the lines written meanwhile take to mend that.
  mutable std::atomic<unsigned> cutLines_{0};
  mutable std::mutex mending_;
#ifdef _WIN32
  // Windows appends each write to a handle that may only append as one piece, but Wine
  // places concurrent appends at the same end and lets them overwrite each other: lines
  // to a file are written one at a time there.
  mutable std::mutex appending_;
#endif
  std::unique_ptr<ConsoleWriter> writer_;
  std::atomic<ConsoleWriter*> queue_{nullptr};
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
// They live until the process ends, so that a writer thread stuck on a console never
// holds up the exit.
const LineOutput& standardOutput();
const LineOutput& standardError();

// Switches standard output and standard error to neverWait(`name`). Until then their lines
// are written directly, waiting for the console like any program's, so that what comes
// before serving (the usage text, a failed listen) is out before the process exits.
void keepConsoleFromWaiting(std::string_view name);

// Standard output and standard error, for notices whose failure is ignored.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

bool isTerminal(int fd);

}  // namespace platform
