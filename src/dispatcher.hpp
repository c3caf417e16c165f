#pragma once

#include <memory>

#include "platform/http/access_log.hpp"
#include "platform/http/context.hpp"
#include "platform/http/engine.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/ws_proxy.hpp"

namespace gateway {

// Registration bodies are tiny; a longer one is refused rather than held in memory.
inline constexpr std::size_t kMaxRegistrationBody = 1 << 20;

// The handler behind the catch-all route: answers the health probe and module
// registrations itself and hands every other request to the WebSocket proxy when it
// asks for a WebSocket upgrade, else to the HTTP proxy.
platform::http::HandlerFunc dispatchRequest(std::shared_ptr<proxy::SimpleRpaHttpProxy> httpProxy,
                                            std::shared_ptr<proxy::SimpleRpaWsProxy> wsProxy);

// Where the stages of the gateway's chain write.
struct ChainOutputs {
  // Access lines for the console (colored when `consoleColor`) and for the log file.
  platform::http::TextOutput consoleAccess;
  bool consoleColor = false;
  platform::http::TextOutput logAccess;
  // Notices of faults a stage caught.
  platform::http::TextOutput faults;
};

// The gateway's whole chain: recovery, access lines, the private-network and
// cross-origin headers and the cookie relay in front of dispatchRequest() for every
// method and path.
std::unique_ptr<platform::http::Engine> newGatewayEngine(const ChainOutputs& outputs,
                                                         std::shared_ptr<proxy::SimpleRpaHttpProxy> httpProxy,
                                                         std::shared_ptr<proxy::SimpleRpaWsProxy> wsProxy);

// True for the paths the dispatcher answers itself: the health probe and registrations
// (prefixes: "/quorvel/healthz" is a probe too).
bool isControlPath(std::string_view path);

// True for a peer on the loopback network (127.0.0.0/8, ::1, IPv4-mapped loopback).
bool isLoopbackPeer(std::string_view remoteAddr);

// True for a Host value that names this machine by loopback: "localhost" (any case), an
// address in 127.0.0.0/8 or "[::1]", each with or without a port.
bool isLoopbackHost(std::string_view host);

}  // namespace gateway
