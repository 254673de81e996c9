// Opening the three process-wide store handles from the main configuration.
#include "db/handles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/config.h"
#include "platform/log_capture.h"
#include "testutil.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::TempDir;
using ::prefer::testing::TestStoreAddr;
using ::prefer::testing::UniqueName;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes small YAML configurations to a temporary directory, opens the three store handles from
// them, and checks the returned status, the captured log and the handles themselves. The section
// helpers build the text, and UseConfig saves it and points the configuration search at it, so it
// has to run before OpenStoreHandles. The directory and log capture are new for each test, while
// the handle set is one static object that every test reopens.
std::string Section(const std::string& name, const std::string& body) {
  return "  " + name + ":\n" + body;
}

// The db text goes in unquoted, so a caller can pass a pair of quotes to get an empty YAML string.
// size_line is raw YAML that replaces the default size: it may carry further keys, each with its
// own indent and newline, or be empty to leave the size out.
std::string StoreSection(const std::string& name, const std::string& addr,
                         const std::string& db,
                         const std::string& size_line = "    size: 2\n") {
  return Section(name, "    mongodb_addr: \"" + addr +
                           "\"\n    db_name: " + db + "\n" + size_line);
}

class HandlesTest : public ::testing::Test {
 protected:
  void UseConfig(const std::string& yaml) {
    dir_.Write("config.yaml", yaml);
    ConfigFile::SetSearchDirs({dir_.path()});
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const std::string& l : log_.lines()) out.push_back(LogBody(l));
    return out;
  }

  TempDir dir_;
  LogCapture log_;
  // Held for the whole test binary, as the node holds its own: the design's
  // names keep pointing at the last handles opened.
  static StoreHandles& handles_;
};

// Allocated and never deleted, so no destructor runs at exit and the Mgo_ pointers do not dangle
// between tests.
StoreHandles& HandlesTest::handles_ = *new StoreHandles;

TEST_F(HandlesTest, OpensTheThreeHandlesInOrder) {
  const std::string db = UniqueName("prefer_handles");
  // The three sections spell the key size, Size and SIZE. Since a section without a size is
  // refused, a successful open shows that letter case does not matter.
  UseConfig("mongodb:\n" + StoreSection("main", TestStoreAddr(), db + "_main") +
            StoreSection("extract", TestStoreAddr(), db + "_extract",
                         "    Size: 3\n    user_name: reader\n") +
            StoreSection("site", TestStoreAddr(), db + "_site",
                         "    SIZE: 1\n    direct: true\n"));
  Status result = OpenStoreHandles(handles_);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_THAT(Bodies(),
              ElementsAre("初始化mongodb main", "初始化mongodb extract",
                          "初始化mongodb site"));
  // Fatal checks, because the lines below dereference these pointers.
  ASSERT_NE(Mgo_Main, nullptr);
  ASSERT_NE(Mgo_Extract, nullptr);
  ASSERT_NE(Mgo_Site, nullptr);
  EXPECT_EQ(Mgo_Main->DbName, db + "_main");
  EXPECT_EQ(Mgo_Extract->Size, 3);
  EXPECT_EQ(Mgo_Extract->UserName, "reader");
  EXPECT_TRUE(Mgo_Site->Direct);
  for (MongodbSim* h : {Mgo_Main, Mgo_Extract, Mgo_Site}) {
    EXPECT_TRUE(h->HasClient());
    // The database name is unique to this run, so the collection is empty and the count is 0; an
    // ok status shows that the store really answered.
    auto n = h->CountByErr("c", Value());
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, 0);
  }
}

TEST_F(HandlesTest, AStoreThatIsDownDoesNotStopStartUp) {
  // Nothing is expected to listen on port 1, yet the open succeeds with the usual three lines: it
  // does not depend on reaching a store.
  UseConfig("mongodb:\n" + StoreSection("main", "127.0.0.1:1", "a") +
            StoreSection("extract", "127.0.0.1:1", "b") +
            StoreSection("site", "127.0.0.1:1", "c"));
  ASSERT_TRUE(OpenStoreHandles(handles_).ok());
  EXPECT_THAT(Bodies(),
              ElementsAre("初始化mongodb main", "初始化mongodb extract",
                          "初始化mongodb site"));
}

