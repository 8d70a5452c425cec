#pragma once

// The mDNS responder: publishes one service instance (PTR, SRV, TXT and A
// records), announces it, answers queries for it and says goodbye when shut
// down. It follows the interfaces: started without one it waits for one, and
// it announces again on each interface that comes up. It probes for nothing
// and renames nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/discovery/dns_message.h"
#include "pkg/discovery/interface_watch.h"
#include "pkg/discovery/mdns_socket.h"
#include "pkg/net/interfaces.h"
#include "pkg/task/task.h"

namespace tessavox::discovery {

struct ServiceConfig {
  std::string Instance;  // "Kitchen"
  std::string Service;   // "_tessavox._tcp"
  std::string Domain;    // empty: "local."
  std::string HostName;  // empty: DefaultHostName()
  int Port = 0;
  std::vector<net::IP> IPs;  // IPv4 in either form become A records, other IPv6 AAAA
  std::vector<std::string> TXT;
  std::uint32_t TTL = 120;
};

// A described service, checked and in wire form.
struct Service {
  dns::Name instance;  // instance label, service type and domain
  dns::Name type;      // service type and domain
  dns::Name host;
  std::uint16_t port = 0;
  std::vector<net::IP> ips;
  std::vector<std::string> txt;
  std::uint32_t ttl = 120;
};

// A host name of our own under "local.", made from the machine's:
// "kitchen" gives "kitchen-tessavox.local.". Never the machine's own name
// there: the machine's own mDNS stack owns it, and would rename itself on
// seeing it claimed.
base::Result<std::string> DefaultHostName();

// Fails for what cannot be announced: an empty instance name or service
// type, a port outside 1..65535, names too long for DNS.
base::Result<Service> NewService(const ServiceConfig& config);

// The service's records with the lifetime given; 0 says goodbye.
dns::Message Announcement(const Service& service, std::uint32_t ttl);

struct Reply {
  dns::Message message;
  bool unicast = false;  // to the querier; else to the group, on the interface the query came in on
  bool delay = false;    // answers with a shared record: sent after a random 20-120 ms
};
// What to say to one received message; none when it asks nothing of ours.
// A query from a port other than 5353 is a one-shot (legacy) query: it gets
// a unicast reply with its ID and questions and lifetimes of at most 10 s.
std::optional<Reply> Answer(const Service& service, const dns::Message& query,
                            std::uint16_t sourcePort);

// The addresses to announce, asked again whenever the interfaces change.
using AddressSource = std::function<base::Result<std::vector<net::IP>>()>;

class Responder {
 public:
  // Opens the sockets and starts the responder's task; without an interface
  // to announce on it logs so and waits for one. Fails only when it cannot
  // watch the interfaces. Without `addresses` it keeps the service's.
  static base::Result<std::unique_ptr<Responder>> Start(Service service,
                                                        AddressSource addresses = {});
  ~Responder();  // Shutdown
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Says goodbye and ends the task. Idempotent.
  void Shutdown();

 private:
  struct Pending {
    task::Clock::time_point due;
    std::size_t socket = 0;
    int ifindex = 0;
    dns::Message message;
  };

  Responder(Service service, std::vector<std::unique_ptr<MdnsSocket>> sockets,
            std::unique_ptr<InterfaceWatch> watch, AddressSource addresses);
  void run();
  // Reopens the sockets and asks for the addresses again; true when what
  // the responder announces on, or what it announces, has changed.
  bool relink();
  void announce(std::uint32_t ttl);
  void handle(std::size_t socket, const Datagram& datagram);
  void sendPending(task::Clock::time_point now);
  // Leaves out what went to the group on that interface less than a second
  // ago; sends nothing when no answer is left.
  void multicast(std::size_t socket, int ifindex, dns::Message message, bool limited);
  void send(std::size_t socket, const dns::Message& message, const Endpoint* to, int ifindex);

  const std::unique_ptr<InterfaceWatch> watch_;
  const AddressSource addresses_;
  Wakeup stop_;
  std::once_flag shutdown_;
  // Owned by the task.
  Service service_;
  std::vector<std::unique_ptr<MdnsSocket>> sockets_;
  std::vector<Pending> pending_;
  std::map<std::string, task::Clock::time_point> lastMulticast_;
  std::minstd_rand random_;
  task::Task task_;
};

}  // namespace tessavox::discovery
