// Any datagram on the mDNS port reaches the parser, the responder's answer
// and the browser's collector: none of them may crash, and what parses must
// write back the same way every time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/discovery/browser.h"
#include "pkg/discovery/dns_message.h"
#include "pkg/discovery/responder.h"

namespace {

using namespace tessavox::discovery;

const Service& kitchenService() {
  static const Service s = [] {
    ServiceConfig c;
    c.Instance = "Kitchen";
    c.Service = "_tessavox-server._tcp";
    c.HostName = "kitchen.local.";
    c.Port = 8927;
    c.IPs = {{192, 0, 2, 7}};
    c.TXT = {"path=/tessavox"};
    return *NewService(c);
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = dns::Parse(std::span(data, size));
  if (!message) return 0;

  auto wire = dns::Serialize(*message);
  if (!wire) std::abort();  // everything that parses fits on the wire
  auto again = dns::Parse(*wire);
  if (!again) std::abort();
  auto rewritten = dns::Serialize(*again);
  if (!rewritten || *rewritten != *wire) std::abort();

  const std::uint16_t port = size > 0 && (data[0] & 1) != 0 ? 5353 : 40000;
  if (auto reply = Answer(kitchenService(), *message, port)) {
    if (!dns::Serialize(reply->message)) std::abort();
  }
  Collector collector(kitchenService().type);
  (void)collector.Take(*message);
  (void)collector.Take(*again);
  return 0;
}
