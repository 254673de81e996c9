// Finding configuration files: names in order, search directories and the
// places within each, what is passed over, and the not-found message.
#include "platform/config_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/config.h"
#include "testutil.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;
using ::prefer::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test two empty search directories, "one" before "two", under a temporary folder.
// Tests place files in them and compare the path found with the expected one.
class ConfigSearchTest : public ::testing::Test {
 protected:
  fs::path Dir(const std::string& d) const { return tmp_.path() / d; }
  void Write(const std::string& relative,
             const std::string& content = "k = 1\n") {
    tmp_.Write(relative, content);
  }
  Result<FoundConfig> Search(const std::string& name = "config") {
    return FindConfigFile(name, {Dir("one"), Dir("two")});
  }
  // The path found; empty when there is none.
  fs::path Find(const std::string& name = "config") {
    // Any failure becomes an empty path, so a comparison with the expected path fails plainly
    // instead of dereferencing an error.
    Result<FoundConfig> found = Search(name);
    return found.ok() ? found->path : fs::path();
  }
  void SetUp() override {
    fs::create_directories(Dir("one"));
    fs::create_directories(Dir("two"));
  }

  TempDir tmp_;
};

TEST_F(ConfigSearchTest, CandidateNames) {
  EXPECT_THAT(CandidateNames("config"),
              ElementsAre("config", "config.toml", "config.yaml", "config.yml",
                          "config.json", "config.ini", "config.xml",
                          "config.properties"));
  EXPECT_THAT(CandidateNames("rule.yaml"), ElementsAre("rule.yaml"));
  EXPECT_THAT(CandidateNames("a.properties"), ElementsAre("a.properties"));
  // ".conf" is not among the known extensions, so the name is treated like a bare one and each
  // known extension is appended to it.
  EXPECT_THAT(CandidateNames("node.conf"),
              ElementsAre("node.conf", "node.conf.toml", "node.conf.yaml",
                          "node.conf.yml", "node.conf.json", "node.conf.ini",
                          "node.conf.xml", "node.conf.properties"));
}

TEST_F(ConfigSearchTest, PlacesWithinEachDirectory) {
  // Each directory gives three places, itself, config and manifest/config, and all places of the
  // first come before those of the second. The paths are only composed here; /a and /b need not
  // exist.
  EXPECT_THAT(
      SearchPlaces({"/a", "/b"}),
      ElementsAre(fs::path("/a"), fs::path("/a/config"),
                  fs::path("/a/manifest/config"), fs::path("/b"),
                  fs::path("/b/config"), fs::path("/b/manifest/config")));
}

// The search goes through all places for one name before it turns to the next name. config.toml is
// the second name and config.yaml the third, so the TOML file in the very last place beats the
// YAML file in the first. The bare "config" is the first name and then beats both.
TEST_F(ConfigSearchTest, EarlierNameWinsOverEarlierPlace) {
  Write("one/config.yaml");
  Write("two/manifest/config/config.toml");
  EXPECT_EQ(Find(), Dir("two/manifest/config/config.toml"));
  Write("two/config");
  EXPECT_EQ(Find(), Dir("two/config"));
}

// With a single name in play only the place decides. The files are added from the fourth place
// back to the first, so each new one must take over from the one found before it.
TEST_F(ConfigSearchTest, PlacesAndDirectoriesInOrder) {
  Write("two/config.yaml");
  EXPECT_EQ(Find(), Dir("two/config.yaml"));
  Write("one/manifest/config/config.yaml");
  EXPECT_EQ(Find(), Dir("one/manifest/config/config.yaml"));
  Write("one/config/config.yaml");
  EXPECT_EQ(Find(), Dir("one/config/config.yaml"));
  Write("one/config.yaml");
  EXPECT_EQ(Find(), Dir("one/config.yaml"));
}

