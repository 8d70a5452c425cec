#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"

namespace tessavox::decode {

// An in-memory byte pipe between one writer and one reading task. A write
// hands its bytes over whole (the pipe owns them from then on) and waits
// while the previous write has not been taken yet; the reader takes them
// over as many reads as it likes. How a writer learns that its bytes have
// been consumed is up to the two sides (the FLAC decoder reports it on its
// sample queue).
class BytePipe {
 public:
  BytePipe() = default;
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Writer end. Fails with ErrClosedPipe once either end is closed.
  base::Status Write(std::vector<std::uint8_t> bytes);
  // The reader then sees the end of input after taking what was written;
  // writes fail from now on.
  void CloseWrite();
  // Fires when the write end is closed.
  const task::Signal& WriteClosed() const { return writeClosed_; }

  // Reader end; only the reading task calls these.
  // True when every byte taken over so far has been read.
  bool Drained() const { return pos_ == current_.size(); }
  // Copies at least one and at most out.size() bytes, waiting for a write
  // while drained. ErrEndOfInput once the write end is closed and every byte
  // has been read; ErrClosedPipe after CloseRead.
  base::Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Writes fail from now on, also one under way.
  void CloseRead();

 private:
  task::Chan<std::vector<std::uint8_t>> writes_{1};
  task::Signal writeClosed_;
  // The reader's own.
  std::vector<std::uint8_t> current_;
  std::size_t pos_ = 0;
  bool readClosed_ = false;
};

}  // namespace tessavox::decode
