// The write-back property: the result always parses, the key reads back
// with its new value, and every line outside the edited entry is kept byte
// for byte. Shared by the fuzz target and the unit tests.
#include "pkg/tessavox/config/testing/writeback_property.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tessavox/config/yaml_line_editor.h"

namespace tessavox::testing {
namespace {

// Line contents, without their "\n", "\r\n" or a final "\r".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A plain scalar that YAML readers would take as a number or a flag.
bool readsAsNonText(const YAML::Node& n) {
  bool b = false;
  long long i = 0;
  double d = 0;
  return YAML::convert<bool>::decode(n, b) || YAML::convert<long long>::decode(n, i) ||
         YAML::convert<double>::decode(n, d);
}

bool parses(std::string_view text, YAML::Node* out) {
  try {
    *out = YAML::Load(std::string(text));
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

}  // namespace

// Empty when the property holds; otherwise what broke. `refusal` receives
// the editor's reason when it declined a document that parses.
std::string checkWriteBack(std::string_view doc, std::string_view key, std::string_view value,
                           std::string_view tag, std::string* refusal) {
  refusal->clear();
  YAML::Node before;
  const bool valid = parses(doc, &before);
  const base::Result<config::ScalarKeyEdit> edit =
      config::setOrAppendScalarKey(doc, key, value, tag);
  if (!valid) return edit ? "edited a document that does not parse" : "";
  if (!edit) {
    *refusal = edit.error().Message();
    return "";
  }
  YAML::Node after;
  if (!parses(edit->text, &after)) return "the result does not parse";
  if (!after.IsMap()) return "the result's top is not a mapping";
  bool found = false;
  for (auto it = after.begin(); it != after.end() && !found; ++it) {
    if (!it->first.IsScalar() || it->first.Scalar() != key) continue;
    found = true;
    if (!it->second.IsScalar() || it->second.Scalar() != value) return "the key reads back wrong";
    if (tag == "!!int" && it->second.Tag() != "?") return "an integer was quoted";
    if (tag == "!!str" && it->second.Tag() == "?" && readsAsNonText(it->second)) {
      return "a text was written plain where it reads as another type";
    }
  }
  if (!found) return "the key is missing from the result";

  const std::vector<std::string_view> oldLines = splitLines(doc);
  const std::vector<std::string_view> newLines = splitLines(edit->text);
  if (edit->wholeDocument) {
    return newLines.size() == 1 ? "" : "a replaced document holds more than the key";
  }
  const size_t first = edit->firstLine;
  if (first + edit->removedLines > oldLines.size() ||
      first + edit->insertedLines > newLines.size() ||
      oldLines.size() - edit->removedLines != newLines.size() - edit->insertedLines) {
    return "the edit's line counts do not add up";
  }
  for (size_t i = 0; i < first; ++i) {
    if (oldLines[i] != newLines[i]) return "a line before the entry changed";
  }
  for (size_t i = first + edit->removedLines; i < oldLines.size(); ++i) {
    if (oldLines[i] != newLines[i - edit->removedLines + edit->insertedLines]) {
      return "a line after the entry changed";
    }
  }
  return "";
}

}  // namespace tessavox::testing
