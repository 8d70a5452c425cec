// The write-back's fuzz property, run on documents drawn from a grammar of
// the YAML that people write, with a fixed seed.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/tessavox/config/testing/writeback_property.h"

namespace tessavox::config {
namespace {

// Builds random YAML texts from a small grammar. All randomness comes from rng_, so one seed
// always yields the same sequence of documents. anchors_ keeps the anchor names defined so far in
// the current document, so that aliases only name anchors that exist.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(uint32_t seed) : rng_(seed) {}

  // Returns a uniform value from 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T, size_t N>
  const T& from(const T (&pool)[N]) {
    return pool[pick(static_cast<int>(N))];
  }

  std::string oneOf(std::initializer_list<std::string> pool) {
    return *(pool.begin() + pick(static_cast<int>(pool.size())));
  }

  // The pool mixes player keys with other names, including "nested", which may appear as a nested
  // key as well. A key picked by the test may therefore be missing, repeated, top-level or nested.
  std::string key() {
    static const char* const kKeys[] = {
        "client_id", "audio_device", "static_delay_ms", "name", "port", "a", "b", "nested"};
    return from(kKeys);
  }

  std::string document() {
    // Anchors are cleared for each document, since aliases never refer across documents.
    anchors_.clear();
    // One document in twenty is a fixed shape that is not a mapping, or has no content at all.
    switch (pick(20)) {
      case 0:
        return oneOf({"- a\n- b\n", "just text\n", "# only a comment\n", "", "~\n", "[1, 2]\n"});
      default:
        break;
    }
    if (chance(15)) return flowDocument();
    const size_t indent = chance(15) ? 2 : 0;
    std::string doc;
    if (chance(5)) doc += "\xEF\xBB\xBF";
    if (chance(10)) doc += oneOf({"---\n", "%YAML 1.2\n---\n", "--- # start\n"});
    if (chance(30)) doc += "# settings\n";
    // A block document has one to six top-level entries.
    const int entries = 1 + pick(6);
    bool lastBlockScalar = false;
    for (int i = 0; i < entries; ++i) {
      doc += gap();
      const std::string k = key();
      // The flag is reset for each entry, so only the document's last value decides whether the
      // final line feed may be removed.
      lastBlockScalar = false;
      doc += std::string(indent, ' ') + k + ":" + value(indent, 0, &lastBlockScalar);
    }
    doc += gap();
    // Some documents end with an end marker or carry a second document.
    if (chance(10)) doc += oneOf({"...\n", "---\nother: 1\n", "...\n--- # second\n- x\n"});
    // Without a final line feed the last block scalar would gain one.
    if (chance(10) && !lastBlockScalar && doc.ends_with("\n")) doc.pop_back();
    // Five percent of documents have every line feed turned into a carriage return plus line feed.
    if (chance(5)) {
      std::string crlf;
      for (const char c : doc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      doc = crlf;
    }
    return doc;
  }

 private:
  std::string gap() {
    std::string out;
    // Each further line is added with a 25% chance, so most gaps are empty.
    while (chance(25)) {
      out += oneOf({"\n", "# a comment\n", "   # indented comment\n", "#\n", "  \n"});
    }
    return out;
  }

  // A flow mapping at the top, on one line or several.
  std::string flowDocument() {
    const bool lines = chance(50);
    const std::string sep = lines ? std::string(",") + comment() + "\n  " : std::string(", ");
    std::string doc = oneOf({"", "---\n", "--- "}) + "{" + (lines ? "\n  " : "");
    const int entries = pick(5);
    for (int i = 0; i < entries; ++i) {
      if (i > 0) doc += sep;
      // One key in three is unquoted; the other two choices both give a double-quoted key.
      if (oneOf({"", "\"", "'"}).empty()) {
        doc += key();
      } else {
        doc += '"';
        doc += key();
        doc += '"';
      }
      // Case 0 writes a key with no colon and case 1 a colon with nothing after it. Case 2 writes
      // a quoted, nested, null or anchored value, and cases 3 to 6 write a plain one.
      switch (pick(7)) {
        case 0:
          break;  // a key without a value
        case 1:
          doc += ":";
          break;
        case 2:
          doc += ": " + oneOf({"\"a, b\"", "'x'", "[1, {y: \"}\"}]", "~",
                               "&f" + std::to_string(i) + " v"});
          break;
        default:
          doc += ": " + oneOf({"x", "Living Room", "42", "a:b", "http://h/p"});
      }
    }
    // A trailing comma after the last entry is added 30% of the time.
    if (entries > 0 && chance(30)) doc += ",";
    doc += std::string(lines ? "\n" : "") + "}" + comment() + "\n";
    return doc;
  }

  std::string comment() { return chance(30) ? oneOf({"  # note", " #x", "\t# tab"}) : ""; }

  std::string plain() {
    return oneOf({"x", "Living Room", "42", "true", "hw:0", "a:b", "null", "-5", "1.5", "it's",
                  "0x1f", "yes", "a\tb", "http://h/p?q=1#f"});
  }

  // Returns the text after "key:", from its leading space to its final line feed. in is the
  // indentation for continuation lines, two columns deeper than the key. At depth 2, pick(8) rules
  // out cases 8 to 10, so nesting stops at two levels.
  std::string value(size_t indent, int depth, bool* blockScalar) {
    const std::string in(indent + 2, ' ');
    switch (pick(depth < 2 ? 11 : 8)) {
      case 0:
        return " " + plain() + comment() + "\n";
      case 1:
        return oneOf({" \"a b\"", " \"esc \\\" and \\\\\"", " \"multi\n" + in + "# line\"",
                      " \"\""}) +
               comment() + "\n";
      case 2:
        return oneOf({" 'it''s'", " ''", " 'multi\n" + in + "line'"}) + comment() + "\n";
      case 3: {
        *blockScalar = true;
        std::string out = oneOf({" |", " >", " |-", " |+", " >2", " |1-"}) + comment() + "\n";
        const int lines = 1 + pick(4);
        for (int i = 0; i < lines; ++i) {
          out += chance(20)
                     ? std::string("\n")
                     : in + oneOf({"text", "# looks like a comment", "  deeper", "k: v"}) + "\n";
        }
        return out;
      }
      case 4:
        return oneOf({" [a, \"b, c\"]", " {a: 1, b: [2, 3]}", " [a,\n" + in + "b]",
                      " {x: \"}\",\n" + in + "y: 2}"}) +
               comment() + "\n";
      case 5:
        return chance(50) ? "\n" : " ~\n";
      case 6: {
        // Anchors are only defined at the top level, and their names count up from n0.
        if (depth > 0) return " " + plain() + "\n";
        const std::string name = "n" + std::to_string(anchors_.size());
        anchors_.push_back(name);
        return " &" + name + " " + plain() + comment() + "\n";
      }
      case 7:
        // Aliases appear only at the top level and only after an anchor has been defined.
        if (anchors_.empty() || depth > 0) return " plain\n";
        return " *" + fromAnchors() + comment() + "\n";
      case 8: {
        std::string out = comment() + "\n";
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
          if (chance(20)) out += in + "# inside\n";
          *blockScalar = false;
          out += in + key() + ":" + value(indent + 2, depth + 1, blockScalar);
        }
        return out;
      }
      case 9: {
        // The dash goes either at the key's own column or two columns deeper; both are valid block
        // sequences.
        const std::string dash = chance(50) ? std::string(indent, ' ') : in;
        std::string out = comment() + "\n";
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) out += dash + "- " + plain() + "\n";
        return out;
      }
      default:
        // Reached only for pick value 10, which happens only below depth 2.
        return " !!str " + plain() + "\n";
    }
  }

