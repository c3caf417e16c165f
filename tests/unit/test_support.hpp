// Small helpers shared by unit tests.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/printf.hpp"
#include "proxy/logger.hpp"

namespace unit_support {

// The test certificates and keys, tests/data/tls/.
inline const std::string kTlsData = std::string(GATEWAY_TEST_DATA) + "/tls/";

// Clients trust the test authority: the TLS client context is made once per process and
// reads SSL_CERT_FILE then, so it is set before any test runs.
class TestCertificateAuthority : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string file = kTlsData + "ca.pem";
#ifdef _WIN32
    ::_putenv_s("SSL_CERT_FILE", file.c_str());
#else
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
#endif
  }
};
[[maybe_unused]] inline ::testing::Environment* const kTestCertificateAuthority =
    ::testing::AddGlobalTestEnvironment(new TestCertificateAuthority);

// A logger that keeps each record as "E <message>" or "I <message>".
class RecordingLogger final : public gateway::proxy::Logger {
 public:
  void log(gateway::proxy::LogLevel level, std::string_view format,
           std::span<const platform::FormatArg> args) override {
    std::lock_guard lock(mutex_);
    records.push_back(std::string(level == gateway::proxy::LogLevel::error ? "E " : "I ") +
                      platform::formatText(format, args));
  }
  std::vector<std::string> records;

 private:
  std::mutex mutex_;
};

// `text` in the gzip format, as a target would send it.
inline std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A fresh directory in the system's temporary directory, removed with all it holds when
// the object goes; path() is empty when it could not be made.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !ec && path_.empty(); ++attempt) {
      std::filesystem::path name = parent / ("unit-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(name, ec)) path_ = name;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes blocking reads on `socket` give up after `seconds`, so that a test whose peer
// stays silent fails instead of hanging.
template <typename Socket>
void limitBlockingReads(Socket& socket, int seconds) {
#ifdef _WIN32
  const DWORD limit = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
#else
  const timeval limit{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace unit_support
