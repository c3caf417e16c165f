#pragma once

#include <stdexcept>
#include <string>

#include "platform/http/access_log.hpp"
#include "platform/http/context.hpp"

namespace platform::http {

// Raised by a handler that gives up on an answer it has begun (the body could not be
// copied): the recovery stage reports it and the connection is closed as it stands.
class AbandonAnswer : public std::runtime_error {
 public:
  AbandonAnswer() : std::runtime_error("net/http: abort Handler") {}
};

// The request line and headers of a request, as the fault report shows them, with the
// values of credentials ("Authorization", "Proxy-Authorization", "Cookie") masked.
std::string dumpRequestForReport(const Request& request);

// The recovery stage: a fault that unwinds the rest of the chain is reported on
// `output` and answered 500 with an empty body; when the answer had already begun, the
// status sent stands and the connection is closed with what was sent.
Stage recoveryStage(TextOutput output);

}  // namespace platform::http
