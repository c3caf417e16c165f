#include "descriptors.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "gateway_process.hpp"

namespace gateway_it {
namespace {

std::set<std::string> tcpConnectionInodes(pid_t pid) {
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field[10];
      for (auto& f : field) fields >> f;
      // Column 3 is the state; 0A is listening. Column 9 is the inode.
      if (field[3] != "0A") out.insert(field[9]);
    }
  }
  return out;
}

}  // namespace

Descriptors descriptorsOf(pid_t pid) {
  Descriptors d;
  const std::set<std::string> connections = tcpConnectionInodes(pid);
  // Wine opens and closes descriptors of its own (a pipe per thread, files it maps); of
  // the Windows executable only the sockets are counted.
  const bool socketsOnly = testingWindowsExecutable();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string link = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (linkError) continue;  // closed meanwhile
    if (socketsOnly && !link.starts_with("socket:[")) continue;
    ++d.total;
    d.listing += entry.path().filename().string() + " -> " + link + "\n";
    if (link == "anon_inode:[io_uring]") ++d.rings;
    if (link.starts_with("socket:[") && connections.count(link.substr(8, link.size() - 9)) > 0) {
      ++d.connections;
    }
  }
  return d;
}

Descriptors waitForDescriptors(pid_t pid, const std::function<bool(const Descriptors&)>& enough) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  Descriptors d;
  while (!enough(d = descriptorsOf(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return d;
}

Descriptors waitForDescriptorsAtMost(pid_t pid, int limit) {
  return waitForDescriptors(pid, [limit](const Descriptors& d) { return d.total <= limit; });
}

std::vector<std::string> openFilesIn(pid_t pid, const std::string& directory) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string link = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && link.starts_with(directory + "/")) found.push_back(entry.path().string());
  }
  return found;
}

void DescriptorCheckedTest::SetUp() {
  BackendGatewayTest::SetUp();
  if (HasFatalFailure()) return;
  // The gateway accepts connections before it opens its log; once it answers, everything
  // it keeps open while idle is open.
  ASSERT_EQ(statusOf(request("GET", "/quorvel/health")), 200);
  const Descriptors d = descriptorsOf(gateway().process().pid());
  // Connections of the start-up probe may still be open here.
  idleDescriptors_ = d.total - d.connections;
}

void DescriptorCheckedTest::TearDown() {
  if (idleDescriptors_ > 0 && gateway().process().running()) {
    EXPECT_EQ(statusOf(request("GET", "/quorvel/health")), 200) << "the gateway stopped serving";
    const Descriptors d = waitForDescriptorsAtMost(gateway().process().pid(), idleDescriptors_);
    EXPECT_LE(d.total, idleDescriptors_) << "descriptors left open:\n" << d.listing;
  }
  BackendGatewayTest::TearDown();
}

}  // namespace gateway_it
