// MongodbSim (the design's name; it simulates nothing: it is the node's real
// store handle): one store handle. It holds the connection settings bound from a
// configuration section, the client pool (one libmongoc pool; a client is
// popped per operation) and `Size` operation slots. The store operations run
// on a handle; each takes one slot for its whole run, so at most `Size` run at
// once and further callers wait. Bind and InitPool run once, before other
// threads use the handle; afterwards any thread may call any operation.
#ifndef PREFER_MONGODB_MONGODB_SIM_H_
#define PREFER_MONGODB_MONGODB_SIM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "mongodb/mgo_sess.h"
#include "mongodb/mongo_raii.h"
#include "mongodb/store_uri.h"
#include "platform/mutex.h"
#include "platform/task_slots.h"

namespace prefer {

// One update of a bulk write (MongodbSim::BulkWriteInOrder): `filter` and `update`
// as for Update, documents or texts; `multi` applies it to every match.
// `by_id` marks what UpdateById would have sent, so that its failure is
// logged with UpdateById's words.
struct BulkUpdate {
  Value filter;
  Value update;
  bool multi = false;
  bool by_id = false;

  // UpdateById's update as a bulk entry: a text identifier is read as
  // identifier text (an invalid one matches nothing).
  static BulkUpdate ById(const Value& id, Value update);
  // Update's update (no upsert) as a bulk entry.
  static BulkUpdate Many(Value filter, Value update);
};

// Why `text` is not an identifier text (24 hexadecimal digits), in the words
// the "_id error" log line uses.
std::string IdTextProblem(std::string_view text);

class MongodbSim {
 public:
  // Settings, in binding order.
  std::string MongodbAddr;  // seeds: host:port entries separated by commas
  std::int64_t Size = 0;    // operation slots and connections per server
  std::string DbName;       // database of the operations
  std::string UserName;
  std::string Password;  // a secret: passed to the client only, never logged
  std::string ReplSet;
  bool Direct = false;
  bool Tls = false;  // TLS, checking the server's certificate and host name
  std::string TlsCaFile;              // PEM authorities; "" the system's
  std::string TlsCertificateKeyFile;  // PEM client certificate and its key
  std::string AuthSource;             // "" : "admin"
  std::string AuthMechanism;          // "" : negotiated
  // The password's file, read by LoadStoreFiles when Password is empty.
  std::string PasswordFile;

  MongodbSim() = default;
  MongodbSim(const MongodbSim&) = delete;
  MongodbSim& operator=(const MongodbSim&) = delete;
  ~MongodbSim();

  // Binds a configuration section onto the settings (section binding; texts
  // with ToText, Size with ToInt, Direct and Tls with ToBool). Keys that bind no
  // setting are ignored; settings without a key keep their values.
  void Bind(const Document& section);
  // The client settings of the bound settings (views into this handle).
  StoreUriSettings UriSettings() const;
  // The setting names Bind binds, in binding order.
  static std::span<const std::string_view> SettingNames();

  // Sets up the slots and the client. A client that cannot be set up logs
  // "mgo init error:" and the error text and leaves the handle without a
  // client. Does not wait for a server. REQUIRES: no operation is running.
  void InitPool();
  // True when InitPool set up a client.
  bool HasClient() const { return pool_ != nullptr; }

  // Takes one slot, waiting without limit while all `Size` are taken (so
  // with `Size` below 1, or before InitPool, it never returns: start-up
  // refuses such a handle).
  void Open();
  // Gives one slot back.
  void Close();

  // A new iteration description bound to this handle.
  MgoSess GetMgoConn();
  // Drops the description's handle reference; it is not iterated afterwards.
  void DestoryMongoConn(MgoSess& sess);

  // Operations on collection `c` of DbName. Filters, sort orders, projections
  // and updates may be documents or JSON texts (see obj_to_mq.h). Each logs
  // its own failures and gives its failure result; none throws.

  // The reads below do not log a store failure: they fail with Unavailable
  // and the store's error text (the password redacted), and with Error when
  // the guard caught a failure inside them. A caller that takes a store
  // failure for "nothing found" (the design's failure result) does so itself.

