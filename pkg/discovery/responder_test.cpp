/*
 * Tests NewService, DefaultHostName, Announcement and Answer as plain functions, with no sockets
 * and no Responder. Each test starts from one sample service. Its addresses are one IPv4 address
 * and one IPv4-mapped IPv6 address, so both show up as A records and an AAAA question finds
 * nothing. Cases run in tables, and every expectation names its case.
 */
#include "pkg/discovery/responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tessavox::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ServiceConfig playerConfig() {
  ServiceConfig c;
  c.Instance = "Parlour";
  c.Service = "_tessavox._tcp";
  c.HostName = "board.";
  c.Port = 8927;
  // The second address is the IPv4-mapped IPv6 form of 192.168.1.5.
  c.IPs = {{198, 51, 100, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 5}};
  c.TXT = {"path=/tessavox"};
  return c;
}

Service playerService() {
  auto s = NewService(playerConfig());
  // The error message is printed when the sample configuration is refused.
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

// Only the questions are set. Answer accepts the message as a query unless a test changes its
// flags.
dns::Message query(std::vector<dns::Question> questions) {
  dns::Message m;
  m.questions = std::move(questions);
  return m;
}

// Class IN. The last argument sets the unicast-response bit.
dns::Question ask(std::string_view name, std::uint16_t type, bool unicast = false) {
  return dns::Question{dns::SplitName(name), type, dns::kClassIN, unicast};
}

// Record types in order, so expectations check both kind and position.
std::vector<std::uint16_t> types(const std::vector<dns::Record>& records) {
  std::vector<std::uint16_t> out;
  for (const auto& r : records) out.push_back(r.type);
  return out;
}

TEST(NewServiceTest, RefusesWhatCannotBeAnnounced) {
  struct Case {
    const char* what;
    void (*change)(ServiceConfig&);
    const char* error;
  };
  // Each case changes one field of an otherwise valid configuration and expects a substring of the
  // error.
  const std::vector<Case> cases = {
      {"empty instance", [](ServiceConfig& c) { c.Instance.clear(); },
       "missing service instance name"},
      {"instance over 63 bytes", [](ServiceConfig& c) { c.Instance.assign(64, 'x'); }, "63 bytes"},
      {"empty type", [](ServiceConfig& c) { c.Service.clear(); }, "missing service name"},
      {"port 0", [](ServiceConfig& c) { c.Port = 0; }, "missing service port"},
      {"negative port", [](ServiceConfig& c) { c.Port = -1; }, "missing service port"},
      {"port over 65535", [](ServiceConfig& c) { c.Port = 65536; },
       "service port 65536 out of range"},
      {"TXT over 255 bytes", [](ServiceConfig& c) { c.TXT = {std::string(256, 'x')}; }, "TXT"},
      {"host label over 63 bytes",
       [](ServiceConfig& c) { c.HostName = std::string(64, 'h') + "."; }, "label"},
  };
  for (const Case& c : cases) {
    ServiceConfig config = playerConfig();
    c.change(config);
    auto s = NewService(config);
    ASSERT_FALSE(s) << c.what;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.error)) << c.what;
  }
}

