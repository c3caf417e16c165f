#pragma once

#include <string_view>

#include "platform/http/context.hpp"
#include "platform/url.hpp"

namespace gateway::proxy {

// Prepares a request bound for the back end: marks the answer with "Cookie-Domain" (the
// target's host with its port, as written) and adds the cookies stored for that host as
// one more "Cookie" line after the client's own. A target URL that does not parse is
// answered 400 "Invalid URL" and nothing is added; the caller is not told.
boost::asio::awaitable<void> AddCookie(std::string_view proxyUrl, platform::http::ResponseWriter& writer,
                                       platform::http::Request& request);

// The same for a target URL parsed already, as far as it goes without waiting: returns
// false when the URL did not parse, and the caller then lets answerInvalidUrl() answer.
bool addCookieTo(const platform::url::ParsedUrl& target, platform::http::ResponseWriter& writer,
                 platform::http::Request& request);
boost::asio::awaitable<void> answerInvalidUrl(platform::http::ResponseWriter& writer);

// The capture stage, last before the dispatcher: after the rest of the chain returns,
// files the answer's Set-Cookie lines under its "Cookie-Domain" mark and, when that needs
// the file written, lets the answer go only once it is. Unmarked answers (those of local
// modules) capture nothing.
platform::http::Stage CookieMiddleware();

}  // namespace gateway::proxy
