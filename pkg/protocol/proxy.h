#pragma once

// Where a connection to the server goes: the server address split for
// dialling, and the HTTP proxy that the environment asks for, if any.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tessavox::protocol {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal
  std::string Port;
};

// "host:port" or "[v6]:port"; without a port, 80 (the ws default).
base::Result<HostPort> SplitServerAddr(std::string_view addr);

struct ProxySettings {
  std::string HTTPProxy;  // HTTP_PROXY, else http_proxy
  std::string NoProxy;    // NO_PROXY, else no_proxy
};

ProxySettings ProxySettingsFromEnvironment();

struct Proxy {
  HostPort Addr;
  std::string Authorization;  // "Basic ..." when the proxy URL carries a password
};

// The proxy through which to reach target, or nullopt for a direct
// connection: none configured, a loopback or "localhost" target, or a target
// that NO_PROXY exempts ("*", host names with their subdomains, ".domain",
// "*.domain", IP addresses and CIDR ranges, each optionally with a port).
base::Result<std::optional<Proxy>> ProxyFor(const HostPort& target, const ProxySettings& settings);

}  // namespace tessavox::protocol
