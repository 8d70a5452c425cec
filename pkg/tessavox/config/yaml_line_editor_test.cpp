/*
 * Checks setOrAppendScalarKey against exact expected text. A large table covers replacing a value
 * of each YAML form, appending, flow mappings, JSON and replacing the whole document; each case
 * must also satisfy testing::checkWriteBack on the same inputs. Smaller tests pin down the
 * reported line ranges, the quoting of text values, plain integers and the refusals. Text values
 * are decoded again with decodePlayerConfig, so quoting is proven by reading the value back and
 * not only by comparing strings.
 */
#include "pkg/tessavox/config/yaml_line_editor.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/tessavox/config/config_player.h"
#include "pkg/tessavox/config/testing/writeback_property.h"

namespace tessavox::config {
namespace {

// Every case must succeed, so these inputs mark the boundary of what the editor accepts. The key
// line keeps its comment, and the whole old value goes, including its nested lines and the
// comments inside it. Blank lines and comments after the value stay. In the nested-mapping case,
// the lines from "  name: x" through "  id: 3" are dropped, and the blank line and "# trailing"
// stay.
TEST(SetOrAppendScalarKeyTest, EditsOnlyTheEntry) {
  // `what` labels the failure messages; `want` is the complete expected text, compared byte for
  // byte.
  struct Case {
    const char* what;
    std::string doc;
    const char* key;
    const char* value;
    const char* tag;
    std::string want;
  };
  // The expected texts show the placement rules. A missing key goes after everything, including
  // trailing comments. The new line copies the indentation of an indented top mapping and the CRLF
  // ends of the document. A byte order mark stays in front. A top-level list, scalar, null or
  // empty file becomes just "key: value\n". When the last entry is a block scalar with no final
  // line feed, the new key goes first, below leading comments.
  const Case cases[] = {
      // A line feed after it would become part of the block scalar's text.
      {"a new key goes first when the last block scalar has no final line feed",
       "# settings\na: |\n  text\nb: |+\n  kept", "client_id", "v", "!!str",
       "# settings\nclient_id: v\na: |\n  text\nb: |+\n  kept"},
      {"a byte order mark stays in front of the new first entry",
       "\xEF\xBB\xBF"
       "a: |\n  text",
       "client_id", "v", "!!str",
       "\xEF\xBB\xBF"
       "client_id: v\na: |\n  text"},
      {"an open last line is ended when nothing depends on it", "a: 1", "client_id", "v", "!!str",
       "a: 1\nclient_id: v\n"},
      {"comments and other keys stay", R"(# Player settings
name: Kitchen   # the room

# where the server is
server: 10.0.0.5:8927
client_id: old-id  # generated
port: 8927
)",
       "client_id", "1234", "!!str", R"(# Player settings
name: Kitchen   # the room

# where the server is
server: 10.0.0.5:8927
client_id: "1234"  # generated
port: 8927
)"},
      {"a nested mapping goes, its comment on the key line stays",
       "a: 1\naudio_device:   # picked in the dashboard\n  name: x\n  # inner\n  id: 3\n\n"
       "# trailing\nb: 2\n",
       "audio_device", "hw:0", "!!str",
       "a: 1\naudio_device: hw:0   # picked in the dashboard\n\n# trailing\nb: 2\n"},
      {"a list at the key's own indentation goes", "audio_device:\n- a\n- b\nc: 1\n",
       "audio_device", "x", "!!str", "audio_device: x\nc: 1\n"},
      {"a block scalar goes, with its lines that start with #",
       "client_id: |\n  line\n  # content\n# a comment\nnext: 1\n", "client_id", "new", "!!str",
       "client_id: new\n# a comment\nnext: 1\n"},
      {"a folded scalar with an indentation indicator",
       "client_id: >2 # header\n    deeper\n  text\nnext: 1\n", "client_id", "new", "!!str",
       "client_id: new # header\nnext: 1\n"},
      {"a multi-line quoted scalar", "client_id: \"abc\n  # def\"\nx: 1\n", "client_id", "new",
       "!!str", "client_id: new\nx: 1\n"},
      {"a multi-line flow value", "audio_device: [a,\n  \"b]\", {c: d}]  # c\nx: 1\n",
       "audio_device", "new", "!!str", "audio_device: new\nx: 1\n"},
      {"a one-line flow value keeps its comment", "audio_device: {a: \"}\"}  # c\nx: 1\n",
       "audio_device", "new", "!!str", "audio_device: new  # c\nx: 1\n"},
      {"a multi-line plain value", "client_id: first\n  second\n\n  third\nx: 1\n", "client_id",
       "new", "!!str", "client_id: new\nx: 1\n"},
      {"a null value", "client_id:\nx: 1\n", "client_id", "new", "!!str", "client_id: new\nx: 1\n"},
      {"only the first of duplicate keys changes", "client_id: one\nx: 1\nclient_id: two\n",
       "client_id", "new", "!!str", "client_id: new\nx: 1\nclient_id: two\n"},
      {"the anchor stays, its aliases follow", "client_id: &id old\ncopy: *id\n", "client_id",
       "new", "!!str", "client_id: &id new\ncopy: *id\n"},
      {"the old tag goes", "static_delay_ms: !!str 5 # ms\n", "static_delay_ms", "-5", "!!int",
       "static_delay_ms: -5 # ms\n"},
      {"a quoted key matches", "\"client_id\" : old\n", "client_id", "new", "!!str",
       "\"client_id\" : new\n"},
      {"an alias value", "a: &x 1\nclient_id: *x  # alias\n", "client_id", "new", "!!str",
       "a: &x 1\nclient_id: new  # alias\n"},
      {"a missing key is appended after everything", "name: x\n\n# end\n", "client_id", "abc",
       "!!str", "name: x\n\n# end\nclient_id: abc\n"},
      {"appending to a file without a final line feed", "name: x", "client_id", "abc", "!!str",
       "name: x\nclient_id: abc\n"},
      {"an indented top mapping", "  name: x\n  port: 1\n", "client_id", "abc", "!!str",
       "  name: x\n  port: 1\n  client_id: abc\n"},
      {"appending inside the first document", "%YAML 1.2\n---\nname: x\n...\n--- other\n",
       "client_id", "abc", "!!str", "%YAML 1.2\n---\nname: x\nclient_id: abc\n...\n--- other\n"},
      {"replacing before a second document", "client_id: a\n---\nclient_id: b\n", "client_id",
       "new", "!!str", "client_id: new\n---\nclient_id: b\n"},
      {"CRLF line ends", "name: x\r\nclient_id: old # c\r\nport: 1\r\n", "client_id", "new",
       "!!str", "name: x\r\nclient_id: new # c\r\nport: 1\r\n"},
      {"CRLF append", "name: x\r\n", "client_id", "new", "!!str", "name: x\r\nclient_id: new\r\n"},
      {"a byte order mark stays", "\xEF\xBB\xBFname: x\n", "client_id", "new", "!!str",
       "\xEF\xBB\xBFname: x\nclient_id: new\n"},
      {"a flow mapping at the top", "{name: x, client_id: old}  # c\n", "client_id", "new", "!!str",
       "{name: x, client_id: new}  # c\n"},
      {"appending to a flow mapping", "--- {name: x}\n", "client_id", "abc", "!!str",
       "--- {name: x, client_id: abc}\n"},
      {"appending to an empty flow mapping", "{}\n", "client_id", "abc", "!!str",
       "{client_id: abc}\n"},
      {"a multi-line flow mapping", "{\n  name: x,  # room\n  client_id: [a,\n    b],\n}\n",
       "client_id", "new", "!!str", "{\n  name: x,  # room\n  client_id: new,\n}\n"},
      {"appending behind a trailing comma and before a comment", "{\n  name: x, # c\n}\n",
       "client_id", "abc", "!!str", "{\n  name: x, client_id: abc # c\n}\n"},
      {"JSON", "{\"client_id\":\"old\",\"port\":1}", "client_id", "1234", "!!str",
       "{\"client_id\": \"1234\",\"port\":1}"},
      {"a flow key without a value", "{client_id, b: 1}\n", "client_id", "abc", "!!str",
       "{client_id: abc, b: 1}\n"},
      {"a flow value's anchor stays", "{client_id: &a old, copy: *a}\n", "client_id", "new",
       "!!str", "{client_id: &a new, copy: *a}\n"},
      {"an empty tagged flow value keeps the line break behind it", "{client_id: !\n}", "client_id",
       "0", "!!int", "{client_id: 0\n}"},
      {"an empty anchored flow value keeps the comment behind it",
       "{client_id: &a # note\n, copy: *a}\n", "client_id", "new", "!!str",
       "{client_id: &a new # note\n, copy: *a}\n"},
      {"a list at the top", "- a\n- b\n", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"a scalar at the top", "just text\n", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"an explicit null at the top", "~\n", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"an empty file", "", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"a file of comments only keeps them", "# template\n#client_id: x", "client_id", "abc",
       "!!str", "# template\n#client_id: x\nclient_id: abc\n"},
      {"a byte order mark alone", "\xEF\xBB\xBF", "client_id", "0", "!!int",
       "\xEF\xBB\xBF"
       "client_id: 0\n"},
  };
  // An ASSERT returns from the whole test, so the first case that fails to edit hides the cases
  // after it.
  for (const Case& c : cases) {
    const base::Result<ScalarKeyEdit> edit = setOrAppendScalarKey(c.doc, c.key, c.value, c.tag);
    // The streamed message is evaluated only when the assertion fails, so error() is reached only
    // when there is no value.
    ASSERT_TRUE(edit.has_value()) << c.what << ": " << edit.error().Message();
    EXPECT_EQ(edit->text, c.want) << c.what;
    // The reported line counts must describe the edit too.
    std::string refusal;
    // Passes only when checkWriteBack returns an empty string for the same four inputs.
    EXPECT_EQ(testing::checkWriteBack(c.doc, c.key, c.value, c.tag, &refusal), "") << c.what;
  }
}

TEST(SetOrAppendScalarKeyTest, ReportsTheEditedLines) {
  const base::Result<ScalarKeyEdit> replaced =
      setOrAppendScalarKey("a: 1\nk:\n  x: 1\n  y: 2\nb: 2\n", "k", "v", "!!str");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_FALSE(replaced->wholeDocument);
  EXPECT_EQ(replaced->firstLine, 1u);
  EXPECT_EQ(replaced->removedLines, 3u);
  EXPECT_EQ(replaced->insertedLines, 1u);

  const base::Result<ScalarKeyEdit> appended = setOrAppendScalarKey("a: 1\n", "k", "v", "!!str");
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->firstLine, 1u);
  EXPECT_EQ(appended->removedLines, 0u);

