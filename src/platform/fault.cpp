#include "platform/fault.hpp"

namespace platform {

std::string faultText(std::exception_ptr fault) noexcept {
  try {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown fault";
    }
  } catch (...) {
    // No memory for a copy of the text: a name short enough to need none.
    return "std::bad_alloc";
  }
}

}  // namespace platform
