// The "bidding" path end to end with the real binary and the test store:
// acknowledged at once, one batch at a time under the batch lock, the fresh
// notification to the next node, and the readiness wait that holds the lock
// until the downstream record exists. The poll interval is shortened with
// the setting PREFER_READINESS_POLL_MS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <filesystem>
#include <optional>
#include <string>

#include "node_fixture.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Inserts {"lteid": lteid, "dataprocess": 9} (as a double, to show the
// store compares numbers by value) into the main store's readiness
// collection.
void MarkReady(const std::string& db, const std::string& lteid,
               bool as_double) {
  mongoc_init();
  mongoc_log_set_handler(nullptr, nullptr);  // FerretDB lacks endSessions
  mongoc_client_t* client = mongoc_client_new(TestStoreUri().c_str());
  ASSERT_NE(client, nullptr);
  mongoc_collection_t* coll = mongoc_client_get_collection(
      client, db.c_str(), "bidding_processing_ids");
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&doc, "lteid", lteid.c_str());
  if (as_double) {
    BSON_APPEND_DOUBLE(&doc, "dataprocess", 9.0);
  } else {
    BSON_APPEND_INT64(&doc, "dataprocess", 9);
  }
  bson_error_t error;
  const bool ok =
      mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, &error);
  bson_destroy(&doc);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  ASSERT_TRUE(ok) << error.message;
}

std::string Notification(const std::string& gtid, const std::string& lteid) {
  return R"({"gtid":")" + gtid + R"(","lteid":")" + lteid +
         R"(","stype":"bidding"})";
}

class BiddingTest : public NodeFixture {
 protected:
  // The next notification to the next node, acknowledged as a next node
  // does (act 0, gtid-lteid-stype of the notification), so that no copy of
  // it follows.
  std::optional<Datagram> ReceiveNext(std::chrono::milliseconds wait) {
    std::optional<Datagram> d = next_.Receive(wait);
    if (!d) return d;
    next_.SendFrame(node_port_, 0, NextNodeAckKey(FramePayload(d->bytes)));
    return d;
  }
};

TEST_F(BiddingTest, BatchesTakeTheLockOneAfterTheOther) {
  std::filesystem::copy_file(SourceDir() / "data/sample/rule.yaml",
                             dir_.path() / "rule.yaml");
  WriteConfig(ConfigText(next_.port()));
  auto node = StartRunning();

  // Ranges without records: the batches are quick, the readiness waits are not.
  const std::string a = "0000000000000000000000a1";
  const std::string b = "0000000000000000000000b1";
  const std::string b_end = "0000000000000000000000b2";
  upstream_.SendFrame(node_port_, 4, Notification(a, a));
  upstream_.SendFrame(node_port_, 4, Notification(b, b_end));

  // Both acknowledged at once, with the kind as received.
  std::vector<std::string> acks;
  for (int i = 0; i < 2; ++i) {
    std::optional<Datagram> ack = upstream_.Receive(2s);
    ASSERT_TRUE(ack) << i;
    acks.push_back(FramePayload(ack->bytes));
  }
  EXPECT_THAT(acks,
              ::testing::UnorderedElementsAre(a + "-" + a + "-bidding",
                                              b + "-" + b_end + "-bidding"));

  // One batch runs and notifies the next node with its own kind.
  std::optional<Datagram> first = ReceiveNext(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes[0], '\x04');
  const std::string first_payload = FramePayload(first->bytes);
  const bool a_first = first_payload.find(a) != std::string::npos;
  const std::string g1 = a_first ? a : b, l1 = a_first ? a : b_end;
  const std::string g2 = a_first ? b : a, l2 = a_first ? b_end : a;
  EXPECT_EQ(first_payload, R"({"gtid":")" + g1 + R"(","key":")" + g1 + "-" +
                               l1 + R"(-next","lteid":")" + l1 +
                               R"(","stype":"next"})");

  // It waits for its readiness record, holding the lock: the other batch
  // does not run meanwhile.
  EXPECT_TRUE(
      WaitForLog(Notification(g1, l1) + " es索引未生完，等待中。。。\n"));
  EXPECT_FALSE(next_.Receive(500ms));

  // Once the record exists the lock passes to the other batch.
  MarkReady(db_, l1, /*as_double=*/true);
  std::optional<Datagram> second = ReceiveNext(20s);
  ASSERT_TRUE(second);
  EXPECT_EQ(FramePayload(second->bytes),
            R"({"gtid":")" + g2 + R"(","key":")" + g2 + "-" + l2 +
                R"(-next","lteid":")" + l2 + R"(","stype":"next"})");

  // Other kinds pass beside a batch that is waiting.
  upstream_.SendFrame(node_port_, 4, R"({"gtid":"a","lteid":"b","stype":"x"})");
  std::optional<Datagram> ack = upstream_.Receive(2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(FramePayload(ack->bytes), "a-b-x");
  ASSERT_TRUE(ReceiveNext(2s));

  // A readiness record that is already there releases the lock at the first
  // check: the next batch of the same range runs without waiting lines.
  MarkReady(db_, l2, /*as_double=*/false);
  EXPECT_TRUE(WaitForLog("over。。。"));
  upstream_.SendFrame(node_port_, 4, Notification(g2, l2));
  ASSERT_TRUE(upstream_.Receive(2s));
  ASSERT_TRUE(ReceiveNext(20s));
  upstream_.SendFrame(node_port_, 4, Notification(g1, l1));
  ASSERT_TRUE(upstream_.Receive(2s));
  ASSERT_TRUE(ReceiveNext(20s));
  EXPECT_THAT(LogText(), HasSubstr("start。。。"));
  EXPECT_TRUE(node->running());
}

}  // namespace
}  // namespace prefer::testing
