#pragma once

// DNS messages as multicast DNS uses them: the header, questions and the
// record types of service discovery (PTR, SRV, TXT, A, AAAA); other types
// keep their data as bytes. Parsing never trusts the packet: every length,
// count and compression pointer is checked.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::discovery::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kClassANY = 255;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// A domain name as its labels, root excluded. A label is raw bytes: an
// instance name may hold dots, blanks or UTF-8.
using Name = std::vector<std::string>;

// Labels compared without regard to ASCII case.
bool SameName(const Name& a, const Name& b);
// The presentation form with a final dot ("Kitchen._tessavox-server._tcp.local.");
// a dot or backslash inside a label gets a backslash, control bytes become \DDD.
std::string NameText(const Name& name);
// Dotted text without escapes ("_tessavox._tcp", "local.") as labels.
Name SplitName(std::string_view text);
Name Concat(Name head, const Name& tail);

using IPv4 = std::array<std::uint8_t, 4>;
using IPv6 = std::array<std::uint8_t, 16>;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIN;  // without the unicast-response bit
  bool unicastResponse = false;
};

struct PtrData {
  Name target;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};
struct TxtData {
  std::vector<std::string> strings;
};
struct AData {
  IPv4 addr{};
};
struct AaaaData {
  IPv6 addr{};
};
struct RawData {
  std::vector<std::uint8_t> bytes;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = kClassIN;  // without the cache-flush bit
  bool cacheFlush = false;
  std::uint32_t ttl = 0;
  std::variant<RawData, PtrData, SrvData, TxtData, AData, AaaaData> data;
};

// Same name, type, class and data (names without regard to case).
bool SameRecordData(const Record& a, const Record& b);

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  int Opcode() const { return (flags >> 11) & 0xF; }
  int Rcode() const { return flags & 0xF; }
};

base::Result<Message> Parse(std::span<const std::uint8_t> packet);
// Names are compressed. Fails on what the wire cannot carry (a label over 63
// bytes, a name over 255, a TXT string over 255, more than 65535 entries).
base::Result<std::vector<std::uint8_t>> Serialize(const Message& message);

}  // namespace tessavox::discovery::dns
