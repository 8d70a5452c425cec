#pragma once

// GoogleTest fixtures that give a test suite one sound test bed: it is set up
// from the main thread before the suite's first test and taken down after its
// last. Derive a suite's fixture from one of them; a fixture that has its own
// SetUp calls the base's first:
//
//   class PulseTest : public testbeds::PulseSuite {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(PulseSuite::SetUp()); ... }
//   };
//
// Each bed changes this process's environment: one kind of bed per test
// program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "pkg/audio/device/testing/testbeds.h"

namespace tessavox::device::testbeds {

// A private PulseAudio with a null sink (PulseServer).
class PulseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = PulseServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the PulseAudio test bed did not start"; }

  inline static std::unique_ptr<PulseServer> server_;
};

// A private jackd on the dummy driver (JackServer); PulseAudio unreachable and
// ALSA without any PCM, so JACK is the first backend that answers.
class JackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(AlsaTestbed::ApplyWithoutDevices());
    auto server = JackServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the JACK test bed did not start"; }

  inline static std::unique_ptr<JackServer> server_;
};

// ALSA with the test configuration (AlsaTestbed), PulseAudio unreachable.
class AlsaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bed = AlsaTestbed::Apply();
    ASSERT_TRUE(bed) << bed.error().Message();
    bed_ = std::move(*bed);
  }
  static void TearDownTestSuite() { bed_.reset(); }
  void SetUp() override { ASSERT_NE(bed_, nullptr) << "the ALSA test bed did not apply"; }

  inline static std::unique_ptr<AlsaTestbed> bed_;
};

// No sound system answers: PulseAudio unreachable, ALSA without any PCM and
// no JACK server under the name the clients look for.
inline void ApplyNoSoundSystem() {
  ASSERT_TRUE(AlsaTestbed::ApplyWithoutDevices());
  SetEnv("JACK_DEFAULT_SERVER", fmt::format("tessavox-absent-{}", ::getpid()));
}

class NoDeviceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ApplyNoSoundSystem(); }
};

// The same for a whole test program whose suites are not fixtures of ours
// (and for the child processes it starts):
//   ::testing::AddGlobalTestEnvironment(new testbeds::NoSoundSystem);
class NoSoundSystem : public ::testing::Environment {
 public:
  void SetUp() override { ApplyNoSoundSystem(); }
};

}  // namespace tessavox::device::testbeds
