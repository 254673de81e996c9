// The readers of the configuration formats: what each makes of the same
// settings, the kinds of YAML scalars, and the details of each format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_form.h"
#include "platform/formats/formats.h"
#include "platform/key_path.h"

namespace prefer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns a copy, and an absent Value when the path leads nowhere. A key written with null gives
// the same result, so tests that care about the difference also ask Has.
Value At(const Document& doc, std::string_view path) {
  const Value* v = FindKeyPath(doc, path);
  return v ? *v : Value();
}

// The message prints the kinds as well, because the number 1 and the text "1" look alike in
// LogText.
void ExpectValue(const Document& doc, std::string_view path,
                 const Value& want) {
  Value got = At(doc, path);
  EXPECT_TRUE(ValueEquals(got, want))
      << path << ": got " << LogText(got) << " (kind "
      << static_cast<int>(got.kind()) << "), want " << LogText(want)
      << " (kind " << static_cast<int>(want.kind()) << ")";
}

// Gives the top-level names in the order the document keeps them, for tests that expect file
// order.
std::vector<std::string> Names(const Document& doc) {
  std::vector<std::string> names;
  for (const auto& [name, value] : doc) names.push_back(name);
  return names;
}

// One small file per format, all with the same settings. Formats without
// number kinds give the port as text.
struct SameSettings {
  ConfigFormat format;
  std::string text;
  Value port;
};

class SameSettingsTest : public ::testing::TestWithParam<SameSettings> {};

// Each text is read twice, once with its format given and once with the format detected, and must
// give the same values. The port also shows which reader was chosen: the INI sample has unquoted
// words that TOML refuses, so its port stays the text "8080" and does not become a number.
TEST_P(SameSettingsTest, ReadByExtensionAndByContent) {
  const SameSettings& c = GetParam();
  for (bool detect : {false, true}) {
    SCOPED_TRACE(detect ? "detected from content" : "by extension");
    Document doc =
        detect ? ParseDetected(c.text) : ParseFormat(c.format, c.text);
    ExpectValue(doc, "server.name", Value("node"));
    ExpectValue(doc, "server.port", c.port);
    ExpectValue(doc, "mongodb.main.host", Value("127.0.0.1"));
    // A missing key inside an existing section reads as absent and is not an error.
    ExpectValue(doc, "mongodb.main.missing", Value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SameSettingsTest,
    ::testing::Values(
        SameSettings{
            ConfigFormat::kToml,
            "[server]\nname = \"node\"\nport = 8080\n\n[mongodb.main]\n"
            "host = \"127.0.0.1\"\n",
            Value(std::int64_t{8080})},
        SameSettings{ConfigFormat::kYaml,
                     "server:\n  name: node\n  port: 8080\nmongodb:\n  main:\n"
                     "    host: 127.0.0.1\n",
                     Value(std::int64_t{8080})},
        SameSettings{ConfigFormat::kJson,
                     R"({"server": {"name": "node", "port": 8080},
                         "mongodb": {"main": {"host": "127.0.0.1"}}})",
                     Value(std::int64_t{8080})},
        SameSettings{ConfigFormat::kIni,
                     "; node settings\n[server]\nname = node\nport = "
                     "8080\n\n[mongodb.main]\n"
                     "host = 127.0.0.1\n",
                     Value("8080")},
        SameSettings{ConfigFormat::kXml,
                     "<?xml version=\"1.0\"?>\n<config>\n  <server>\n    "
                     "<name>node</name>\n"
                     "    <port>8080</port>\n  </server>\n  <mongodb><main>"
                     "<host>127.0.0.1</host></main></mongodb>\n</config>\n",
                     Value("8080")},
        SameSettings{ConfigFormat::kProperties,
                     "# node settings\nserver.name=node\nserver.port = 8080\n"
                     "mongodb.main.host: 127.0.0.1\n",
                     Value("8080")}),
    [](const auto& info) {
      // The name becomes part of the test name, which GoogleTest requires to be unique and made of
      // letters, digits or underscores, so each format can have only one row.
      return std::string(FormatName(info.param.format));
    });

