#pragma once

// What the engine has to tell the receiver's owner, handed over without
// waiting: the owner's callbacks run on the owner's task, so a slow one
// delays the callbacks behind it, never the audio.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "pkg/base/error.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/tessavox/engine/metadata.h"

namespace tessavox::engine {

// The callbacks that the mail is delivered to; an empty one takes nothing.
struct OwnerCallbacks {
  std::function<void(const Metadata&)> OnMetadata{};
  std::function<void()> OnStreamEnd{};
  std::function<void(const std::string&)> OnGroupPlaybackState{};
  std::function<void(const base::Error&)> OnError{};
};

// Each post is delivered, in the order posted, while the owner keeps up.
// When it falls behind, at most kMaxWaiting of each kind wait: a further one
// takes the place of the last of its kind (moving to the end), so that the
// latest metadata, stream end, group state and error always get through and
// the mail stays bounded whatever the owner's pace. Posting is safe from any
// task and never waits; Deliver belongs to the owner's task.
class OwnerMail {
 public:
  static constexpr std::size_t kMaxWaiting = 16;

  explicit OwnerMail(OwnerCallbacks callbacks);
  OwnerMail(const OwnerMail&) = delete;
  OwnerMail& operator=(const OwnerMail&) = delete;

  // Whether any callback takes mail: without one, nobody delivers it.
  bool Wanted() const;

  void PostMetadata(const Metadata& metadata);
  void PostStreamEnd();
  void PostGroupPlaybackState(const std::string& state);
  // Without OnError the error is logged at once ("Receiver error: %v").
  // `then`, when given, fires once the error has been told.
  void PostError(const base::Error& err, std::optional<task::Signal> then = std::nullopt);

  // A case of the owner's Select, taken while mail waits: it delivers it.
  task::Select::Case AddCase(task::Select& sel);
  // Calls the callbacks for everything that waits, in order.
  void Deliver();

 private:
  struct StreamEnded {};
  struct GroupState {
    std::string state;
  };
  struct Failure {
    base::Error err;
    std::int64_t replaced = 0;  // errors it took the place of
    std::optional<task::Signal> then;
  };
  using Letter = std::variant<Metadata, StreamEnded, GroupState, Failure>;

  void post(Letter letter);

  const OwnerCallbacks callbacks_;
  std::mutex mu_;  // guards the two below
  std::deque<Letter> waiting_;
  std::array<std::size_t, std::variant_size_v<Letter>> counts_{};
  task::Chan<char> bell_{1};  // holds a token while mail waits
  std::optional<char> rung_;  // the owner's
};

}  // namespace tessavox::engine