  // A top-level list cannot take a key, so the whole document is reported replaced, not a line
  // range.
  const base::Result<ScalarKeyEdit> whole = setOrAppendScalarKey("[1]\n", "k", "v", "!!str");
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->wholeDocument);
}

// Every text must read back as exactly that text; the writer quotes only
// where the plain form would read as something else.
TEST(SetOrAppendScalarKeyTest, TextValuesReadBackAsText) {
  struct Case {
    const char* value;
    const char* written;
  };
  // Values that would read as another type or as YAML syntax are double-quoted. These include
  // digit strings, booleans and nulls in several spellings, numbers in other notations, leading
  // indicator characters, ": " and " #", and leading or trailing spaces. Inner quotes and a
  // backslash stay plain unless a quote opens the value. Control characters are written as
  // escapes. The non-ASCII text is quoted with its bytes unchanged, and the last case's three-byte
  // character becomes the escape \L.
  const Case cases[] = {
      {"1234", "\"1234\""},
      {"", "\"\""},
      {"Living Room", "Living Room"},
      {"hw:0,0", "\"hw:0,0\""},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"00:11:22:33:44:55", "\"00:11:22:33:44:55\""},
      {"3f2a9c1e-0b1d-4c6e-9f00-1234567890ab", "\"3f2a9c1e-0b1d-4c6e-9f00-1234567890ab\""},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"off", "\"off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"1.5", "\"1.5\""},
      {".inf", "\".inf\""},
      {"0x10", "\"0x10\""},
      {"a: b", "\"a: b\""},
      {"x #y", "\"x #y\""},
      {"ends:", "\"ends:\""},
      {"- item", "\"- item\""},
      {"&anchor", "\"&anchor\""},
      {"*alias", "\"*alias\""},
      {"!tag", "\"!tag\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"say \"hi\"\\", "say \"hi\"\\"},
      {"\"hi\"", "\"\\\"hi\\\"\""},
      {"tab\there\nnew", "\"tab\\there\\nnew\""},
      {"bell\x07", "\"bell\\x07\""},
      {"K\xC3\xBC"
       "che",
       "\"K\xC3\xBC"
       "che\""},
      {"line\xE2\x80\xA8sep", "\"line\\Lsep\""},
  };
  for (const Case& c : cases) {
    const base::Result<ScalarKeyEdit> edit =
        setOrAppendScalarKey("client_id: old\n", "client_id", c.value, "!!str");
    ASSERT_TRUE(edit.has_value()) << c.value << ": " << edit.error().Message();
    EXPECT_EQ(edit->text, std::string("client_id: ") + c.written + "\n") << c.value;
    // Reading the result back through the config decoder shows that the chosen form yields the
    // exact original text.
    const base::Result<PlayerConfigFile> back = decodePlayerConfig(edit->text);
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(back->ClientID, c.value);
  }
}

