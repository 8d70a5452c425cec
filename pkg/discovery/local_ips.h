#pragma once

#include <vector>

#include "pkg/base/error.h"
#include "pkg/net/interfaces.h"

namespace tessavox::discovery {

// The IPv4 addresses of the interfaces that are up and not loopback, each in
// the form it was listed, in the order of the interfaces and their addresses.
base::Result<std::vector<net::IP>> getLocalIPs(const net::InterfaceLister& lister);
base::Result<std::vector<net::IP>> getLocalIPs();

}  // namespace tessavox::discovery
