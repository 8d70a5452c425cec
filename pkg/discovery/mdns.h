#pragma once

// Service discovery: the player's mDNS announcement and the browsing for
// servers, whose sightings wait on a bounded queue for the owner.

#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/discovery/browser.h"
#include "pkg/discovery/mdns_socket.h"
#include "pkg/discovery/sightings.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::discovery {

// kServerServiceType and ServerInfo come with the sightings.
inline constexpr const char* kPlayerServiceType = "_tessavox._tcp";

// What to announce.
struct Config {
  std::string ServiceName;  // the instance name: the player's friendly name
  int Port = 0;
  bool ServerMode = false;  // announce as a server instead of a player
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

  // Announces the configured instance until the manager's signal fires;
  // started without a network, once one comes up.
  base::Status Advertise();
  // Makes sure a browse loop runs and returns at once; never fails. The
  // manager keeps one loop, which every further call relies on.
  base::Status Browse();
  // The sightings: the newest of each instance, the one seen longest ago
  // first. A new sighting replaces what waits for its instance, a goodbye
  // takes it out; when the queue is full a new instance pushes out the
  // oldest sighting.
  task::Chan<std::shared_ptr<ServerInfo>>& Servers() { return servers_; }

 private:
  friend std::unique_ptr<Manager> NewManager(Config config);
  explicit Manager(Config config);

  void browseLoop();
  void forwardAnswers(task::Chan<ServiceEntry>& answers);

  const Config config_;
  const task::Signal cancel_;
  task::Chan<std::shared_ptr<ServerInfo>> servers_{10};
  task::Chan<std::shared_ptr<ClientInfo>> clients_{10};
  // Wakes the query under way when the signal fires.
  Wakeup stopQueries_;
  // Fed by the forwarders, one query after another on the one loop.
  Sightings sightings_{servers_};
  std::mutex mu_;
  bool browsing_ = false;  // guarded by mu_
  task::Group tasks_;
};

std::unique_ptr<Manager> NewManager(Config config);

}  // namespace tessavox::discovery