// The extension is passed without its dot, and matching is case-sensitive: "YAML" is not
// recognised.
TEST(FormatOfExtensionTest, SevenExtensions) {
  EXPECT_EQ(FormatOfExtension("toml"), ConfigFormat::kToml);
  EXPECT_EQ(FormatOfExtension("yaml"), ConfigFormat::kYaml);
  EXPECT_EQ(FormatOfExtension("yml"), ConfigFormat::kYaml);
  EXPECT_EQ(FormatOfExtension("json"), ConfigFormat::kJson);
  EXPECT_EQ(FormatOfExtension("ini"), ConfigFormat::kIni);
  EXPECT_EQ(FormatOfExtension("xml"), ConfigFormat::kXml);
  EXPECT_EQ(FormatOfExtension("properties"), ConfigFormat::kProperties);
  EXPECT_EQ(FormatOfExtension("YAML"), std::nullopt);
  EXPECT_EQ(FormatOfExtension("conf"), std::nullopt);
  EXPECT_EQ(FormatOfExtension(""), std::nullopt);
}

// YAML plain scalars by the 1.2 core schema; quoted ones stay text.
struct YamlScalar {
  const char* written;
  Value want;
};

// A leading zero does not mean octal here, so 012 is 12; only 0o does. One above the largest
// 64-bit integer becomes a real, and 1e400 overflows to infinity. Words such as yes and off are
// text, as is anything that only resembles a number, like 1_000 or 0x. An explicit tag overrides
// the written form: !!int "7" is a number despite its quotes, and !!str 12 is text.
TEST(YamlTest, ScalarKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  const YamlScalar cases[] = {
      {"1", Value(std::int64_t{1})},
      {"-17", Value(std::int64_t{-17})},
      {"+5", Value(std::int64_t{5})},
      {"012", Value(std::int64_t{12})},
      {"0x1F", Value(std::int64_t{31})},
      {"0o17", Value(std::int64_t{15})},
      {"9223372036854775807", Value(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"1.5", Value(1.5)},
      {"1.", Value(1.0)},
      {".5", Value(0.5)},
      {"-2.5e3", Value(-2500.0)},
      {"1e3", Value(1000.0)},
      {"1e400", Value(inf)},
      {".inf", Value(inf)},
      {"+.Inf", Value(inf)},
      {"-.INF", Value(-inf)},
      {"true", Value(true)},
      {"True", Value(true)},
      {"FALSE", Value(false)},
      {"yes", Value("yes")},
      {"off", Value("off")},
      {"null", Value()},
      {"Null", Value()},
      {"~", Value()},
      {"", Value()},
      {"\"1\"", Value("1")},
      {"'1.5'", Value("1.5")},
      {"\"true\"", Value("true")},
      {"\"null\"", Value("null")},
      {"\"\"", Value("")},
      {"1_000", Value("1_000")},
      {"1.2.3", Value("1.2.3")},
      {"0x", Value("0x")},
      {"0xZZ", Value("0xZZ")},
      {"e3", Value("e3")},
      {"127.0.0.1", Value("127.0.0.1")},
      {":8080", Value(":8080")},
      {"!!str 12", Value("12")},
      {"!!int \"7\"", Value(std::int64_t{7})},
      {"!!float 2", Value(2.0)},
      {"!!bool \"false\"", Value(false)},
      {"!!null x", Value()},
      {"中文", Value("中文")},
  };
  for (const YamlScalar& c : cases) {
    SCOPED_TRACE(c.written);
    Document doc = ParseYamlConfig(std::string("v: ") + c.written + "\n");
    // The null cases need this check, because At gives an absent Value for a missing key too.
    ASSERT_TRUE(doc.Has("v"));
    ExpectValue(doc, "v", c.want);
  }
}

// Block scalars are text even when they look like numbers, and keep their final newline, so the
// folded 7 reads as "7\n". The list shows that 1, "1" and 1.0 are three different values.
TEST(YamlTest, NanAndBlockScalars) {
  Document doc = ParseYamlConfig(
      "n: .nan\nm: .NaN\nlit: |\n  line one\n  42\nfold: >\n  7\nseq: [1, "
      "\"1\", 1.0]\n");
  // NaN is not equal to itself, so it cannot go through ExpectValue. The kind is asserted first
  // because the next line reads the value as a real.
  ASSERT_TRUE(At(doc, "n").is_real());
  EXPECT_TRUE(std::isnan(At(doc, "n").real()));
  EXPECT_TRUE(std::isnan(At(doc, "m").real()));
  ExpectValue(doc, "lit", Value("line one\n42\n"));
  ExpectValue(doc, "fold", Value("7\n"));
  ExpectValue(doc, "seq",
              Value(List{Value(std::int64_t{1}), Value("1"), Value(1.0)}));
}

// Names come in file order, not sorted. An alias reads as the value of its anchor, and a key with
// nothing after it stays in the document with an absent value.
TEST(YamlTest, NestingOrderAliasesAndNullEntries) {
  Document doc = ParseYamlConfig(
      "b: 1\na:\n  - x: &anchor 5\n  - [p, q]\nc: *anchor\nempty:\nnested: {k: "
      "v}\n");
  EXPECT_THAT(Names(doc), ElementsAre("b", "a", "c", "empty", "nested"));
  // The path goes from "a" to its first item and then to the key x in that item.
  ExpectValue(doc, "a.0.x", Value(std::int64_t{5}));
  ExpectValue(doc, "a.1.1", Value("q"));
  ExpectValue(doc, "c", Value(std::int64_t{5}));
  EXPECT_TRUE(doc.Has("empty"));
  EXPECT_TRUE(At(doc, "empty").is_absent());
  ExpectValue(doc, "nested.k", Value("v"));
}

// Keys are never converted: 1 and true stay text as keys, though as values they would be a number
// and a boolean.
TEST(YamlTest, KeysAreTextAsWritten) {
  Document doc = ParseYamlConfig(
      "1: one\ntrue: yes\n站点画像:\n  竞品网站: {score: -5}\n");
  ExpectValue(doc, "1", Value("one"));
  ExpectValue(doc, "true", Value("yes"));
  ExpectValue(doc, "站点画像.竞品网站.score", Value(std::int64_t{-5}));
}

// Found by the fuzzer (fuzz/corpus/config_yaml_fuzz/crash-alias-inside-its-
// anchor): an alias inside its own anchor made the conversion recurse until
// the stack ran out. Cycles, endless expansion and too deep nesting are
// refused with a message; deep but sane nesting still reads.
TEST(YamlTest, RecursiveAliasesAndDeepNestingAreRefused) {
  // Each level lists the one before it ten times. a0 holds 10 values, a1 100, and a7 would expand
  // to 10^8 from less than a kilobyte of text. Its nesting is shallow, so only a limit on the
  // number of values can stop it.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 7; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j)
      laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // The first three cases place an alias inside its own anchor, in a mapping, in a list and below
  // another key. Expanding them never ends, so the depth limit is what stops them. The 300
  // brackets are plain nesting without any alias.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"m: &m\n  inner: *m\n", "nesting deeper than"},
      {"s: &s [1, *s]\n", "nesting deeper than"},
      {"mongodb:\n  main: &m\n    a: 1\n    size:x extract: *m\n",
       "nesting deeper than"},
      {"deep: " + std::string(300, '[') + std::string(300, ']') + "\n", "deep"},
      {laughs, "values"},
  };
  for (const Case& c : cases) {
    try {
      ParseYamlConfig(c.text);
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 60);
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.text.substr(0, 60);
    }
    // A bare "config" goes on to the properties reader, which takes any
    // line; the point is that the YAML attempt returns.
    try {
      ParseDetected(c.text);
    } catch (const FormatError&) {
    }
  }
  // The same shapes within the limits.
  const std::string nested =
      "deep: " + std::string(100, '[') + "1" + std::string(100, ']') + "\n";
  // Together with the 300 brackets above, this places the depth limit: 100 nested lists must read
  // and 300 must not.
  const Document doc = ParseYamlConfig(nested);
  // The pointer walks into doc without copying, so doc has to outlive it. After one hundred steps
  // down the first items it rests on the innermost 1.
  const Value* v = &doc.Get("deep");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(v->is_list());
    v = &v->list().front();
  }
  EXPECT_TRUE(ValueEquals(*v, Value(std::int64_t{1})));
}

