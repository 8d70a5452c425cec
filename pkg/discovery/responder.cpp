/*
 * Builds one service's mDNS records, decides how to answer each query, and runs the task that
 * sends them. NewService checks a configuration and turns it into a Service. Answer turns a parsed
 * query into a Reply, either unicast or to the group, and marks which group replies wait a random
 * delay. Responder::Start opens the sockets and runs run() on its own task. run() waits for
 * traffic, due announcements, due delayed replies or interface changes, and hands each datagram to
 * handle(), which sends a reply now, queues it in pending_, or multicasts it. pending_ and
 * lastMulticast_ name sockets by their index in sockets_, so relink() clears both whenever it
 * replaces the sockets.
 */
#include "pkg/discovery/responder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "pkg/base/log.h"

namespace tessavox::discovery {
namespace {

using namespace std::chrono_literals;

// RFC 6762: at least two announcements a second apart; a third makes a
// lost packet harmless.
constexpr std::array<std::chrono::milliseconds, 3> kAnnounceAt = {0ms, 1000ms, 3000ms};
// Upper bound on every lifetime in a reply to a one-shot query from a port other than 5353.
constexpr std::uint32_t kLegacyTTL = 10;
// Minimum gap between two limited group sends of the same record on the same socket and interface.
constexpr auto kMulticastSpacing = 1s;
// Interfaces change in bursts (a link, then its addresses): looked at once
// they have settled.
constexpr auto kSettle = 200ms;

// Built on first use and shared by every later call; both the question match and the enumeration
// PTR record use it.
const dns::Name& servicesName() {
  static const dns::Name name = {"_services", "_dns-sd", "_udp", "local"};
  return name;
}

// Appended to the machine's first label, so the announced host is never the machine's own name; it
// is 9 bytes long.
constexpr std::string_view kOwnHostSuffix = "-tessavox";
// A DNS label holds at most 63 bytes.
constexpr std::size_t kMaxLabel = 63;

// `unique` sets the cache-flush bit. PTR records pass false because they are shared. Answer later
// delays group replies that hold any record with the bit clear.
dns::Record recordFor(dns::Name name, std::uint16_t type, bool unique, std::uint32_t ttl) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.cacheFlush = unique;
  r.ttl = ttl;
  return r;
}

dns::Record ptrRecord(const Service& s, std::uint32_t ttl) {
  dns::Record r = recordFor(s.type, dns::kTypePTR, false, ttl);
  r.data = dns::PtrData{s.instance};
  return r;
}

dns::Record srvRecord(const Service& s, std::uint32_t ttl) {
  dns::Record r = recordFor(s.instance, dns::kTypeSRV, true, ttl);
  r.data = dns::SrvData{0, 0, s.port, s.host};
  return r;
}

dns::Record txtRecord(const Service& s, std::uint32_t ttl) {
  dns::Record r = recordFor(s.instance, dns::kTypeTXT, true, ttl);
  r.data = dns::TxtData{s.txt};
  return r;
}

std::vector<dns::Record> addressRecords(const Service& s, std::uint16_t type, std::uint32_t ttl) {
  std::vector<dns::Record> out;
  for (const net::IP& ip : s.ips) {
    const auto v4 = net::ToIPv4(ip);
    if (v4 && (type == dns::kTypeA || type == dns::kTypeANY)) {
      dns::Record r = recordFor(s.host, dns::kTypeA, true, ttl);
      r.data = dns::AData{*v4};
      out.push_back(std::move(r));
    } else if (!v4 && ip.size() == 16 && (type == dns::kTypeAAAA || type == dns::kTypeANY)) {
      dns::Record r = recordFor(s.host, dns::kTypeAAAA, true, ttl);
      dns::AaaaData a;
      std::copy(ip.begin(), ip.end(), a.addr.begin());
      r.data = a;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// A question for ANY matches every type.
bool asks(const dns::Question& q, std::uint16_t type) {
  return q.type == type || q.type == dns::kTypeANY;
}

bool contains(const std::vector<dns::Record>& list, const dns::Record& r) {
  return std::any_of(list.begin(), list.end(),
                     [&](const dns::Record& x) { return dns::SameRecordData(x, r); });
}

// Keeps a list free of duplicates when several questions yield the same record, for example SRV
// asked for directly and also sent along with a browse.
void addOnce(std::vector<dns::Record>& list, dns::Record r) {
  if (!contains(list, r)) list.push_back(std::move(r));
}

// Identifies a record on one interface of one socket, whatever its lifetime.
// The record's wire form (lifetime aside) and where it went, as bytes.
std::string multicastKey(std::size_t socket, int ifindex, const dns::Record& r) {
  dns::Message m;
  m.answers.push_back(r);
  // The lifetime is zeroed before serializing, so a goodbye and a normal send of the same record
  // share one key.
  m.answers.back().ttl = 0;
  // When serialization fails the wire is empty, so the key holds only the socket and interface
  // bytes.
  const std::vector<std::uint8_t> wire = dns::Serialize(m).value_or(std::vector<std::uint8_t>{});
  std::string key(wire.begin(), wire.end());
  key.push_back(static_cast<char>(socket));
  // The interface index is appended as four bytes, low byte first. Index 2, for example, adds 2,
  // 0, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) {
    key.push_back(static_cast<char>(static_cast<unsigned>(ifindex) >> shift));
  }
  return key;
}

// Stands in as the socket list when OpenMdnsSockets fails, so the responder still starts and waits
// for an interface.
std::vector<std::unique_ptr<MdnsSocket>> NoSockets() { return {}; }

void logNoInterface(const base::Error& why) {
  base::Logf("No network interface to announce on yet: {}", why.Message());
}

}  // namespace

base::Result<std::string> DefaultHostName() {
  // One byte is kept back from gethostname, so the zeroed buffer stays terminated even when the
  // name is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(fmt::format("host name: {}", std::strerror(errno)));
  }
  // The first label alone: "board.example.com" and "board.local" are board.
  std::string label(buf, std::strcspn(buf, "."));
  if (label.empty()) return base::Fail("host name is empty");
  // Keeps label plus suffix within one label: 63 - 9 = 54. A 60-byte name is cut to 54 bytes and
  // becomes exactly 63 with the suffix.
  label.resize(std::min(label.size(), kMaxLabel - kOwnHostSuffix.size()));
  // The trailing dot makes the name fully qualified.
  return label + std::string(kOwnHostSuffix) + ".local.";
}

base::Result<Service> NewService(const ServiceConfig& config) {
  if (config.Instance.empty()) return base::Fail("missing service instance name");
  if (config.Instance.size() > 63)
    return base::Fail("service instance name is longer than 63 bytes");
  const dns::Name type = dns::SplitName(config.Service);
  if (type.empty()) return base::Fail("missing service name");
  if (config.Port <= 0) return base::Fail("missing service port");
  if (config.Port > 65535)
    return base::Fail(fmt::format("service port {} out of range", config.Port));
  const dns::Name domain = dns::SplitName(config.Domain.empty() ? "local." : config.Domain);
  std::string host = config.HostName;
  if (host.empty()) {
    auto h = DefaultHostName();
    if (!h) return base::Fail(h.error());
    host = *h;
  }
  Service s;
  // "_tessavox._tcp" joined with the default domain gives "_tessavox._tcp.local.".
  s.type = dns::Concat(type, domain);
  // The instance is one label, kept whole even when it contains dots.
  s.instance = dns::Concat({config.Instance}, s.type);
  s.host = dns::SplitName(host);
  // Catches a HostName that splits into no labels at all.
  if (s.host.empty()) return base::Fail("missing host name");
  s.port = static_cast<std::uint16_t>(config.Port);
  s.ips = config.IPs;
  s.txt = config.TXT;
  s.ttl = config.TTL;
  // What the wire cannot carry shows here, once.
  if (auto wire = dns::Serialize(Announcement(s, s.ttl)); !wire) return base::Fail(wire.error());
  return s;
}

// Records come in this order: PTR, SRV, TXT, then addresses. run() sends this with ttl 0 on
// shutdown as the goodbye.
dns::Message Announcement(const Service& service, std::uint32_t ttl) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers.push_back(ptrRecord(service, ttl));
  m.answers.push_back(srvRecord(service, ttl));
  m.answers.push_back(txtRecord(service, ttl));
  for (dns::Record& r : addressRecords(service, dns::kTypeANY, ttl))
    m.answers.push_back(std::move(r));
  return m;
}

