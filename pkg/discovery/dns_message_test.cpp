/*
 * Round-trips a service-discovery response through Serialize and Parse, checks name compression,
 * case-free comparison and NameText escaping, then feeds Parse hand-built packets that each break
 * one rule. The helpers write wire bytes directly, so offsets can be counted by hand: the header
 * is 12 bytes, so the first name starts at offset 12.
 */
#include "pkg/discovery/dns_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessavox::discovery::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Id 0, flags 0x84 0x00 (response and authoritative), then only the low byte of the question and
// answer counts, so counts above 255 do not fit; the other two counts stay zero.
Bytes header(std::uint16_t qd, std::uint16_t an) {
  return {0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, 0, 0,    0};
}

void append(Bytes& b, std::initializer_list<int> more) {
  for (int v : more) b.push_back(static_cast<std::uint8_t>(v));
}

// A one-byte length, then the bytes; no terminating zero, so each caller ends the name itself.
void appendLabel(Bytes& b, std::string_view label) {
  b.push_back(static_cast<std::uint8_t>(label.size()));
  b.insert(b.end(), label.begin(), label.end());
}

// Reaches every data variant: the instance label holds a dot, a blank and UTF-8, the TXT record
// carries an empty string, type 99 has no parser and stays RawData, and cache-flush is set on some
// records and clear on others.
Message serviceResponse() {
  const Name type = SplitName("_tessavox-server._tcp.local");
  const Name instance = Concat({"Living.Room Küche"}, type);
  const Name host = SplitName("kitchen.local");
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr{type, kTypePTR, kClassIN, false, 120, PtrData{instance}};
  Record srv{instance, kTypeSRV, kClassIN, true, 120, SrvData{0, 0, 8927, host}};
  Record txt{instance, kTypeTXT, kClassIN, true, 120, TxtData{{"path=/tessavox", ""}}};
  Record a{host, kTypeA, kClassIN, true, 120, AData{{192, 0, 2, 7}}};
  Record aaaa{host,     kTypeAAAA,
              kClassIN, true,
              120,      AaaaData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}};
  Record other{host, 99, kClassIN, false, 5, RawData{{1, 2, 3}}};
  m.answers = {ptr};
  m.additionals = {srv, txt, a, aaaa, other};
  m.questions = {Question{type, kTypePTR, kClassIN, true}};
  return m;
}

TEST(DnsMessageTest, RoundTripKeepsEveryField) {
  const Message m = serviceResponse();
  auto wire = Serialize(m);
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = Parse(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(SameName(back->questions[0].name, m.questions[0].name));
  EXPECT_TRUE(back->questions[0].unicastResponse);
  EXPECT_EQ(back->questions[0].qclass, kClassIN);
  ASSERT_EQ(back->answers.size(), 1u);
  ASSERT_EQ(back->additionals.size(), m.additionals.size());
  EXPECT_TRUE(SameRecordData(back->answers[0], m.answers[0]));
  for (std::size_t i = 0; i < m.additionals.size(); ++i) {
    EXPECT_TRUE(SameRecordData(back->additionals[i], m.additionals[i])) << i;
    EXPECT_EQ(back->additionals[i].ttl, m.additionals[i].ttl) << i;
    EXPECT_EQ(back->additionals[i].cacheFlush, m.additionals[i].cacheFlush) << i;
  }
  // The instance label keeps its dot and blank as bytes.
  const auto& ptr = std::get<PtrData>(back->answers[0].data);
  EXPECT_EQ(ptr.target.front(), "Living.Room Küche");
}

TEST(DnsMessageTest, RepeatedNamesAreCompressed) {
  Message m = serviceResponse();
  auto wire = Serialize(m);
  ASSERT_TRUE(wire);
  // "_tessavox-server" is written once, however many names end in it.
  const std::string text(wire->begin(), wire->end());
  // The type label must appear at least once, so equal first and last positions mean exactly once.
  EXPECT_EQ(text.find("_tessavox-server"), text.rfind("_tessavox-server"));
  EXPECT_LT(wire->size(), 260u);
}

TEST(DnsMessageTest, NamesCompareWithoutCase) {
  EXPECT_TRUE(SameName(SplitName("Kitchen._TCP.Local."), SplitName("kitchen._tcp.local")));
  EXPECT_FALSE(SameName(SplitName("kitchen._tcp.local"), SplitName("kitchen._udp.local")));
  EXPECT_FALSE(SameName(SplitName("a.b"), SplitName("a.b.c")));
}

TEST(DnsMessageTest, NameTextEscapesWhatWouldMislead) {
  struct Case {
    Name name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "."},
      {{"Kitchen", "_tessavox-server", "_tcp", "local"}, "Kitchen._tessavox-server._tcp.local."},
      {{"Living.Room", "local"}, "Living\\.Room.local."},
      {{"back\\slash"}, "back\\\\slash."},
      {{"Küche Nord"}, "Küche Nord."},
      {{std::string("a\nb\x7f", 4)}, "a\\010b\\127."},
  };
  for (const Case& c : cases) EXPECT_EQ(NameText(c.name), c.text);
}

