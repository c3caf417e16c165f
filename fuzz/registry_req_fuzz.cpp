// Feeds arbitrary bytes to the registration body reader as a module's request body.
// Whatever the body, the reader must return either a request or an error text that can be
// sent back (never empty). A request it accepts must hold valid UTF-8 (bad bytes and lone
// surrogates are replaced), must come back unchanged when written out as JSON and read
// again, and must not change when more bytes follow it, since only the first value is
// read. Its port is judged as the port rule says, worked out here on the digits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text/json_writer.hpp"
#include "platform/text/text.hpp"
#include "registry_req.hpp"

namespace {

using gateway::readRegistryReq;
using gateway::RegistryReq;

// Several checks share each function here, and the optimiser merges their traps, so the
// stack alone would not say which one failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "registry_req: %s\n", what);
  __builtin_trap();
}

// 1..65535 in ASCII decimal, leading zeros allowed, worked out on the number's digits.
bool isPortNumber(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::string_view digits = s.substr(std::min(s.find_first_not_of('0'), s.size()));
  if (digits.empty() || digits.size() > 5) return false;
  return std::stoul(std::string(digits)) <= 65535;
}

bool sameReq(const RegistryReq& a, const RegistryReq& b) {
  return a.ModuleName == b.ModuleName && a.Port == b.Port;
}

RegistryReq accepted(const boost::system::result<RegistryReq, std::string>& result) {
  if (!result) fail("a body was refused");
  return *result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = readRegistryReq(body);
  if (!result) {
    if (result.error().empty()) fail("empty error text");
    return 0;
  }
  const RegistryReq& req = *result;
  if (!platform::isValidUtf8(req.ModuleName) || !platform::isValidUtf8(req.Port))
    fail("field not valid UTF-8");

  // Written back in the form a module sends, the request reads the same.
  platform::json::Writer w;
  w.beginObject();
  w.member("module_name", req.ModuleName);
  w.member("port", req.Port);
  w.endObject();
  if (!sameReq(accepted(readRegistryReq(w.text())), req)) {
    fail("request written as JSON reads back differently");
  }

  // An accepted value (an object or null) is complete: what follows it is never read.
  std::string longer(body);
  longer.append("]x\"");
  if (!sameReq(accepted(readRegistryReq(longer)), req)) {
    fail("bytes after the value changed the request");
  }

  if (gateway::isValidPort(req.Port) != isPortNumber(req.Port)) {
    fail("isValidPort disagrees with the port rule");
  }
  return 0;
}