// The sub-directory "config" is itself a directory named like the bare
// name: it is passed over, and so is a directory named like a file.
TEST_F(ConfigSearchTest, YamlInConfigSubdirectoryFoundWithoutBareFileOrToml) {
  Write("one/config/config.yaml", "a: 1\n");
  // config.toml is tried before config.yaml, so if directories counted, either of these two would
  // be found instead of the YAML file.
  fs::create_directories(Dir("one/config.toml"));
  fs::create_directories(Dir("two/config/config.toml"));
  Result<FoundConfig> found =
      FindConfigFile("config", {Dir("one"), Dir("two")});
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->path, Dir("one/config/config.yaml"));
  EXPECT_EQ(found->format, ConfigFormat::kYaml);
}

TEST_F(ConfigSearchTest, BareFileInSubdirectoryIsToldByContent) {
  // The directory one/config matches the bare name in the first place and is passed over; the file
  // inside it is then found in the second place.
  Write("one/config/config");
  Result<FoundConfig> found = FindConfigFile("config", {Dir("one")});
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->path, Dir("one/config/config"));
  // Without an extension the search leaves the format unset, and whoever reads the file has to
  // tell it from the content.
  EXPECT_EQ(found->format, std::nullopt);
}

TEST_F(ConfigSearchTest, NameWithExtensionTriedAsItIs) {
  // Both files are decoys: a name with a known extension gets no further extension appended, and
  // its own is not stripped either.
  Write("one/rule.yaml.toml");
  Write("one/rule");
  EXPECT_TRUE(Search("rule.yaml").status().IsNotFound());
  Write("two/config/rule.yaml");
  EXPECT_EQ(Find("rule.yaml"), Dir("two/config/rule.yaml"));
}

TEST_F(ConfigSearchTest, SymbolicLinkToFileCounts) {
  Write("target.yml");
  // target.yml is not a candidate name, so only the link can match. The result is the link's own
  // path, not the path it points to.
  fs::create_symlink(Dir("target.yml"), Dir("two/config.yml"));
  EXPECT_EQ(Find(), Dir("two/config.yml"));
}

TEST_F(ConfigSearchTest, NotFoundNamesNamesAndNumberedPlaces) {
  {
    // The status is copied out of the temporary Result, and it has to stay alive as long as `m`
    // refers to its message.
    const Status status = Search().status();
    ASSERT_TRUE(status.IsNotFound()) << "found";
    const std::string& m = status.message();
    EXPECT_THAT(
        m,
        HasSubstr("config, config.toml, config.yaml, config.yml, config.json, "
                  "config.ini, config.xml, config.properties"));
    EXPECT_THAT(m, HasSubstr("1. " + Dir("one").string()));
    EXPECT_THAT(m, HasSubstr("2. " + Dir("one/config").string()));
    EXPECT_THAT(m, HasSubstr("3. " + Dir("one/manifest/config").string()));
    EXPECT_THAT(m, HasSubstr("4. " + Dir("two").string()));
    EXPECT_THAT(m, HasSubstr("6. " + Dir("two/manifest/config").string()));
    // Two directories with three places each make six entries, so a seventh number must not
    // appear.
    EXPECT_THAT(m, ::testing::Not(HasSubstr("7.")));
  }
  {
    // With a known extension only the one name is tried, so the message must not list names made
    // by appending to it.
    const Status status = Search("rule.yaml").status();
    ASSERT_TRUE(status.IsNotFound()) << "found";
    EXPECT_THAT(status.message(), HasSubstr("rule.yaml"));
    EXPECT_THAT(status.message(),
                ::testing::Not(HasSubstr("rule.yaml.toml")));
  }
}

TEST(DefaultSearchDirsTest, WorkingDirectoryThenExecutableDirectoryOnce) {
  std::vector<fs::path> dirs = DefaultSearchDirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front(), fs::current_path());
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  int matches = 0;
  // fs::equivalent asks whether both paths are the same directory on disk, however they are
  // written. The count must be 1 in both situations: a single entry when the program lies in the
  // working directory, otherwise two entries of which one matches.
  for (const fs::path& d : dirs) matches += fs::equivalent(d, exe_dir) ? 1 : 0;
  EXPECT_EQ(matches, 1);
  EXPECT_LE(dirs.size(), 2u);
}

}  // namespace
}  // namespace prefer