std::optional<Reply> Answer(const Service& s, const dns::Message& query, std::uint16_t sourcePort) {
  // Only standard queries are answered: not responses, opcode 0 and rcode 0.
  if (query.IsResponse() || query.Opcode() != 0 || query.Rcode() != 0) return std::nullopt;
  const bool legacy = sourcePort != kMdnsPort;
  std::vector<dns::Record> answers;
  std::vector<dns::Record> extra;
  // Stays true only when every question that added an answer had its unicast-response bit set. A
  // question that added nothing, or only duplicates, does not count either way.
  bool allUnicast = true;
  for (const dns::Question& q : query.questions) {
    if (q.qclass != dns::kClassIN && q.qclass != dns::kClassANY) continue;
    const std::size_t before = answers.size();
    if (dns::SameName(q.name, s.type) && asks(q, dns::kTypePTR)) {
      addOnce(answers, ptrRecord(s, s.ttl));
      // What a browser asks next comes along (RFC 6763, section 12.1).
      addOnce(extra, srvRecord(s, s.ttl));
      addOnce(extra, txtRecord(s, s.ttl));
      for (dns::Record& r : addressRecords(s, dns::kTypeANY, s.ttl)) addOnce(extra, std::move(r));
    }
    if (dns::SameName(q.name, servicesName()) && asks(q, dns::kTypePTR)) {
      dns::Record r = recordFor(servicesName(), dns::kTypePTR, false, s.ttl);
      r.data = dns::PtrData{s.type};
      addOnce(answers, std::move(r));
    }
    if (dns::SameName(q.name, s.instance)) {
      if (asks(q, dns::kTypeSRV)) {
        addOnce(answers, srvRecord(s, s.ttl));
        // The SRV target's addresses come along, because a resolver needs them next.
        for (dns::Record& r : addressRecords(s, dns::kTypeANY, s.ttl)) addOnce(extra, std::move(r));
      }
      if (asks(q, dns::kTypeTXT)) addOnce(answers, txtRecord(s, s.ttl));
    }
    if (dns::SameName(q.name, s.host)) {
      // The question's own type is passed, so an A question gets only A records. An AAAA question
      // for a service with only IPv4 addresses gets nothing.
      for (dns::Record& r : addressRecords(s, q.type, s.ttl)) addOnce(answers, std::move(r));
    }
    if (answers.size() > before && !q.unicastResponse) allUnicast = false;
  }
  // Known answers the querier holds for at least half their lifetime are
  // not repeated (RFC 6762, section 7.1).
  std::erase_if(answers, [&](const dns::Record& r) {
    return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
      // With s.ttl 120 the threshold is 60: a known answer listed with ttl 60 suppresses the
      // record, one with 59 does not.
      return dns::SameRecordData(k, r) && k.ttl >= r.ttl / 2;
    });
  });
  // When nothing is left to answer, no reply is sent, even if extras remain.
  if (answers.empty()) return std::nullopt;
  std::erase_if(extra, [&](const dns::Record& r) { return contains(answers, r); });

  Reply reply;
  reply.message.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  reply.message.answers = std::move(answers);
  reply.message.additionals = std::move(extra);
  // A one-shot query always gets a unicast reply, whatever its question bits say.
  reply.unicast = legacy || allUnicast;
  if (legacy) {
    // A one-shot querier matches the reply by its ID and questions, so both are copied from the
    // query.
    reply.message.id = query.id;
    reply.message.questions = query.questions;
    for (auto* section : {&reply.message.answers, &reply.message.additionals}) {
      for (dns::Record& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTTL);
        // The cache-flush bit is cleared in legacy replies, along with the 10 s cap on lifetimes.
        r.cacheFlush = false;
      }
    }
  }
  // Only group replies that hold a shared record (cache-flush clear, such as PTR) are delayed.
  // Unicast and legacy replies are never delayed.
  reply.delay =
      !reply.unicast && std::any_of(reply.message.answers.begin(), reply.message.answers.end(),
                                    [](const dns::Record& r) { return !r.cacheFlush; });
  return reply;
}

