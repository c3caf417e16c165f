#include "platform/loop/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// Pieces of `text` between the separators, empty ones included.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    std::size_t end = 0;
    while (end < text.size() && !isBlank(text[end])) ++end;
    if (end > 0) out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : splitAt(list, ',')) {
    if (item == token) return true;
  }
  return false;
}

// A decimal number that is the whole of `text`.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A field of mountinfo, whose blanks and backslashes are written as "\" and three octal
// digits.
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(
          static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// CPUs' worth of `quota` per `period`, rounded up; 0 (no quota) for values that make none.
std::size_t cpusOf(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return 0;
  return static_cast<std::size_t>(*quota / *period + (*quota % *period != 0 ? 1 : 0));
}

// "max 100000" (no quota) or "200000 100000": the quota, then the period, in microseconds.
std::size_t unifiedLimit(const std::optional<std::string>& cpuMax) {
  if (!cpuMax) return 0;
  const auto fields = words(*cpuMax);
  if (fields.size() != 2 || fields[0] == "max") return 0;
  return cpusOf(decimal(fields[0]), decimal(fields[1]));
}

// cpu.cfs_quota_us is -1 without a quota, which reads as no number here.
std::size_t v1Limit(const std::optional<std::string>& quota, const std::optional<std::string>& period) {
  if (!quota || !period) return 0;
  const auto quotaWords = words(*quota);
  const auto periodWords = words(*period);
  if (quotaWords.size() != 1 || periodWords.size() != 1) return 0;
  return cpusOf(decimal(quotaWords[0]), decimal(periodWords[0]));
}

std::size_t smaller(std::size_t limit, std::size_t other) {
  if (other == 0) return limit;
  return limit == 0 ? other : std::min(limit, other);
}

struct Hierarchy {
  bool unified;
  // The process's group in it, as /proc/self/cgroup names it: "/" and the groups below.
  std::string group;
};

// The process's group in the unified hierarchy and in the one that holds the v1 "cpu"
// controller, where it has them. Lines are "id:controllers:path"; the unified one is
// "0::path". The path may hold further colons.
std::vector<Hierarchy> groupsOf(std::string_view cgroupText) {
  std::vector<Hierarchy> out;
  bool unified = false;
  bool v1 = false;
  for (std::string_view line : splitAt(cgroupText, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // A group outside the namespace's root shows with "/.." and is out of reach anyway.
    if (!path.starts_with('/') || path.find("/..") != std::string_view::npos) continue;
    if (!unified && id == "0" && controllers.empty()) {
      unified = true;
      out.push_back({true, std::string(path)});
    } else if (!v1 && hasToken(controllers, "cpu")) {
      v1 = true;
      out.push_back({false, std::string(path)});
    }
  }
  return out;
}

struct Mount {
  bool unified;
  std::string root;   // the group of the hierarchy that the mount shows at its point
  std::string point;  // where it is mounted
};

// Mounts of the unified hierarchy and of the v1 "cpu" controller. A line of mountinfo is
// "id parent major:minor root point options [optional fields...] - type source
// super-options".
std::vector<Mount> cgroupMounts(std::string_view mountinfo) {
  std::vector<Mount> out;
  for (std::string_view line : splitAt(mountinfo, '\n')) {
    const auto fields = splitAt(line, ' ');
    const auto dash = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
    if (fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool unified = type == "cgroup2";
    if (!unified && !(type == "cgroup" && hasToken(dash[3], "cpu"))) continue;
    Mount mount{unified, unescaped(fields[3]), unescaped(fields[4])};
    if (!mount.root.starts_with('/') || !mount.point.starts_with('/')) continue;
    out.push_back(std::move(mount));
  }
  return out;
}

// Where `group` lies below `root`, as a path that is empty or begins with "/"; nothing
// when it lies elsewhere.
std::optional<std::string> below(const std::string& group, std::string root) {
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return group == "/" ? std::string() : group;
  if (group == root) return std::string();
  if (group.starts_with(root) && group[root.size()] == '/') return group.substr(root.size());
  return std::nullopt;
}

// The smallest quota from the group at `relative` below the mount up to the mount's root.
std::size_t limitAlongPath(const ReadText& read, const Mount& mount, std::string relative) {
  // The mount point without a closing "/", so that the root mount is "".
  std::string_view point = mount.point;
  while (!point.empty() && point.back() == '/') point.remove_suffix(1);
  std::size_t limit = 0;
  for (;;) {
    const std::string directory = std::string(point) + relative + "/";
    if (mount.unified) {
      limit = smaller(limit, unifiedLimit(read(directory + "cpu.max")));
    } else {
      limit = smaller(limit,
                      v1Limit(read(directory + "cpu.cfs_quota_us"), read(directory + "cpu.cfs_period_us")));
    }
    if (relative.empty()) return limit;
    relative.resize(relative.rfind('/'));
  }
}

}  // namespace

std::size_t cgroupCpuLimit(const ReadText& read) {
  const auto cgroupText = read("/proc/self/cgroup");
  if (!cgroupText) return 0;
  const auto groups = groupsOf(*cgroupText);
  if (groups.empty()) return 0;
  const auto mountinfo = read("/proc/self/mountinfo");
  if (!mountinfo) return 0;
  std::size_t limit = 0;
  for (const Mount& mount : cgroupMounts(*mountinfo)) {
    for (const Hierarchy& hierarchy : groups) {
      if (hierarchy.unified != mount.unified) continue;
      if (auto relative = below(hierarchy.group, mount.root)) {
        limit = smaller(limit, limitAlongPath(read, mount, std::move(*relative)));
      }
    }
  }
  return limit;
}

}  // namespace platform
