/*
 * Tests Collector::Take by building DNS responses in memory from small record helpers and checking
 * what each step hands back: complete entries, follow-up questions and goodbyes. Each test starts
 * a fresh Collector for the service type and often calls Take several times, so state carried
 * between calls is checked along with single results. That state covers which questions were
 * already asked, what was last handed over and which hosts have addresses. A record with TTL 0
 * stands for a goodbye throughout.
 */
#include "pkg/discovery/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessavox::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The type name as labels; the Collector takes as answers only PTR records owned by this name.
const dns::Name kType = dns::SplitName("_tessavox-server._tcp.local");

// Class IN with cache-flush off and a TTL of 120 by default, so records announce unless a test
// passes 0 to make them goodbyes.
dns::Record rec(std::string_view name, std::uint16_t type, decltype(dns::Record::data) data,
                std::uint32_t ttl = 120) {
  return dns::Record{dns::SplitName(name), type, dns::kClassIN, false, ttl, std::move(data)};
}

// The owner is always the type name, so every pointer built here is an answer for kType that names
// the instance.
dns::Record ptr(std::string_view instance, std::uint32_t ttl = 120) {
  return rec("_tessavox-server._tcp.local", dns::kTypePTR, dns::PtrData{dns::SplitName(instance)},
             ttl);
}
dns::Record srv(std::string_view instance, std::string_view host, std::uint16_t port,
                std::uint32_t ttl = 120) {
  // Priority and weight are zero; the tests only look at the port and the target host.
  return rec(instance, dns::kTypeSRV, dns::SrvData{0, 0, port, dns::SplitName(host)}, ttl);
}
dns::Record txt(std::string_view instance) {
  // One TXT string, which the tests expect back unchanged in InfoFields.
  return rec(instance, dns::kTypeTXT, dns::TxtData{{"path=/tessavox"}});
}
dns::Record a(std::string_view host, dns::IPv4 addr) {
  return rec(host, dns::kTypeA, dns::AData{addr});
}
dns::Record aaaa(std::string_view host) {
  // The same fixed address every time; the tests only check that an IPv6 address is present.
  return rec(host, dns::kTypeAAAA,
             dns::AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}});
}

dns::Message response(std::vector<dns::Record> answers, std::vector<dns::Record> extra = {}) {
  dns::Message m;
  // The response flag is what separates this from a query; IgnoresWhatIsNotAnAnswerForTheType
  // clears it to check that queries are ignored.
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(extra);
  return m;
}

constexpr const char* kKitchen = "Kitchen._tessavox-server._tcp.local";

// PTR in the answers with SRV, TXT and A in the additionals gives everything at once. The second
// Take of the same message hands nothing over because host, port and IPv4 address match what was
// delivered.
TEST(CollectorTest, CompleteAnswerIsDeliveredOnce) {
  Collector c(kType);
  const dns::Message m = response(
      {ptr(kKitchen)},
      {srv(kKitchen, "kitchen.local", 8927), txt(kKitchen), a("kitchen.local", {192, 0, 2, 7})});
  auto step = c.Take(m);
  ASSERT_THAT(step.complete, SizeIs(1));
  const ServiceEntry& e = step.complete[0];
  // Names come back in text form, with the trailing dot added.
  EXPECT_EQ(e.Name, "Kitchen._tessavox-server._tcp.local.");
  EXPECT_EQ(e.Host, "kitchen.local.");
  EXPECT_EQ(e.AddrV4, (dns::IPv4{192, 0, 2, 7}));
  EXPECT_FALSE(e.AddrV6);
  EXPECT_EQ(e.Port, 8927);
  EXPECT_THAT(e.InfoFields, ElementsAre("path=/tessavox"));
  EXPECT_THAT(step.followUps, IsEmpty());
  EXPECT_THAT(c.Take(m).complete, IsEmpty());
}

// The A record comes before the SRV that names its host, and the PTR comes last, so Take must
// gather the whole packet before it judges an instance complete.
TEST(CollectorTest, OrderInThePacketDoesNotMatter) {
  Collector c(kType);
  auto step = c.Take(response(
      {a("kitchen.local", {192, 0, 2, 7}), srv(kKitchen, "kitchen.local", 8927), ptr(kKitchen)}));
  EXPECT_THAT(step.complete, SizeIs(1));
}

