/*
 * Queues notifications for the receiver's owner under mu_ from any thread and hands them to the
 * owner's callbacks on the owner's Select task. post appends a letter, keeps each kind within its
 * cap, and drops a token into the one-slot bell_ channel. The case from AddCase takes that token
 * and runs Deliver, which swaps out the whole queue and calls the callbacks outside the lock.
 */
#include "pkg/tessavox/engine/owner_mail.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/base/log.h"

namespace tessavox::engine {

OwnerMail::OwnerMail(OwnerCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

bool OwnerMail::Wanted() const {
  return callbacks_.OnMetadata || callbacks_.OnStreamEnd || callbacks_.OnGroupPlaybackState ||
         callbacks_.OnError;
}

void OwnerMail::PostMetadata(const Metadata& metadata) {
  // Kinds without a callback are dropped here, which lets Deliver call each callback without
  // checking it.
  if (callbacks_.OnMetadata) post(metadata);
}

void OwnerMail::PostStreamEnd() {
  if (callbacks_.OnStreamEnd) post(StreamEnded{});
}

void OwnerMail::PostGroupPlaybackState(const std::string& state) {
  if (callbacks_.OnGroupPlaybackState) post(GroupState{state});
}

void OwnerMail::PostError(const base::Error& err, std::optional<task::Signal> then) {
  if (callbacks_.OnError) {
    post(Failure{.err = err, .replaced = 0, .then = std::move(then)});
    return;
  }
  // The logger never waits.
  base::Logf("Receiver error: {}", err);
  if (then) then->Fire();
}

void OwnerMail::post(Letter letter) {
  // The variant index numbers the kinds for counts_: Metadata 0, StreamEnded 1, GroupState 2,
  // Failure 3.
  const std::size_t kind = letter.index();
  {
    std::lock_guard lock(mu_);
    if (counts_[kind] == kMaxWaiting) {
      const auto last = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                     [kind](const Letter& l) { return l.index() == kind; });
      if (auto* failure = std::get_if<Failure>(&letter)) {
        Failure& replaced = std::get<Failure>(*last);
        // Counts add up: after 10000 errors with a cap of 16, the last error slot has taken the
        // place of 9984 others.
        failure->replaced = replaced.replaced + 1;
        // A new error without a signal inherits the signal of the error it replaces.
        if (!failure->then) failure->then = std::move(replaced.then);
      }
      // next(last).base() turns the reverse iterator into a forward one at the same letter.
      waiting_.erase(std::next(last).base());
      --counts_[kind];
    }
    waiting_.push_back(std::move(letter));
    ++counts_[kind];
  }
  // A token already waiting serves this letter too.
  (void)bell_.TrySend('m');
}

task::Select::Case OwnerMail::AddCase(task::Select& sel) {
  return sel.Recv(bell_, rung_, [this] { Deliver(); });
}

void OwnerMail::Deliver() {
  std::deque<Letter> taken;
  {
    std::lock_guard lock(mu_);
    // The callbacks then run without mu_, so they may post; those letters ring the bell again for
    // a later Deliver.
    taken.swap(waiting_);
    counts_ = {};
  }
  for (const Letter& letter : taken) {
    if (const auto* m = std::get_if<Metadata>(&letter)) {
      callbacks_.OnMetadata(*m);
    } else if (std::holds_alternative<StreamEnded>(letter)) {
      callbacks_.OnStreamEnd();
    } else if (const auto* g = std::get_if<GroupState>(&letter)) {
      callbacks_.OnGroupPlaybackState(g->state);
    } else if (const auto* f = std::get_if<Failure>(&letter)) {
      if (f->replaced == 0) {
        callbacks_.OnError(f->err);
      } else {
        callbacks_.OnError(base::Error(
            fmt::format("{} ({} more errors dropped)", f->err.Message(), f->replaced), f->err));
      }
      if (f->then) f->then->Fire();
    }
  }
}

}  // namespace tessavox::engine
