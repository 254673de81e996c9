// Section binding: exact names first, then names compared ignoring ASCII
// letter case and ASCII characters other than letters and digits; a key binds
// at most one setting.
#include "platform/section_binding.h"

#include <gtest/gtest.h>

#include <array>

#include "common/json_form.h"

namespace prefer {
namespace {

// The text form of what each setting got, "-" for nothing.
template <std::size_t N>
std::vector<std::string> Bound(
    const Document& section, const std::array<std::string_view, N>& settings) {
  // BindSection returns one pointer per setting, in the order of `settings`, and null where no key
  // bound. The position in `out` therefore names the setting, and extra keys of the section leave
  // no trace here.
  std::vector<std::string> out;
  for (const Value* v : BindSection(section, settings))
    out.push_back(v ? LogText(*v) : "-");
  return out;
}

// The order fixes the columns of every `want` row below: index 0 is filename, 1 is maxsize, 4 is
// localtime. These names are already lower case without separators, so they equal their own loose
// form.
constexpr std::array<std::string_view, 6> kLogger = {
    "filename", "maxsize", "maxage", "maxbackups", "localtime", "compress"};

struct BindCase {
  const char* name;
  Document section;
  std::vector<std::string> want;
};

TEST(SectionBindingTest, LoggerSettings) {
  const BindCase cases[] = {
      {"exact names",
       Document{{"filename", Value("a.log")}, {"maxsize", Value(5)}},
       {"a.log", "5", "-", "-", "-", "-"}},
      {"max_size",
       Document{{"max_size", Value(1)}},
       {"-", "1", "-", "-", "-", "-"}},
      {"MaxSize",
       Document{{"MaxSize", Value(2)}},
       {"-", "2", "-", "-", "-", "-"}},
      {"maxSize",
       Document{{"maxSize", Value(3)}},
       {"-", "3", "-", "-", "-", "-"}},
      {"MAX-SIZE and File Name",
       Document{{"MAX-SIZE", Value(4)},
                {"File Name", Value("b")},
                {"local.time", Value(true)}},
       {"b", "4", "-", "-", "true", "-"}},
      {"exact beats loose whatever the order",
       Document{{"MaxSize", Value(1)}, {"maxsize", Value(2)}},
       {"-", "2", "-", "-", "-", "-"}},
      {"first loose key in section order",
       Document{{"Max_Size", Value(1)}, {"MAXSIZE", Value(2)}},
       {"-", "1", "-", "-", "-", "-"}},
      {"unknown keys ignored",
       Document{{"size", Value(1)}, {"max", Value(2)}, {"", Value(3)}},
       {"-", "-", "-", "-", "-", "-"}},
      {"digits count",
       Document{{"maxsize1", Value(1)}},
       {"-", "-", "-", "-", "-", "-"}},
      {"empty section", Document{}, {"-", "-", "-", "-", "-", "-"}},
  };
  for (const BindCase& c : cases) {
    // Names the row in a failure message, since all rows share the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bound(c.section, kLogger), c.want);
  }
}

TEST(SectionBindingTest, StoreAndRuleSettings) {
  // Here the settings carry capitals and the keys do not, so the loose form has to be taken of
  // both sides: "DbName" and "db_name" meet at "dbname".
  constexpr std::array<std::string_view, 4> store = {"MongodbAddr", "DbName",
                                                     "UserName", "Size"};
  Document section{{"mongodbaddr", Value("127.0.0.1:27017")},
                   {"db_name", Value("qfw")},
                   {"user_name", Value("u")},
                   {"size", Value(std::int64_t{5})}};
  EXPECT_EQ(Bound(section, store),
            (std::vector<std::string>{"127.0.0.1:27017", "qfw", "u", "5"}));

  // "Type" and "DataType" stand side by side to show that whole names are compared: "datatype"
  // ends in "type" but must not bind to "Type".
  constexpr std::array<std::string_view, 6> rule = {
      "Type", "Score", "Min", "Max", "DataType", "Value"};
  for (const char* key :
       {"datatype", "dataType", "data_type", "data-type", "Data Type"}) {
    SCOPED_TRACE(key);
    // Each spelling of `key` reduces to "datatype". TYPE and value bind loosely too, while Score,
    // Min and Max find no key and stay "-".
    Document entry{
        {"TYPE", Value("equal")}, {key, Value("string")}, {"value", Value(1)}};
    EXPECT_EQ(Bound(entry, rule), (std::vector<std::string>{
                                      "equal", "-", "-", "-", "string", "1"}));
  }
}

// Two settings whose names compare equal when loose: one key serves one.
TEST(SectionBindingTest, KeyBindsOneSettingOnly) {
  // Both names reduce to "maxsize", so any loose key fits either of them and the order of the
  // settings decides.
  constexpr std::array<std::string_view, 2> twins = {"max_size", "MaxSize"};
  // The key equals neither name exactly. The first setting takes it, and the second gets nothing
  // because the key is used up.
  EXPECT_EQ(Bound(Document{{"maxsize", Value(1)}}, twins),
            (std::vector<std::string>{"1", "-"}));
  // With two loose keys the settings are served in turn: "max_size" takes the first key, "MaxSize"
  // the one that is left.
  EXPECT_EQ(
      Bound(Document{{"maxsize", Value(1)}, {"MAXSIZE", Value(2)}}, twins),
      (std::vector<std::string>{"1", "2"}));
  // An exact key goes to its own setting even when an earlier setting would
  // take it loosely.
  EXPECT_EQ(Bound(Document{{"MaxSize", Value(1)}}, twins),
            (std::vector<std::string>{"-", "1"}));
  // The exact match is settled first, so "MaxSize" gets 1. Only then does "max_size" look for a
  // loose key, and Max-Size with 2 is the one still free.
  EXPECT_EQ(
      Bound(Document{{"MaxSize", Value(1)}, {"Max-Size", Value(2)}}, twins),
      (std::vector<std::string>{"2", "1"}));
}

// Letters outside ASCII count as they are: neither dropped nor folded.
TEST(SectionBindingTest, NonAsciiCharactersMustMatch) {
  constexpr std::array<std::string_view, 2> settings = {"站点Name", "Größe"};
  // "站点_name" loses only its underscore and matches. "GRÖSSE" becomes "grÖsse", which differs from
  // "größe" in the capital Ö and in ss against ß.
  EXPECT_EQ(
      Bound(Document{{"站点_name", Value(1)}, {"GRÖSSE", Value(2)}}, settings),
      (std::vector<std::string>{"1", "-"}));
  // Only the G of the setting needs folding; ö and ß are the same on both sides.
  EXPECT_EQ(Bound(Document{{"größe", Value(3)}}, settings),
            (std::vector<std::string>{"-", "3"}));
  // "GRöSSE" has the right ö but ss is still not ß, and the extra leading 名 is kept, so it makes a
  // different name.
  EXPECT_EQ(
      Bound(Document{{"GRöSSE", Value(4)}, {"名站点Name", Value(5)}}, settings),
      (std::vector<std::string>{"-", "-"}));
}

TEST(SectionBindingTest, UnboundKeysAreTheOnesTheBindingIgnores) {
  constexpr std::array<std::string_view, 2> settings = {"maxsize", "DbName"};
  // `unbound` lists keys as the section spells them, not in loose form. In the second row
  // "maxsize" matches exactly, which leaves "max_size" over although its loose form fits; the
  // third row reports a misspelt key.
  struct Case {
    Document section;
    std::vector<std::string> unbound;
  } cases[] = {
      {Document{{"Max_Size", Value(1)}, {"db_name", Value(2)}}, {}},
      {Document{{"maxsize", Value(1)}, {"max_size", Value(2)}}, {"max_size"}},
      {Document{{"dbNmae", Value(1)}, {"maxsize", Value(2)}}, {"dbNmae"}},
      {Document{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnboundKeys(c.section, settings), c.unbound);
  }
  // The digit stays while the underscore and hyphen go, which is why "maxsize1" does not bind to
  // "maxsize" above.
  EXPECT_EQ(LooseName("Max_Size-2"), "maxsize2");
  EXPECT_EQ(LooseName("站点_Name"), "站点name");
}

TEST(SectionBindingTest, PointersIntoTheSection) {
  Document section{{"Score", Value(std::int64_t{-5})}};
  constexpr std::array<std::string_view, 1> settings = {"score"};
  auto bound = BindSection(section, settings);
  ASSERT_EQ(bound.size(), 1u);
  // Compares addresses, not values: a binding that returned a copy would fail here. The pointers
  // are therefore usable only while the section lives and is not changed.
  EXPECT_EQ(bound[0], section.Find("Score"));
}

}  // namespace
}  // namespace prefer
