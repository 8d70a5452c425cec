#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/net/interfaces.h"

// The player's client ID: a command-line override, the stored value, a
// hardware address, or a new random UUID.
namespace tessavox::config {

// Lists the host's network interfaces; an empty list when the platform fails.
// Replaceable so that tests choose the interfaces.
extern std::function<std::vector<net::NetInterface>()> listInterfaces;

// Stores the ID under client_id; may fail.
using ClientIDWriter = std::function<base::Status(const std::string& id)>;

// Settles the ID and logs where it came from. `writer` may be empty.
base::Result<std::string> ResolveClientID(std::string_view overrideId, std::string_view stored,
                                          const ClientIDWriter& writer);

// Internal steps, exposed for tests.
void tryPersist(const ClientIDWriter& writer, const std::string& id, std::string_view label);
void logClientID(std::string_view id, std::string_view source, bool persisted);
std::optional<std::string> pickStableMAC(const std::vector<net::NetInterface>& interfaces);
bool isZeroMAC(const std::vector<uint8_t>& addr);
bool isBroadcastMAC(const std::vector<uint8_t>& addr);
// A random version-4 UUID in canonical lower-case form.
std::string newUUID();

}  // namespace tessavox::config
