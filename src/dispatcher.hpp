#pragma once

#include <memory>

#include "platform/http/context.hpp"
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

// True for a peer on the loopback network (127.0.0.0/8, ::1, IPv4-mapped loopback).
bool isLoopbackPeer(std::string_view remoteAddr);

}  // namespace gateway
