/*
 * Checks that a Coroutine takes turns with whoever resumes it, that tasks on other threads can
 * resume it one after another, that an exception the body lets escape comes out of the Resume
 * where the body ends, and that a coroutine never resumed never runs its body.
 */
#include "pkg/audio/decode/coroutine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/task.h"

namespace tessavox::decode {
namespace {

TEST(Coroutine, TakesTurnsWithItsResumer) {
  std::vector<std::string> trace;
  // Each Suspend hands control back, so the trace alternates body and caller lines; the fourth
  // Resume lets the loop finish and the body return.
  Coroutine c("turns", [&trace](Coroutine& self) {
    for (int i = 1; i <= 3; ++i) {
      trace.push_back("body " + std::to_string(i));
      self.Suspend();
    }
    trace.push_back("body returns");
  });
  EXPECT_FALSE(c.Started());
  for (int i = 1; i <= 3; ++i) {
    c.Resume();
    trace.push_back("caller " + std::to_string(i));
    EXPECT_FALSE(c.Done());
  }
  c.Resume();
  EXPECT_TRUE(c.Done());
  c.Resume();  // nothing left to run
  EXPECT_EQ(trace, (std::vector<std::string>{"body 1", "caller 1", "body 2", "caller 2", "body 3",
                                             "caller 3", "body returns"}));
}

// Its locals live on its own stack while a different thread runs it each
// time.
TEST(Coroutine, RunsOnTheThreadThatResumesIt) {
  constexpr int kTurns = 6;
  std::vector<std::thread::id> ranOn;
  Coroutine c("hops", [&ranOn](Coroutine& self) {
    std::vector<int> own;  // touched on every thread
    for (int i = 0; i < kTurns; ++i) {
      own.push_back(i);
      ranOn.push_back(std::this_thread::get_id());
      self.Suspend();
    }
    // Pushes a null id if the body's own vector lost entries across the thread hops, so the final
    // comparison fails.
    ranOn.push_back(own.size() == kTurns ? std::this_thread::get_id() : std::thread::id{});
  });
  std::vector<std::thread::id> resumers;
  for (int i = 0; i <= kTurns; ++i) {
    task::Task t("coroutine hop", [&] {
      resumers.push_back(std::this_thread::get_id());
      c.Resume();
    });
    // Joining before the next turn keeps each Resume to one thread at a time, as Coroutine
    // requires.
    t.Join();
  }
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(ranOn, resumers);
}

TEST(Coroutine, WhatTheBodyLetsEscapeComesOutOfResume) {
  Coroutine c("throws", [](Coroutine& self) {
    self.Suspend();
    throw std::runtime_error("broken");
  });
  c.Resume();
  try {
    c.Resume();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "broken");
  }
  EXPECT_TRUE(c.Done());
  // A further Resume after the throw must not rethrow.
  c.Resume();  // once only
}

TEST(Coroutine, NeverResumedNeverRuns) {
  bool ran = false;
  {
    Coroutine c("idle", [&ran](Coroutine&) { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tessavox::decode