// A text without any node gives an empty document, while a lone scalar or a list at the top level
// is refused.
TEST(YamlTest, CommentsOnlyIsEmpty) {
  EXPECT_TRUE(ParseYamlConfig("# nothing here\n").empty());
  EXPECT_TRUE(ParseYamlConfig("---\n").empty());
}

// Dates and times have no kind of their own and become text as written. 2.0 stays a real next to
// the integer 1, and repeated [[arr]] tables form a list, so arr.1.n comes from the second table.
TEST(TomlTest, Kinds) {
  Document doc = ParseTomlConfig(
      "i = -3\nf = 2.5\ninf = inf\nb = true\ns = 'lit'\nd = 1979-05-27\n"
      "dt = 1979-05-27T07:32:00Z\nt = 07:32:00\na = [1, 2.0, \"x\"]\n"
      "inline = { k = 1 }\n[[arr]]\nn = 1\n[[arr]]\nn = 2\n");
  ExpectValue(doc, "i", Value(std::int64_t{-3}));
  ExpectValue(doc, "f", Value(2.5));
  ExpectValue(doc, "inf", Value(std::numeric_limits<double>::infinity()));
  ExpectValue(doc, "b", Value(true));
  ExpectValue(doc, "s", Value("lit"));
  ExpectValue(doc, "d", Value("1979-05-27"));
  ExpectValue(doc, "dt", Value("1979-05-27T07:32:00Z"));
  ExpectValue(doc, "t", Value("07:32:00"));
  ExpectValue(doc, "a",
              Value(List{Value(std::int64_t{1}), Value(2.0), Value("x")}));
  ExpectValue(doc, "inline.k", Value(std::int64_t{1}));
  ExpectValue(doc, "arr.1.n", Value(std::int64_t{2}));
}