// With the !!int tag the value is written bare, and the decoder reads it as the integer -5, not as
// text.
TEST(SetOrAppendScalarKeyTest, IntegersArePlain) {
  const base::Result<ScalarKeyEdit> edit =
      setOrAppendScalarKey("static_delay_ms: 10\n", "static_delay_ms", "-5", "!!int");
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->text, "static_delay_ms: -5\n");
  EXPECT_EQ(decodePlayerConfig(edit->text)->StaticDelayMs, -5);
}

// Error messages are matched by substring. Input that does not parse reports the parser's own
// message. An explicit "?" key is refused before any edit. The anchor case is refused only after
// the edit, because dropping the nested value removes &in while *in still refers to it.
TEST(SetOrAppendScalarKeyTest, RefusesWhatItCannotEditSafely) {
  struct Case {
    const char* what;
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"not YAML", "a: [1, 2\n", "end of sequence flow not found"},
      {"an explicit key", "? client_id\n: old\n", "cannot be edited in place"},
      // Dropping the old value would orphan the alias of an anchor inside it.
      {"an anchor inside the old value", "client_id:\n  x: &in 1\ncopy: *in\n",
       "the edited document does not parse"},
  };
  for (const Case& c : cases) {
    const base::Result<ScalarKeyEdit> edit = setOrAppendScalarKey(c.doc, "client_id", "v", "!!str");
    ASSERT_FALSE(edit.has_value()) << c.what;
    EXPECT_NE(edit.error().Message().find(c.error), std::string::npos)
        << c.what << ": " << edit.error().Message();
  }
}

}  // namespace
}  // namespace tessavox::config
