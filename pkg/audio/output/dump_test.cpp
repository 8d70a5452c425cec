// TESSAVOX_DEBUG_DUMP_PCM: one dump file per process, so this test has a
// binary of its own, and its cases run in order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Deterministic samples in [-4000000, 3999999], so they fit in 24 bits; for example, i = 1 gives
// 7919 - 4000000 = -3992081.
std::vector<int32_t> tone(std::size_t n) {
  std::vector<int32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>((i * 7919) % 8000000) - 4000000;
  return v;
}

TEST(DumpTest, FailingPathThenExactCopyOfTheDeviceBytes) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dump_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Its parent directory is never created, so every open of this path fails.
  const std::filesystem::path missing = dir / "no_such_dir" / "dump.raw";
  const std::filesystem::path dump = dir / "dump.raw";

  {
    // The variable is changed only while no device runs.
    ::setenv("TESSAVOX_DEBUG_DUMP_PCM", missing.c_str(), 1);
    base::LogCapture log;
    testing::DeviceProbe probe;
    Miniaudio sink("", probe.Factory());
    ASSERT_TRUE(sink.Open(48000, 2, 16));
    // 960 frames are one 20 ms period at 48 kHz, and stereo S16 takes 4 bytes a frame: this waits
    // for three periods.
    ASSERT_TRUE(probe.WaitForBytes(1, 3 * 960 * 4, kWait));
    ASSERT_TRUE(sink.Close());
    // Only this prefix is counted, because the system's error text follows it.
    const std::string line =
        "TESSAVOX_DEBUG_DUMP_PCM: failed to open \"" + missing.string() + "\": ";
    // No Write happens in this block, so only Close drains the queue. Each record, one per
    // callback, makes its own failed open and its own log line.
    const std::size_t callbacks = probe.Bytes(1).size() / (960 * 4);
    EXPECT_GE(callbacks, 3u);
    EXPECT_EQ(static_cast<std::size_t>(log.Count(line)), callbacks) << "tried again every callback";
  }

  ::setenv("TESSAVOX_DEBUG_DUMP_PCM", dump.c_str(), 1);
  base::LogCapture log;
  testing::DeviceProbe probe;
  Miniaudio sink("", probe.Factory());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  // The dump is compared with what the probe saw the devices receive, so the volume change does
  // not affect the comparison.
  sink.SetVolume(50);
  ASSERT_TRUE(sink.Write(tone(9600)));
  // Another format goes on into the same file, with no mark in between.
  ASSERT_TRUE(sink.Open(44100, 1, 24));
  ASSERT_TRUE(sink.Write(tone(4410)));
  // Mono S24 takes 3 bytes a sample. 4410 samples are 100 ms at 44.1 kHz, and the 3528 more are
  // four 20 ms periods of 882 frames.
  ASSERT_TRUE(probe.WaitForBytes(2, (4410 + 3528) * 3, kWait));
  ASSERT_TRUE(sink.Close());
  ::unsetenv("TESSAVOX_DEBUG_DUMP_PCM");

  // The descriptor is process-wide and stays open, so both devices append through one open and one
  // log line.
  EXPECT_EQ(
      log.Count("TESSAVOX_DEBUG_DUMP_PCM: dumping raw output bytes to \"" + dump.string() + "\""),
      1);
  EXPECT_EQ(log.Count("TESSAVOX_DEBUG_DUMP_PCM: failed"), 0);
  // Device 1's bytes followed by device 2's must equal the file, since the queue keeps callback
  // order.
  std::vector<std::byte> handed = probe.Bytes(1);
  const std::vector<std::byte> second = probe.Bytes(2);
  handed.insert(handed.end(), second.begin(), second.end());
  const auto dumped = device::testbeds::ReadFile(dump);
  ASSERT_TRUE(dumped) << dumped.error().Message();
  EXPECT_EQ(dumped->size(), handed.size());
  EXPECT_TRUE(*dumped == handed) << "the dump holds exactly the bytes handed to the devices";

  // Through ALSA's paced sink under the file plugin: what reached the PCM is
  // what the dump holds, byte for byte.
  auto bed = device::testbeds::AlsaTestbed::Apply();
  ASSERT_TRUE(bed) << bed.error().Message();
  ::setenv("TESSAVOX_DEBUG_DUMP_PCM", dump.c_str(), 1);
  testing::DeviceProbe alsa({device::Backend::kAlsa});
  Miniaudio alsaSink((*bed)->CapturePcm("capture.raw"), alsa.Factory());
  ASSERT_TRUE(alsaSink.Open(48000, 2, 32));
  ASSERT_TRUE(alsaSink.Write(tone(19200)));
  // The tone and the ALSA buffer behind it.
  ASSERT_TRUE(alsa.WaitForBytes(1, (19200 + 3 * 7680) * 4, kWait));
  ASSERT_TRUE(alsaSink.Close());
  ::unsetenv("TESSAVOX_DEBUG_DUMP_PCM");
  const auto all = device::testbeds::ReadFile(dump);
  ASSERT_TRUE(all) << all.error().Message();
  const std::vector<std::byte> toAlsa(all->begin() + static_cast<std::ptrdiff_t>(dumped->size()),
                                      all->end());
  EXPECT_TRUE(toAlsa == alsa.Bytes(1));
  const auto captured = device::testbeds::ReadFile((*bed)->CapturePath("capture.raw"));
  ASSERT_TRUE(captured) << captured.error().Message();
  const auto lastSound =
      std::find_if(toAlsa.rbegin(), toAlsa.rend(), [](std::byte b) { return b != std::byte{0}; });
  ASSERT_NE(lastSound, toAlsa.rend());
  EXPECT_GE(captured->size(), static_cast<std::size_t>(toAlsa.rend() - lastSound))
      << "the whole tone reached the PCM";
  // The capture may end inside the trailing silence, but it must be a prefix of what was dumped.
  ASSERT_LE(captured->size(), toAlsa.size());
  EXPECT_TRUE(std::equal(captured->begin(), captured->end(), toAlsa.begin()))
      << "the PCM received the dumped bytes";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessavox::output