base::Result<std::unique_ptr<Responder>> Responder::Start(Service service,
                                                          AddressSource addresses) {
  // Failing to open the interface watch is the only way Start fails before the event-descriptor
  // check.
  auto watch = InterfaceWatch::Open();
  if (!watch) return base::Fail(watch.error());
  auto sockets = OpenMdnsSockets(true, true);
  // The failure is logged and the responder starts with no sockets. The first interface change
  // then lets relink() open them.
  if (!sockets) logNoInterface(sockets.error());
  // Built with new because the constructor is private.
  std::unique_ptr<Responder> r(new Responder(std::move(service),
                                             sockets ? std::move(*sockets) : NoSockets(),
                                             std::move(*watch), std::move(addresses)));
  // A negative descriptor means the Wakeup could not be created, so Shutdown would have no way to
  // stop run().
  if (r->stop_.fd() < 0) return base::Fail("mdns responder: no event descriptor");
  // The task holds a raw pointer. The destructor calls Shutdown, which joins the task before any
  // member is destroyed.
  r->task_ = task::Task("tv-mdns-resp", [p = r.get()] { p->run(); });
  return r;
}

Responder::Responder(Service service, std::vector<std::unique_ptr<MdnsSocket>> sockets,
                     std::unique_ptr<InterfaceWatch> watch, AddressSource addresses)
    : watch_(std::move(watch)),
      addresses_(std::move(addresses)),
      service_(std::move(service)),
      sockets_(std::move(sockets)),
      random_(std::random_device{}()) {}

