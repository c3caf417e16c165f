#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/persistent_map.hpp"
#include "platform/read_mostly.hpp"
#include "platform/url.hpp"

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

// A stored entry with its target parsed once, when it was stored, so that no request
// parses it again. Shared by every request that looks it up and never changed: a later
// store replaces the whole entry.
struct RouteEntry {
  explicit RouteEntry(ConfigMap entry) : config(std::move(entry)), target(config.ProxyUrl) {}

  ConfigMap config;
  platform::url::ParsedText target;
};

// A route table: route key to entry. Every request of every loop looks a key up, while
// only registrations write: lookups read a published snapshot without a lock, and a
// registration publishes a new one. A lookup copies the entry out, so a later change
// never alters a copy already taken. Snapshots share their unchanged entries: a store
// costs O(log n) whatever the size of the table, and so does a snapshot that a loop idle
// since still holds.
class RouteTable {
 public:
  std::optional<ConfigMap> lookup(std::string_view key) const {
    std::shared_ptr<const RouteEntry> entry = find(key);
    if (!entry) return std::nullopt;
    return entry->config;
  }

  // The stored entry itself, with its parsed target; nothing is copied but a pointer.
  std::shared_ptr<const RouteEntry> find(std::string_view key) const {
    return entries_.read([&](const Entries& entries) -> std::shared_ptr<const RouteEntry> {
      const std::shared_ptr<const RouteEntry>* entry = entries.find(key);
      return entry ? *entry : nullptr;
    });
  }

  // Stores the entry, replacing any entry with the same key.
  void store(std::string key, ConfigMap entry) {
    auto stored = std::make_shared<const RouteEntry>(std::move(entry));
    entries_.update([&](Entries& entries) { entries.insert_or_assign(std::move(key), stored); });
  }

  // Stores the entry unless the key is new and the table holds `maxKeys` keys already;
  // the check and the store are one step. Returns whether the entry was stored.
  bool storeWithin(std::size_t maxKeys, std::string key, ConfigMap entry) {
    auto stored = std::make_shared<const RouteEntry>(std::move(entry));
    return entries_.tryUpdate([&](Entries& entries) {
      if (entries.size() >= maxKeys && !entries.contains(key)) return false;
      entries.insert_or_assign(std::move(key), stored);
      return true;
    });
  }

  // Forgets every entry.
  void clear() {
    entries_.update([](Entries& entries) { entries.clear(); });
  }

 private:
  using Entries = platform::PersistentMap<std::string, std::shared_ptr<const RouteEntry>>;
  platform::ReadMostly<Entries> entries_;
};

}  // namespace gateway::proxy