// The written form decides the kind: 5 is an integer, while 5.0 and 1e2 are reals although both
// are whole. A number too large for 64 bits becomes a real. A null keeps its key, with an absent
// value.
TEST(JsonTest, NumbersNullsAndOrder) {
  Document doc = ParseJsonConfig(
      R"({"z": 5, "a": 5.0, "e": 1e2, "big": 123456789012345678901234, "n": null,
          "l": [true, "x", {"k": -1}]})");
  EXPECT_THAT(Names(doc), ElementsAre("z", "a", "e", "big", "n", "l"));
  ExpectValue(doc, "z", Value(std::int64_t{5}));
  ExpectValue(doc, "a", Value(5.0));
  ExpectValue(doc, "e", Value(100.0));
  ExpectValue(doc, "big", Value(123456789012345678901234.0));
  EXPECT_TRUE(doc.Has("n"));
  EXPECT_TRUE(At(doc, "n").is_absent());
  ExpectValue(doc, "l.2.k", Value(std::int64_t{-1}));
}

// Values are always text in this format. Keys before the first section land at the top level,
// blanks around a section name are dropped, and an inline comment is cut off. One pair of quotes
// is removed, and the blanks inside it stay. A repeated key takes its last value, and a section
// without keys is still present as an empty document.
TEST(IniTest, SectionsKeysAndValues) {
  // Five thousand characters show that a long line is read whole, not cut at a buffer size.
  std::string long_value(5000, 'x');
  Document doc = ParseIniConfig(
      "top = 1\n"
      "# comment\n"
      "[ logger ]\n"
      "filename = /tmp/a.log   ; inline comment\n"
      "  console: true\n"
      "quoted = \" spaced \"\n"
      "single = 'it'\n"
      "dotted.key = text\n"
      "again = first\n"
      "again = second\n"
      "[empty]\n"
      "[mongodb.main]\n"
      "long = " +
      long_value + "\n");
  ExpectValue(doc, "top", Value("1"));
  ExpectValue(doc, "logger.filename", Value("/tmp/a.log"));
  ExpectValue(doc, "logger.console", Value("true"));
  ExpectValue(doc, "logger.quoted", Value(" spaced "));
  ExpectValue(doc, "logger.single", Value("it"));
  ASSERT_TRUE(At(doc, "logger").is_document());
  // Dots nest in a section name, as in [mongodb.main], but not in a key. Has asks for the whole
  // name, which shows that the key was not split.
  EXPECT_TRUE(At(doc, "logger").document().Has("dotted.key"));
  ExpectValue(doc, "logger.again", Value("second"));
  ExpectValue(doc, "empty", Value(Document()));
  ExpectValue(doc, "mongodb.main.long", Value(long_value));
}

