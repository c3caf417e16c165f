#include "route_tables.hpp"

namespace gateway {

proxy::RouteTable httpConfigMap;
proxy::RouteTable wsConfigMap;

RouteStore storeRoutes(const std::string& key, proxy::ConfigMap http, proxy::ConfigMap ws) {
  if (key.size() > kMaxRouteKeyLength) return RouteStore::keyTooLong;
  // Only the HTTP table, written first, checks the count, in one step with its store. The
  // WebSocket table gets a key only after the HTTP table took it and never loses one, so
  // it holds no key that the HTTP table lacks: it cannot be fuller, and it cannot refuse
  // a key that the HTTP table took. Two registrations racing for the last room never
  // leave a key in one table only.
  if (!httpConfigMap.storeWithin(kMaxRouteKeys, key, std::move(http))) return RouteStore::tooManyKeys;
  wsConfigMap.store(key, std::move(ws));
  return RouteStore::stored;
}

}  // namespace gateway
