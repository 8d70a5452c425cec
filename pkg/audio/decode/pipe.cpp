/*
 * Implements BytePipe on a one-slot channel of byte vectors: Write sends each non-empty vector,
 * Read takes the next vector once the current one is drained and copies from it over as many calls
 * as needed, and both close calls close the channel.
 */
#include "pkg/audio/decode/pipe.h"

#include <algorithm>
#include <cstring>

namespace tessavox::decode {

base::Status BytePipe::Write(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) {
    // Nothing is queued for an empty write; it only reports whether either end has closed.
    if (writes_.Closed()) return base::Fail(base::ErrClosedPipe());
    return {};
  }
  if (writes_.Send(bytes, writeClosed_) !=
      task::Chan<std::vector<std::uint8_t>>::SendStatus::kSent) {
    return base::Fail(base::ErrClosedPipe());
  }
  return {};
}

void BytePipe::CloseWrite() {
  writeClosed_.Fire();
  writes_.Close();
}

base::Result<std::size_t> BytePipe::Read(std::span<std::uint8_t> out) {
  if (readClosed_) return base::Fail(base::ErrClosedPipe());
  if (out.empty()) return 0;
  while (Drained()) {
    std::optional<std::vector<std::uint8_t>> next = writes_.Recv();
    if (!next) return base::Fail(base::ErrEndOfInput());
    current_ = std::move(*next);
    pos_ = 0;
  }
  const std::size_t n = std::min(out.size(), current_.size() - pos_);
  std::memcpy(out.data(), current_.data() + pos_, n);
  pos_ += n;
  return n;
}

void BytePipe::CloseRead() {
  readClosed_ = true;
  writes_.Close();
  current_.clear();
  pos_ = 0;
}

}  // namespace tessavox::decode