TEST_F(HandlesTest, ClientSetUpFailureIsLoggedAndStartUpGoesOn) {
  // A direct connection cannot name two hosts, so client set-up fails for main without any network
  // traffic.
  UseConfig("mongodb:\n" +
            StoreSection("main", "127.0.0.1:1,127.0.0.1:2", "a",
                         "    size: 1\n    direct: true\n") +
            StoreSection("extract", "127.0.0.1:1", "b") +
            StoreSection("site", "127.0.0.1:1", "c"));
  ASSERT_TRUE(OpenStoreHandles(handles_).ok());
  auto lines = Bodies();
  // One error line plus the three opening lines; the error comes before main's own line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("mgo init error: "));
  EXPECT_EQ(lines[1], "初始化mongodb main");
  EXPECT_FALSE(Mgo_Main->HasClient());
}

TEST_F(HandlesTest, MissingSectionStopsAtThatHandle) {
  UseConfig("mongodb:\n" + StoreSection("main", "127.0.0.1:1", "a") +
            StoreSection("site", "127.0.0.1:1", "c"));
  Status result = OpenStoreHandles(handles_);
  EXPECT_FALSE(result.ok());
  EXPECT_THAT(result.message(), HasSubstr("\"mongodb.extract\""));
  auto lines = Bodies();
  // Main's line and the error only: site is configured but never reached. The logged error is the
  // same text as the returned message.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "初始化mongodb main");
  EXPECT_EQ(lines[1], result.message());
}

TEST_F(HandlesTest, SectionThatIsNoSectionIsRefused) {
  UseConfig("mongodb:\n  main: \"127.0.0.1:1\"\n");
  Status result = OpenStoreHandles(handles_);
  EXPECT_FALSE(result.ok());
  EXPECT_THAT(result.message(), HasSubstr("\"mongodb.main\""));
}

TEST_F(HandlesTest, SizeBelowOneIsRefused) {
  // Zero, negative, not a number, and no size at all.
  const char* size_lines[] = {"    size: 0\n", "    size: -4\n",
                              "    size: lots\n", ""};
  for (const char* size_line : size_lines) {
    UseConfig("mongodb:\n" + StoreSection("main", "127.0.0.1:1", "a") +
              StoreSection("extract", "127.0.0.1:1", "b") +
              StoreSection("site", "127.0.0.1:1", "c", size_line));
    Status result = OpenStoreHandles(handles_);
    EXPECT_FALSE(result.ok()) << size_line;
    EXPECT_THAT(result.message(), HasSubstr("\"mongodb.site\""));
    EXPECT_THAT(result.message(), HasSubstr("Size"));
  }
}

TEST_F(HandlesTest, MissingConfigurationPropagates) {
  // Still needed without a file: otherwise the search would keep the directory set by an earlier
  // test.
  ConfigFile::SetSearchDirs({dir_.path()});
  const Status result = OpenStoreHandles(handles_);
  EXPECT_TRUE(result.IsNotFound()) << result.message();
  EXPECT_THAT(result.message(), HasSubstr("configuration file not found"));
}

TEST_F(HandlesTest, ConfigurationThatDoesNotParsePropagates) {
  UseConfig("mongodb: [unclosed\n");
  const Status result = OpenStoreHandles(handles_);
  EXPECT_TRUE(result.IsInvalid()) << result.message();
  EXPECT_THAT(result.message(), HasSubstr("cannot be parsed"));
}

}  // namespace
}  // namespace prefer

namespace prefer {
namespace {

// A store without a database name: every operation on it would fail with
// the store's "Invalid namespace"; the sections are named for the batch's
// plain line.
TEST_F(HandlesTest, StoresWithoutADatabaseAreNamed) {
  struct Case {
    std::string main_db, site_db;
    std::string named;
  };
  // Names are joined in opening order: with main and site empty and extract set to b, the result
  // is "mongodb.main, mongodb.site".
  const Case cases[] = {
      {"a", "c", ""},
      {"\"\"", "c", "mongodb.main"},
      {"\"\"", "\"\"", "mongodb.main, mongodb.site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    UseConfig("mongodb:\n" + StoreSection("main", "127.0.0.1:1", c.main_db) +
              StoreSection("extract", "127.0.0.1:1", "b") +
              StoreSection("site", "127.0.0.1:1", c.site_db));
    // An empty database name does not fail the open; only the separate call below reports it.
    ASSERT_TRUE(OpenStoreHandles(handles_).ok());
    EXPECT_EQ(StoresWithoutDatabase(Lend(handles_)), c.named);
  }
}

}  // namespace
}  // namespace prefer
