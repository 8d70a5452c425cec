#pragma once

// One unconnected client shared by every input of a fuzz target; its queues
// are emptied after each input, so no handler ever waits for room.

#include <fcntl.h>

#include "pkg/base/log.h"
#include "pkg/protocol/client.h"

namespace tessavox::fuzz {

inline protocol::Client& SharedClient() {
  static protocol::Client* client = [] {
    // The handlers log a line for most inputs; keep them off the terminal.
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    base::SetLogDestination(base::LogDestination::kFile, fd);
    return protocol::NewClient({}).release();  // lives until the process ends
  }();
  return *client;
}

inline void DrainQueues(protocol::Client& c) {
  while (c.AudioChunks.TryRecv()) {
  }
  while (c.ArtworkChunks.TryRecv()) {
  }
  while (c.ControlMsgs.TryRecv()) {
  }
  while (c.TimeSyncResp.TryRecv()) {
  }
  while (c.StreamStart.TryRecv()) {
  }
  while (c.StreamClear.TryRecv()) {
  }
  while (c.StreamEnd.TryRecv()) {
  }
  while (c.ServerState.TryRecv()) {
  }
  while (c.GroupUpdate.TryRecv()) {
  }
}

}  // namespace tessavox::fuzz
