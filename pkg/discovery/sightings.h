#pragma once

// What browsing hands the owner: the newest sighting of each server
// instance, on a bounded queue that the owner reads.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/discovery/browser.h"
#include "pkg/task/chan.h"

namespace tessavox::discovery {

inline constexpr const char* kServerServiceType = "_tessavox-server._tcp";

// One sighting of a server.
struct ServerInfo {
  std::string Name;  // full instance name, "Kitchen._tessavox-server._tcp.local."
  std::string Host;  // IPv4 address, dotted decimal
  int Port = 0;
};

using ServerQueue = task::Chan<std::shared_ptr<ServerInfo>>;

// Keeps one sighting per instance on the queue: the one seen longest ago
// first, a new sighting in place of what waits for its instance, nothing of
// an instance that said goodbye; when the queue is full a new instance
// pushes out the oldest sighting. Logs each instance when it is new or has
// moved. One producer at a time; readers take from the queue as they like.
class Sightings {
 public:
  explicit Sightings(ServerQueue& queue) : queue_(queue) {}
  Sightings(const Sightings&) = delete;
  Sightings& operator=(const Sightings&) = delete;

  // An entry of a query: a server's sighting or goodbye. What is not a
  // server, or has no IPv4 address or no port, is skipped.
  void Take(const ServiceEntry& entry);

 private:
  void logSighting(const ServerInfo& info);
  // Rebuilds the queue from what waits, less the instance's sightings, plus
  // `add` at the end when given.
  void replace(const std::string& name, std::shared_ptr<ServerInfo> add);

  ServerQueue& queue_;
  // Instance name -> the address and port last logged.
  std::map<std::string, std::pair<std::string, int>> logged_;
};

}  // namespace tessavox::discovery
