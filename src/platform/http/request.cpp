/*
 * Provides the stateless empty body, the loop that drains a body into a string, and the splitting
 * of a request-target into path, query and authority. The drain loop depends on the body
 * signalling its end with the eof error, not with a zero-byte read.
 */
#include "platform/http/request.hpp"

#include <optional>
#include <utility>

#include <boost/asio/error.hpp>

#include "platform/url.hpp"

namespace platform::http {

namespace {

class EmptyBody final : public Body {
 public:
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char>) override {
    co_return std::pair{boost::system::error_code(boost::asio::error::eof), std::size_t{0}};
  }
};

}  // namespace

Body& emptyBody() {
  // The static object outlives the requests whose body pointer defaults to it.
  static EmptyBody empty;
  return empty;
}

boost::asio::awaitable<boost::system::error_code> readAll(Body& body, std::string& out) {
  char chunk[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await body.readSome(chunk);
    // Bytes are appended before the error is looked at, so data that arrives together with eof or
    // a failure is kept. After a failure `out` holds what was read until then.
    out.append(chunk, n);
    if (ec == boost::asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

// The request's method must be set before this call, because a target with no scheme and no
// leading slash is accepted for CONNECT alone. `authority` may be null, and it is left as it was
// for the origin form and "*".
bool parseRequestTarget(std::string_view target, Request& request, std::string* authority) {
  request.path.clear();
  request.rawPath.clear();
  request.rawQuery.clear();
  if (target.empty()) return false;
  if (target == "*") {
    // Both were cleared above; appending keeps GCC 12 from mistaking the copy of a
    // literal for an overflow.
    request.path.push_back('*');
    request.rawPath.push_back('*');
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
      // The authority form of CONNECT: a host and a port, no path.
      if (request.method == "CONNECT" && target.find('/') == std::string_view::npos) {
        if (authority) *authority = std::string(target);
        return true;
      }
      return false;
    }
    rest = target.substr(schemeEnd + 3);
    auto pathStart = rest.find_first_of("/?");
    if (authority) *authority = std::string(rest.substr(0, pathStart));
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  auto q = rest.find('?');
  std::string_view escaped = rest.substr(0, q);
  if (q != std::string_view::npos) request.rawQuery = std::string(rest.substr(q + 1));
  request.rawPath = std::string(escaped);
  // Decoding comes after the split at "?", so "/a%3Fb" gives the path "/a?b" and no query.
  std::optional<std::string> decoded = url::percentDecode(escaped);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

}  // namespace platform::http
