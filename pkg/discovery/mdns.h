#pragma once

// Service discovery: the player's mDNS announcement and the browsing for
// servers, whose sightings wait on a bounded queue for the owner.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/discovery/browser.h"
#include "pkg/discovery/mdns_socket.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::discovery {

inline constexpr const char* kPlayerServiceType = "_tessavox._tcp";
inline constexpr const char* kServerServiceType = "_tessavox-server._tcp";

// What to announce.
struct Config {
  std::string ServiceName;  // the instance name: the player's friendly name
  int Port = 0;
  bool ServerMode = false;  // announce as a server instead of a player
};

// One sighting of a server.
struct ServerInfo {
  std::string Name;  // full instance name, "Kitchen._tessavox-server._tcp.local."
  std::string Host;  // IPv4 address, dotted decimal
  int Port = 0;
};

// A found player; nothing fills it yet.
struct ClientInfo {
  std::string Instance;
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string Path;
};

class Manager {
 public:
  // Fires the manager's signal and waits for its tasks: the announcement
  // says goodbye and the browsing stops. In the program the manager lives
  // until the process ends.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Announces the configured instance until the manager's signal fires.
  base::Status Advertise();
  // Makes sure a browse loop runs and returns at once; never fails. The
  // manager keeps one loop, which every further call relies on.
  base::Status Browse();
  // The sightings, oldest first. When the queue is full a new sighting
  // pushes out the oldest, so what waits stays recent.
  task::Chan<std::shared_ptr<ServerInfo>>& Servers() { return servers_; }

 private:
  friend std::unique_ptr<Manager> NewManager(Config config);
  explicit Manager(Config config);

  void browseLoop();
  void forwardAnswers(task::Chan<ServiceEntry>& answers);
  void offer(std::shared_ptr<ServerInfo> info);
  // Logs a sighting when its instance is new or has moved.
  void logSighting(const ServerInfo& info);

  const Config config_;
  const task::Signal cancel_;
  task::Chan<std::shared_ptr<ServerInfo>> servers_{10};
  task::Chan<std::shared_ptr<ClientInfo>> clients_{10};
  // Wakes the query under way when the signal fires.
  Wakeup stopQueries_;
  // Instance name -> the address and port last logged. Only the forwarders
  // touch it, one query after another on the one loop.
  std::map<std::string, std::pair<std::string, int>> logged_;
  std::mutex mu_;
  bool browsing_ = false;  // guarded by mu_
  task::Group tasks_;
};

std::unique_ptr<Manager> NewManager(Config config);

}  // namespace tessavox::discovery