// A PTR alone asks for SRV and TXT; an SRV without an address asks for the host's A record; the A
// record then completes the entry, using the port from the earlier SRV.
TEST(CollectorTest, FollowsUpWithSrvThenAddress) {
  Collector c(kType);
  auto step = c.Take(response({ptr(kKitchen)}));
  EXPECT_THAT(step.complete, IsEmpty());
  ASSERT_THAT(step.followUps, SizeIs(2));
  EXPECT_EQ(dns::NameText(step.followUps[0].name), "Kitchen._tessavox-server._tcp.local.");
  EXPECT_EQ(step.followUps[0].type, dns::kTypeSRV);
  EXPECT_EQ(step.followUps[1].type, dns::kTypeTXT);
  // Asked once, however often the instance shows up again.
  EXPECT_THAT(c.Take(response({ptr(kKitchen)})).followUps, IsEmpty());

  // This response has no PTR; the SRV is taken because the instance is already tracked.
  step = c.Take(response({srv(kKitchen, "kitchen.local", 8927)}));
  EXPECT_THAT(step.complete, IsEmpty());
  ASSERT_THAT(step.followUps, SizeIs(1));
  EXPECT_EQ(dns::NameText(step.followUps[0].name), "kitchen.local.");
  EXPECT_EQ(step.followUps[0].type, dns::kTypeA);

  step = c.Take(response({a("kitchen.local", {192, 0, 2, 7})}));
  ASSERT_THAT(step.complete, SizeIs(1));
  EXPECT_EQ(step.complete[0].Port, 8927);
}

TEST(CollectorTest, IgnoresWhatIsNotAnAnswerForTheType) {
  struct Case {
    const char* what;
    dns::Message message;
  };
  dns::Message query = response({ptr(kKitchen)}, {srv(kKitchen, "k.local", 1), a("k.local", {})});
  query.flags = 0;
  // Each case gets a fresh Collector, so nothing leaks between cases. The goodbye case may still
  // report a goodbye, but it must produce no entry and no question.
  const std::vector<Case> cases = {
      {"a query", query},
      {"goodbye", response({ptr(kKitchen, 0)})},
      {"another type", response({rec("_tessavox._tcp.local", dns::kTypePTR,
                                     dns::PtrData{dns::SplitName("Den._tessavox._tcp.local")})},
                                {srv("Den._tessavox._tcp.local", "den.local", 8927),
                                 a("den.local", {1, 2, 3, 4})})},
      {"pointer to a name outside the type",
       response({rec("_tessavox-server._tcp.local", dns::kTypePTR,
                     dns::PtrData{dns::SplitName("printer.local")})})},
      {"address of a host nobody named", response({a("kitchen.local", {192, 0, 2, 7})})},
  };
  for (const Case& c : cases) {
    Collector collector(kType);
    auto step = collector.Take(c.message);
    EXPECT_THAT(step.complete, IsEmpty()) << c.what;
    EXPECT_THAT(step.followUps, IsEmpty()) << c.what;
  }
}

// An instance with only an IPv6 address is complete, and so is one with port 0. Entries come out
// in the order of their PTR records.
TEST(CollectorTest, IPv6OnlyAndPortZeroAreStillAnswers) {
  Collector c(kType);
  const char* six = "Six._tessavox-server._tcp.local";
  const char* zero = "Zero._tessavox-server._tcp.local";
  auto step = c.Take(
      response({ptr(six), ptr(zero)},
               {srv(six, "six.local", 8927),
                rec("six.local", dns::kTypeAAAA,
                    dns::AaaaData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}),
                srv(zero, "zero.local", 0), a("zero.local", {192, 0, 2, 9})}));
  ASSERT_THAT(step.complete, SizeIs(2));
  EXPECT_FALSE(step.complete[0].AddrV4);
  EXPECT_TRUE(step.complete[0].AddrV6);
  EXPECT_EQ(step.complete[1].Port, 0);
}

// The bounds allow two questions (SRV and TXT) for each of at most 256 instances, and require at
// least the first instance to be asked about.
TEST(CollectorTest, AFloodIsBounded) {
  Collector c(kType);
  std::vector<dns::Record> many;
  for (int i = 0; i < 1000; ++i)
    many.push_back(ptr("S" + std::to_string(i) + "._tessavox-server._tcp.local"));
  auto step = c.Take(response(many));
  EXPECT_LE(step.followUps.size(), 2u * 256u);
  EXPECT_GE(step.followUps.size(), 2u);
}