// The lookup uses the full name, so a section name that had been cut short would not be found.
TEST(IniTest, LongSectionName) {
  std::string name(120, 's');
  Document doc = ParseIniConfig("[" + name + "]\nk = v\n");
  ExpectValue(doc, name + ".k", Value("v"));
}

// The root element's own name is dropped and its attributes and children form the top level.
// Attributes and child elements become keys alike, so main holds both addr and size. Repeated
// elements gather into one list, text is trimmed, and an empty element is empty text, not an
// absent value.
TEST(XmlTest, ElementsAttributesAndLists) {
  Document doc = ParseXmlConfig(
      "<root version=\"2\">\n"
      "  <name>\n    node\n  </name>\n"
      "  <seed>a:1</seed><seed>b:2</seed><seed>c:3</seed>\n"
      "  <main addr=\"127.0.0.1\"><size>5</size></main>\n"
      "  <empty/>\n"
      "  <raw><![CDATA[<not xml>]]></raw>\n"
      "  <!-- comment -->\n"
      "</root>\n");
  // The attribute comes first, and the three seed elements take one place, that of the first.
  EXPECT_THAT(Names(doc),
              ElementsAre("version", "name", "seed", "main", "empty", "raw"));
  ExpectValue(doc, "version", Value("2"));
  ExpectValue(doc, "name", Value("node"));
  ExpectValue(doc, "seed",
              Value(List{Value("a:1"), Value("b:2"), Value("c:3")}));
  ExpectValue(doc, "seed.1", Value("b:2"));
  ExpectValue(doc, "main.addr", Value("127.0.0.1"));
  ExpectValue(doc, "main.size", Value("5"));
  ExpectValue(doc, "empty", Value(""));
  ExpectValue(doc, "raw", Value("<not xml>"));
}

TEST(PropertiesTest, Lines) {
  Document doc = ParsePropertiesConfig(
      "# comment\n"
      "! also a comment\n"
      "   \n"
      "a = 1\n"
      "b:2\n"
      "c 3\n"
      "empty\n"
      "trail = x   \n"
      "kept = y\\ \n"
      "multi = one, \\\n"
      "        two\n"
      "escaped\\=key = v\n"
      "unicode = \\u4e2d\\u6587 \\t|\n"
      "pair = \\ud83d\\ude00\n"
      "nested.deep.key = n\n"
      "nested.other = o\n"
      "crlf = z\r\n");
  ExpectValue(doc, "a", Value("1"));
  ExpectValue(doc, "b", Value("2"));
  ExpectValue(doc, "c", Value("3"));
  ExpectValue(doc, "empty", Value(""));
  ExpectValue(doc, "trail", Value("x"));
  ExpectValue(doc, "kept", Value("y "));
  ExpectValue(doc, "multi", Value("one, two"));
  EXPECT_TRUE(doc.Has("escaped=key"));
  ExpectValue(doc, "unicode", Value("中文 \t|"));
  ExpectValue(doc, "pair", Value("\xF0\x9F\x98\x80"));
  ExpectValue(doc, "nested.deep.key", Value("n"));
  ExpectValue(doc, "nested.other", Value("o"));
  ExpectValue(doc, "crlf", Value("z"));
}

// The later line also wins when the shapes differ: a.b replaces the text at a with a document, and
// c = 4 replaces the document that c.d had made.
TEST(PropertiesTest, LaterLineWins) {
  Document doc =
      ParsePropertiesConfig("a = 1\na.b = 2\nc.d = 3\nc = 4\ne = 5\ne = 6\n");
  ExpectValue(doc, "a.b", Value("2"));
  ExpectValue(doc, "c", Value("4"));
  ExpectValue(doc, "e", Value("6"));
}

