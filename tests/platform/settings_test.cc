// The declared settings against the two other places that name keys: the
// README's key tables, and the node's own reads of the main configuration in
// the source tree. A key added to one and not the others fails here.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/config.h"
#include "platform/log_settings.h"
#include "testutil.h"

namespace prefer {
namespace {

using ::prefer::testing::ReadFile;
using ::prefer::testing::SourceDir;

struct Row {
  std::vector<std::string> cells;  // trimmed, backticks kept
};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The body rows of the first table after the heading line `heading`.
std::vector<Row> TableAfter(const std::string& readme,
                            const std::string& heading) {
  std::istringstream in(readme);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line == heading) {
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found) << "no heading " << heading;
  std::vector<Row> rows;
  bool in_table = false;
  int header_lines = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("|")) {
      in_table = true;
      if (header_lines < 2) {  // the header and its rule
        ++header_lines;
        continue;
      }
      Row row;
      std::string cell;
      for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
          row.cells.push_back(Trim(cell));
          cell.clear();
        } else {
          cell += line[i];
        }
      }
      rows.push_back(std::move(row));
    } else if (in_table) {
      break;
    }
  }
  return rows;
}

// "`udpPort`" -> {"udpPort"}; "`UserName`, `Password`" -> both.
std::vector<std::string> KeysOfCell(const std::string& cell) {
  std::vector<std::string> keys;
  static const std::regex kQuoted("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), kQuoted), end;
       it != end; ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

std::string Readme() { return ReadFile(SourceDir() / "README.md"); }

TEST(SettingsTest, TheReadmeKeyTableIsTheDeclaredTable) {
  const std::vector<Row> rows =
      TableAfter(Readme(), "### Keys of the main configuration file");
  const std::span<const Setting> declared = MainSettings();
  std::vector<std::string> readme_keys, declared_keys;
  for (const Row& r : rows) {
    ASSERT_EQ(r.cells.size(), 4u);
    const std::vector<std::string> keys = KeysOfCell(r.cells[0]);
    ASSERT_EQ(keys.size(), 1u) << r.cells[0];
    readme_keys.push_back(keys[0]);
    const Setting* s = FindSetting(keys[0]);
    if (s == nullptr) continue;  // reported by the lists below
    SCOPED_TRACE(keys[0]);
    EXPECT_EQ(r.cells[1], s->read_at);
    EXPECT_TRUE(r.cells[2].starts_with(s->default_text))
        << "README says \"" << r.cells[2] << "\", declared \""
        << s->default_text << "\"";
  }
  for (const Setting& s : declared) declared_keys.emplace_back(s.path);
  // As sets: the order of the rows is the README's to choose.
  std::sort(readme_keys.begin(), readme_keys.end());
  std::sort(declared_keys.begin(), declared_keys.end());
  EXPECT_EQ(readme_keys, declared_keys);
}

TEST(SettingsTest, TheReadmeSectionTablesAreTheDeclaredSections) {
  struct Case {
    std::string heading;
    std::span<const Setting> declared;
  };
  const Case cases[] = {
      {"#### `logger`", LoggerSettings()},
      {"#### `mongodb.main`, `mongodb.extract`, `mongodb.site`",
       StoreSettings()},
  };
  const std::string readme = Readme();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    std::vector<std::string> readme_keys, declared_keys;
    for (const Row& r : TableAfter(readme, c.heading)) {
      ASSERT_EQ(r.cells.size(), 3u);
      for (const std::string& key : KeysOfCell(r.cells[0])) {
        readme_keys.push_back(key);
        for (const Setting& s : c.declared) {
          if (s.path == key) {
            EXPECT_TRUE(r.cells[1].starts_with(s.default_text))
                << key << ": README says \"" << r.cells[1]
                << "\", declared \"" << s.default_text << "\"";
          }
        }
      }
    }
    for (const Setting& s : c.declared) declared_keys.emplace_back(s.path);
    EXPECT_EQ(readme_keys, declared_keys);
  }
  // The logger section is bound onto exactly the declared names.
  std::vector<std::string> bound, declared;
  for (std::string_view n : LogSettingNames()) bound.emplace_back(n);
  for (const Setting& s : LoggerSettings()) declared.emplace_back(s.path);
  EXPECT_EQ(bound, declared);
}

// Every key the node reads from the main configuration by a literal path is
// declared: a reader cannot bring a key of its own past the table.
TEST(SettingsTest, EveryKeyTheNodeReadsIsDeclared) {
  static const std::regex kRead(
      R"re(Config(?:Value|Text|Int|Bool|Key)\(\s*"([^"]+)")re");
  static const std::regex kSecondsKey(R"re(SecondsKey\(\s*"([^"]+)")re");
  std::set<std::string> read;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(SourceDir() / "src")) {
    if (e.path().extension() != ".cc") continue;
    const std::string text = ReadFile(e.path());
    for (const std::regex* re : {&kRead, &kSecondsKey}) {
      for (std::sregex_iterator it(text.begin(), text.end(), *re), end;
           it != end; ++it) {
        read.insert((*it)[1]);
      }
    }
  }
  // The pattern finds what it is meant to (the node's own reads name their
  // keys through the declarations, so the tree may hold none).
  const std::string sample = "x = ConfigInt(\"someKey\");";
  EXPECT_TRUE(std::regex_search(sample, kRead));
  for (const std::string& key : read) {
    bool declared = FindSetting(key) != nullptr;
    // A section read whole ("logger") is declared by its keys.
    for (const std::string& top : TopLevelKeys()) {
      declared = declared || key == top;
    }
    EXPECT_TRUE(declared) << "the node reads \"" << key
                          << "\", which no setting declares";
  }
}

TEST(SettingsTest, BoundsAndTheirPhrases) {
  struct Case {
    const Setting& s;
    std::int64_t value;
    bool within;
    std::int64_t clamped;
  };
  const Case cases[] = {
      {settings::kScoringPoolSize, 9223372036854775807, false, 1024},
      {settings::kScoringPoolSize, 4294967296, false, 1024},
      {settings::kScoringPoolSize, 0, false, 1},
      {settings::kScoringPoolSize, 8, true, 8},
      {settings::kNextNodePort, 65536, false, 65535},
      {settings::kStoreRetryLimit, -1, false, 0},
      {settings::kStoreRetryLimit, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s.path) + " " + std::to_string(c.value));
    EXPECT_EQ(WithinBounds(c.s, c.value), c.within);
    EXPECT_EQ(ClampToBounds(c.s, c.value), c.clamped);
  }
  EXPECT_EQ(BoundsPhrase(settings::kScoringPoolSize), "1 to 1024");
  EXPECT_EQ(BoundsPhrase(settings::kUdpPort), "");
  EXPECT_EQ(KeysBelow("nextNode"),
            (std::vector<std::string>{"stype", "addr", "port"}));
  EXPECT_EQ(KeysBelow("mongodb"),
            (std::vector<std::string>{"main", "extract", "site"}));
}

// The node's reading of a bounded key, from a real file: absent gives the
// default, a value within the bounds is taken, one outside is taken as the
// declaration says, with one log line per new value.
TEST(SettingsTest, TheNodeReadsABoundedKeyAsDeclared) {
  ::prefer::testing::TempDir dir;
  ConfigFile::SetSearchDirs({dir.path()});
  struct Case {
    std::string text;
    const Setting& s;
    std::int64_t used;
    std::string line;  // the log line's body; empty: none
  };
  const Case cases[] = {
      {"", settings::kScoringPoolSize, 1, ""},
      {"scoringPoolSize: 8\n", settings::kScoringPoolSize, 8, ""},
      {"scoringPoolSize: 9223372036854775807\n", settings::kScoringPoolSize,
       1024,
       "scoringPoolSize 9223372036854775807 is outside 1 to 1024: 1024 is "
       "used"},
      {"storeRetryLimit: -5\n", settings::kStoreRetryLimit, 0,
       "storeRetryLimit -5 is outside 0 to 315360000: 0 is used"},
      {"rangeRetryPause: 0\n", settings::kRangeRetryPause, 10, ""},
      {"rangeRetryPause: 100000\n", settings::kRangeRetryPause, 600,
       "rangeRetryPause 100000 is outside 1 to 600: 600 is used"},
      // INI and properties give texts.
      {"outboxMaxAge: \"99999999999\"\n", settings::kOutboxMaxAge,
       315360000,
       "outboxMaxAge 99999999999 is outside 1 to 315360000: 315360000 is "
       "used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("config.yaml", c.text.empty() ? "other: 1\n" : c.text);
    ConfigFile::Main().Drop();
    ::prefer::testing::LogCapture log;
    EXPECT_EQ(SettingInt(c.s), c.used);
    EXPECT_EQ(SettingInt(c.s), c.used);  // a second read: no second line
    const std::vector<std::string> lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(::prefer::testing::LogBody(lines[0]), c.line);
    }
  }
  ConfigFile::SetSearchDirs({});
}

}  // namespace
}  // namespace prefer
