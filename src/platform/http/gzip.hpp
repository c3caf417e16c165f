#pragma once

#include <memory>

#include "platform/http/client.hpp"

namespace platform::http {

// A body that inflates a gzip-encoded body as it is read.
std::unique_ptr<ResponseBody> makeGzipBody(std::unique_ptr<ResponseBody> compressed);

}  // namespace platform::http
