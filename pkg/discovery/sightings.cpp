#include "pkg/discovery/sightings.h"

#include <vector>

#include "pkg/base/log.h"
#include "pkg/net/interfaces.h"

namespace tessavox::discovery {
namespace {

// Instances whose last logged sighting is remembered; past this many (a
// network full of passing servers) the memory starts afresh.
constexpr std::size_t kMaxLoggedServers = 256;

}  // namespace

void Sightings::Take(const ServiceEntry& e) {
  static const std::string wanted = std::string(".") + kServerServiceType + ".";
  if (e.Name.find(wanted) == std::string::npos) return;
  if (e.Goodbye) {
    // Back later, even where it was, is news again.
    logged_.erase(e.Name);
    replace(e.Name, nullptr);
    return;
  }
  if (!e.AddrV4 || e.Port == 0) return;
  auto info = std::make_shared<ServerInfo>(
      ServerInfo{e.Name, net::IPText(net::IP(e.AddrV4->begin(), e.AddrV4->end())), e.Port});
  logSighting(*info);
  replace(e.Name, std::move(info));
}

void Sightings::logSighting(const ServerInfo& info) {
  // Browsing runs for the life of the process and sees each server every
  // few seconds: only news is worth a line.
  auto it = logged_.find(info.Name);
  if (it != logged_.end() && it->second.first == info.Host && it->second.second == info.Port) {
    return;
  }
  if (it == logged_.end() && logged_.size() >= kMaxLoggedServers) logged_.clear();
  logged_[info.Name] = {info.Host, info.Port};
  base::Logf("Discovered server: {} at {}:{}", info.Name, info.Host, info.Port);
}

void Sightings::replace(const std::string& name, std::shared_ptr<ServerInfo> add) {
  // A reader may take a sighting while the queue is rebuilt: that one was
  // handed out before the change, as if it had been taken a moment earlier.
  std::vector<std::shared_ptr<ServerInfo>> waiting;
  while (auto info = queue_.TryRecv()) {
    if ((*info)->Name != name) waiting.push_back(std::move(*info));
  }
  if (add) {
    if (waiting.size() >= queue_.Capacity()) waiting.erase(waiting.begin());
    waiting.push_back(std::move(add));
  }
  for (auto& info : waiting) (void)queue_.TrySend(std::move(info));
}

}  // namespace tessavox::discovery
