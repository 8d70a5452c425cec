#pragma once

// The mDNS test bed for a whole test program:
//
//   [[maybe_unused]] const auto* const kBed =
//       ::testing::AddGlobalTestEnvironment(new MdnsBedEnvironment);
//   ... MdnsBedEnvironment::Bed()->NamespaceName("p1") ...
//
// Global environments set up on the main thread before any test, so the
// program's later threads and children start inside the bed. Where the bed
// cannot be built every test is skipped with "mDNS test bed skipped: " and
// the reason; register the test with that SKIP_REGULAR_EXPRESSION.

#include <gtest/gtest.h>

#include <memory>

#include "pkg/discovery/testing/mdns_testbed.h"

namespace tessavox::discovery::testbed {

class MdnsBedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The bed while the tests run.
  static MdnsTestbed* Bed();
};

}  // namespace tessavox::discovery::testbed
