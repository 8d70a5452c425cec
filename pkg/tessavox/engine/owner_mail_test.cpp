#include "pkg/tessavox/engine/owner_mail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/testing/log_capture.h"

namespace tessavox::engine {
namespace {

// Takes the mail's case if it is ready now, which delivers what waits.
bool deliveredByItsCase(OwnerMail& mail) {
  task::Select sel;
  const task::Select::Case mailed = mail.AddCase(sel);
  sel.Until(task::Clock::now());
  return sel.Wait() == mailed;
}

// What the owner was told, one line per call, in order.
struct Told {
  std::vector<std::string> lines;

  OwnerCallbacks Callbacks() {
    return {
        .OnMetadata = [this](const Metadata& m) { lines.push_back("metadata " + m.Title); },
        .OnStreamEnd = [this] { lines.push_back("end"); },
        .OnGroupPlaybackState = [this](const std::string& s) { lines.push_back("group " + s); },
        .OnError =
            [this](const base::Error& e) { lines.push_back("error " + std::string(e.Message())); }};
  }
};

TEST(OwnerMailTest, AnOwnerThatKeepsUpIsToldEverythingInOrder) {
  Told told;
  OwnerMail mail(told.Callbacks());
  mail.PostMetadata({.Title = "A"});
  mail.PostGroupPlaybackState("paused");
  mail.PostStreamEnd();
  mail.PostMetadata({.Title = "B"});
  mail.PostError(base::Error("e1"));
  mail.PostStreamEnd();
  EXPECT_TRUE(deliveredByItsCase(mail));
  EXPECT_EQ(told.lines, (std::vector<std::string>{"metadata A", "group paused", "end", "metadata B",
                                                  "error e1", "end"}));
  EXPECT_FALSE(deliveredByItsCase(mail)) << "one token for all of it";
}

// An owner that takes nothing for a long while: each kind keeps its latest
// at the end, in the order of the posts, and the mail stays bounded.
TEST(OwnerMailTest, AnOwnerThatFallsBehindGetsTheLatestOfEachKind) {
  Told told;
  OwnerMail mail(told.Callbacks());
  constexpr int kPosts = 10000;
  for (int i = 0; i < kPosts; ++i) {
    mail.PostMetadata({.Title = std::to_string(i)});
    mail.PostError(base::Error("e" + std::to_string(i)));
  }
  mail.PostGroupPlaybackState("stopped");
  mail.Deliver();
  const std::size_t kMax = OwnerMail::kMaxWaiting;
  ASSERT_EQ(told.lines.size(), 2 * kMax + 1);
  // The first ones posted, while there was room.
  EXPECT_EQ(told.lines[0], "metadata 0");
  EXPECT_EQ(told.lines[1], "error e0");
  // The latest of each kind last, before the state posted after them.
  EXPECT_EQ(told.lines[2 * kMax - 2], fmt::format("metadata {}", kPosts - 1));
  EXPECT_EQ(told.lines[2 * kMax - 1],
            fmt::format("error e{} ({} more errors dropped)", kPosts - 1, kPosts - kMax));
  EXPECT_EQ(told.lines.back(), "group stopped");
}

TEST(OwnerMailTest, WithoutOnErrorAnErrorIsLoggedAtOnce) {
  base::LogCapture log;
  OwnerMail mail({});
  EXPECT_FALSE(mail.Wanted());
  const task::Signal then;
  mail.PostError(base::Error("no device"), then);
  EXPECT_TRUE(log.Contains("Receiver error: no device"));
  EXPECT_TRUE(then.Fired());
  EXPECT_FALSE(deliveredByItsCase(mail));
}

TEST(OwnerMailTest, ASignalGivenWithAnErrorFiresOnceItIsTold) {
  Told told;
  OwnerMail mail(told.Callbacks());
  const task::Signal then;
  mail.PostError(base::Error("server connection lost"), then);
  EXPECT_FALSE(then.Fired());
  mail.Deliver();
  EXPECT_EQ(told.lines, std::vector<std::string>{"error server connection lost"});
  EXPECT_TRUE(then.Fired());
}

}  // namespace
}  // namespace tessavox::engine
