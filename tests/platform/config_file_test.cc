// ConfigFile: reading files through the search, formats by extension and by
// content, byte order marks, empty files, parse errors, held content, and
// the converted reads of the main file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/json_form.h"
#include "platform/config.h"
#include "testutil.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;
using ::prefer::testing::TempDir;
using ::testing::HasSubstr;

// ConfigFile::Main() and ConfigFile::Named() hand out instances that outlive a single test, so
// every test points the search at its own temporary folder and the list is cleared again
// afterwards. Setting the directories also drops held content, which keeps one test's file from
// answering the next test's reads.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigFile::SetSearchDirs({tmp_.path()}); }
  void TearDown() override { ConfigFile::SetSearchDirs({}); }

  TempDir tmp_;
};

struct FileCase {
  const char* file;
  std::string content;
};

TEST_F(ConfigFileTest, EachFormatWithAndWithoutByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  // The two rows named "config" have no extension, so their format must be told from the content.
  // In XML the root element is not part of the key path: the port is nextNode.port, not
  // config.nextNode.port. Comparing LogText makes it irrelevant whether a format reads the port as
  // a number or as text.
  const FileCase cases[] = {
      {"config.toml", "[nextNode]\nport = 1483\n"},
      {"config.yaml", "nextNode:\n  port: 1483\n"},
      {"config.yml", "nextNode: {port: 1483}\n"},
      {"config.json", R"({"nextNode": {"port": 1483}})"},
      {"config.ini", "[nextNode]\nport = 1483\n"},
      {"config.xml", "<config><nextNode><port>1483</port></nextNode></config>"},
      {"config.properties", "nextNode.port=1483\n"},
      {"config", "nextNode:\n  port: 1483\n"},
      {"config", R"({"nextNode": {"port": 1483}})"},
  };
  for (const FileCase& c : cases) {
    for (const std::string& prefix : {std::string(), bom}) {
      SCOPED_TRACE(std::string(c.file) + (prefix.empty() ? "" : " with BOM") +
                   ": " + c.content);
      fs::path p = tmp_.Write(c.file, prefix + c.content);
      // Main() is the same instance in every round and holds what it read; without the drop it
      // could answer from the previous round's file.
      ConfigFile::Main().Drop();
      EXPECT_EQ(LogText(*ConfigFile::Main().Get("nextNode.port")), "1483");
      // A key that is missing from a readable file is a successful result holding an absent value,
      // not an error; dereferencing the result relies on that.
      EXPECT_TRUE(ConfigFile::Main().Get("nextNode.addr")->is_absent());
      // A file left behind could win the next search, as config.toml is tried before config.yaml.
      // Since every row expects 1483, the later rows would then pass without their own file being
      // read.
      fs::remove(p);
    }
  }
}

TEST_F(ConfigFileTest, EmptyFileIsEmptyConfiguration) {
  for (const char* content : {"", "\xEF\xBB\xBF", "  \n\n", "\xEF\xBB\xBF\n"}) {
    // An empty text is not valid JSON or XML, yet here it must read as a document without keys
    // instead of a parse error.
    for (const char* file :
         {"config.json", "config.xml", "config.yaml", "config"}) {
      SCOPED_TRACE(std::string(file) + " holding \"" + content + "\"");
      fs::path p = tmp_.Write(file, content);
      ConfigFile::Main().Drop();
      EXPECT_TRUE((*ConfigFile::Main().Root())->empty());
      EXPECT_TRUE(ConfigFile::Main().Get("logger")->is_absent());
      // A leftover "config" would be found ahead of every other name in the next round.
      fs::remove(p);
    }
  }
}

// Start-up's first read: its failure says why, the reads before a good one
// read as a file without keys, and once one has succeeded a broken edit no
// longer fails it.
TEST_F(ConfigFileTest, TheFirstReadOfTheMainFileSaysWhyItFailed) {
  // The child runs this test alone, in a process where the main file has
  // never been read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, and its three loads depend on their order: no file yet, a
  // good file, then a broken edit. Exit code 7 means that the first load failed, the other two
  // succeeded and udpPort still reads ":1482" from the good version. The pattern is matched
  // against the child's stderr, where the empty brackets show that udpPort read as empty text
  // before any load had succeeded.
  EXPECT_EXIT(
      {
        const Status missing = LoadMainConfiguration();
        std::fprintf(stderr, "%s udpPort=[%s]\n", missing.message().c_str(),
                     ConfigText("udpPort").c_str());
        tmp_.Write("config.yaml", "udpPort: \":1482\"\n");
        const bool found = LoadMainConfiguration().ok();
        tmp_.Write("config.yaml", "udpPort: [unclosed\n");
        const bool kept = LoadMainConfiguration().ok();
        std::_Exit(!missing.ok() && found && kept &&
                           ConfigText("udpPort") == ":1482"
                       ? 7
                       : 1);
      },
      ::testing::ExitedWithCode(7),
      "configuration file not found; names tried: config, .* udpPort=\\[\\]");
}