TEST(DnsMessageTest, FollowsBackwardPointers) {
  // Question "kitchen.local" then an A record whose name points at it.
  Bytes b = header(1, 1);
  appendLabel(b, "kitchen");
  appendLabel(b, "local");
  append(b, {0, 0, 1, 0, 1});
  // The pointer 0xC0 12 leads to the question name right after the header; class bytes 0x80 1 are
  // the cache-flush bit over class IN.
  append(b, {0xC0, 12, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 7});
  auto m = Parse(b);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(NameText(m->answers[0].name), "kitchen.local.");
  EXPECT_TRUE(m->answers[0].cacheFlush);
  EXPECT_EQ(std::get<AData>(m->answers[0].data).addr, (IPv4{192, 0, 2, 7}));
}

TEST(DnsMessageTest, RejectsMalformedPackets) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than a header", {0, 0, 0, 0, 0, 1}});
  {
    Bytes b = header(1, 0);
    appendLabel(b, "kitchen");
    cases.push_back({"name runs off the end", b});
  }
  {
    Bytes b = header(1, 0);
    // The pointer at offset 12 names offset 12, so following it never reaches a label.
    append(b, {0xC0, 12, 0, 1, 0, 1});
    cases.push_back({"pointer to itself", b});
  }
  {
    Bytes b = header(1, 0);
    // Label 'a' at offset 12, then at offset 14 a pointer back to 12: every pass adds a label and
    // comes back to the same pointer.
    append(b, {1, 'a', 0xC0, 12, 0, 1, 0, 1});
    cases.push_back({"pointer loop through a label", b});
  }
  {
    Bytes b = header(1, 0);
    // Offset 20 holds a zero byte, a valid empty name; the packet fails because the pointer leads
    // forward, not because of what it finds.
    append(b, {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0});
    cases.push_back({"forward pointer", b});
  }
  {
    Bytes b = header(1, 0);
    // 0x40 has top bits 01, neither a length (00) nor a pointer (11).
    append(b, {0x40, 0, 1, 0, 1});
    cases.push_back({"extended label type", b});
  }
  {
    Bytes b = header(1, 0);
    // Five 63-byte labels plus the root take 5 × 64 + 1 = 321 bytes.
    for (int i = 0; i < 5; ++i) appendLabel(b, std::string(63, 'x'));
    append(b, {0, 0, 1, 0, 1});
    cases.push_back({"name over 255 bytes", b});
  }
  {
    Bytes b = header(0, 1);
    // Root name, type A, class IN, TTL 120, rdlength 3 and three address bytes where A needs four.
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 192, 0, 2});
    cases.push_back({"A record of 3 bytes", b});
  }
  {
    Bytes b = header(0, 1);
    append(b, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b'});
    cases.push_back({"TXT string longer than its record", b});
  }
  {
    Bytes b = header(0, 1);
    // SRV needs six bytes of priority, weight and port before its target; rdlength gives four.
    append(b, {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 4, 0, 0, 0, 0});
    cases.push_back({"SRV shorter than its fixed part", b});
  }
  {
    Bytes b = header(0, 1);
    // The name 1 'a' 0 takes three bytes but rdlength allows two; the packet holds the third, so
    // only the record bound can reject it.
    append(b, {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 1, 'a', 0});
    cases.push_back({"PTR name longer than its record", b});
  }
  {
    Bytes b = header(0, 1);
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0xFF, 0xFF, 1, 2, 3, 4});
    cases.push_back({"record length beyond the packet", b});
  }
  {
    // The question count claims entries, yet the packet ends with the header.
    Bytes b = header(0, 0);
    b[5] = 0xFF;  // 255 questions, none present
    b[4] = 0xFF;
    cases.push_back({"counts beyond the packet", b});
  }
  for (const Case& c : cases) EXPECT_FALSE(Parse(c.packet)) << c.what;
}

TEST(DnsMessageTest, SerializeRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Record record;
  };
  // Five 60-byte labels encode to 5 × 61 + 1 = 306 bytes.
  const std::vector<Case> cases = {
      {"label over 63 bytes", Record{{std::string(64, 'x')}, kTypeA, kClassIN, false, 1, AData{}}},
      {"name over 255 bytes",
       Record{Name(5, std::string(60, 'x')), kTypeA, kClassIN, false, 1, AData{}}},
      {"empty label", Record{{"a", "", "b"}, kTypeA, kClassIN, false, 1, AData{}}},
      {"TXT string over 255 bytes",
       Record{{"a"}, kTypeTXT, kClassIN, false, 1, TxtData{{std::string(256, 'x')}}}},
  };
  for (const Case& c : cases) {
    Message m;
    m.answers.push_back(c.record);
    EXPECT_FALSE(Serialize(m)) << c.what;
  }
}

TEST(DnsMessageTest, EmptyTxtIsOneEmptyString) {
  Message m;
  // A TXT record without strings goes out as one zero-length string: the rdata is the single byte
  // 0 and rdlength, just before it, is 1.
  m.answers.push_back(Record{{"a"}, kTypeTXT, kClassIN, false, 1, TxtData{}});
  auto wire = Serialize(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->back(), 0);
  EXPECT_EQ((*wire)[wire->size() - 2], 1);  // rdlength 1
  auto back = Parse(*wire);
  ASSERT_TRUE(back);
  // Parse reads that byte back as one empty string, so the round trip does not restore TxtData{}.
  EXPECT_EQ(std::get<TxtData>(back->answers[0].data).strings, std::vector<std::string>{""});
}

}  // namespace
}  // namespace tessavox::discovery::dns
