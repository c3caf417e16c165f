// Reading a request head into a Request without copying it: the fields are views of the
// bytes read, with their names put into canonical form where they stand.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"

namespace platform::http::serving {

// Parses a request as bytes are handed to it (feed(), as basic_parser::put()). The fields
// of the head go into the request's headers as views of the bytes fed, except Host, which
// becomes the request's host (the first line of it; hostLines() counts them). The bytes
// fed must then stay where they are while the request is served. Body bytes are copied
// to where bodyInto() says, as a buffer body does: the parser stops with need_buffer
// when that room is full.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  std::size_t feed(std::span<char> bytes, boost::system::error_code& ec);
  void bodyInto(std::span<char> into) {
    bodyData_ = into.data();
    bodyRoom_ = into.size();
  }
  // Room of the last bodyInto() still free.
  std::size_t bodyRoom() const { return bodyRoom_; }

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  int hostLines() const { return hostLines_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, boost::system::error_code& ec) override {
    return takeBody(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                 boost::system::error_code& ec) override {
    return takeBody(data, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t takeBody(boost::beast::string_view data, boost::system::error_code& ec);

  Request& request_;
  // The bytes of the current feed(): values that lie elsewhere (a folded line, which the
  // parser joins in a buffer of its own) are copied.
  const char* fedBegin_ = nullptr;
  const char* fedEnd_ = nullptr;
  std::string_view method_;
  std::string_view target_;
  unsigned version_ = 11;
  int hostLines_ = 0;
  bool headDone_ = false;
  char* bodyData_ = nullptr;
  std::size_t bodyRoom_ = 0;
};

// True for the parser's verdicts on malformed bytes (not for a connection that ended
// between or inside messages).
bool isParseError(const boost::system::error_code& ec);

// Puts every field that shares its name (without regard to case) with an earlier one
// right after the last field of that name, the others keeping their order: how the
// fields of a request head are listed from then on. Costs O(n log n) for n fields.
void groupByName(std::vector<Headers::Field>& fields);

// Whether the connection stays open after the answer, as the head asks: by the first
// "Connection" field's tokens ("close" for HTTP/1.1, "keep-alive" for HTTP/1.0).
bool keepsAlive(const Headers& headers, unsigned version);

// A request whose body length cannot be told reliably is refused before anything of it
// is read, so that bytes hidden in its body can never be taken for a request of their
// own: "chunked" must be the final and only transfer coding, must not come with
// Content-Length, and HTTP/1.0 has no transfer codings at all. Returns the status of the
// refusal, 0 for a sound framing.
int framingRefusal(const Headers& headers, unsigned version);

}  // namespace platform::http::serving
