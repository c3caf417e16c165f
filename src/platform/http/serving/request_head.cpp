#include "platform/http/serving/request_head.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace platform::http::serving {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Fields that the server's fields container refused (a name or value that does not fit
// 16 bits with its separators); they count as a header block too large, like any other.
constexpr std::size_t kMaxFieldPart = 0xFFFF - 2;

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equalsIgnoreCase(a, b);
}

}  // namespace

std::size_t RequestParser::feed(std::span<char> bytes, error_code& ec) {
  fedBegin_ = bytes.data();
  fedEnd_ = bytes.data() + bytes.size();
  return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code&) {
  method_ = view(method);
  target_ = view(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  if (name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
    ec = bhttp::error::header_limit;
    return;
  }
  // A trailer of a chunked body: read past.
  if (headDone_) return;
  if (sameName(view(name), "Host")) {
    if (hostLines_++ == 0) request_.host.assign(value.data(), value.size());
    return;
  }
  // The name stands in the caller's bytes, which the parser has read past.
  canonicalizeTokenName(std::span<char>(const_cast<char*>(name.data()), name.size()));
  std::string_view kept = view(value);
  if (!kept.empty() && (kept.data() < fedBegin_ || kept.data() + kept.size() > fedEnd_)) {
    kept = request_.headers.keep(kept);
  }
  request_.headers.addView(view(name), kept);
}

std::size_t RequestParser::takeBody(boost::beast::string_view data, error_code& ec) {
  if (bodyData_ == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(data.size(), bodyRoom_);
  std::memcpy(bodyData_, data.data(), n);
  bodyData_ += n;
  bodyRoom_ -= n;
  if (n < data.size()) ec = bhttp::error::need_buffer;
  return n;
}

bool isParseError(const error_code& ec) {
  static const auto& parseErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == parseErrors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

void groupByName(std::vector<Headers::Field>& fields) {
  const std::size_t n = fields.size();
  if (n < 2) return;
  // Names compare without regard to case; those of a head are canonical already, so equal
  // bytes settle it, and most pairs differ in length.
  auto same = [](const Headers::Field& a, const Headers::Field& b) { return sameName(a.name, b.name); };
  if (n <= 32) {
    bool repeated = false;
    for (std::size_t i = 0; i < n && !repeated; ++i) {
      for (std::size_t j = i + 1; j < n && !repeated; ++j) repeated = same(fields[i], fields[j]);
    }
    if (!repeated) return;
  }
  // Each field's rank is the place of the first field of its name; a stable order by
  // rank groups the names where their first field stands.
  std::vector<std::size_t> byName(n);
  std::iota(byName.begin(), byName.end(), std::size_t{0});
  std::stable_sort(byName.begin(), byName.end(), [&](std::size_t a, std::size_t b) {
    return lessIgnoreCase(fields[a].name, fields[b].name);
  });
  std::vector<std::size_t> rank(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool first = i == 0 || !same(fields[byName[i - 1]], fields[byName[i]]);
    rank[byName[i]] = first ? byName[i] : rank[byName[i - 1]];
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<Headers::Field> grouped;
  grouped.reserve(n);
  for (std::size_t i : order) grouped.push_back(fields[i]);
  fields = std::move(grouped);
}

bool keepsAlive(const Headers& headers, unsigned version) {
  for (const auto& f : headers.fields()) {
    if (!sameName(f.name, "Connection")) continue;
    bhttp::token_list tokens{boost::beast::string_view(f.value.data(), f.value.size())};
    return version < 11 ? tokens.exists("keep-alive") : !tokens.exists("close");
  }
  return version >= 11;
}

int framingRefusal(const Headers& headers, unsigned version) {
  bool transferEncoding = false;
  bool contentLength = false;
  std::vector<std::string_view> codings;
  for (const auto& field : headers.fields()) {
    if (sameName(field.name, "Content-Length")) {
      contentLength = true;
      continue;
    }
    if (!sameName(field.name, "Transfer-Encoding")) continue;
    transferEncoding = true;
    forEachListItem(field.value, " \t", [&](std::string_view token) { codings.push_back(token); });
  }
  if (!transferEncoding) return 0;
  if (version < 11 || contentLength) return 400;
  if (codings.empty() || !equalsIgnoreCase(codings.back(), "chunked")) return 400;
  auto chunked = std::count_if(codings.begin(), codings.end(),
                               [](std::string_view c) { return equalsIgnoreCase(c, "chunked"); });
  if (chunked > 1) return 400;
  // Codings under "chunked" (gzip, chunked) are sound framing, but this server does not
  // decode them.
  if (codings.size() > 1) return 501;
  return 0;
}

}  // namespace platform::http::serving
