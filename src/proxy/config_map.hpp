#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace gateway::proxy {

// The values a request carries for later stages (the target URL among them).
using RequestValues = std::map<std::string, std::string, std::less<>>;

// What a message hook returns: a failure drops the message, an empty payload too;
// otherwise the type and payload are sent in place of the message read.
struct WsMsgHandlerResult {
  int messageType = 0;
  std::string payload;
  std::optional<std::string> error;
};

// A hook over one whole WebSocket message: the request's values, the message type
// (1 text, 2 binary) and the payload.
using WsMsgHandler =
    std::function<WsMsgHandlerResult(const RequestValues& context, int messageType, std::string payload)>;

// One route entry, held by value.
struct ConfigMap {
  std::string ProxyUrl;
  WsMsgHandler WsClientMsgHandler;
  WsMsgHandler WsServiceMsgHandler;
};

// A route table: route key to entry, guarded by a readers-writer lock. A lookup copies the
// entry out under the read lock, so a later change never alters a copy already taken.
class RouteTable {
 public:
  std::optional<ConfigMap> lookup(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Stores the entry, replacing any entry with the same key.
  void store(std::string key, ConfigMap entry) {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::move(key), std::move(entry));
  }

  // Forgets every entry.
  void clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ConfigMap, std::less<>> entries_;
};

}  // namespace gateway::proxy
