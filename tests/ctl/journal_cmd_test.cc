// prefer-ctl journal and journal drop, run in-process on a journal in a
// temporary folder, made through the node's own journal module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl_app.h"
#include "journal/journal.h"
#include "testutil.h"

namespace prefer::ctl {
namespace {

// Each test starts from a fresh journal with one queued range (g1), one finished range (g2) and
// one pending notification.
class JournalCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `j` is local to SetUp, so the journal is closed again before a test lets RunCtl open it.
    Result<std::unique_ptr<Journal>> j = Journal::Open(dir_.path());
    ASSERT_TRUE(j.ok()) << j.status().message();
    ASSERT_TRUE(
        (*j)->Commit(
                JournalBatch{
                    {{Notification::Received("g1", "l1", "bidding",
                                             "{\"a\":1}"),
                      "127.0.0.1:5"},
                     {Notification::Received("g2", "l2", "bidding",
                                             "{\"a\":2}"),
                      "127.0.0.1:5"}},
                    {},
                    {}},
                1700000000000)
            .ok());
    // AllRanges is read back to learn the sequence number given at commit; index 1 is g2, the
    // second range of the batch.
    const std::int64_t done = (*(*j)->AllRanges())[1].seq;
    ASSERT_TRUE((*j)->SetRangeState(done, RangeState::kDone, 1).ok());
    Result<JournalBatchResult> id = (*j)->Commit(
        JournalBatch{{},
                     {{{.key = "g0-l0-next", .payload = "{\"n\":1}"},
                       "127.0.0.1:9002",
                       "127.0.0.1",
                       9002,
                       0,
                       false}},
                     {}},
        1700000000000);
    ASSERT_TRUE(id.ok());
    // The batch held a single notification, so the first id is its id. The drop cases and the JSON
    // listing refer to it.
    note_ = id->ids.front();
  }
  // Runs one command on the fixture's journal and returns its exit status. Both streams are
  // emptied first, so `out_` and `err_` hold the text of the last run only.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.push_back("--state-dir");
    args.push_back(dir_.path().string());
    return RunCtl(args, out_, err_);
  }

  prefer::testing::TempDir dir_;
  std::int64_t note_ = 0;
  std::ostringstream out_, err_;
};

TEST_F(JournalCommandTest, ListsUnfinishedWorkAsTextAndJson) {
  ASSERT_EQ(Run({"journal"}), 0) << err_.str();
  // The commit time 1700000000000 is in milliseconds and must be printed as 2023-11-14T22:13:20Z.
  EXPECT_NE(out_.str().find("g1-l1-bidding queued attempts 0 since "
                            "2023-11-14T22:13:20Z from 127.0.0.1:5"),
            std::string::npos)
      << out_.str();
  // A finished range is left out unless --all is given, as in the run below.
  EXPECT_EQ(out_.str().find("g2-l2-bidding"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("to 127.0.0.1:9002 key g0-l0-next pending"),
            std::string::npos)
      << out_.str();

  ASSERT_EQ(Run({"journal", "--json", "--all"}), 0) << err_.str();
  const nlohmann::json j = nlohmann::json::parse(out_.str());
  // The sizes are asserted before indexing, since reading past the end of a const JSON array is
  // undefined.
  ASSERT_EQ(j["ranges"].size(), 2u);
  EXPECT_EQ(j["ranges"][0]["key"], "g1-l1-bidding");
  EXPECT_EQ(j["ranges"][0]["state"], "queued");
  EXPECT_EQ(j["ranges"][1]["state"], "done");
  ASSERT_EQ(j["notifications"].size(), 1u);
  EXPECT_EQ(j["notifications"][0]["id"], note_);
  EXPECT_EQ(j["notifications"][0]["ack_key"], "g0-l0-next");
}

TEST_F(JournalCommandTest, DropTakesOneEntryOut) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The order matters, as the cases share one journal: the same drop returns 0 the first time and
  // 1 once the entry is gone. Status 1 means nothing could be dropped; 2 means bad arguments: no
  // target, two targets, or a negative id.
  const Case cases[] = {
      {{"journal", "drop", "--range", "g1-l1-bidding"}, 0},
      {{"journal", "drop", "--range", "g1-l1-bidding"}, 1},  // gone
      {{"journal", "drop", "--range", "g2-l2-bidding"}, 1},  // done
      {{"journal", "drop", "--notification", std::to_string(note_)}, 0},
      {{"journal", "drop", "--notification", std::to_string(note_)}, 1},
      {{"journal", "drop"}, 2},
      {{"journal", "drop", "--range", "x", "--notification", "1"}, 2},
      {{"journal", "drop", "--notification", "-3"}, 2},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(Run(c.args), c.status) << line << "\n" << err_.str();
  }
  // Without --all the finished g2 stays hidden, so both lists are empty although its drop was
  // refused.
  ASSERT_EQ(Run({"journal", "--json"}), 0);
  const nlohmann::json j = nlohmann::json::parse(out_.str());
  EXPECT_TRUE(j["ranges"].empty());
  EXPECT_TRUE(j["notifications"].empty());
}

// A plain TEST, because the fixture would create a journal. Its suite name differs from the
// fixture's, as GoogleTest does not allow TEST and TEST_F in one suite.
TEST(JournalCommand, NoJournalIsAFailureAndHelpWorks) {
  prefer::testing::TempDir empty;
  std::ostringstream out, err;
  EXPECT_EQ(RunCtl({"journal", "--state-dir", empty.path().string()}, out, err),
            1);
  EXPECT_NE(err.str().find("no journal at"), std::string::npos) << err.str();
  // A failed listing must not leave a new, empty journal behind.
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "journal.db"));
  struct Help {
    std::vector<std::string> args;
    const char* shows;
  };
  // Neither command line names a state folder, so help has to answer without one.
  const Help helps[] = {{{"journal", "--help"}, "--state-dir"},
                        {{"journal", "drop", "--help"}, "--notification"}};
  for (const Help& h : helps) {
    out.str("");
    EXPECT_EQ(RunCtl(h.args, out, err), 0);
    EXPECT_NE(out.str().find(h.shows), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace prefer::ctl
