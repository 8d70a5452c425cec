/*
 * Holds the test program's one bed in a function-local static that SetUp fills and TearDown
 * resets; Bed returns null when SetUp skipped or failed.
 */
#include "pkg/discovery/testing/netns.h"

namespace tessavox::discovery::testbed {
namespace {

std::unique_ptr<MdnsTestbed>& theBed() {
  static std::unique_ptr<MdnsTestbed> bed;
  return bed;
}

}  // namespace

void MdnsBedEnvironment::SetUp() {
  if (auto why = MdnsTestbed::Unavailable()) GTEST_SKIP() << "mDNS test bed skipped: " << *why;
  auto started = MdnsTestbed::Start();
  ASSERT_TRUE(started) << started.error().Message();
  theBed() = std::move(*started);
}

void MdnsBedEnvironment::TearDown() { theBed().reset(); }

MdnsTestbed* MdnsBedEnvironment::Bed() { return theBed().get(); }

}  // namespace tessavox::discovery::testbed