// Each reader rejects broken text with its own message, which tells where.
struct BrokenText {
  // Only this part of the message is compared, so the rest of the wording may change.
  ConfigFormat format;
  const char* text;
  const char* in_message;
};

// Some texts are valid in their format but refused as configuration: a list or lone scalar at the
// top level, or a YAML list used as a key. A repeated key is an error in TOML, unlike in INI and
// properties, where the last one wins. A tag that does not fit its value is an error too, with no
// fallback to text.
TEST(ParseErrorTest, EachFormatRejectsBrokenText) {
  const BrokenText cases[] = {
      {ConfigFormat::kToml, "a = \n", "line 1"},
      {ConfigFormat::kToml, "a = 1\na = 2\n", "line 2"},
      {ConfigFormat::kYaml, "a: [1, 2\n", "line"},
      {ConfigFormat::kYaml, "a: b: c\n", "line 1"},
      {ConfigFormat::kYaml, "- a\n- b\n", "top level"},
      {ConfigFormat::kYaml, "just text\n", "top level"},
      {ConfigFormat::kYaml, "v: !!int abc\n", "!!int"},
      {ConfigFormat::kYaml, "? [a, b]\n: c\n", "key"},
      {ConfigFormat::kJson, "{\"a\": }", "line 1"},
      {ConfigFormat::kJson, "[1, 2]", "top level"},
      {ConfigFormat::kIni, "[ok]\nnot a pair\n", "line 2"},
      {ConfigFormat::kXml, "<a><b></a>", "line 1"},
      {ConfigFormat::kXml, "<!-- only a comment -->", "element"},
      {ConfigFormat::kProperties, "a = \\u12\n", "line 1"},
  };
  for (const BrokenText& c : cases) {
    SCOPED_TRACE(std::string(FormatName(c.format)) + ": " + c.text);
    try {
      ParseFormat(c.format, c.text);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.in_message));
    }
  }
}

// A bare "config" file: the format is told from the content.
TEST(ParseDetectedTest, ChoosesByContent) {
  // YAML that TOML rejects.
  ExpectValue(ParseDetected("udpPort: \":1482\"\nscoringPoolSize: 5\n"),
              "scoringPoolSize", Value(std::int64_t{5}));
  // TOML, which YAML would read differently.
  ExpectValue(ParseDetected("a = 1\n"), "a", Value(std::int64_t{1}));
  // JSON, and a YAML flow mapping that is not JSON.
  ExpectValue(ParseDetected("  {\"a\": [1]}"), "a.0", Value(std::int64_t{1}));
  // The unquoted key makes this invalid JSON, so YAML has to get its turn after JSON has refused
  // the text.
  ExpectValue(ParseDetected("{a: 1}"), "a", Value(std::int64_t{1}));
  // XML.
  ExpectValue(ParseDetected("\n<c><a>1</a></c>"), "a", Value("1"));
  // INI whose values TOML rejects.
  ExpectValue(ParseDetected("[s]\nk = some text\n"), "s.k", Value("some text"));
  // Properties: dotted keys nest.
  ExpectValue(ParseDetected("a.b = some text\n"), "a.b", Value("some text"));
  // To YAML this line is a lone scalar, which is refused at the top level, so the text reaches the
  // properties reader, where a blank separates key and value.
  ExpectValue(ParseDetected("key value\n"), "key", Value("value"));
}

// The properties reader would take nearly any line, so these failures show that text starting with
// < or { is not passed on to it. The message joins the complaints of the readers that were tried,
// each under its format name; for the brace that is both JSON and YAML.
TEST(ParseDetectedTest, UnrecognisedContentListsEveryReader) {
  try {
    ParseDetected("<a><b></a>");
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("xml: "));
  }
  try {
    ParseDetected("{\"a\": [}");
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("json: "));
    EXPECT_THAT(e.what(), HasSubstr("yaml: "));
  }
}

}  // namespace
}  // namespace prefer
