/*
 * Settles the client ID by precedence: a non-empty override, then a non-empty stored value, then
 * the hardware address of the lowest-named usable interface, then a random UUID. Only an override
 * that differs from the stored value, and a generated UUID, go to the writer; a failed write is
 * logged, yet the ID is still returned.
 */
#include "pkg/tessavox/config/client_id.h"

#include <uuid/uuid.h>

#include <algorithm>

#include "pkg/base/log.h"

namespace tessavox::config {
namespace {

// A listing that fails counts as none: the ID is then generated.
std::vector<net::NetInterface> platformInterfaces() {
  auto listed = net::SystemInterfaces().Interfaces();
  if (!listed) return {};
  return std::move(*listed);
}

}  // namespace

std::function<std::vector<net::NetInterface>()> listInterfaces = platformInterfaces;

bool isZeroMAC(const std::vector<uint8_t>& addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0x00; });
}

bool isBroadcastMAC(const std::vector<uint8_t>& addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0xff; });
}

std::optional<std::string> pickStableMAC(const std::vector<net::NetInterface>& interfaces) {
  const net::NetInterface* best = nullptr;
  for (const net::NetInterface& i : interfaces) {
    if (!i.Up || i.Loopback || i.HardwareAddr.size() != 6 || isZeroMAC(i.HardwareAddr) ||
        isBroadcastMAC(i.HardwareAddr)) {
      continue;
    }
    // Byte-wise name order, upper case first, makes the pick independent of the order the
    // interfaces are listed in.
    if (best == nullptr || i.Name < best->Name) best = &i;
  }
  if (best == nullptr) return std::nullopt;
  std::string text;
  for (const uint8_t b : best->HardwareAddr) {
    if (!text.empty()) text += ':';
    // Two lower-case hex digits per byte, separated by colons: six bytes give 17 characters.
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
    // persisted reports that a writer was called, not that it succeeded, so a failing writer still
    // logs it.
    logClientID(id, "override", differs && writer);
    return id;
  }
  if (!stored.empty()) {
    logClientID(stored, "config", false);
    return std::string(stored);
  }
  // The address is never written, so each later call with nothing stored derives it again from the
  // interfaces.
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
