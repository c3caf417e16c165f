#pragma once

#include "proxy/config_map.hpp"

namespace gateway {

// The two process-wide route tables: targets of plain HTTP forwarding and of WebSocket
// forwarding. They exist, empty, before the entry point runs, and live in memory only.
extern proxy::RouteTable httpConfigMap;
extern proxy::RouteTable wsConfigMap;

}  // namespace gateway
