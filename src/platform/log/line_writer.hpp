// Lines written to one file by many threads without any of them waiting for another. The
// kernel lets one write() at a time into a file, and a thread that finds the file busy
// spins while the other copies its line in (two loops appending records of 250 KB to one
// log spent a third of their time so). Here a thread that finds a line being written
// hands its own line over instead and goes on: the thread that is writing writes it next,
// each line by one write of its own, in the order handed over, and the PendingLine tells
// when it is in. So no thread spins, and a serving loop serves other connections while its
// line waits. (A thread of its own for the writes measured slower: it takes a core's share
// from the loops and a wake-up per line.)
//
//   platform::LineWriter writer([&](std::string_view l) { return output.write(l); },
//                               [](std::string_view l, int failure) { ... });
//   if (platform::PendingLine pending = writer.write(line))
//     co_await platform::waitWritten(std::move(pending));   // line_writer_wait.hpp
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class LineWriter;

// A line handed over to the thread writing, until it is written. Empty (false) when there
// is nothing to wait for: the line was written at once.
class PendingLine {
 public:
  PendingLine() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // True once the line is in the output (or its write failed).
  bool written() const;

  // Calls `resume` once the line is written: at once, on this thread, when it is already;
  // else on the thread that writes it. Called at most once.
  void whenWritten(std::function<void()> resume);

 private:
  friend class LineWriter;
  struct State {
    std::string line;
    std::mutex mutex;
    bool written = false;
    std::function<void()> resume;
  };
  explicit PendingLine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class LineWriter {
 public:
  // `write` writes one line (returning 0 or an errno) and `done` is told each outcome;
  // both run on the thread that writes the line.
  LineWriter(std::function<int(std::string_view)> write, std::function<void(std::string_view, int)> done);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` now, then every line handed over meanwhile, and returns nothing to wait
  // for; or, while another thread is writing, takes the text of `line` for that thread to
  // write, leaving `line` empty: with the room of a line handed over and written before,
  // when there is one, so that a maker's next line of the same size allocates nothing.
  PendingLine write(std::string& line);

 private:
  // Rooms of written lines kept for makers: a few, none over a MiB.
  static constexpr std::size_t kSpareLines = 4;
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

  std::function<int(std::string_view)> write_;
  std::function<void(std::string_view, int)> done_;
  std::mutex mutex_;
  bool writing_ = false;
  std::deque<std::shared_ptr<PendingLine::State>> handedOver_;
  std::vector<std::string> spares_;
};

}  // namespace platform