  // All matching documents (single false: skip `start` and at most `limit`
  // when start >= 0, limit 0 meaning no limit), or exactly one document
  // (single true: the first match, or an empty document).
  // `batch_size` above 0 asks the server for that many documents per reply
  // (a read of many documents then takes one round trip, as far as the
  // server's reply size allows).
  Result<std::vector<Document>> Find(std::string_view c, const Value& filter,
                                     const Value& sort, const Value& fields,
                                     bool single, std::int64_t start,
                                     std::int64_t limit,
                                     std::int64_t batch_size = 0);
  // The first match; an empty document when none.
  Result<Document> FindOneByField(std::string_view c, const Value& filter,
                                  const Value& fields);
  // The document with that identifier (an empty document when none, or when
  // the text is no identifier: "_id error" and the reason are logged, and
  // that is not a store failure).
  Result<Document> FindById(std::string_view c, std::string_view id,
                            const Value& fields);
  // The count of CountByErr alone.
  std::int64_t Count(std::string_view c, const Value& filter);
  // True when the store answers a ping command now. Takes no slot: it asks
  // whether the store is there, not for work.
  bool Ping();
  // Ping with the store's error text (the password redacted) on failure.
  // Each ping that ends records whether the store refused the node.
  Status PingStatus();
  // Why the store refused the node at the last ping that ended (the
  // credentials or the TLS handshake, see StoreRefusal); empty when that
  // ping succeeded or failed otherwise.
  std::string LastRefusal() const;
  // The number of matches; with an empty filter the collection's estimated
  // count. On a store failure logs "统计错误" and fails with Unavailable and
  // the error text. A failure caught by the guard gives 0, not a failure.
  Result<std::int64_t> CountByErr(std::string_view c, const Value& filter);
  // Inserts the document under a new identifier, written into the caller's
  // document (replacing any `_id`), and returns its text; "" on failure
  // ("SaveError" logged). A text argument is inserted as its parsed document.
  std::string Save(std::string_view c, Document& doc);
  std::string Save(std::string_view c, Value& doc);
  // Inserts `doc` under the `_id` it carries. True when it is stored now or
  // was stored before under that identifier (the store's duplicate key
  // answer): writing the same document again is a no-op. On any other store
  // failure logs "SaveError" and gives false.
  bool SaveOnce(std::string_view c, const Document& doc);
  // Applies `update` to the first match (multi: every match); true also when
  // nothing matched. On a store failure logs "更新错误" and gives false.
  bool Update(std::string_view c, const Value& filter, const Value& update,
              bool upsert, bool multi);
  // Applies `update` to the document with that identifier (a text is read as
  // identifier text; an invalid one matches nothing). Logs "UpdateByIdError".
  bool UpdateById(std::string_view c, const Value& id, const Value& update);
  // Sends `updates` in order as ordered bulk writes of at most
  // `per_command` statements each (below 1: 1), stopping at the first
  // statement that was not applied. Returns how many of the first statements
  // were applied: a refused statement and everything after it are not, and
  // a command without an answer counts as applied by none of its statements.
  // A refusal in a command of several statements sends that command's
  // statements again one per command, to find the refused one (the test
  // store's answer does not name it reliably): the statements must be
  // idempotent ($set, not $inc).
  // Each statement not applied writes its operation's log line ("更新错误"
  // or "UpdateByIdError") with the error text.
  std::size_t BulkWriteInOrder(std::string_view c,
                               const std::vector<BulkUpdate>& updates,
                               std::size_t per_command);
  // Inserts every document of `docs` under the `_id` it carries, unordered,
  // at most `per_command` per command. Element i is true when document i is
  // stored now or was stored before under its identifier (duplicate key);
  // false when its insert failed or its command got no answer ("SaveError"
  // and the error text logged once per command).
  std::vector<bool> SaveEachOnce(std::string_view c,
                                 const std::vector<Document>& docs,
                                 std::size_t per_command);

  // For iterations: a client of the iteration pool (made at first use), or
  // why there is none. Thread-safe.
  Result<PooledClient> IterationClient();
  // The operations' pool; nullptr without a client. For benchmarks and tests.
  mongoc_client_pool_t* pool() const { return pool_.get(); }
  // An error text fit for the log: the password never appears in it.
  std::string Redact(std::string text) const;

 private:
  // A client for one operation; throws when the handle has no client. Only
  // called inside an operation's store guard (RunOperation), which reports
  // that as the failure it caught, like any other that escapes the body.
  PooledClient OperationClient();
  CollectionPtr Collection(const PooledClient& client,
                           std::string_view c) const;
  // Sets a new `_id` in `doc` and inserts it: the identifier text, or "" after
  // a store failure (logged). Throws for the guard.
  std::string InsertWithNewId(std::string_view c, Document& doc);

  UriPtr uri_;
  PoolPtr pool_;
  bool count_commands_ = false;  // set by InitPool

  Mutex iter_pool_mu_;
  PoolPtr iter_pool_ GUARDED_BY(iter_pool_mu_);  // made at the first iteration

  mutable Mutex refusal_mu_;
  std::string last_refusal_ GUARDED_BY(refusal_mu_);

  TaskSlots slots_{0};  // capacity Size, set by InitPool
};

}  // namespace prefer

#endif  // PREFER_MONGODB_MONGODB_SIM_H_
