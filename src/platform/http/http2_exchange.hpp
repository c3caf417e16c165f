#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"
#include "platform/net/stream.hpp"

namespace platform::http {

struct Http2ExchangeOptions {
  // "host:port" of the peer, for failure texts.
  std::string address;
  // Adds "accept-encoding: gzip" (the caller then decodes the answer).
  bool askForGzip = false;
  std::size_t maxResponseHeaderBytes = 1 << 20;
};

// Sends `request` as the one stream of a new HTTP/2 connection over `stream`, a TLS
// connection on which the peer agreed to "h2", and hands back the answer once its head
// has arrived, its body still to be read; the connection is closed once the body has
// been read to its end or closed.
//
// The request goes out with lower-cased names, without hop-by-hop headers ("te" only as
// "trailers"), with ":authority" from request.host (else the URL's host) and the body
// from request.body: a known length is declared in "content-length", an unknown one is
// not declared at all. The answer's names come back in canonical form and its reason is
// the standard phrase of its status; trailers are in the body's trailers() once it has
// ended. The body is read from the connection only as fast as the caller reads it: the
// flow-control window is given back as bytes are handed over, so at most one window
// (256 KiB) waits in memory per exchange.
//
// Failures: a stream the peer refuses or resets, a GOAWAY before the answer and broken
// framing are not operating-system level; a reset or broken connection is. Cancellation
// of the awaiting coroutine (its cancellation slot) closes the connection at once and
// yields the failure kCanceledText, here and in the body's readSome().
boost::asio::awaitable<RoundTripResult> roundTripHttp2(std::unique_ptr<net::Stream> stream,
                                                       OutboundRequest& request,
                                                       Http2ExchangeOptions options);

}  // namespace platform::http
