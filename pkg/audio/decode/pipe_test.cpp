/*
 * Runs BytePipe between the test body and a reader task, checking that bytes arrive in order
 * across short reads and survive CloseWrite, that empty writes are accepted while open, and that
 * closing the read end fails waiting and later writes and reads with ErrClosedPipe.
 */
#include "pkg/audio/decode/pipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pkg/task/task.h"

namespace tessavox::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BytePipe, ReaderTakesWritesInPiecesThenSeesTheEnd) {
  BytePipe pipe;
  Bytes got;
  task::Task reader([&] {
    // Three bytes at a time, so the five-byte write is read as 3 then 2.
    std::uint8_t buf[3];
    for (;;) {
      const auto n = pipe.Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(base::ErrEndOfInput()));
        return;
      }
      got.insert(got.end(), buf, buf + *n);
    }
  });
  ASSERT_TRUE(pipe.Write({1, 2, 3, 4, 5}).has_value());
  ASSERT_TRUE(pipe.Write({}).has_value());
  ASSERT_TRUE(pipe.Write({6, 7}).has_value());
  pipe.CloseWrite();  // what was written is still read
  reader.Join();
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(pipe.Write({8}).has_value());
}

TEST(BytePipe, ClosedReadEndFailsWrites) {
  BytePipe pipe;
  std::uint8_t buf[4];
  ASSERT_TRUE(pipe.Write({1}).has_value());
  ASSERT_EQ(pipe.Read(buf).value(), 1u);
  EXPECT_TRUE(pipe.Drained());
  pipe.CloseRead();
  for (Bytes b : {Bytes{2}, Bytes{}}) {
    const auto w = pipe.Write(b);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(base::ErrClosedPipe()));
  }
  EXPECT_TRUE(pipe.Read(buf).error().Is(base::ErrClosedPipe()));
}

// A write waits while the previous one has not been taken, and the read end
// closing ends that wait.
TEST(BytePipe, CloseReadEndsAWaitingWrite) {
  BytePipe pipe;
  // Fills the channel's single slot; nothing has read it yet.
  ASSERT_TRUE(pipe.Write({1}).has_value());
  base::Status second;
  // Waits in its own task because the slot is still full.
  task::Task writer([&] { second = pipe.Write({2}); });
  pipe.CloseRead();
  writer.Join();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::ErrClosedPipe()));
}

}  // namespace
}  // namespace tessavox::decode
