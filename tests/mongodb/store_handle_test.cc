// Store handles: binding, client set-up, slots and the guard's frame, against
// the real test store (and a closed loopback port for a store that is down).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "common/object_id.h"
#include "mongodb/command_counter.h"
#include "platform/log_capture.h"
#include "store_fixture.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::OpenTestHandle;
using ::prefer::testing::StoreTest;
using ::prefer::testing::TestStoreAddr;
using ::prefer::testing::UniqueName;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Follows a MongodbSim handle from Bind and InitPool to the slots that limit its operations, and
// checks what callers get when there is no client or no store that answers. Tests on the real
// store use StoreTest, which pings it first and drops the test's database at the end; the others
// set up a bare handle themselves. Waiting is tested by running calls through std::async and
// giving each future a time limit. A LogCapture has to exist before the step whose lines are
// wanted; Bodies then returns what LogBody makes of each line captured so far.
std::vector<std::string> Bodies(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) out.push_back(LogBody(line));
  return out;
}

// The search starts and ends at position 0, so a prefix found further inside a line does not
// count. Without lines the answer is false.
bool AnyStartsWith(const std::vector<std::string>& lines,
                   std::string_view prefix) {
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A loopback port that nothing listens on.
int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose a free port, so the number has to be asked back before the socket
  // is closed. The socket never listened, and closing it leaves the port without an owner.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(MongodbSimBindTest, KeysBindByExactNameOrLettersAndDigits) {
  MongodbSim h;
  // Values are converted as well as matched: the text "3" gives Size 3 and "yes" gives true. A key
  // that fits no field is passed over.
  h.Bind(Document{{"mongodb_addr", Value("127.0.0.1:1")},
                  {"size", Value("3")},
                  {"db_name", Value("d")},
                  {"user_name", Value("u")},
                  {"PASSWORD", Value("p")},
                  {"repl-set", Value("rs")},
                  {"direct", Value("yes")},
                  {"unknown", Value(std::int64_t{1})}});
  EXPECT_EQ(h.MongodbAddr, "127.0.0.1:1");
  EXPECT_EQ(h.Size, 3);
  EXPECT_EQ(h.DbName, "d");
  EXPECT_EQ(h.UserName, "u");
  EXPECT_EQ(h.Password, "p");
  EXPECT_EQ(h.ReplSet, "rs");
  EXPECT_TRUE(h.Direct);

  MongodbSim exact;
  // The loose spelling comes first in the document and still loses, so an exact name wins whatever
  // the order of the keys.
  exact.Bind(Document{{"dbname", Value("loose")},
                      {"DbName", Value("exact")},
                      {"Size", Value(std::int64_t{2})},
                      {"Direct", Value("off")}});
  EXPECT_EQ(exact.DbName, "exact");
  EXPECT_EQ(exact.Size, 2);
  EXPECT_FALSE(exact.Direct);

  MongodbSim none;
  // A size that is not a number leaves 0, and a field without a key keeps its empty default.
  none.Bind(Document{{"size", Value("many")}});
  EXPECT_EQ(none.Size, 0);
  EXPECT_EQ(none.MongodbAddr, "");
}

class StoreHandleTest : public StoreTest {};

TEST_F(StoreHandleTest, EachOperationIsOneRoundTrip) {
  // Counting is on only while this handle is opened, yet the calls below are counted. The switch
  // therefore has to be set before InitPool runs; turning it on later would not reach this handle.
  EnableCommandCounting(true);
  auto h = OpenTestHandle(db_, 2);
  EnableCommandCounting(false);
  Document doc{{"a", Value(std::int32_t{1})}};
  const std::string id = h->Save("c", doc);  // also starts the connection
  ASSERT_FALSE(id.empty());
  // The first Save and the commands that set up its connection are dropped here, which is why
  // exactly one insert is expected below.
  ResetCommandCounts();

  (void)h->FindOneByField("c", Value("{'a':1}"), Value());
  (void)h->FindById("c", id, Value());
  (void)h->Find("c", Value(), Value("{'a':1}"), Value(), false, 0, 10);
  h->UpdateById("c", Value(id), Value("{'$set':{'b':1}}"));
  h->Update("c", Value("{'a':1}"), Value("{'$set':{'c':1}}"), false, true);
  h->Count("c", Value("{'a':1}"));
  h->Count("c", Value());
  Document more{{"a", Value(std::int32_t{2})}};
  h->Save("c", more);

  auto counts = CommandCounts();
  std::int64_t total = 0;
  for (const auto& [name, n] : counts) total += n;
  // The named commands make 3 + 2 + 1 = 6 of the 8; the other two are the counts, with and without
  // a filter, which are checked only through the total. The total is summed first because
  // operator[] adds an entry for a name that is missing.
  EXPECT_EQ(counts["find"], 3);
  EXPECT_EQ(counts["update"], 2);
  EXPECT_EQ(counts["insert"], 1);
  EXPECT_EQ(total, 8) << "every operation is one command";
}