Responder::~Responder() { Shutdown(); }

void Responder::Shutdown() {
  // call_once makes the destructor's call a no-op after an explicit Shutdown. Notify wakes
  // WaitReadable, and run() then breaks and sends its goodbye before Join returns.
  std::call_once(shutdown_, [this] {
    stop_.Notify();
    task_.Join();
  });
}

void Responder::run() {
  auto start = task::Clock::now();
  std::size_t announced = 0;
  // When to look at the interfaces again; none planned at max().
  auto relinkAt = task::Clock::time_point::max();
  for (;;) {
    auto deadline = task::Clock::time_point::max();
    // Announcements fall due at start + 0 s, 1 s and 3 s. After the third, only pending replies
    // and relinks set the deadline.
    if (announced < kAnnounceAt.size()) deadline = start + kAnnounceAt[announced];
    for (const Pending& p : pending_) deadline = std::min(deadline, p.due);
    deadline = std::min(deadline, relinkAt);
    auto ready = WaitReadable(sockets_, &stop_, deadline, watch_->fd());
    // A wait error also ends the loop, so a goodbye is sent in that case too.
    if (!ready || ready->woken) break;
    const auto now = task::Clock::now();
    // At most one announcement is sent per pass. Announcements that fell behind go out on the
    // following passes, one at a time.
    if (announced < kAnnounceAt.size() && now >= start + kAnnounceAt[announced]) {
      announce(service_.ttl);
      ++announced;
    }
    sendPending(now);
    for (const std::size_t i : ready->readable) {
      // Drained, so that a burst costs one wake-up.
      for (;;) {
        // Stops at the first datagram that is missing or fails, then moves on to the next readable
        // socket.
        auto d = sockets_[i]->Receive();
        if (!d || !*d) break;
        handle(i, **d);
      }
    }
    // min keeps the earliest planned relink. Later changes in the same burst do not push it back,
    // so the relink comes 200 ms after the first change seen.
    if (ready->watched && watch_->Drain()) relinkAt = std::min(relinkAt, now + kSettle);
    if (now >= relinkAt) {
      relinkAt = task::Clock::time_point::max();
      // When relink() returns false, nothing is re-announced, including when no socket is open.
      if (relink()) {
        // Announced afresh, as on a new network.
        start = now;
        announced = 0;
      }
    }
  }
  // Goodbye with ttl 0 on every joined interface. announce() sends it unlimited, so a recent
  // announcement cannot suppress it.
  announce(0);
}

bool Responder::relink() {
  auto opened = OpenMdnsSockets(true, true);
  std::vector<std::unique_ptr<MdnsSocket>> fresh = opened ? std::move(*opened) : NoSockets();
  std::vector<net::IP> ips = service_.ips;
  if (addresses_) {
    // Interfaces that cannot be listed now keep what was announced.
    if (auto listed = addresses_()) ips = std::move(*listed);
  }
  // The two-range std::equal also compares lengths. Every socket must match in family and joined
  // interfaces with its addresses, in the same order.
  const bool sameLinks = std::equal(fresh.begin(), fresh.end(), sockets_.begin(), sockets_.end(),
                                    [](const auto& a, const auto& b) {
                                      return a->family() == b->family() && a->Links() == b->Links();
                                    });
  if (sameLinks && ips == service_.ips) return false;
  // Taken before the swap, so the log below is written only on the change from some sockets to
  // none.
  const bool had = !sockets_.empty();
  sockets_ = std::move(fresh);
  service_.ips = std::move(ips);
  // Both refer to the sockets by their place in the list.
  pending_.clear();
  lastMulticast_.clear();
  if (sockets_.empty()) {
    // Logs only when opening failed, not when it returned an empty list.
    if (had && !opened) logNoInterface(opened.error());
    return false;
  }
  return true;
}

