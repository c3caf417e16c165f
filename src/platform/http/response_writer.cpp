#include "platform/http/response_writer.hpp"

#include <exception>

#include <fmt/format.h>

#include "platform/log/console.hpp"
#include "platform/fault.hpp"

namespace platform::http {

ConnectionEnd::~ConnectionEnd() {
  for (auto& work : work_) {
    try {
      work();
    } catch (...) {
      writeStderr(
          fmt::format("http: panic at the end of a connection: {}\n", faultText(std::current_exception())));
    }
  }
}

}  // namespace platform::http