// The first packet completes the entry without IPv4 and asks for an A record. The second hands it
// over again because the IPv4 address changed, and keeps the IPv6 address from the first. A third
// packet with both addresses hands nothing over, since an IPv6 change alone does not trigger
// delivery.
TEST(CollectorTest, AnIPv6AnswerFirstIsCompletedByTheIPv4OneThatFollows) {
  // A host answers over IPv6 (AAAA) and IPv4 (A) in packets of their own.
  Collector c(kType);
  auto step = c.Take(response({ptr(kKitchen)}, {srv(kKitchen, "kitchen.local", 8927), txt(kKitchen),
                                                aaaa("kitchen.local")}));
  ASSERT_THAT(step.complete, SizeIs(1));
  EXPECT_FALSE(step.complete[0].AddrV4);
  ASSERT_THAT(step.followUps, SizeIs(1));
  EXPECT_EQ(dns::NameText(step.followUps[0].name), "kitchen.local.");
  EXPECT_EQ(step.followUps[0].type, dns::kTypeA);

  step = c.Take(response({ptr(kKitchen)}, {srv(kKitchen, "kitchen.local", 8927), txt(kKitchen),
                                           a("kitchen.local", {192, 0, 2, 7})}));
  ASSERT_THAT(step.complete, SizeIs(1));
  EXPECT_EQ(step.complete[0].AddrV4, (dns::IPv4{192, 0, 2, 7}));
  EXPECT_TRUE(step.complete[0].AddrV6);
  EXPECT_EQ(step.complete[0].Port, 8927);
  EXPECT_THAT(step.complete[0].InfoFields, ElementsAre("path=/tessavox"));
  EXPECT_THAT(step.followUps, IsEmpty());
  // Nothing new, nothing handed over; the other order changes nothing.
  EXPECT_THAT(
      c.Take(response({aaaa("kitchen.local"), a("kitchen.local", {192, 0, 2, 7})})).complete,
      IsEmpty());
}

// A new port in an SRV is enough to hand the entry over again, and the address it carries comes
// from the earlier packet.
TEST(CollectorTest, AnInstanceThatMovesIsHandedOverAgain) {
  Collector c(kType);
  ASSERT_THAT(c.Take(response({ptr(kKitchen)}, {srv(kKitchen, "kitchen.local", 8927),
                                                a("kitchen.local", {192, 0, 2, 7})}))
                  .complete,
              SizeIs(1));
  auto step = c.Take(response({srv(kKitchen, "kitchen.local", 8928)}));
  ASSERT_THAT(step.complete, SizeIs(1));
  EXPECT_EQ(step.complete[0].Port, 8928);
  EXPECT_EQ(step.complete[0].AddrV4, (dns::IPv4{192, 0, 2, 7}));
  // The old port's goodbye, late, is not the instance's.
  step = c.Take(response({srv(kKitchen, "kitchen.local", 8927, 0)}));
  EXPECT_THAT(step.goodbyes, IsEmpty());
  EXPECT_THAT(step.complete, IsEmpty());
}

TEST(CollectorTest, GoodbyesAreHandedOverBeforeWhatTheSameResponseAnnounces) {
  struct Case {
    const char* what;
    dns::Message message;
    std::size_t complete;
  };
  const char* den = "Den._tessavox-server._tcp.local";
  // In the last case the goodbyes sit in the additionals and the new announcement in the answers.
  // The goodbye is still handed over first. The port-8928 announcement is then complete again, so
  // the goodbye cleared what had been delivered.
  const std::vector<Case> cases = {
      {"pointer", response({ptr(kKitchen, 0)}), 0},
      {"service of the port it has", response({srv(kKitchen, "kitchen.local", 8927, 0)}), 0},
      {"pointer and service: one goodbye",
       response({ptr(kKitchen, 0), srv(kKitchen, "kitchen.local", 8927, 0)}), 0},
      {"withdrawn and announced again on another port",
       response({ptr(kKitchen), srv(kKitchen, "kitchen.local", 8928)},
                {ptr(kKitchen, 0), srv(kKitchen, "kitchen.local", 8927, 0)}),
       1},
  };
  for (const Case& k : cases) {
    Collector c(kType);
    ASSERT_THAT(c.Take(response({ptr(kKitchen)}, {srv(kKitchen, "kitchen.local", 8927),
                                                  a("kitchen.local", {192, 0, 2, 7})}))
                    .complete,
                SizeIs(1));
    auto step = c.Take(k.message);
    ASSERT_THAT(step.goodbyes, SizeIs(1)) << k.what;
    EXPECT_EQ(step.goodbyes[0].Name, "Kitchen._tessavox-server._tcp.local.") << k.what;
    EXPECT_TRUE(step.goodbyes[0].Goodbye) << k.what;
    ASSERT_THAT(step.complete, SizeIs(k.complete)) << k.what;
    if (k.complete == 1) {
      EXPECT_EQ(step.complete[0].Port, 8928) << k.what;
    }
  }
  // One this query never saw may wait in the owner's queue from an earlier
  // one.
  Collector fresh(kType);
  // A Collector that never saw Den still reports its goodbye.
  auto step = fresh.Take(response({ptr(den, 0)}));
  ASSERT_THAT(step.goodbyes, SizeIs(1));
  EXPECT_EQ(step.goodbyes[0].Name, "Den._tessavox-server._tcp.local.");
  // Once gone, the instance is new again when it comes back.
  step =
      fresh.Take(response({ptr(den)}, {srv(den, "den.local", 8927), a("den.local", {1, 2, 3, 4})}));
  EXPECT_THAT(step.complete, SizeIs(1));
}

}  // namespace
}  // namespace tessavox::discovery
