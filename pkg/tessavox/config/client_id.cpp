#include "pkg/tessavox/config/client_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <uuid/uuid.h>

#include <algorithm>

#include "pkg/base/log.h"

namespace tessavox::config {
namespace {

std::vector<NetInterface> platformInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::ranges::find(out, std::string_view(a->ifa_name), &NetInterface::name);
    if (it == out.end()) {
      out.push_back(NetInterface{
          a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    // The link-layer entry carries the hardware address.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      it->hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::function<std::vector<NetInterface>()> listInterfaces = platformInterfaces;

bool isZeroMAC(const std::vector<uint8_t>& addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0x00; });
}

bool isBroadcastMAC(const std::vector<uint8_t>& addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0xff; });
}

std::optional<std::string> pickStableMAC(const std::vector<NetInterface>& interfaces) {
  const NetInterface* best = nullptr;
  for (const NetInterface& i : interfaces) {
    if (!i.up || i.loopback || i.hardwareAddr.size() != 6 || isZeroMAC(i.hardwareAddr) ||
        isBroadcastMAC(i.hardwareAddr)) {
      continue;
    }
    if (best == nullptr || i.name < best->name) best = &i;
  }
  if (best == nullptr) return std::nullopt;
  std::string text;
  for (const uint8_t b : best->hardwareAddr) {
    if (!text.empty()) text += ':';
    text += fmt::format("{:02x}", b);
  }
  return text;
}

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

void tryPersist(const ClientIDWriter& writer, const std::string& id, std::string_view label) {
  if (!writer) return;
  if (const base::Status st = writer(id); !st) {
    base::Logf("client_id: could not persist {}: {}", label, st.error().Message());
  }
}

void logClientID(std::string_view id, std::string_view source, bool persisted) {
  if (persisted) {
    base::Logf("client_id: {} (source: {}, persisted)", id, source);
  } else {
    base::Logf("client_id: {} (source: {})", id, source);
  }
}

base::Result<std::string> ResolveClientID(std::string_view overrideId, std::string_view stored,
                                          const ClientIDWriter& writer) {
  if (!overrideId.empty()) {
    const std::string id(overrideId);
    const bool differs = overrideId != stored;
    if (differs) tryPersist(writer, id, "override");
    logClientID(id, "override", differs && writer);
    return id;
  }
  if (!stored.empty()) {
    logClientID(stored, "config", false);
    return std::string(stored);
  }
  if (const std::optional<std::string> mac = pickStableMAC(listInterfaces())) {
    logClientID(*mac, "mac", false);
    return *mac;
  }
  const std::string id = newUUID();
  tryPersist(writer, id, "generated id");
  logClientID(id, "generated", static_cast<bool>(writer));
  return id;
}

}  // namespace tessavox::config
