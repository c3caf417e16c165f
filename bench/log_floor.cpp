// The log floor: how many records of a relayed 64 KiB binary WebSocket message the file
// system takes when nothing but the records is written. THREADS threads (as many as the
// gateway has loops) append the same record, built by the process logger's own code
// ("copyFromBackend recv: %s" with PAYLOAD random bytes, every byte that is not valid
// UTF-8 written as "\ufffd", about 270 KB), each by one write(), to one file opened as
// start-up opens logs/route.log (O_APPEND), for SECONDS. A round trip through the gateway
// writes two such records, so half the rate is the most round trips a second that the
// log lets through. The file is emptied whenever it passes TRIM_MIB, so that a run does
// not fill the disk; pages freed and taken again cost less than new ones, so compare the
// gateway with its log bounded alike (bench/compare.sh runs it with GATEWAY_LOG_MAX_SIZE).
//
//   log_floor DIR [THREADS=2] [SECONDS=5] [PAYLOAD=65536] [TRIM_MIB=64]
// prints "RESULT records_per_s=... round_trips_per_s=... record_bytes=... threads=..."
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: log_floor DIR [THREADS] [SECONDS] [PAYLOAD]\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/log-floor.log";
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const double seconds = argc > 3 ? std::max(0.5, std::atof(argv[3])) : 5;
  const std::size_t payloadSize = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 65536;

  std::mt19937 random(20240611);
  std::string payload(payloadSize, '\0');
  for (char& c : payload) c = static_cast<char>(random() & 0xFF);
  std::string record;
  const platform::FormatArg args[] = {platform::FormatArg(payload)};
  gateway::JsonLineLogger::appendRecord(record, gateway::proxy::LogLevel::info, "copyFromBackend recv: %s",
                                        args, "2026-01-02T03:04:05+01:00");

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  const long long trimBytes = (argc > 5 ? std::atoll(argv[5]) : 64) << 20;
  std::atomic<long long> written{0};
  std::atomic<long long> sinceTrim{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
          failed = true;
          return;
        }
        written.fetch_add(1, std::memory_order_relaxed);
        if (sinceTrim.fetch_add(static_cast<long long>(record.size())) > trimBytes) {
          sinceTrim = 0;
          (void)::ftruncate(fd, 0);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  if (failed) {
    std::fprintf(stderr, "log_floor: a write to %s failed or was cut\n", path.c_str());
    return 1;
  }
  const double rate = static_cast<double>(written.load()) / took;
  std::printf("RESULT records_per_s=%.0f round_trips_per_s=%.0f record_bytes=%zu threads=%d\n", rate,
              rate / 2, record.size(), threads);
  return 0;
}
