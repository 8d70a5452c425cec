#include "pkg/discovery/mdns.h"

#include <chrono>
#include <string>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/discovery/local_ips.h"
#include "pkg/discovery/responder.h"

namespace tessavox::discovery {
namespace {

using namespace std::chrono_literals;

constexpr auto kQueryTime = 3s;
// After a query that could not even start (no multicast socket yet): soon
// enough to find a network that comes up, rare enough to cost nothing.
constexpr auto kRetryAfterFailure = 1s;
constexpr std::size_t kAnswerQueue = 10;
constexpr const char* kPathTXT = "path=/tessavox";
constexpr std::uint32_t kRecordTTL = 120;

}  // namespace

std::unique_ptr<Manager> NewManager(Config config) {
  return std::unique_ptr<Manager>(new Manager(std::move(config)));
}

Manager::Manager(Config config) : config_(std::move(config)) {}

Manager::~Manager() {
  cancel_.Fire();
  stopQueries_.Notify();
  tasks_.Wait();
}

base::Status Manager::Advertise() {
  auto ips = getLocalIPs();
  if (!ips) return base::Fail("failed to get local IPs", ips.error());
  const char* type = config_.ServerMode ? kServerServiceType : kPlayerServiceType;
  ServiceConfig sc;
  sc.Instance = config_.ServiceName;
  sc.Service = type;
  sc.Port = config_.Port;
  sc.IPs = std::move(*ips);
  sc.TXT = {kPathTXT};
  sc.TTL = kRecordTTL;
  auto service = NewService(sc);
  if (!service) return base::Fail("failed to create service", service.error());
  // The addresses follow the interfaces: a player started before its
  // network announces itself once the network comes.
  auto started = Responder::Start(std::move(*service), [] { return getLocalIPs(); });
  if (!started) return base::Fail("failed to create mdns server", started.error());
  base::Logf("Advertising mDNS service: {} on port {} (type: {})", config_.ServiceName,
             config_.Port, type);
  std::shared_ptr<Responder> responder = std::move(*started);
  tasks_.Go("tv-mdns-bye", [this, responder] {
    cancel_.Wait();
    responder->Shutdown();
  });
  return {};
}

base::Status Manager::Browse() {
  std::lock_guard lock(mu_);
  if (!browsing_) {
    browsing_ = true;
    tasks_.Go("tv-mdns-browse", [this] { browseLoop(); });
  }
  return {};
}

void Manager::browseLoop() {
  while (!cancel_.Fired()) {
    task::Chan<ServiceEntry> answers(kAnswerQueue);
    task::Task forwarder("mdns-forward", [this, &answers] { forwardAnswers(answers); });
    QueryParams params;
    params.Service = kServerServiceType;
    params.Domain = "local";
    params.Timeout = kQueryTime;
    params.Entries = &answers;
    params.Stop = &stopQueries_;
    const base::Status queried = Query(params);
    answers.Close();
    // The forwarder never waits for room, so it ends as soon as it has
    // handled what the query left.
    forwarder.Join();
    // A query that fails at once (no network yet) is not retried in a
    // tight loop.
    if (!queried) cancel_.WaitFor(kRetryAfterFailure);
  }
}

void Manager::forwardAnswers(task::Chan<ServiceEntry>& answers) {
  while (std::optional<ServiceEntry> e = answers.Recv()) {
    if (cancel_.Fired()) return;
    sightings_.Take(*e);
  }
}

}  // namespace tessavox::discovery
