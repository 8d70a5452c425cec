#include "pkg/tessavox/config/yaml_line_editor.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace tessavox::config {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Line boundaries of a text: a final line feed ends the last line.
class LineTable {
 public:
  explicit LineTable(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
    if (starts_.back() == text.size()) starts_.pop_back();
  }

  size_t count() const { return starts_.size(); }
  size_t begin(size_t line) const { return starts_[line]; }
  size_t next(size_t line) const {
    return line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
  }
  // End of the line's content, before "\n" or "\r\n".
  size_t contentEnd(size_t line) const {
    size_t end = next(line);
    if (end > begin(line) && text_[end - 1] == '\n') --end;
    if (end > begin(line) && text_[end - 1] == '\r') --end;
    return end;
  }
  std::string_view content(size_t line) const {
    return text_.substr(begin(line), contentEnd(line) - begin(line));
  }
  std::string_view terminator(size_t line) const {
    return text_.substr(contentEnd(line), next(line) - contentEnd(line));
  }
  size_t lineOf(size_t offset) const {
    return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                               starts_.begin()) -
           1;
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

// The line feed style of a text: that of its first line.
std::string_view lineFeedOf(const LineTable& lines) {
  return lines.count() > 0 && lines.terminator(0) == "\r\n" ? "\r\n" : "\n";
}

// Ends the text's last line, if it is open, before something is appended.
void closeLastLine(std::string& text, std::string_view nl) {
  if (text.empty() || text.back() == '\n') return;
  text += text.back() == '\r' ? std::string_view("\n") : nl;
}

bool isBlank(std::string_view line) { return std::ranges::all_of(line, isBlankChar); }

bool isBlankOrComment(std::string_view line) {
  const size_t p = line.find_first_not_of(" \t\r");
  return p == std::string_view::npos || line[p] == '#';
}

size_t indentOf(std::string_view line) {
  const size_t p = line.find_first_not_of(' ');
  return p == std::string_view::npos ? line.size() : p;
}

bool isDocumentMarker(std::string_view line) {
  return (line.starts_with("---") || line.starts_with("...")) &&
         (line.size() == 3 || isBlankChar(line[3]));
}

// Offset just past a quoted scalar starting at `p`, or npos.
size_t skipQuoted(std::string_view t, size_t p) {
  const char quote = t[p];
  for (size_t i = p + 1; i < t.size(); ++i) {
    if (quote == '"' && t[i] == '\\') {
      ++i;
    } else if (t[i] == quote) {
      if (quote == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

// Offset just past the flow collection starting at `p`, or npos. With
// `last`, also the offset just past its last character before the closing
// bracket that is neither blank nor comment.
size_t skipFlow(std::string_view t, size_t p, size_t* last = nullptr) {
  int depth = 0;
  bool tokenStart = true;
  size_t significant = p;
  for (size_t i = p; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '[' || c == '{') {
      ++depth;
      tokenStart = true;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        if (last != nullptr) *last = significant;
        return i + 1;
      }
      tokenStart = false;
    } else if ((c == '"' || c == '\'') && tokenStart) {
      const size_t q = skipQuoted(t, i);
      if (q == std::string_view::npos) return q;
      i = q - 1;
      // A JSON-like key may be followed by ":" and a value without a blank.
      tokenStart = q < t.size() && t[q] == ':';
      if (tokenStart) ++i;
    } else if (c == '#' && i > 0 && (isBlankChar(t[i - 1]) || t[i - 1] == '\n')) {
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
      tokenStart = true;
      continue;
    } else {
      tokenStart = isBlankChar(c) || c == '\n' || c == ',';
    }
    if (!isBlankChar(c) && c != '\n') significant = i + 1;
  }
  return std::string_view::npos;
}

bool isFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Blanks, line breaks and comments inside a flow collection.
size_t skipFlowSpace(std::string_view t, size_t p) {
  while (p < t.size()) {
    if (isBlankChar(t[p]) || t[p] == '\n') {
      ++p;
    } else if (t[p] == '#' && p > 0 && (isBlankChar(t[p - 1]) || t[p - 1] == '\n')) {
      while (p < t.size() && t[p] != '\n') ++p;
    } else {
      break;
    }
  }
  return p;
}

// Offset just past the node starting at `p` inside a flow collection: a
// quoted scalar, a collection, an alias or a plain scalar (possibly empty).
size_t skipFlowNode(std::string_view t, size_t p) {
  if (p >= t.size()) return std::string_view::npos;
  if (t[p] == '"' || t[p] == '\'') return skipQuoted(t, p);
  if (t[p] == '[' || t[p] == '{') return skipFlow(t, p);
  size_t end = p;
  for (size_t i = p; i < t.size(); ++i) {
    const char c = t[i];
    if (isFlowIndicator(c)) break;
    const bool blankAfter =
        i + 1 == t.size() || isBlankChar(t[i + 1]) || t[i + 1] == '\n' || isFlowIndicator(t[i + 1]);
    if (c == ':' && blankAfter) break;
    if (c == '#' && i > p && (isBlankChar(t[i - 1]) || t[i - 1] == '\n')) break;
    if (!isBlankChar(c) && c != '\n') end = i + 1;
  }
  return end;
}

// Skips tags and anchors; returns where the node's content starts, the last
// anchor seen and the offset just past the last property.
size_t skipFlowProperties(std::string_view t, size_t p, std::string_view* anchor,
                          size_t* propertiesEnd = nullptr) {
  if (propertiesEnd != nullptr) *propertiesEnd = p;
  while (p < t.size() && (t[p] == '!' || t[p] == '&')) {
    size_t e = p;
    while (e < t.size() && !isBlankChar(t[e]) && t[e] != '\n' && !isFlowIndicator(t[e])) ++e;
    if (t[p] == '&' && anchor != nullptr) *anchor = t.substr(p, e - p);
    if (propertiesEnd != nullptr) *propertiesEnd = e;
    p = skipFlowSpace(t, e);
  }
  return p;
}

// The offset of the ":" that ends the implicit key starting at `p`.
std::optional<size_t> findKeyColon(std::string_view t, size_t p, size_t end) {
  while (p < end && (t[p] == '!' || t[p] == '&')) {
    while (p < end && !isBlankChar(t[p])) ++p;
    while (p < end && isBlankChar(t[p])) ++p;
  }
  if (p >= end) return std::nullopt;
  if (t[p] == '"' || t[p] == '\'') {
    p = skipQuoted(t, p);
    if (p == std::string_view::npos || p > end) return std::nullopt;
    while (p < end && isBlankChar(t[p])) ++p;
    if (p < end && t[p] == ':') return p;
    return std::nullopt;
  }
  for (size_t i = p; i < end; ++i) {
    if (t[i] == ':' && (i + 1 == end || isBlankChar(t[i + 1]))) return i;
    if (t[i] == '#' && i > p && isBlankChar(t[i - 1])) return std::nullopt;
  }
  return std::nullopt;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a text written plain reads back as that text under both YAML 1.1
// and 1.2 resolution, in block and flow context alike.
bool plainIsSafe(std::string_view s) {
  if (s.empty()) return false;
  const char first = s[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
        first == '/')) {
    return false;
  }
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (const std::string_view word :
       {"null", "true", "false", "yes", "no", "on", "off", "y", "n"}) {
    if (equalsIgnoringCase(s, word)) return false;
  }
  return true;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    // U+0080..U+009F (C1 controls, NEL among them), U+2028, U+2029 and U+FEFF
    // are line breaks or invisible to a YAML reader: escape them.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
      continue;
    }
    if (i + 2 < s.size()) {
      const std::string_view three = s.substr(i, 3);
      if (three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" || three == "\xEF\xBB\xBF") {
        out += three == "\xE2\x80\xA8" ? "\\L" : three == "\xE2\x80\xA9" ? "\\P" : "\\uFEFF";
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool isDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> formatScalar(std::string_view value, std::string_view tag) {
  if (tag == kYAMLIntTag) {
    if (!isDecimal(value)) return base::Fail(fmt::format("{} is not a decimal integer", value));
    return std::string(value);
  }
  if (tag == kYAMLStrTag) return plainIsSafe(value) ? std::string(value) : doubleQuoted(value);
  return base::Fail(fmt::format("unsupported tag {}", tag));
}

base::Error unsupportedLayout(size_t line) {
  return base::Error(
      fmt::format("line {}: the top-level mapping's layout cannot be edited in place", line + 1));
}

struct BlockEntry {
  size_t offset;  // of its key
  size_t line;
  bool matches;  // its key is the one edited
};

// A block mapping whose keys all start at one column, each on a line of its
// own below the one before.
struct BlockMapping {
  std::vector<BlockEntry> entries;
  size_t column = 0;
  // The line of the marker that ends the document, or the line count.
  size_t docEnd = 0;
};

base::Result<BlockMapping> blockMappingOf(std::string_view body, const LineTable& lines,
                                          const YAML::Node& root, std::string_view key) {
  BlockMapping m;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const size_t offset = static_cast<size_t>(std::max(0, it->first.Mark().pos));
    if (offset >= body.size()) return base::Fail(unsupportedLayout(lines.count()));
    m.entries.push_back(
        {offset, lines.lineOf(offset), it->first.IsScalar() && it->first.Scalar() == key});
  }
  if (m.entries.empty()) return base::Fail(unsupportedLayout(0));
  m.column = m.entries[0].offset - lines.begin(m.entries[0].line);
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const BlockEntry& e = m.entries[i];
    const std::string_view before =
        body.substr(lines.begin(e.line), e.offset - lines.begin(e.line));
    if (before.size() != m.column || before.find_first_not_of(' ') != std::string_view::npos ||
        (i > 0 && e.line <= m.entries[i - 1].line)) {
      return base::Fail(unsupportedLayout(e.line));
    }
  }
  m.docEnd = lines.count();
  for (size_t l = m.entries.back().line + 1; l < lines.count(); ++l) {
    if (isDocumentMarker(lines.content(l))) {
      m.docEnd = l;
      break;
    }
  }
  return m;
}

// A new key below the last entry, or, with `atTop`, above the first.
ScalarKeyEdit insertBlockEntry(std::string_view body, const LineTable& lines, const BlockMapping& m,
                               const std::string& keyText, const std::string& scalar, bool atTop) {
  ScalarKeyEdit edit;
  const std::string_view nl = lineFeedOf(lines);
  if (atTop) {
    const size_t at = lines.begin(m.entries[0].line);
    edit.text = std::string(body.substr(0, at)) + std::string(m.column, ' ') + keyText + ": " +
                scalar + std::string(nl) + std::string(body.substr(at));
    edit.firstLine = m.entries[0].line;
    edit.insertedLines = 1;
    return edit;
  }
  const size_t at = m.docEnd < lines.count() ? lines.begin(m.docEnd) : body.size();
  std::string text(body.substr(0, at));
  closeLastLine(text, nl);
  text += std::string(m.column, ' ') + keyText + ": " + scalar;
  text += nl;
  text += body.substr(at);
  edit.text = std::move(text);
  edit.firstLine = m.docEnd;
  edit.insertedLines = 1;
  return edit;
}

// The key line of the entry edited, and how far its value may reach.
struct KeyLine {
  std::string_view body;
  const LineTable& lines;
  size_t line;
  size_t end;        // of the line's content
  size_t regionEnd;  // the line of the next entry, or of the document's end
  size_t column;     // of the mapping's keys

  size_t skipBlanks(size_t p) const {
    while (p < end && isBlankChar(body[p])) ++p;
    return p;
  }
  // The last line before the next entry that is not blank and not only a
  // comment.
  size_t lastContent() const {
    for (size_t l = regionEnd; l-- > line + 1;) {
      if (!isBlankOrComment(lines.content(l))) return l;
    }
    return line;
  }
  std::string_view restFrom(size_t from) const { return body.substr(from, end - from); }
};

// What the old value takes, and what of it stays.
struct OldValue {
  size_t lastLine;
  // What stays behind the new value on the key line: blanks and a comment.
  std::string_view kept;
  // Stays on the new value.
  std::string_view anchor;
};

// A block scalar whose header ("|" or ">") is at `p`.
void spanBlockScalar(const KeyLine& k, size_t p, OldValue& v) {
  size_t h = p + 1;
  size_t indent = 0;
  while (h < k.end && (std::isdigit(static_cast<unsigned char>(k.body[h])) || k.body[h] == '+' ||
                       k.body[h] == '-')) {
    if (k.body[h] != '+' && k.body[h] != '-') {
      indent = k.column + static_cast<size_t>(k.body[h] - '0');
    }
    ++h;
  }
  v.kept = k.restFrom(h);
  for (size_t l = k.line + 1; l < k.regionEnd; ++l) {
    const std::string_view line = k.lines.content(l);
    if (isBlank(line)) continue;
    const size_t ind = indentOf(line);
    if (indent == 0) {
      if (ind <= k.column) break;
      indent = ind;
    }
    if (ind < indent) break;
    v.lastLine = l;
  }
}

// A plain scalar from `p`; without a comment on the key line it may go on
// over the lines below.
void spanPlainScalar(const KeyLine& k, size_t p, OldValue& v) {
  size_t comment = std::string_view::npos;
  for (size_t i = p + 1; i < k.end; ++i) {
    if (k.body[i] == '#' && isBlankChar(k.body[i - 1])) {
      comment = i;
      break;
    }
  }
  size_t end = comment == std::string_view::npos ? k.end : comment;
  while (end > p && isBlankChar(k.body[end - 1])) --end;
  if (comment == std::string_view::npos) v.lastLine = k.lastContent();
  if (v.lastLine == k.line) v.kept = k.restFrom(end);
}

// The old value behind the key's ":" at `colon`: its tags and anchor, then a
// comment or nothing (the value is below), or a scalar or collection.
base::Result<OldValue> oldValueOf(const KeyLine& k, size_t colon) {
  const std::string_view body = k.body;
  OldValue v{.lastLine = k.line, .kept = {}, .anchor = {}};
  size_t p = k.skipBlanks(colon + 1);
  size_t propsEnd = colon + 1;
  while (p < k.end && (body[p] == '!' || body[p] == '&')) {
    size_t t = p;
    while (t < k.end && !isBlankChar(body[t])) ++t;
    if (body[p] == '&') v.anchor = body.substr(p, t - p);
    propsEnd = t;
    p = k.skipBlanks(t);
  }
  if (p >= k.end || body[p] == '#') {
    if (p < k.end) v.kept = k.restFrom(propsEnd);
    v.lastLine = k.lastContent();
  } else if (body[p] == '"' || body[p] == '\'' || body[p] == '[' || body[p] == '{') {
    const size_t q = (body[p] == '"' || body[p] == '\'') ? skipQuoted(body, p) : skipFlow(body, p);
    if (q == std::string_view::npos) return base::Fail(unsupportedLayout(k.line));
    if (q <= k.end) {
      v.kept = k.restFrom(q);
    } else {
      v.lastLine = k.lines.lineOf(q - 1);
    }
  } else if (body[p] == '|' || body[p] == '>') {
    spanBlockScalar(k, p, v);
  } else if (body[p] == '*') {
    size_t t = p;
    while (t < k.end && !isBlankChar(body[t])) ++t;
    v.kept = k.restFrom(t);
  } else {
    spanPlainScalar(k, p, v);
  }
  if (!isBlankOrComment(v.kept) && !v.kept.empty()) return base::Fail(unsupportedLayout(k.line));
  return v;
}

// The value of entry `index` replaced by `scalar`, its anchor and comment
// kept. Sets `*anchored` when the old value's anchor stays on the new one.
base::Result<ScalarKeyEdit> replaceBlockValue(std::string_view body, const LineTable& lines,
                                              const BlockMapping& m, size_t index,
                                              const std::string& scalar, bool* anchored) {
  const BlockEntry& e = m.entries[index];
  const size_t regionEnd = index + 1 < m.entries.size() ? m.entries[index + 1].line : m.docEnd;
  const size_t lineEnd = lines.contentEnd(e.line);
  const std::optional<size_t> colon = findKeyColon(body, e.offset, lineEnd);
  if (!colon) return base::Fail(unsupportedLayout(e.line));
  const KeyLine k{.body = body,
                  .lines = lines,
                  .line = e.line,
                  .end = lineEnd,
                  .regionEnd = regionEnd,
                  .column = m.column};
  const auto old = oldValueOf(k, *colon);
  if (!old) return base::Fail(old.error());

  std::string text(body.substr(0, *colon + 1));
  text += ' ';
  *anchored = !old->anchor.empty();
  if (!old->anchor.empty()) {
    text += old->anchor;
    text += ' ';
  }
  text += scalar;
  text += old->kept;
  text += lines.terminator(old->lastLine);
  text += body.substr(lines.next(old->lastLine));
  ScalarKeyEdit edit;
  edit.text = std::move(text);
  edit.firstLine = e.line;
  edit.removedLines = old->lastLine - e.line + 1;
  edit.insertedLines = 1;
  return edit;
}

// The edit of a block mapping at the top of the document.
// Sets `*anchored` when the old value's anchor stays on the new one.
// A new key goes below the last entry, or, with `atTop`, above the first.
base::Result<ScalarKeyEdit> editBlockMapping(std::string_view body, const YAML::Node& root,
                                             std::string_view key, const std::string& keyText,
                                             const std::string& scalar, bool atTop,
                                             bool* anchored) {
  const LineTable lines(body);
  const auto mapping = blockMappingOf(body, lines, root, key);
  if (!mapping) return base::Fail(mapping.error());
  const auto match = std::ranges::find_if(mapping->entries, &BlockEntry::matches);
  if (match == mapping->entries.end()) {
    return insertBlockEntry(body, lines, *mapping, keyText, scalar, atTop);
  }
  const auto index = static_cast<size_t>(match - mapping->entries.begin());
  return replaceBlockValue(body, lines, *mapping, index, scalar, anchored);
}

// Replaces body[start, end) by `replacement`, which holds no line break.
ScalarKeyEdit spliceEdit(std::string_view body, size_t start, size_t end,
                         const std::string& replacement) {
  const LineTable lines(body);
  ScalarKeyEdit edit;
  edit.text = std::string(body.substr(0, start)) + replacement + std::string(body.substr(end));
  edit.firstLine = lines.lineOf(start);
  edit.removedLines = (end > start ? lines.lineOf(end - 1) : edit.firstLine) - edit.firstLine + 1;
  edit.insertedLines = 1;
  return edit;
}

// The edit of a flow mapping ("{...}") at the top of the document.
base::Result<ScalarKeyEdit> editFlowMapping(std::string_view body, const YAML::Node& root,
                                            std::string_view key, const std::string& keyText,
                                            const std::string& scalar, bool* anchored) {
  const auto unsupported = [&](size_t at) {
    return base::Fail(unsupportedLayout(LineTable(body).lineOf(std::min(at, body.size()))));
  };
  const size_t open =
      skipFlowProperties(body, static_cast<size_t>(std::max(0, root.Mark().pos)), nullptr);
  if (open >= body.size() || body[open] != '{') return unsupported(open);
  size_t last = 0;
  if (skipFlow(body, open, &last) == std::string_view::npos) return unsupported(open);

  std::optional<size_t> keyAt;
  for (auto it = root.begin(); it != root.end() && !keyAt; ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      keyAt = static_cast<size_t>(std::max(0, it->first.Mark().pos));
    }
  }
  const std::string entry = keyText + ": " + scalar;
  if (!keyAt) {
    if (last == open + 1) return spliceEdit(body, last, last, entry);
    return spliceEdit(body, last, last, (body[last - 1] == ',' ? " " : ", ") + entry);
  }

  const size_t keyStart = skipFlowProperties(body, *keyAt, nullptr);
  const size_t keyEnd = skipFlowNode(body, keyStart);
  if (keyEnd == std::string_view::npos || keyEnd <= keyStart) return unsupported(*keyAt);
  const size_t colon = skipFlowSpace(body, keyEnd);
  if (colon >= body.size()) return unsupported(colon);
  if (body[colon] != ':') return spliceEdit(body, keyEnd, keyEnd, ": " + scalar);
  const size_t value = skipFlowSpace(body, colon + 1);
  std::string_view anchor;
  size_t propertiesEnd = value;
  const size_t content = skipFlowProperties(body, value, &anchor, &propertiesEnd);
  size_t valueEnd = skipFlowNode(body, content);
  if (valueEnd == std::string_view::npos) return unsupported(content);
  // An empty value ends with its properties: the line breaks and comments
  // behind them stay.
  if (valueEnd == content) valueEnd = propertiesEnd;
  *anchored = !anchor.empty();
  const std::string replacement = (anchor.empty() ? "" : std::string(anchor) + " ") + scalar;
  if (valueEnd == value) return spliceEdit(body, colon + 1, colon + 1, " " + replacement);
  // A JSON-like key may have its value right behind the colon.
  return spliceEdit(body, value, valueEnd, (value == colon + 1 ? " " : "") + replacement);
}

// ---- Checking the edit ----------------------------------------------------

// Compares two parsed documents: `after` must equal `before`, except that
// every occurrence of the node `replaced` (an anchored old value, through its
// aliases) is a scalar of text `value`. A budget bounds the work on documents
// full of aliases.
class EditChecker {
 public:
  EditChecker(std::optional<YAML::Node> replaced, std::string_view value)
      : replaced_(std::move(replaced)), value_(value) {}

  bool isNewValue(const YAML::Node& n) const { return n.IsScalar() && n.Scalar() == value_; }

  bool same(const YAML::Node& before, const YAML::Node& after, int depth = 0) {
    // Aliases can make the graph cyclic or exponentially wide.
    if (--budget_ < 0 || depth > kMaxDepth) return false;
    if (replaced_ && before.is(*replaced_)) return isNewValue(after);
    if (before.Type() != after.Type() || before.Tag() != after.Tag()) return false;
    switch (before.Type()) {
      case YAML::NodeType::Scalar:
        return before.Scalar() == after.Scalar();
      case YAML::NodeType::Sequence:
        if (before.size() != after.size()) return false;
        for (size_t i = 0; i < before.size(); ++i) {
          if (!same(before[i], after[i], depth + 1)) return false;
        }
        return true;
      case YAML::NodeType::Map: {
        if (before.size() != after.size()) return false;
        auto a = after.begin();
        for (auto b = before.begin(); b != before.end(); ++b, ++a) {
          if (!same(b->first, a->first, depth + 1) || !same(b->second, a->second, depth + 1)) {
            return false;
          }
        }
        return true;
      }
      default:
        return true;
    }
  }

 private:
  static constexpr int kMaxDepth = 500;
  std::optional<YAML::Node> replaced_;
  std::string value_;
  long budget_ = 1'000'000;
};

// `atTop`: a new key is expected as the first entry rather than the last.
base::Status checkEdit(const YAML::Node& before, std::string_view afterText, std::string_view key,
                       std::string_view value, bool whole, bool anchored, bool atTop = false) {
  YAML::Node after;
  try {
    after = YAML::Load(std::string(afterText));
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("the edited document does not parse: {}", e.what()));
  }
  const base::Error changed("the edited document would change more than the key");
  if (!after.IsMap()) return base::Fail(changed);
  YAML::Node oldValue;
  bool found = false;
  size_t oldSize = 0;
  if (!whole && before.IsMap()) {
    oldSize = before.size();
    for (auto it = before.begin(); it != before.end() && !found; ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) {
        oldValue = it->second;
        found = true;
      }
    }
  }
  EditChecker checker(found && anchored ? std::optional<YAML::Node>(oldValue) : std::nullopt,
                      value);
  const bool appended = !found;
  if (after.size() != oldSize + (appended ? 1 : 0)) return base::Fail(changed);
  const auto isNewEntry = [&](const auto& entry) {
    return entry.first.IsScalar() && entry.first.Scalar() == key &&
           checker.isNewValue(entry.second);
  };
  auto a = after.begin();
  if (appended && atTop) {
    if (!isNewEntry(*a)) return base::Fail(changed);
    ++a;
  }
  bool edited = false;
  if (!whole && before.IsMap()) {
    for (auto b = before.begin(); b != before.end(); ++b, ++a) {
      const bool target = found && !edited && b->first.IsScalar() && b->first.Scalar() == key;
      edited = edited || target;
      if (!checker.same(b->first, a->first) ||
          !(target ? checker.isNewValue(a->second) : checker.same(b->second, a->second))) {
        return base::Fail(changed);
      }
    }
  }
  if (appended && !atTop && !isNewEntry(*a)) return base::Fail(changed);
  return {};
}

}  // namespace