void Responder::announce(std::uint32_t ttl) {
  const dns::Message m = Announcement(service_, ttl);
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    // Sends unlimited, so every announcement goes out whatever the last multicast time.
    for (const int ifindex : sockets_[i]->Interfaces()) multicast(i, ifindex, m, false);
  }
}

void Responder::handle(std::size_t socket, const Datagram& d) {
  // Nothing from beyond the link (RFC 6762, section 11): no reply feeds a
  // reflection attack from afar.
  if (!d.toGroup && !sockets_[socket]->OnLink(d)) return;
  auto query = dns::Parse(d.data);
  if (!query) return;
  // The sender's port decides whether Answer treats the query as one-shot.
  auto reply = Answer(service_, *query, d.from.Port());
  if (!reply) return;
  if (reply->unicast) {
    // Goes back to the sender's address through the socket and interface the query arrived on.
    send(socket, reply->message, &d.from, d.ifindex);
  } else if (reply->delay) {
    // Replies waiting for the same interface go out as one, so a burst of
    // queries cannot pile up replies.
    const auto same = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.socket == socket && p.ifindex == d.ifindex;
    });
    if (same != pending_.end()) {
      // A merged reply keeps its original due time, so later queries never postpone it.
      for (dns::Record& r : reply->message.answers) addOnce(same->message.answers, std::move(r));
      for (dns::Record& r : reply->message.additionals) {
        // Extras already among the pending answers are skipped.
        if (!contains(same->message.answers, r)) addOnce(same->message.additionals, std::move(r));
      }
      return;
    }
    // random_() % 101 gives 0 to 100, so the delay is 20 to 120 ms.
    const auto delay = std::chrono::milliseconds(20 + random_() % 101);
    pending_.push_back({task::Clock::now() + delay, socket, d.ifindex, std::move(reply->message)});
  } else {
    // Sent now, but limited, so a record that went to the group on this interface within the last
    // second is left out.
    multicast(socket, d.ifindex, std::move(reply->message), true);
  }
}

void Responder::sendPending(task::Clock::time_point now) {
  std::vector<Pending> due;
  // Due entries are moved out before sending, so pending_ holds only the ones still waiting.
  std::erase_if(pending_, [&](Pending& p) {
    if (p.due > now) return false;
    due.push_back(std::move(p));
    return true;
  });
  for (Pending& p : due) multicast(p.socket, p.ifindex, std::move(p.message), true);
}

void Responder::multicast(std::size_t socket, int ifindex, dns::Message message, bool limited) {
  const auto now = task::Clock::now();
  const auto recent = [&](const dns::Record& r) {
    const auto it = lastMulticast_.find(multicastKey(socket, ifindex, r));
    return limited && it != lastMulticast_.end() && now - it->second < kMulticastSpacing;
  };
  // Answers are filtered first: if none remain, nothing is sent and no timestamps change. Example:
  // a record announced at 0 s is dropped from a reply at 0.5 s and sent again at 1.2 s.
  std::erase_if(message.answers, recent);
  if (message.answers.empty()) return;
  std::erase_if(message.additionals, recent);
  for (const auto* section : {&message.answers, &message.additionals}) {
    // Times are recorded for additionals too, so they are spaced just like answers.
    for (const dns::Record& r : *section) lastMulticast_[multicastKey(socket, ifindex, r)] = now;
  }
  send(socket, message, nullptr, ifindex);
}

void Responder::send(std::size_t socket, const dns::Message& message, const Endpoint* to,
                     int ifindex) {
  auto packet = dns::Serialize(message);
  // A message that fails to serialize is dropped without a log.
  if (!packet) return;
  // A lost packet is what multicast DNS expects now and then; nobody waits
  // for a report.
  if (to != nullptr) {
    (void)sockets_[socket]->SendTo(*packet, *to);
  } else {
    (void)sockets_[socket]->SendGroup(*packet, ifindex);
  }
}

}  // namespace tessavox::discovery
