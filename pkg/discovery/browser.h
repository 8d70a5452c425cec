#pragma once

// The mDNS browser: one query for a service type, which asks for the
// instances (PTR), follows up with SRV, TXT and A questions for what the
// answers left out, and hands over each instance once it knows its port and
// an address, again when its port, host or IPv4 address changes, and its
// goodbye. What one instance's answers say is merged across packets: a host
// answers over IPv4 and IPv6 apart, in either order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/discovery/dns_message.h"
#include "pkg/discovery/mdns_socket.h"
#include "pkg/task/chan.h"

namespace tessavox::discovery {

struct ServiceEntry {
  std::string Name;  // full instance name, "Kitchen._tessavox-server._tcp.local."
  std::string Host;  // the SRV target
  std::optional<dns::IPv4> AddrV4;
  std::optional<dns::IPv6> AddrV6;
  int Port = 0;
  std::vector<std::string> InfoFields;  // TXT strings
  // The instance has said goodbye; only Name is set.
  bool Goodbye = false;
};

struct QueryParams {
  std::string Service;  // "_tessavox-server._tcp"
  std::string Domain;   // "local"
  std::chrono::nanoseconds Timeout{};
  // Complete entries and goodbyes are put here in the order they were
  // learnt, without waiting; one that finds it full is not delivered.
  task::Chan<ServiceEntry>* Entries = nullptr;
  bool WantUnicastResponse = false;
  bool DisableIPv4 = false;
  bool DisableIPv6 = false;
  const Wakeup* Stop = nullptr;  // ends the query early once notified
};

// Runs one query until its time limit, or until Stop; fails when no socket
// can be opened or the question cannot be sent at all.
base::Status Query(const QueryParams& params);

// What one query has learnt, fed response by response.
class Collector {
 public:
  explicit Collector(dns::Name service);

  struct Step {
    // Instances that said goodbye, whether or not this query had seen them;
    // they come before what the same response announces.
    std::vector<ServiceEntry> goodbyes;
    // An entry when it becomes complete, and again when its port, host or
    // IPv4 address changes.
    std::vector<ServiceEntry> complete;
    std::vector<dns::Question> followUps;
  };
  Step Take(const dns::Message& response);

 private:
  struct Instance {
    dns::Name name;
    bool hasSrv = false;
    dns::Name hostName;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    bool askedSrv = false;
    // What was last handed over; none before the first time.
    struct Delivered {
      dns::Name hostName;
      std::uint16_t port = 0;
      std::optional<dns::IPv4> v4;
    };
    std::optional<Delivered> delivered;
  };
  struct Host {
    dns::Name name;
    std::vector<dns::IPv4> v4;
    std::vector<dns::IPv6> v6;
    bool askedV4 = false;
  };
  void takeGoodbyes(const std::vector<const dns::Record*>& records, Step& step);
  // None once the query tracks as many as it keeps.
  Instance* instanceNamed(const dns::Name& name);
  Host* hostNamed(const dns::Name& name, bool create);

  const dns::Name service_;
  std::vector<Instance> instances_;
  std::vector<Host> hosts_;
};

}  // namespace tessavox::discovery
