/*
 * Browses for instances of one DNS-SD service over multicast DNS. Query sends a PTR question for
 * the service on every socket and interface, then receives packets until the deadline or a stop
 * wake, handing each parsed response to one Collector. The Collector keeps instances and hosts
 * across responses and applies goodbyes first, then PTR, SRV and TXT, then address records. For
 * each response it returns the goodbyes, the entries that became complete or changed, and
 * follow-up questions, which Query sends back out.
 */
#include "pkg/discovery/browser.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tessavox::discovery {
namespace {

// What one query keeps at most, whatever the network sends it.
constexpr std::size_t kMaxTracked = 256;

// An instance name has exactly one label more than the service, and its remaining labels must
// match the service's: a three-label service takes four-label instances.
bool isInstanceOf(const dns::Name& name, const dns::Name& service) {
  if (name.size() != service.size() + 1) return false;
  return dns::SameName(dns::Name(name.begin() + 1, name.end()), service);
}

template <class T>
void addUnique(std::vector<T>& list, const T& v) {
  // A linear search that keeps first-seen order, so front() of an address list is the first
  // address seen.
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

dns::Question questionFor(dns::Name name, std::uint16_t type, bool unicast = false) {
  return dns::Question{std::move(name), type, dns::kClassIN, unicast};
}

// Sends on every interface of every socket; true when one send succeeded.
bool sendAll(const std::vector<std::unique_ptr<MdnsSocket>>& sockets, const dns::Message& m,
             base::Error& lastError) {
  // A serialization failure stops before any send and is reported through lastError.
  auto packet = dns::Serialize(m);
  if (!packet) {
    lastError = packet.error();
    return false;
  }
  bool sent = false;
  for (const auto& s : sockets) {
    for (const int ifindex : s->Interfaces()) {
      // A failed send on one interface does not stop the others; lastError keeps only the last
      // failure.
      if (auto ok = s->SendGroup(*packet, ifindex); ok) {
        sent = true;
      } else {
        lastError = ok.error();
      }
    }
  }
  return sent;
}

}  // namespace

Collector::Collector(dns::Name service) : service_(std::move(service)) {}

// Returns the tracked instance, or adds one unless kMaxTracked are already kept, then nullptr so
// the record is ignored. A returned pointer lives only until instances_ next grows or is erased
// from.
Collector::Instance* Collector::instanceNamed(const dns::Name& name) {
  for (Instance& i : instances_) {
    if (dns::SameName(i.name, name)) return &i;
  }
  if (instances_.size() >= kMaxTracked) return nullptr;
  Instance fresh;
  fresh.name = name;
  instances_.push_back(std::move(fresh));
  return &instances_.back();
}

// With create false this only looks up, so address records attach only to hosts that some SRV
// record has named.
Collector::Host* Collector::hostNamed(const dns::Name& name, bool create) {
  for (Host& h : hosts_) {
    if (dns::SameName(h.name, name)) return &h;
  }
  if (!create || hosts_.size() >= kMaxTracked) return nullptr;
  Host fresh;
  fresh.name = name;
  hosts_.push_back(std::move(fresh));
  return &hosts_.back();
}

// forget drops the instance and records its name once, so a PTR and an SRV goodbye for one
// instance yield a single goodbye entry, even when the instance was never tracked.
void Collector::takeGoodbyes(const std::vector<const dns::Record*>& records, Step& step) {
  std::vector<dns::Name> gone;
  const auto forget = [&](const dns::Name& name) {
    std::erase_if(instances_, [&](const Instance& i) { return dns::SameName(i.name, name); });
    if (std::none_of(gone.begin(), gone.end(),
                     [&](const dns::Name& g) { return dns::SameName(g, name); })) {
      gone.push_back(name);
    }
  };
  for (const dns::Record* r : records) {
    if (const auto* ptr = std::get_if<dns::PtrData>(&r->data);
        ptr != nullptr && dns::SameName(r->name, service_) && isInstanceOf(ptr->target, service_)) {
      forget(ptr->target);
    } else if (const auto* srv = std::get_if<dns::SrvData>(&r->data);
               srv != nullptr && isInstanceOf(r->name, service_)) {
      // The goodbye of a port the instance has already left behind says
      // nothing about the one it moved to.
      const auto known = std::find_if(instances_.begin(), instances_.end(), [&](const Instance& i) {
        return dns::SameName(i.name, r->name);
      });
      // For example, a tracked instance on port 7000 that gets an SRV goodbye for port 6000 is
      // kept, and no goodbye is reported.
      if (known != instances_.end() && known->hasSrv &&
          (known->port != srv->port || !dns::SameName(known->hostName, srv->target))) {
        continue;
      }
      forget(r->name);
    }
  }
  for (const dns::Name& name : gone) {
    ServiceEntry e;
    e.Name = dns::NameText(name);
    e.Goodbye = true;
    step.goodbyes.push_back(std::move(e));
  }
}

Collector::Step Collector::Take(const dns::Message& response) {
  Step step;
  // Only successful standard-query responses count; anything else yields an empty step.
  if (!response.IsResponse() || response.Opcode() != 0 || response.Rcode() != 0) return step;
  std::vector<const dns::Record*> records;
  std::vector<const dns::Record*> goodbyes;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const dns::Record& r : *section) {
      if (r.rrclass != dns::kClassIN && r.rrclass != dns::kClassANY) continue;
      // A lifetime of 0 is a goodbye.
      (r.ttl > 0 ? records : goodbyes).push_back(&r);
    }
  }
  // Goodbyes first: a response that withdraws an old port and announces a
  // new one ends with the new.
  takeGoodbyes(goodbyes, step);
  // Instances first, then what describes them, then the addresses of their
  // hosts, whatever the order in the packet.
  for (const dns::Record* r : records) {
    if (const auto* ptr = std::get_if<dns::PtrData>(&r->data);
        ptr != nullptr && dns::SameName(r->name, service_) && isInstanceOf(ptr->target, service_)) {
      instanceNamed(ptr->target);
    }
  }
  for (const dns::Record* r : records) {
    // An SRV also registers its target host, so that host's A and AAAA records in the same packet
    // attach in the pass below.
    if (!isInstanceOf(r->name, service_)) continue;
    if (const auto* srv = std::get_if<dns::SrvData>(&r->data)) {
      if (Instance* i = instanceNamed(r->name)) {
        i->hasSrv = true;
        i->hostName = srv->target;
        i->port = srv->port;
        hostNamed(srv->target, true);
      }
    } else if (const auto* txt = std::get_if<dns::TxtData>(&r->data)) {
      // A TXT record replaces the stored strings as a whole.
      if (Instance* i = instanceNamed(r->name)) i->txt = txt->strings;
    }
  }
  for (const dns::Record* r : records) {
    Host* h = hostNamed(r->name, false);
    if (h == nullptr) continue;
    if (const auto* a = std::get_if<dns::AData>(&r->data)) addUnique(h->v4, a->addr);
    if (const auto* a = std::get_if<dns::AaaaData>(&r->data)) addUnique(h->v6, a->addr);
  }

  for (Instance& i : instances_) {
    if (!i.hasSrv) {
      // askedSrv ensures SRV and TXT are asked once per instance, not on every response until they
      // arrive.
      if (!i.askedSrv) {
        step.followUps.push_back(questionFor(i.name, dns::kTypeSRV));
        step.followUps.push_back(questionFor(i.name, dns::kTypeTXT));
        i.askedSrv = true;
      }
      continue;
    }
    // Recreated if it was never added; when the host list is full, the instance waits.
    Host* h = hostNamed(i.hostName, true);
    if (h == nullptr) continue;
    // An IPv6 answer alone leaves the IPv4 address to come, usually in the
    // host's answer over IPv4 a moment later; asked for in case it does not.
    if (h->v4.empty() && !h->askedV4) {
      step.followUps.push_back(questionFor(h->name, dns::kTypeA));
      h->askedV4 = true;
    }
    if (h->v4.empty() && h->v6.empty()) continue;
    Instance::Delivered now{i.hostName, i.port, std::nullopt};
    if (!h->v4.empty()) now.v4 = h->v4.front();
    // Only host, port and first IPv4 address are compared, so a change only in IPv6 or TXT does
    // not deliver the entry again.
    if (i.delivered && dns::SameName(i.delivered->hostName, now.hostName) &&
        i.delivered->port == now.port && i.delivered->v4 == now.v4) {
      continue;
    }
    ServiceEntry e;
    e.Name = dns::NameText(i.name);
    e.Host = dns::NameText(i.hostName);
    e.AddrV4 = now.v4;
    if (!h->v6.empty()) e.AddrV6 = h->v6.front();
    e.Port = i.port;
    e.InfoFields = i.txt;
    i.delivered = std::move(now);
    step.complete.push_back(std::move(e));
  }
  return step;
}

