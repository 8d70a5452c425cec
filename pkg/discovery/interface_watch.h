#pragma once

// Tells when the network interfaces of the calling thread's namespace
// change: a link coming up or going down, an address added or removed.

#include <memory>

#include "pkg/base/error.h"

namespace tessavox::discovery {

class InterfaceWatch {
 public:
  static base::Result<std::unique_ptr<InterfaceWatch>> Open();
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  // Readable when news waits.
  int fd() const { return fd_; }
  // Reads what waits; true when something changed, or when news was lost
  // and something may have.
  bool Drain();

 private:
  explicit InterfaceWatch(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace tessavox::discovery
