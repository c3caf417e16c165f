// What one log record costs the thread that writes it.
//
// Binary payload: the process logger writes RECORDS records of one PAYLOAD-byte message of
// random bytes with the format "copyFromBackend recv: %s" (a relayed binary WebSocket
// message, every byte that is not valid UTF-8 written as "\ufffd"), once to a regular
// file opened the way start-up opens the log (O_APPEND) and once to /dev/null. Each
// record is timed on its own, in wall time and in the thread's CPU time (which a loaded
// machine disturbs less); the medians and the 99th percentile of wall time are printed.
//
// Short records: THREADS threads write "[req:%s]http: proxying request to %v" records at
// once to the regular file; the wall time per record over all threads is printed, which
// shows whether the threads wait for one another.
//
//   log_record [RECORDS=400] [PAYLOAD=65536] [THREADS=2] [SHORT=200000]
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long argOr(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double threadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Stats {
  double median;
  double p99;
  double cpuMedian;
};

double percentile(std::vector<double>& samples, int percent) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * static_cast<std::size_t>(percent) / 100];
}

// Times each record. The file is emptied now and then, outside the timed calls, so that a
// long run does not fill the disk.
Stats timeBinaryRecords(int fd, const std::string& name, const std::string& payload, long records) {
  gateway::JsonLineLogger logger;
  logger.setOutput(fd, name);
  std::vector<double> wall, cpu;
  wall.reserve(static_cast<std::size_t>(records));
  cpu.reserve(static_cast<std::size_t>(records));
  for (long i = 0; i < records + 8; ++i) {
    if (i % 32 == 0) (void)::ftruncate(fd, 0);
    double cpuStart = threadCpuMicros();
    auto start = Clock::now();
    logger.Infof("copyFromBackend recv: %s", payload);
    auto took = Clock::now() - start;
    double cpuTook = threadCpuMicros() - cpuStart;
    if (i >= 8) {  // The first ones warm up buffers and caches.
      wall.push_back(micros(took));
      cpu.push_back(cpuTook);
    }
  }
  Stats result{};
  result.p99 = percentile(wall, 99);
  result.median = percentile(wall, 50);
  result.cpuMedian = percentile(cpu, 50);
  return result;
}

double timeShortRecords(int fd, const std::string& name, long threads, long perThread) {
  gateway::JsonLineLogger logger;
  logger.setOutput(fd, name);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    workers.emplace_back([&logger, perThread] {
      for (long i = 0; i < perThread; ++i) {
        logger.Infof("[req:%s]http: proxying request to %v", "1736123456789042",
                     "http://127.0.0.1:9100/module/path?x=1");
      }
    });
  }
  for (auto& w : workers) w.join();
  return micros(Clock::now() - start) * 1000.0 / static_cast<double>(threads * perThread);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = std::max(10L, argOr(argc, argv, 1, 400));
  const long payloadSize = std::max(1L, argOr(argc, argv, 2, 65536));
  const long threads = std::max(1L, argOr(argc, argv, 3, 2));
  const long shortRecords = std::max(threads, argOr(argc, argv, 4, 200000));

  std::mt19937 random(20240611);
  std::string payload(static_cast<std::size_t>(payloadSize), '\0');
  for (char& c : payload) c = static_cast<char>(random() & 0xFF);

  char dir[] = "/tmp/log-record-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(dir) + "/route.log";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (file < 0 || null < 0) {
    std::perror("open");
    return 1;
  }

  std::printf("binary payload: %ld records of %ld random bytes, \"copyFromBackend recv: %%s\"\n", records,
              payloadSize);
  Stats toFile = timeBinaryRecords(file, path, payload, records);
  std::printf("  regular file  median %8.1f us   p99 %8.1f us   cpu median %8.1f us\n", toFile.median,
              toFile.p99, toFile.cpuMedian);
  Stats toNull = timeBinaryRecords(null, "/dev/null", payload, records);
  std::printf("  /dev/null     median %8.1f us   p99 %8.1f us   cpu median %8.1f us\n", toNull.median,
              toNull.p99, toNull.cpuMedian);

  (void)::ftruncate(file, 0);
  double ns = timeShortRecords(file, path, threads, shortRecords / threads);
  std::printf("short records: %ld threads, %ld records to the regular file: %.0f ns per record\n", threads,
              shortRecords / threads * threads, ns);

  ::close(file);
  ::close(null);
  ::unlink(path.c_str());
  ::rmdir(dir);
  return 0;
}
