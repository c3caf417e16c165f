#pragma once

#include <cstddef>
#include <string>

#include "proxy/config_map.hpp"

namespace gateway {

// The two process-wide route tables: targets of plain HTTP forwarding and of WebSocket
// forwarding. They exist, empty, before the entry point runs, and live in memory only.
extern proxy::RouteTable httpConfigMap;
extern proxy::RouteTable wsConfigMap;

// A route key is one path segment; longer keys are not taken.
inline constexpr std::size_t kMaxRouteKeyLength = 255;
// Distinct keys a table holds at most, the two back-end keys included.
inline constexpr std::size_t kMaxRouteKeys = 10000;

enum class RouteStore {
  stored,       // both tables hold the entries
  keyTooLong,   // the key is over kMaxRouteKeyLength bytes; nothing stored
  tooManyKeys,  // the key is new and the tables hold kMaxRouteKeys keys; nothing stored
};

// Stores `http` under `key` in httpConfigMap, then `ws` in wsConfigMap, replacing entries
// with that key, unless a bound refuses the key: then neither table changes. A key that
// is present already is always taken.
RouteStore storeRoutes(const std::string& key, proxy::ConfigMap http, proxy::ConfigMap ws);

}  // namespace gateway
