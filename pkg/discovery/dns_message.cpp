/*
 * Converts DNS messages between wire bytes and the Message struct. Parse reads the header, then
 * the questions, then the answer, authority and additional records through a bounds-checked
 * Reader, and fails on the first malformed part. Serialize writes the same sections through a
 * Writer that compresses names by pointing back at suffixes already written in the message. Names
 * are label vectors compared without regard to ASCII case. The class field's top bit carries the
 * unicast-response flag on questions and the cache-flush flag on records.
 */
#include "pkg/discovery/dns_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>

namespace tessavox::discovery::dns {
namespace {

// Six 16-bit fields: the id, the flags and four section counts.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
// Wire length of a name, length bytes and the root's zero included.
constexpr std::size_t kMaxName = 255;
// The top bit of the class field, which is split off into a flag on both read and write.
constexpr std::uint16_t kTopBit = 0x8000;

// Only ASCII A-Z is folded; all other bytes must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLabel(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Cursor over one packet. Every read first checks the bytes left and fails as truncated rather
// than reading past the end; pos_ only moves on success.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t Pos() const { return pos_; }
  std::size_t Left() const { return p_.size() - pos_; }

  base::Result<std::uint8_t> U8() {
    if (Left() < 1) return truncated();
    return p_[pos_++];
  }
  base::Result<std::uint16_t> U16() {
    if (Left() < 2) return truncated();
    const auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<std::uint32_t> U32() {
    if (Left() < 4) return truncated();
    const std::uint32_t v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
                            (std::uint32_t{p_[pos_ + 2]} << 8) | std::uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  base::Result<std::span<const std::uint8_t>> Bytes(std::size_t n) {
    if (Left() < n) return truncated();
    auto s = p_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A name at the current position, following compression pointers. Each
  // pointer must lead strictly before the part that was read last, so every
  // chain ends.
  base::Result<Name> ReadName() {
    Name name;
    // Starts at 1 for the root's zero byte; each label then adds its length byte and its bytes.
    std::size_t wire = 1;
    std::size_t at = pos_;
    // Each pointer must target an offset below this. For example, a name at offset 40 may point to
    // 12, but whatever is read at 12 may then only point below 12.
    std::size_t lowest = pos_;  // start of the part read last
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) return truncated();
      const std::uint8_t len = p_[at];
      if (len == 0) {
        // After a jump, pos_ was already set just past the first pointer, so the end of the name
        // must not move it again.
        if (!jumped) pos_ = at + 1;
        return name;
      }
      // A pointer carries a 14-bit offset in the low six bits of this byte and all of the next, so
      // bytes C0 0C give offset 12.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return truncated();
        const std::size_t target = ((len & 0x3F) << 8) | p_[at + 1];
        if (target >= lowest) return base::Fail("dns: bad compression pointer");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        lowest = target;
        at = target;
        continue;
      }
      // Lengths with only one of the two top bits set (0x40 or 0x80 prefixes) are rejected.
      if ((len & 0xC0) != 0) return base::Fail("dns: unknown label type");
      if (at + 1 + len > p_.size()) return truncated();
      wire += 1 + len;
      // Only label bytes are counted, not pointer bytes, so the limit bounds the labels gathered
      // across all jumps.
      if (wire > kMaxName) return base::Fail("dns: name too long");
      name.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  static std::unexpected<base::Error> truncated() { return base::Fail("dns: message truncated"); }

  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

base::Result<Question> readQuestion(Reader& r) {
  Question q;
  auto name = r.ReadName();
  if (!name) return base::Fail(name.error());
  q.name = std::move(*name);
  auto type = r.U16();
  if (!type) return base::Fail(type.error());
  auto cls = r.U16();
  if (!cls) return base::Fail(cls.error());
  q.type = *type;
  // For example, a class of 0x8001 gives class 1 with unicastResponse set.
  q.qclass = *cls & ~kTopBit;
  q.unicastResponse = (*cls & kTopBit) != 0;
  return q;
}

base::Result<Record> readRecord(Reader& r) {
  Record rec;
  auto name = r.ReadName();
  if (!name) return base::Fail(name.error());
  rec.name = std::move(*name);
  auto type = r.U16();
  if (!type) return base::Fail(type.error());
  auto cls = r.U16();
  if (!cls) return base::Fail(cls.error());
  auto ttl = r.U32();
  if (!ttl) return base::Fail(ttl.error());
  auto rdlength = r.U16();
  if (!rdlength) return base::Fail(rdlength.error());
  rec.type = *type;
  rec.rrclass = *cls & ~kTopBit;
  rec.cacheFlush = (*cls & kTopBit) != 0;
  rec.ttl = *ttl;
  // The whole data must fit before parsing, so end lies inside the packet. Each type below must
  // then consume exactly rdlength bytes.
  if (r.Left() < *rdlength) return base::Fail("dns: record data truncated");
  const std::size_t end = r.Pos() + *rdlength;
  const auto malformed = [&] {
    return base::Fail(fmt::format("dns: malformed type {} record", rec.type));
  };

  switch (rec.type) {
    case kTypeA:
    case kTypeAAAA: {
      const std::size_t size = rec.type == kTypeA ? 4 : 16;
      // A must be exactly 4 bytes and AAAA exactly 16; the read cannot fail once the length
      // matches.
      if (*rdlength != size) return malformed();
      auto bytes = r.Bytes(size);
      if (rec.type == kTypeA) {
        AData a;
        std::copy(bytes->begin(), bytes->end(), a.addr.begin());
        rec.data = a;
      } else {
        AaaaData a;
        std::copy(bytes->begin(), bytes->end(), a.addr.begin());
        rec.data = a;
      }
      break;
    }
    case kTypePTR: {
      auto target = r.ReadName();
      if (!target) return base::Fail(target.error());
      // The target may end in a compression pointer, which leaves Pos two bytes past it, and that
      // must land on end.
      if (r.Pos() != end) return malformed();
      rec.data = PtrData{std::move(*target)};
      break;
    }
    case kTypeSRV: {
      SrvData srv;
      auto priority = r.U16();
      auto weight = r.U16();
      auto port = r.U16();
      // With an rdlength under 6, these reads may still succeed by reading into the next record,
      // so Pos > end is what catches it.
      if (!priority || !weight || !port || r.Pos() > end) return malformed();
      srv.priority = *priority;
      srv.weight = *weight;
      srv.port = *port;
      auto target = r.ReadName();
      if (!target) return base::Fail(target.error());
      if (r.Pos() != end) return malformed();
      srv.target = std::move(*target);
      rec.data = std::move(srv);
      break;
    }
    case kTypeTXT: {
      TxtData txt;
      // The data is a run of length-prefixed strings; an rdlength of 0 yields no strings at all.
      // U8 cannot fail here because Pos < end lies inside the packet.
      while (r.Pos() < end) {
        const std::uint8_t len = *r.U8();
        // Each string must end inside the record's data, not in the bytes that follow.
        if (r.Pos() + len > end) return malformed();
        auto bytes = r.Bytes(len);
        txt.strings.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      }
      rec.data = std::move(txt);
      break;
    }
    default: {
      // Other types are kept as raw bytes; the length was checked above.
      auto bytes = r.Bytes(*rdlength);
      rec.data = RawData{{bytes->begin(), bytes->end()}};
      break;
    }
  }
  return rec;
}

// Appends big-endian values to one growing buffer. offsets_ maps each written name suffix, as a
// case-folded key, to the offset where it starts.
class Writer {
 public:
  const std::vector<std::uint8_t>& Bytes() const { return out_; }
  std::size_t Size() const { return out_.size(); }

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Put(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // Overwrites a 16-bit value already written; writeRecord uses it to fill in rdlength.
  void PutAt(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes the labels not yet written and points at the longest suffix that
  // was (compared without case, as names are).
  base::Status WriteName(const Name& name) {
    std::size_t wire = 1;
    for (const std::string& label : name) {
      if (label.empty()) return base::Fail("dns: empty label");
      if (label.size() > kMaxLabel) return base::Fail("dns: label longer than 63 bytes");
      wire += 1 + label.size();
    }
    if (wire > kMaxName) return base::Fail("dns: name too long");
    // From the first label on, the first suffix already written is replaced by a pointer and the
    // name ends there. For example, after "b.local" at offset 12, "local" starts at 14, so
    // "a.local" is written as label "a" followed by C0 0E.
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::string key = suffixKey(name, i);
      if (const auto it = offsets_.find(key); it != offsets_.end()) {
        U16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer holds only 14 bits, so suffixes starting at 0x4000 or later are written but
      // never pointed at.
      if (out_.size() < 0x4000) offsets_.emplace(key, static_cast<std::uint16_t>(out_.size()));
      U8(static_cast<std::uint8_t>(name[i].size()));
      Put({reinterpret_cast<const std::uint8_t*>(name[i].data()), name[i].size()});
    }
    U8(0);
    return {};
  }

 private:
  // Length bytes are part of the key, so "ab.c" and "a.bc" get different keys.
  static std::string suffixKey(const Name& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.size(); ++i) {
      key.push_back(static_cast<char>(name[i].size()));
      for (char c : name[i]) key.push_back(lower(c));
    }
    return key;
  }

  std::vector<std::uint8_t> out_;
  std::map<std::string, std::uint16_t> offsets_;
};

base::Status writeRecord(Writer& w, const Record& rec) {
  if (auto ok = w.WriteName(rec.name); !ok) return ok;
  w.U16(rec.type);
  w.U16(static_cast<std::uint16_t>(rec.rrclass | (rec.cacheFlush ? kTopBit : 0)));
  w.U32(rec.ttl);
  // Writes a zero placeholder and patches it later, since names in the data may be compressed and
  // the length is known only after writing them.
  const std::size_t lengthAt = w.Size();
  w.U16(0);
  const std::size_t start = w.Size();
  base::Status ok;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, PtrData>) {
          ok = w.WriteName(d.target);
        } else if constexpr (std::is_same_v<D, SrvData>) {
          w.U16(d.priority);
          w.U16(d.weight);
          w.U16(d.port);
          ok = w.WriteName(d.target);
        } else if constexpr (std::is_same_v<D, TxtData>) {
          // An empty TXT record is one empty string on the wire.
          if (d.strings.empty()) w.U8(0);
          for (const std::string& s : d.strings) {
            // The string's length byte caps it at 255 bytes.
            if (s.size() > 255) {
              ok = base::Fail("dns: TXT string longer than 255 bytes");
              return;
            }
            w.U8(static_cast<std::uint8_t>(s.size()));
            w.Put({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
          }
        } else if constexpr (std::is_same_v<D, AData> || std::is_same_v<D, AaaaData>) {
          w.Put(d.addr);
        } else {
          w.Put(d.bytes);
        }
      },
      rec.data);
  if (!ok) return ok;
  const std::size_t length = w.Size() - start;
  // rdlength is 16 bits, so longer data cannot be described.
  if (length > 0xFFFF) return base::Fail("dns: record data too long");
  w.PutAt(lengthAt, static_cast<std::uint16_t>(length));
  return {};
}

}  // namespace

// Equal when they have the same number of labels and each pair matches without ASCII case.
bool SameName(const Name& a, const Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLabel);
}

// Each label is followed by a dot. '.' and '\' inside a label get a backslash, and control bytes
// become \ddd in decimal, so labels "a.b" and "local" give "a\.b.local.". An empty name gives ".".
std::string NameText(const Name& name) {
  if (name.empty()) return ".";
  std::string out;
  for (const std::string& label : name) {
    for (const char c : label) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (u < 0x20 || u == 0x7F) {
        out += fmt::format("\\{:03d}", u);
      } else {
        out.push_back(c);
      }
    }
    out.push_back('.');
  }
  return out;
}

// Splits on every dot and drops empty labels, so "local", "local." and ".local" all give one
// label; backslashes are not treated specially.
Name SplitName(std::string_view text) {
  Name name;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (!label.empty()) name.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return name;
}

Name Concat(Name head, const Name& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

bool SameRecordData(const Record& a, const Record& b) {
  // TTL and the cache-flush flag are not compared, so an announcement and its goodbye can match.
  if (a.type != b.type || a.rrclass != b.rrclass || !SameName(a.name, b.name)) return false;
  // The same variant alternative must be held before std::get on b below.
  if (a.data.index() != b.data.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using D = std::decay_t<decltype(x)>;
        const D& y = std::get<D>(b.data);
        if constexpr (std::is_same_v<D, PtrData>) {
          return SameName(x.target, y.target);
        } else if constexpr (std::is_same_v<D, SrvData>) {
          return x.priority == y.priority && x.weight == y.weight && x.port == y.port &&
                 SameName(x.target, y.target);
        } else if constexpr (std::is_same_v<D, TxtData>) {
          return x.strings == y.strings;
        } else if constexpr (std::is_same_v<D, AData> || std::is_same_v<D, AaaaData>) {
          return x.addr == y.addr;
        } else {
          return x.bytes == y.bytes;
        }
      },
      a.data);
}

base::Result<Message> Parse(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  // Checked up front so the six header reads below can be dereferenced without checking each one.
  if (packet.size() < kHeaderSize) return base::Fail("dns: message shorter than its header");
  Message m;
  m.id = *r.U16();
  m.flags = *r.U16();
  const std::uint16_t qd = *r.U16();
  const std::uint16_t an = *r.U16();
  const std::uint16_t ns = *r.U16();
  const std::uint16_t ar = *r.U16();
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto q = readQuestion(r);
    if (!q) return base::Fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  // Answers, then authorities, then additionals, each filled in wire order; one bad record fails
  // the whole parse.
  for (auto [count, section] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = readRecord(r);
      if (!rec) return base::Fail(rec.error());
      section->push_back(std::move(*rec));
    }
  }
  return m;
}

base::Result<std::vector<std::uint8_t>> Serialize(const Message& message) {
  // Each count must fit the header's 16-bit field.
  for (std::size_t n : {message.questions.size(), message.answers.size(),
                        message.authorities.size(), message.additionals.size()}) {
    if (n > 0xFFFF) return base::Fail("dns: too many entries");
  }
  // One Writer for the whole message, so a name may point at any suffix written earlier, including
  // those in the questions.
  Writer w;
  w.U16(message.id);
  w.U16(message.flags);
  w.U16(static_cast<std::uint16_t>(message.questions.size()));
  w.U16(static_cast<std::uint16_t>(message.answers.size()));
  w.U16(static_cast<std::uint16_t>(message.authorities.size()));
  w.U16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const Question& q : message.questions) {
    if (auto ok = w.WriteName(q.name); !ok) return base::Fail(ok.error());
    w.U16(q.type);
    w.U16(static_cast<std::uint16_t>(q.qclass | (q.unicastResponse ? kTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& rec : *section) {
      if (auto ok = writeRecord(w, rec); !ok) return base::Fail(ok.error());
    }
  }
  return w.Bytes();
}

}  // namespace tessavox::discovery::dns