base::Result<ScalarKeyEdit> setOrAppendScalarKey(std::string_view document, std::string_view key,
                                                 std::string_view value, std::string_view tag) {
  const base::Result<std::string> scalar = formatScalar(value, tag);
  if (!scalar) return base::Fail(scalar.error());
  const std::string keyText = plainIsSafe(key) ? std::string(key) : doubleQuoted(key);

  YAML::Node root;
  try {
    root = YAML::Load(std::string(document));
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  const bool bom = document.starts_with(kBOM);
  const std::string_view body = bom ? document.substr(kBOM.size()) : document;

  base::Result<ScalarKeyEdit> edit;
  bool anchored = false;
  const bool block = root.IsMap() && root.Style() != YAML::EmitterStyle::Flow;
  if (root.IsMap()) {
    edit = block ? editBlockMapping(body, root, key, keyText, *scalar, false, &anchored)
                 : editFlowMapping(body, root, key, keyText, *scalar, &anchored);
    if (!edit) return edit;
  } else {
    const LineTable lines(body);
    bool empty = true;
    for (size_t l = 0; l < lines.count(); ++l) empty = empty && isBlankOrComment(lines.content(l));
    ScalarKeyEdit e;
    e.insertedLines = 1;
    std::string entry = keyText + ": " + *scalar;
    if (root.IsNull() && empty) {
      // Only comments: they stay, and the mapping begins below them.
      const std::string_view nl = lineFeedOf(lines);
      e.text = std::string(body);
      closeLastLine(e.text, nl);
      e.text += entry;
      e.text += nl;
      e.firstLine = lines.count();
      // A lone byte order mark is a line of the document, and the entry joins it.
      if (bom && lines.count() == 0) e.removedLines = 1;
    } else {
      e.text = entry + "\n";
      e.wholeDocument = true;
    }
    edit = std::move(e);
  }
  if (bom) edit->text.insert(0, kBOM);
  base::Status st = checkEdit(root, edit->text, key, value, edit->wholeDocument, anchored);
  // Ending an open last line changes a block scalar there ("|" keeps its
  // final line feed): the new key then goes above the first entry instead.
  if (!st && block && edit->removedLines == 0 && !body.empty() && body.back() != '\n') {
    base::Result<ScalarKeyEdit> top =
        editBlockMapping(body, root, key, keyText, *scalar, true, &anchored);
    if (top && top->removedLines == 0) {
      if (bom) top->text.insert(0, kBOM);
      // The mark belongs to the first line, which the new entry now begins.
      if (bom && top->firstLine == 0) {
        top->removedLines = 1;
        top->insertedLines = 2;
      }
      st = checkEdit(root, top->text, key, value, false, anchored, true);
      if (st) edit = std::move(top);
    }
  }
  if (!st) return base::Fail(st.error());
  return edit;
}

}  // namespace tessavox::config