TEST_F(StoreHandleTest, SizeTwoLetsAThirdOperationWaitForASlot) {
  auto h = OpenTestHandle(db_, 2);
  // Two Open calls take both slots of the handle, so the Count on the other thread has none left
  // and must wait.
  h->Open();
  h->Open();
  auto third =
      std::async(std::launch::async, [&] { return h->Count("c", Value()); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  // One slot given back is enough for the waiting Count to finish; the second Open is still in
  // force until the Close further down.
  h->Close();
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(third.get(), 0);
  h->Close();
  // Both slots are free again.
  auto both = std::async(std::launch::async, [&] {
    // Taking two slots in a row blocks at the second if one was lost before, so this runs on its
    // own thread under a time limit.
    h->Open();
    h->Open();
    h->Close();
    h->Close();
  });
  EXPECT_EQ(both.wait_for(10s), std::future_status::ready);
}

TEST_F(StoreHandleTest, AtMostSizeOperationsRunAtOnce) {
  auto h = OpenTestHandle(db_, 2);
  Document seed{{"a", Value(std::int32_t{1})}};
  // The seed makes the right count 1, which differs from the 0 that a failed Count returns.
  ASSERT_FALSE(h->Save("c", seed).empty());
  std::vector<std::future<std::int64_t>> ops;
  // Twelve counts have to take turns on two slots. If one did not hand its slot back, later ones
  // would stay unready and run into the time limit.
  for (int i = 0; i < 12; ++i) {
    ops.push_back(std::async(std::launch::async,
                             [&] { return h->Count("c", Value("{'a':1}")); }));
  }
  for (auto& op : ops) {
    ASSERT_EQ(op.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(op.get(), 1);
  }
}

TEST_F(StoreHandleTest, FailureInsideTheGuardReleasesItsSlot) {
  // With a single slot, one that is not released blocks the very next operation.
  auto h = OpenTestHandle(db_, 1);
  LogCapture log;
  // The operators of an _id filter need texts, and $gt holds a number here, so the filter is
  // refused while it is being converted.
  auto list = h->Find("c", Value("{'_id':{'$in':'x','$gt':5}}"), Value(),
                            Value(), false, 0, 0);
  EXPECT_FALSE(list.ok());
  auto next = std::async(std::launch::async, [&] {
    Document doc{{"a", Value(std::int32_t{1})}};
    return h->Save("c", doc);
  });
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  // An ObjectID has 12 bytes, written as 24 hexadecimal digits.
  EXPECT_EQ(next.get().size(), 24u);
  EXPECT_THAT(Bodies(log),
              Contains("_id member \"$gt\" of the filter is not a text"));
}

TEST_F(StoreHandleTest, UserWithoutPasswordConnectsWithoutCredentials) {
  MongodbSim h;
  h.MongodbAddr = TestStoreAddr();
  h.DbName = db_;
  h.Size = 1;
  h.UserName = "someone";
  h.InitPool();
  // CountByErr is used because Count would give 0 for a refused login too, and the failure would
  // go unnoticed.
  auto n = h.CountByErr("c", Value());
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 0);
}

// Every operation of a handle without a client gives its guard's failure
// result; the iteration logs "mgo find err".
TEST(StoreHandleWithoutClientTest, OperationsGiveTheirFailureResults) {
  LogCapture log;
  MongodbSim h;
  // A direct connection takes one host only. Two seeds together with Direct therefore leave the
  // handle without a client.
  h.MongodbAddr = TestStoreAddr() + "," + TestStoreAddr() + "0";
  h.Direct = true;
  h.Size = 1;
  h.DbName = "prefer_unused";
  h.Password = "hunter2-secret";
  h.UserName = "u";
  h.InitPool();
  EXPECT_FALSE(h.HasClient());
  auto lines = Bodies(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("mgo init error: "));

  const std::string id = "650000000000000000000001";
  // The guard's failure: not a store failure.
  auto caught = [](const Status& s) {
    // Both halves are needed: IsUnavailable marks a failure reported by the store, as
    // StoreDownTest expects, and here no store was asked.
    return !s.ok() && !s.IsUnavailable();
  };
  EXPECT_TRUE(
      caught(h.Find("c", Value(), Value(), Value(), false, 0, 0).status()));
  EXPECT_TRUE(
      caught(h.Find("c", Value(), Value(), Value(), true, 0, 0).status()));
  EXPECT_TRUE(caught(h.FindOneByField("c", Value(), Value()).status()));
  EXPECT_TRUE(caught(h.FindById("c", id, Value()).status()));
  // A count the guard stopped gives 0 and no failure.
  auto n = h.CountByErr("c", Value("{'a':1}"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(h.Count("c", Value()), 0);
  Document doc;
  EXPECT_EQ(h.Save("c", doc), "");
  EXPECT_FALSE(h.Update("c", Value(), Value("{'$set':{'a':1}}"), false, false));
  EXPECT_FALSE(h.UpdateById("c", Value(id), Value("{'$set':{'a':1}}")));
  MgoSess sess = h.GetMgoConn();
  MgoIter it = sess.DB("prefer_unused").C("c").Iter();
  Document d;
  // Next gives false for a failure just as for the end of the data; only the log line tells them
  // apart.
  EXPECT_FALSE(it.Next(d));

  // Read again, because the earlier copy holds only the line from InitPool.
  lines = Bodies(log);
  EXPECT_TRUE(AnyStartsWith(lines, "mgo find err "));
  EXPECT_THAT(lines, Contains("the store handle has no client"));
  // After every failure the one slot is free again.
  auto again =
      std::async(std::launch::async, [&] { return h.Count("c", Value()); });
  // There is one slot, so any operation above that had kept it would make this Count time out.
  EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
  for (const std::string& l : Bodies(log))
    EXPECT_THAT(l, Not(HasSubstr("hunter2-secret")));
}

TEST(StoreHandleWithoutClientTest, PasswordNeverReachesTheInitErrorLine) {
  LogCapture log;
  MongodbSim h;
  // The trailing comma leaves an empty seed, which stops the set-up. The password also stands
  // inside the address, so an error line that quoted the address would show it.
  h.MongodbAddr = "pw-in-seed-hunter2,";
  h.Size = 1;
  h.UserName = "u";
  h.Password = "hunter2";
  h.InitPool();
  EXPECT_FALSE(h.HasClient());
  auto lines = Bodies(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("mgo init error: "));
  EXPECT_THAT(lines[0], Not(HasSubstr("hunter2")));
}

// A store that is down at start-up: InitPool does not fail, and every
// operation gives its store-failure result within bounded time.
TEST(StoreDownTest, OperationsFailInBoundedTime) {
  LogCapture log;
  MongodbSim h;
  h.MongodbAddr = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  h.DbName = "prefer_down";
  // Eight operations run below and each gets its own slot. With one slot their waits for a server
  // would follow one another, up to eight timeouts against a limit of three.
  h.Size = 8;
  h.InitPool();
  // Making the pool does not connect, so a store that is down is first noticed by an operation.
  EXPECT_TRUE(h.HasClient());
  EXPECT_FALSE(AnyStartsWith(Bodies(log), "mgo init error:"));

  const auto started = std::chrono::steady_clock::now();
  auto find = std::async(std::launch::async, [&] {
    return h.Find("c", Value(), Value(), Value(), false, 0, 0);
  });
  auto one = std::async(std::launch::async, [&] {
    return h.FindOneByField("c", Value(), Value());
  });
  auto by_id = std::async(std::launch::async, [&] {
    return h.FindById("c", "650000000000000000000001", Value());
  });
  auto count = std::async(std::launch::async,
                          [&] { return h.CountByErr("c", Value()); });
  auto save = std::async(std::launch::async, [&] {
    Document doc{{"a", Value(std::int32_t{1})}};
    return h.Save("c", doc);
  });
  auto update = std::async(std::launch::async, [&] {
    return h.Update("c", Value(), Value("{'$set':{'a':1}}"), false, false);
  });
  auto update_id = std::async(std::launch::async, [&] {
    return h.UpdateById("c", Value("650000000000000000000001"),
                        Value("{'$set':{'a':1}}"));
  });
  auto iter = std::async(std::launch::async, [&] {
    MgoSess sess = h.GetMgoConn();
    MgoIter it = sess.DB("prefer_down").C("c").Iter();
    Document d;
    return it.Next(d);
  });
  const auto limit = std::chrono::milliseconds(3 * kServerSelectionTimeoutMs);
  for (std::future_status s :
       {find.wait_for(limit), one.wait_for(limit), by_id.wait_for(limit),
        count.wait_for(limit), save.wait_for(limit), update.wait_for(limit),
        update_id.wait_for(limit), iter.wait_for(limit)}) {
    ASSERT_EQ(s, std::future_status::ready);
  }
  // Each wait above may take the full limit by itself; this check holds all of them together to
  // one limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);

  EXPECT_TRUE(find.get().status().IsUnavailable());
  EXPECT_TRUE(one.get().status().IsUnavailable());
  EXPECT_TRUE(by_id.get().status().IsUnavailable());
  EXPECT_TRUE(count.get().status().IsUnavailable());
  EXPECT_EQ(save.get(), "");
  EXPECT_FALSE(update.get());
  EXPECT_FALSE(update_id.get());
  EXPECT_FALSE(iter.get());

  // Save, the updates and the iteration return no status, so their log lines are what shows that
  // the store failure was reported.
  auto lines = Bodies(log);
  for (const char* word : {"统计错误 ", "SaveError ", "更新错误 ",
                           "UpdateByIdError ", "mgo find err "}) {
    EXPECT_TRUE(AnyStartsWith(lines, word)) << word;
  }
}

}  // namespace
}  // namespace prefer
