#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/bounded_file.hpp"
#include "platform/log/console.hpp"
#include "platform/log/line_writer.hpp"
#include "proxy/logger.hpp"

namespace gateway {

// The process logger: one JSON record per line, {"level":...,"msg":...,"time":...}. Each
// record is built in the calling thread's buffer, the message escaped as the format is
// filled, and handed to the output by its own write before the call returns; the output
// decides whether that takes a lock (none for a regular file, see platform::LineOutput).
// A record of kHandOffBytes or more made through logHandedOff() finds a record being
// written handed over to the thread writing (platform::LineWriter), and its maker waits
// for it there instead of spinning in the kernel.
class JsonLineLogger final : public proxy::Logger {
 public:
  // Writes to standard error until setOutput() is called; threshold info.
  // Records from this size on, made through logHandedOff() for a regular file, may be
  // handed over: long enough that the hand-over costs far less than the write, and that
  // two loops writing at once would spin in the kernel for long.
  static constexpr std::size_t kHandOffBytes = 32 * 1024;

  JsonLineLogger();

  // The descriptor records go to from the next record on, and its name for failure
  // notices. -1 stands for an output that could not be opened: every record then fails
  // and is reported on standard error. Meant for start-up: each output set is kept until
  // the logger goes, so that a record being written never loses its output. With
  // `maxBytes`, the file that `name` names is kept below that size (BoundedFile).
  void setOutput(int fd, std::string name, std::optional<std::uint64_t> maxBytes = std::nullopt);

  // The output records go to now; it lives as long as the logger. The log-file
  // access-log stage writes its lines there too.
  const platform::LineOutput& output() const;

  // Hands a whole line to the output (the access-log stage's way); a failure is ignored.
  void writeRaw(std::string_view line) const;

  void log(proxy::LogLevel level, std::string_view format,
           std::span<const platform::FormatArg> args) override;
  platform::PendingLine logHandedOff(proxy::LogLevel level, std::string_view format,
                                     std::span<const platform::FormatArg> args) override;

  // Appends the record of `format` filled with `args` at `level`, with `time` as its
  // time, to `out`: the bytes log() writes.
  static void appendRecord(std::string& out, proxy::LogLevel level, std::string_view format,
                           std::span<const platform::FormatArg> args, std::string_view time);

 private:
  struct Output {
    const platform::LineOutput* line;
    std::string name;
    std::unique_ptr<platform::LineOutput> owned;  // Empty for standard output and error.
    std::unique_ptr<platform::BoundedFile> bound;
    // For a regular file: where long records are handed over.
    std::unique_ptr<platform::LineWriter> writer;

    int write(std::string_view text) const;
    // The count, and the notice on standard error of a failed write.
    void report(std::string_view record, int failure) const;
  };

  platform::PendingLine record(proxy::LogLevel level, std::string_view format,
                               std::span<const platform::FormatArg> args, bool handOff);

  std::atomic<const Output*> output_;
  std::mutex outputsMutex_;  // Taken by setOutput() alone.
  std::vector<std::unique_ptr<Output>> outputs_;
  proxy::LogLevel threshold_ = proxy::LogLevel::info;
};

// The value of GATEWAY_LOG_MAX_SIZE in bytes: a whole number, optionally followed by K,
// M or G (times 1024, 1024² or 1024³). Nothing for anything else, 0 included.
std::optional<std::uint64_t> logSizeBound(std::string_view text);

}  // namespace gateway