// Depends on the test machine's host name.
TEST(NewServiceTest, DefaultHostNameIsOurOwnUnderLocal) {
  auto host = DefaultHostName();
  ASSERT_TRUE(host) << host.error().Message();
  char machine[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
  const std::string label(machine, std::strcspn(machine, "."));
  // Fully qualified, and never the machine's own name under "local".
  EXPECT_THAT(*host, ::testing::EndsWith("-tessavox.local."));
  EXPECT_NE(*host, label + ".local.");
  // 54 = 63 minus the 9-byte suffix, the most of the machine's label that DefaultHostName keeps.
  EXPECT_THAT(*host, ::testing::StartsWith(label.substr(0, 54)));
  ServiceConfig c = playerConfig();
  c.HostName.clear();
  auto s = NewService(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(dns::NameText(s->host), *host);
}

TEST(AnnouncementTest, CarriesTheServiceRecords) {
  const Service s = playerService();
  const dns::Message m = Announcement(s, 120);
  EXPECT_TRUE(m.IsResponse());
  ASSERT_THAT(types(m.answers),
              ElementsAre(dns::kTypePTR, dns::kTypeSRV, dns::kTypeTXT, dns::kTypeA, dns::kTypeA));
  EXPECT_EQ(dns::NameText(m.answers[0].name), "_tessavox._tcp.local.");
  EXPECT_EQ(dns::NameText(std::get<dns::PtrData>(m.answers[0].data).target),
            "Parlour._tessavox._tcp.local.");
  EXPECT_FALSE(m.answers[0].cacheFlush);  // a shared record
  const auto& srv = std::get<dns::SrvData>(m.answers[1].data);
  EXPECT_EQ(srv.port, 8927);
  EXPECT_EQ(dns::NameText(srv.target), "board.");
  EXPECT_THAT(std::get<dns::TxtData>(m.answers[2].data).strings, ElementsAre("path=/tessavox"));
  EXPECT_EQ(std::get<dns::AData>(m.answers[3].data).addr, (dns::IPv4{198, 51, 100, 1}));
  // The mapped form is announced as the IPv4 address it stands for.
  EXPECT_EQ(std::get<dns::AData>(m.answers[4].data).addr, (dns::IPv4{192, 168, 1, 5}));
  for (const auto& r : m.answers) {
    EXPECT_EQ(r.ttl, 120u);
    EXPECT_EQ(r.rrclass, dns::kClassIN);
  }
  // Announcement(s, 0) is the goodbye: every lifetime is zero.
  for (const auto& r : Announcement(s, 0).answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(AnswerTest, AnswersQuestionsAboutTheService) {
  const Service s = playerService();
  struct Case {
    const char* what;
    std::vector<dns::Question> questions;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
    bool delay;
  };
  // Each case gives the expected answer types, additional types and delay, both in order.
  const std::vector<Case> cases = {
      {"browse",
       {ask("_tessavox._tcp.local", dns::kTypePTR)},
       {dns::kTypePTR},
       {dns::kTypeSRV, dns::kTypeTXT, dns::kTypeA, dns::kTypeA},
       true},
      {"browse in other case",
       {ask("_TESSAVOX._TCP.Local", dns::kTypePTR)},
       {dns::kTypePTR},
       {dns::kTypeSRV, dns::kTypeTXT, dns::kTypeA, dns::kTypeA},
       true},
      {"service enumeration",
       {ask("_services._dns-sd._udp.local", dns::kTypePTR)},
       {dns::kTypePTR},
       {},
       true},
      {"resolve",
       {ask("Parlour._tessavox._tcp.local", dns::kTypeSRV)},
       {dns::kTypeSRV},
       {dns::kTypeA, dns::kTypeA},
       false},
      {"TXT", {ask("Parlour._tessavox._tcp.local", dns::kTypeTXT)}, {dns::kTypeTXT}, {}, false},
      {"instance ANY",
       {ask("Parlour._tessavox._tcp.local", dns::kTypeANY)},
       {dns::kTypeSRV, dns::kTypeTXT},
       {dns::kTypeA, dns::kTypeA},
       false},
      {"host address", {ask("board.", dns::kTypeA)}, {dns::kTypeA, dns::kTypeA}, {}, false},
      {"two questions, one reply",
       {ask("_tessavox._tcp.local", dns::kTypePTR), ask("board.", dns::kTypeA)},
       {dns::kTypePTR, dns::kTypeA, dns::kTypeA},
       {dns::kTypeSRV, dns::kTypeTXT},
       true},
  };
  for (const Case& c : cases) {
    auto reply = Answer(s, query(c.questions), kMdnsPort);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(types(reply->message.answers), c.answers) << c.what;
    EXPECT_EQ(types(reply->message.additionals), c.additionals) << c.what;
    EXPECT_EQ(reply->delay, c.delay) << c.what;
    // Not unicast, since no question has the unicast-response bit set and the port is 5353.
    EXPECT_FALSE(reply->unicast) << c.what;
    // Only one-shot replies carry the query's ID and questions.
    EXPECT_EQ(reply->message.id, 0) << c.what;
    EXPECT_TRUE(reply->message.questions.empty()) << c.what;
  }
}

TEST(AnswerTest, StaysQuietAboutOthers) {
  const Service s = playerService();
  struct Case {
    const char* what;
    dns::Message message;
  };
  std::vector<Case> cases = {
      {"other type", query({ask("_tessavox-server._tcp.local", dns::kTypePTR)})},
      {"other instance", query({ask("Den._tessavox._tcp.local", dns::kTypeSRV)})},
      {"AAAA without IPv6 addresses", query({ask("board.", dns::kTypeAAAA)})},
      {"no questions", query({})},
  };
  dns::Message response = query({ask("_tessavox._tcp.local", dns::kTypePTR)});
  response.flags = dns::kFlagResponse;
  cases.push_back({"a response", response});
  dns::Message update = query({ask("_tessavox._tcp.local", dns::kTypePTR)});
  // Puts opcode 5 in the flags' opcode bits, so Answer refuses the message.
  update.flags = 5 << 11;
  cases.push_back({"another opcode", update});
  dns::Message chaos = query({ask("_tessavox._tcp.local", dns::kTypePTR)});
  // A class that is neither IN nor ANY is skipped, which leaves nothing to answer.
  chaos.questions[0].qclass = 3;
  cases.push_back({"another class", chaos});
  for (const Case& c : cases) EXPECT_FALSE(Answer(s, c.message, kMdnsPort)) << c.what;
}

TEST(AnswerTest, KnownAnswersAreNotRepeated) {
  const Service s = playerService();
  dns::Message q = query({ask("_tessavox._tcp.local", dns::kTypePTR)});
  dns::Record known = Announcement(s, 120).answers[0];
  q.answers = {known};
  // The querier's copy has ttl 120, at least half of 120, so the only answer is suppressed.
  EXPECT_FALSE(Answer(s, q, kMdnsPort));
  // Held for less than half its lifetime: refreshed.
  q.answers[0].ttl = 59;
  EXPECT_TRUE(Answer(s, q, kMdnsPort));
}

TEST(AnswerTest, UnicastQuestionsGetUnicastReplies) {
  const Service s = playerService();
  // The QU bit gives a unicast reply, which is never delayed even though the PTR is shared.
  auto reply = Answer(s, query({ask("_tessavox._tcp.local", dns::kTypePTR, true)}), kMdnsPort);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
  EXPECT_FALSE(reply->delay);
}

TEST(AnswerTest, OneShotQueriesGetALegacyReply) {
  const Service s = playerService();
  dns::Message q = query({ask("_tessavox._tcp.local", dns::kTypePTR)});
  q.id = 0x4242;
  // Any port other than 5353 marks the query as one-shot.
  auto reply = Answer(s, q, 40000);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
  EXPECT_FALSE(reply->delay);
  EXPECT_EQ(reply->message.id, 0x4242);
  // The question is copied into the legacy reply.
  ASSERT_EQ(reply->message.questions.size(), 1u);
  for (const auto* section : {&reply->message.answers, &reply->message.additionals}) {
    for (const dns::Record& r : *section) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cacheFlush);
    }
  }
}

}  // namespace
}  // namespace tessavox::discovery
