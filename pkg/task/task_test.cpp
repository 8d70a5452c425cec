/*
 * Checks that Task and Group join their threads at Join, at move assignment and at destruction,
 * that thread names are set and cut to 15 bytes, that Group::Wait also joins tasks started from
 * inside the group, and that a detached task runs.
 */
#include "pkg/task/task.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <string>

#include "pkg/task/signal.h"
#include "pkg/task/testing/wait_helpers.h"

namespace tessavox::task {
namespace {

using namespace testutil;

// The flags below are plain bools on purpose: ThreadSanitizer reports a read
// that a join does not order after the task's write.

TEST(TaskTest, JoinWaitsForTheBody) {
  bool ran = false;
  Task t([&] {
    LetOthersBlock();
    ran = true;
  });
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(t.Joinable());
  // A second Join, like the Join on a default-constructed Task below, does nothing because
  // joinOrAbort skips a thread that is not joinable.
  t.Join();

  Task empty;
  EXPECT_FALSE(empty.Joinable());
  empty.Join();
}

TEST(TaskTest, ThreadsCarryTheirNames) {
  const auto nameOf = [] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::string task, longName, grouped;
  Task("tessavox-test", [&] { task = nameOf(); }).Join();
  // startNamed keeps only the first 15 bytes, the most a pthread name holds besides its
  // terminator, so the name read back is cut short.
  Task("a-name-longer-than-fifteen", [&] { longName = nameOf(); }).Join();
  {
    Group g;
    g.Go("grouped", [&] { grouped = nameOf(); });
  }
  EXPECT_EQ(task, "tessavox-test");
  EXPECT_EQ(longName, "a-name-longer-t");
  EXPECT_EQ(grouped, "grouped");
}

TEST(TaskTest, DestructorAndReassignmentJoin) {
  bool first = false;
  bool second = false;
  {
    Task t([&] {
      LetOthersBlock();
      first = true;
    });
    // The move assignment joins the first task before taking over the second, which is why first
    // is already true on the next check.
    t = Task([&] {
      LetOthersBlock();
      second = true;
    });
    EXPECT_TRUE(first);
  }
  EXPECT_TRUE(second);
}

TEST(GroupTest, WaitJoinsEveryTaskIncludingThoseStartedByTasks) {
  std::array<bool, 8> ran{};
  std::array<bool, 8> nested{};
  Group g;
  for (std::size_t i = 0; i < ran.size(); ++i) {
    g.Go([&, i] {
      LetOthersBlock();
      ran[i] = true;
      // These calls may land while Wait is joining an earlier batch; Wait loops until a swap
      // yields an empty list, so the nested tasks are joined too.
      g.Go([&, i] {
        LetOthersBlock();
        nested[i] = true;
      });
    });
  }
  g.Wait();
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_TRUE(ran[i]);
    EXPECT_TRUE(nested[i]);
  }
  g.Wait();

  bool later = false;
  g.Go([&] {
    LetOthersBlock();
    later = true;
  });
  g.Wait();
  EXPECT_TRUE(later);
}

TEST(GroupTest, DestructorJoins) {
  std::array<bool, 4> ran{};
  {
    Group g;
    for (auto& r : ran) {
      g.Go([&r] {
        LetOthersBlock();
        r = true;
      });
    }
  }
  for (const bool r : ran) EXPECT_TRUE(r);
}

TEST(DetachTest, BodyRuns) {
  const Signal done;
  Detach([done] { done.Fire(); });
  EXPECT_TRUE(done.WaitFor(kPatience));
}

}  // namespace
}  // namespace tessavox::task
