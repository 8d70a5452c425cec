#pragma once

// The mDNS test bed as tests use it (scripts/testbeds/mdns-netns.sh): the
// test process moves into a network namespace of its own, linked by two
// veth pairs to two peer namespaces, each with a private system bus and a
// real avahi-daemon. Nothing reaches the machine's own network.
//
//   static void SetUpTestSuite() or a global environment, on the main thread:
//     bed_ = std::move(*MdnsTestbed::Start());
//   ... auto seen = bed_->Browse(Peer::kFirst, "_tessavox._tcp");
//   ... auto kept = bed_->Publish(Peer::kFirst, {"-s", "Kitchen", "_tessavox-server._tcp",
//   "8927"});
//
// Start moves the calling thread only; threads it starts later inherit the
// namespace, so start the bed before any thread that should live in it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/device/testing/process.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/error.h"

namespace tessavox::discovery::testbed {

using device::testbeds::Child;

enum class Peer { kFirst, kSecond };

// One resolved service as avahi-browse reports it.
struct Browsed {
  std::string iface;
  std::string protocol;  // "IPv4" or "IPv6": the transport avahi saw it on
  std::string name;
  std::string type;
  std::string host;
  std::string address;
  int port = 0;
  std::string txt;  // quoted strings separated by blanks
};

class MdnsTestbed {
 public:
  // The addresses of the side under test, on the links to the first and the
  // second peer.
  static constexpr std::string_view kSelfFirst = "198.51.100.1";
  static constexpr std::string_view kSelfSecond = "203.0.113.1";
  static constexpr std::string_view kPeerFirst = "198.51.100.2";

  // Why the bed cannot be built on this machine (not root, network
  // namespaces refused); none when it can.
  static std::optional<std::string> Unavailable();
  static base::Result<std::unique_ptr<MdnsTestbed>> Start();
  // Moves the thread back, stops every daemon and removes the namespaces.
  ~MdnsTestbed();
  MdnsTestbed(const MdnsTestbed&) = delete;
  MdnsTestbed& operator=(const MdnsTestbed&) = delete;

  // avahi-browse -rpt: the resolved services of `type` that the peer's
  // avahi-daemon sees now.
  base::Result<std::vector<Browsed>> Browse(Peer peer, std::string_view type) const;
  // avahi-publish with these arguments; the publication stays while the
  // returned child lives.
  base::Result<std::unique_ptr<Child>> Publish(Peer peer, std::vector<std::string> args) const;
  // A new avahi-daemon in the peer, its cache empty.
  base::Status RestartAvahi(Peer peer);
  // Runs `ip` inside a namespace: "self", a peer ("p1", "p2") or a bare
  // one ("q1", "q2": a loopback that is down, no avahi).
  base::Status Ip(std::string_view side, std::vector<std::string> args) const;

  std::string NamespacePath(Peer peer) const;
  // The name and path of the namespace of a side, as for Ip.
  std::string NamespaceName(std::string_view side) const;
  std::string NamespacePath(std::string_view side) const;

 private:
  struct PeerDaemons {
    std::string ns;
    std::string hostName;
    std::unique_ptr<device::testbeds::TempDir> dir;
    std::unique_ptr<Child> bus;
    std::unique_ptr<Child> avahi;
  };
  MdnsTestbed(std::string name, int originalNetns)
      : name_(std::move(name)), original_(originalNetns) {}
  base::Status startAvahi(PeerDaemons& p);
  const PeerDaemons& peer(Peer p) const { return peers_[p == Peer::kFirst ? 0 : 1]; }

  std::string name_;
  int original_ = -1;
  bool moved_ = false;
  PeerDaemons peers_[2];
};

// Runs fn on a new thread inside the network namespace at `path`; an empty
// path gives a new namespace whose only interface is a loopback that is
// down. Threads that fn starts live there too. Returns once fn has.
void RunInNetns(const std::string& path, const std::function<void()>& fn);

}  // namespace tessavox::discovery::testbed