base::Status Query(const QueryParams& params) {
  // Service labels followed by domain labels; empty only when both inputs give no labels.
  const dns::Name service =
      dns::Concat(dns::SplitName(params.Service), dns::SplitName(params.Domain));
  if (service.empty()) return base::Fail("mdns query: no service type");
  auto sockets = OpenMdnsSockets(!params.DisableIPv4, !params.DisableIPv6);
  if (!sockets) return base::Fail(sockets.error());
  const auto deadline = task::Clock::now() + params.Timeout;

  dns::Message ask;
  ask.questions.push_back(questionFor(service, dns::kTypePTR, params.WantUnicastResponse));
  base::Error sendError("mdns query: nothing sent");
  // The query fails only when no send on any interface succeeded.
  if (!sendAll(*sockets, ask, sendError)) return base::Fail(sendError);

  Collector collector(service);
  for (;;) {
    auto ready = WaitReadable(*sockets, params.Stop, deadline);
    if (!ready) return base::Fail(ready.error());
    // A stop wake ends the query as a success, like reaching the deadline.
    if (ready->woken) return {};
    if (ready->readable.empty() && task::Clock::now() >= deadline) return {};
    for (const std::size_t i : ready->readable) {
      MdnsSocket& s = *(*sockets)[i];
      // Each readable socket is drained until Receive yields nothing or fails.
      for (;;) {
        auto d = s.Receive();
        if (!d || !*d) break;
        // Packets not sent to the group are kept only when the socket judges their source to be
        // on-link.
        if (!(*d)->toGroup && !s.OnLink(**d)) continue;
        auto message = dns::Parse((*d)->data);
        if (!message) continue;
        Collector::Step step = collector.Take(*message);
        if (params.Entries != nullptr) {
          for (auto* list : {&step.goodbyes, &step.complete}) {
            // TrySend results are discarded, so an entry it does not take is not offered again.
            for (ServiceEntry& e : *list) (void)params.Entries->TrySend(e);
          }
        }
        if (!step.followUps.empty()) {
          dns::Message more;
          // All follow-ups of one response go out as one message, and a failed send here does not
          // end the query.
          more.questions = std::move(step.followUps);
          (void)sendAll(*sockets, more, sendError);
        }
      }
    }
  }
}

}  // namespace tessavox::discovery