TEST_F(ConfigFileTest, ParseErrorNamesFileAndIsNotRemembered) {
  fs::path p = tmp_.Write("config/config.json", "{\"a\": ");
  {
    const Status status = ConfigFile::Main().Get("a").status();
    ASSERT_FALSE(status.ok()) << "parsed";
    EXPECT_THAT(status.message(), HasSubstr(p.string()));
    EXPECT_THAT(status.message(), HasSubstr("line 1"));
  }
  // There is no Drop before the next read: the failed parse must not have been held, so the same
  // instance has to read the repaired file by itself.
  tmp_.Write("config/config.json", "{\"a\": 2}");
  EXPECT_EQ(LogText(*ConfigFile::Main().Get("a")), "2");
}

TEST_F(ConfigFileTest, FailedFindIsNotRemembered) {
  ConfigFile& rule = ConfigFile::Named("rule.yaml");
  EXPECT_TRUE(rule.Get("x").status().IsNotFound());
  // manifest/config is one of the places searched within each directory, so the retry has to run
  // the whole search again, not just look at one path.
  tmp_.Write("manifest/config/rule.yaml", "x: 1\n");
  EXPECT_EQ(LogText(*rule.Get("x")), "1");
}

TEST_F(ConfigFileTest, ContentIsHeldBetweenReads) {
  tmp_.Write("config.yaml", "a: 1\n");
  auto first = *ConfigFile::Main().Root();
  auto second = *ConfigFile::Main().Root();
  // Equal addresses show that the second read returned the held document and did not parse the
  // file again.
  EXPECT_EQ(first.get(), second.get());
  ConfigFile::Main().Drop();
  auto third = *ConfigFile::Main().Root();
  // `first` still keeps the old document alive, so its address cannot have been reused and a
  // different pointer really means a new document.
  EXPECT_NE(first.get(), third.get());
  EXPECT_EQ(LogText(Value(*third)), "map[a:1]");
}

TEST_F(ConfigFileTest, NamedInstancesAreSeparateAndLasting) {
  tmp_.Write("config.yaml", "who: main\n");
  tmp_.Write("rule.yaml", "who: rule\n");
  // Compares addresses: the name "config" must lead to the main instance itself, not to a second
  // one reading the same file.
  EXPECT_EQ(&ConfigFile::Named("config"), &ConfigFile::Main());
  EXPECT_EQ(&ConfigFile::Named("rule.yaml"), &ConfigFile::Named("rule.yaml"));
  EXPECT_EQ(LogText(*ConfigFile::Main().Get("who")), "main");
  EXPECT_EQ(LogText(*ConfigFile::Named("rule.yaml").Get("who")), "rule");
}

TEST_F(ConfigFileTest, ChangingSearchDirsDropsHeldContent) {
  TempDir other;
  tmp_.Write("config.yaml", "where: first\n");
  other.Write("config.yaml", "where: second\n");
  EXPECT_EQ(LogText(*ConfigFile::Main().Get("where")), "first");
  // Nothing calls Drop here; the change of directories alone has to make the next read search
  // again.
  ConfigFile::SetSearchDirs({other.path()});
  EXPECT_EQ(LogText(*ConfigFile::Main().Get("where")), "second");
}

TEST_F(ConfigFileTest, ConvertedReadsOfTheMainFile) {
  tmp_.Write(
      "config.yaml",
      "udpPort: \":1482\"\nnextNode:\n  port: 1483\n  stype: bidding\n"
      "logger:\n  console: true\nscoringPoolSize: \"7\"\nlist: [1, 2]\n");
  EXPECT_EQ(ConfigText("udpPort"), ":1482");
  EXPECT_EQ(ConfigInt("nextNode.port"), 1483);
  EXPECT_EQ(ConfigText("nextNode.stype"), "bidding");
  EXPECT_TRUE(ConfigBool("logger.console"));
  // List indexes count from zero, so list.1 is the second element, 2.
  EXPECT_EQ(ConfigInt("list.1"), 2);
  EXPECT_TRUE(ConfigValue("list").is_list());
  // Absent keys read as the zero values.
  EXPECT_EQ(ConfigText("nextNode.addr"), "");
  // A caller of these reads cannot tell an absent key from one set to 0, "" or false.
  EXPECT_EQ(ConfigInt("preferPoolSize"), 0);
  EXPECT_FALSE(ConfigBool("missing.flag"));
}

}  // namespace
}  // namespace prefer
