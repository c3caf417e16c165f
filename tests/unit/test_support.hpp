// Small helpers shared by unit tests.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/printf.hpp"
#include "proxy/logger.hpp"

namespace unit_support {

// The test certificates and keys, tests/data/tls/.
inline const std::string kTlsData = std::string(GATEWAY_TEST_DATA) + "/tls/";

// Clients trust the test authority: the TLS client context is made once per process and
// reads SSL_CERT_FILE then, so it is set before any test runs.
class TestCertificateAuthority : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("SSL_CERT_FILE", (kTlsData + "ca.pem").c_str(), 1); }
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

// A fresh directory under /tmp, removed with all it holds when the object goes; path()
// is empty when it could not be made.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/unit-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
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

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace unit_support