  std::string fromAnchors() {
    return anchors_[static_cast<size_t>(pick(static_cast<int>(anchors_.size())))];
  }

  std::mt19937 rng_;
  std::vector<std::string> anchors_;
};

TEST(WriteBackPropertyTest, RandomDocumentsKeepEveryOtherLine) {
  // These values put colons, hashes, quotes, a line break, a leading dash, a non-ASCII text, an
  // empty string and a bool-like word into the written text.
  static const char* const kValues[] = {"1234",        "",          "hw:0,0", "a: b",
                                        "x #y",        "K\xC3\xBC", "che",    "\"q\"",
                                        "multi\nline", "plain",     "true",   "- dash"};
  // The fixed seed makes each run draw the same 4000 cases.
  DocumentGenerator gen(20240601);
  int valid = 0;
  constexpr int kCases = 4000;
  for (int i = 0; i < kCases; ++i) {
    const std::string doc = gen.document();
    const std::string key = gen.key();
    const bool asInt = gen.chance(30);
    // Integers range from -10000 to 10000.
    const std::string value = asInt ? std::to_string(gen.pick(20001) - 10000) : gen.from(kValues);
    try {
      // Documents that yaml-cpp rejects are skipped. They are drawn before this check, so the
      // sequence of cases does not depend on which ones parse.
      YAML::Load(doc);
      ++valid;
    } catch (const YAML::Exception&) {
      continue;
    }
    std::string refusal;
    // The value is tagged "!!int" or "!!str" to match how it was drawn. The check must neither
    // fail nor refuse the write.
    const std::string failure =
        testing::checkWriteBack(doc, key, value, asInt ? "!!int" : "!!str", &refusal);
    ASSERT_EQ(failure, "") << "key " << key << " value " << value << " in:\n"
                           << doc << "\n"
                           << ::testing::PrintToString(doc);
    ASSERT_EQ(refusal, "") << "key " << key << " value " << value << " in:\n"
                           << doc << "\n"
                           << ::testing::PrintToString(doc);
  }
  // The grammar must mostly yield valid documents for the test to mean much.
  EXPECT_GT(valid, kCases * 9 / 10);
}

}  // namespace
}  // namespace tessavox::config
