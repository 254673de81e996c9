// The store operations of MongodbSim. Frame of each: the guard, then a slot
// of the handle, released on every way out before the guard reports.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/object_id.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/obj_to_mq.h"
#include "mongodb/store_error.h"
#include "mongodb/store_metrics.h"
#include "platform/guard.h"
#include "platform/log.h"

namespace prefer {

class MongodbSim::Slot {
 public:
  explicit Slot(MongodbSim& handle) : handle_(handle) { handle_.Open(); }
  ~Slot() { handle_.Close(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  MongodbSim& handle_;
};

namespace {

// The server's error code for an insert whose `_id` is taken.
constexpr std::uint32_t kDuplicateKeyCode = 11000;

// Times one store operation and counts its outcome when it goes.
class OpTimer {
 public:
  explicit OpTimer(StoreOp op)
      : op_(op), start_(std::chrono::steady_clock::now()) {}
  ~OpTimer() {
    StoreMetrics().Store(
        op_, ok,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
            .count());
  }
  OpTimer(const OpTimer&) = delete;
  OpTimer& operator=(const OpTimer&) = delete;

  bool ok = false;

 private:
  StoreOp op_;
  std::chrono::steady_clock::time_point start_;
};

// A document argument is encoded as it is, without a copy; other arguments
// go through ObjToMQ first.
void EncodeArgument(const Value& v, bool filter_mode, bson_t* out) {
  if (v.is_document()) {
    AppendBsonDocument(out, v.document());
  } else {
    AppendBsonDocument(out, ObjToMQ(v, filter_mode));
  }
}

void AppendSubDocument(bson_t* opts, const char* key, const ScopedBson& doc) {
  if (!doc.empty()) bson_append_document(opts, key, -1, doc.get());
}

// Why a text is not an identifier text.
std::string IdTextProblem(std::string_view text) {
  if (text.size() != 24)
    return "the provided hex string is not a valid ObjectID";
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) {
      char buf[64];
      if (c >= 0x20 && c < 0x7f) {
        std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
      } else {
        std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
      }
      return buf;
    }
  }
  return "the provided hex string is not a valid ObjectID";
}

// An empty update would be taken by the server as a replacement document
// that wipes every field of the matched documents; the client lets it
// through, so it is refused here like an update without operators.
bool CheckUpdateDocument(const ScopedBson& update, bson_error_t* err) {
  if (!update.empty()) return true;
  bson_set_error(err, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG,
                 "the update document is empty: it must hold update operators");
  return false;
}

// Runs the query and decodes the first document; an empty document when
// nothing matched or the lookup failed (then `error` gets the reason).
Document FirstDocument(mongoc_collection_t* coll, const bson_t* filter,
                       const bson_t* opts, std::string* error) {
  CursorPtr cursor(
      mongoc_collection_find_with_opts(coll, filter, opts, nullptr));
  const bson_t* raw = nullptr;
  if (mongoc_cursor_next(cursor.get(), &raw)) {
    Result<Document> doc = BsonToDocument(raw);
    if (!doc.ok()) {
      *error = doc.status().message();
      return Document();
    }
    return std::move(*doc);
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err)) *error = StoreErrorText(err);
  return Document();
}

// Sets *out (when given) from what a read found: the store's error text, or
// a note that the guard caught a failure.
void ReportReadError(std::string* out, bool guarded_ok, std::string text,
                     const MongodbSim& handle) {
  if (out == nullptr) return;
  if (!guarded_ok) {
    *out = "the read failed and its failure was caught";
  } else {
    *out = text.empty() ? std::string() : handle.Redact(std::move(text));
  }
}

}  // namespace

std::pair<std::vector<Document>, bool> MongodbSim::Find(
    std::string_view c, const Value& filter, const Value& sort,
    const Value& fields, bool single, std::int64_t start, std::int64_t limit,
    std::string* error) {
  OpTimer timer(StoreOp::kFind);
  std::vector<Document> result;
  std::string why;
  const bool ok = RunGuarded([&] {
    Slot slot(*this);
    ScopedBson projection, order, query;
    EncodeArgument(fields, false, projection.get());
    EncodeArgument(sort, true, order.get());
    EncodeArgument(filter, true, query.get());

    ScopedBson opts;
    AppendSubDocument(opts.get(), "projection", projection);
    AppendSubDocument(opts.get(), "sort", order);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);

    if (single) {
      BSON_APPEND_INT64(opts.get(), "limit", 1);
      BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
      result.push_back(
          FirstDocument(coll.get(), query.get(), opts.get(), &why));
      return;
    }
    if (start >= 0) {
      if (start > 0) BSON_APPEND_INT64(opts.get(), "skip", start);
      if (limit > 0) {
        BSON_APPEND_INT64(opts.get(), "limit", limit);
      } else if (limit < 0) {
        // A negative limit asks for one batch of that many documents.
        BSON_APPEND_INT64(opts.get(), "limit", -limit);
        BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
      }
    }
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), query.get(),
                                                      opts.get(), nullptr));
    const bson_t* raw = nullptr;
    while (mongoc_cursor_next(cursor.get(), &raw)) {
      Result<Document> doc = BsonToDocument(raw);
      if (!doc.ok()) {
        why = doc.status().message();
        result.clear();
        return;
      }
      result.push_back(std::move(*doc));
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) {
      why = StoreErrorText(err);
      result.clear();
    }
  });
  timer.ok = ok && why.empty();
  ReportReadError(error, ok, std::move(why), *this);
  if (!ok) return {{}, false};
  return {std::move(result), true};
}

std::pair<std::optional<Document>, bool> MongodbSim::FindOneByField(
    std::string_view c, const Value& filter, const Value& fields,
    std::string* error) {
  std::pair<std::optional<Document>, bool> out{std::nullopt, false};
  if (error != nullptr) error->clear();
  const bool guarded_ok = RunGuarded([&] {
    auto [list, ok] = Find(c, filter, Value(), fields, true, -1, -1, error);
    // Find has logged a failure of its own already.
    if (!ok || list.empty()) return;
    out = {std::move(list.front()), true};
  });
  if (!guarded_ok) ReportReadError(error, false, "", *this);
  return out;
}

std::pair<std::optional<Document>, bool> MongodbSim::FindById(
    std::string_view c, std::string_view id, const Value& fields,
    std::string* error) {
  OpTimer timer(StoreOp::kFindById);
  Document result;
  std::string why;
  const bool ok = RunGuarded([&] {
    Slot slot(*this);
    ScopedBson projection;
    EncodeArgument(fields, false, projection.get());
    std::optional<ObjectId> oid = ParseObjectId(id);
    if (!oid) {
      Log({"_id error", IdTextProblem(id)});
      return;
    }
    ScopedBson query, opts;
    AppendBsonValue(query.get(), "_id", Value(*oid));
    AppendSubDocument(opts.get(), "projection", projection);
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    result = FirstDocument(coll.get(), query.get(), opts.get(), &why);
  });
  timer.ok = ok && why.empty();
  ReportReadError(error, ok, std::move(why), *this);
  if (!ok) return {std::nullopt, false};
  return {std::move(result), true};
}

std::int64_t MongodbSim::Count(std::string_view c, const Value& filter) {
  return CountByErr(c, filter).first;
}

std::pair<std::int64_t, std::optional<std::string>> MongodbSim::CountByErr(
    std::string_view c, const Value& filter) {
  OpTimer timer(StoreOp::kCountDocuments);
  std::pair<std::int64_t, std::optional<std::string>> out{0, std::nullopt};
  timer.ok = RunGuarded([&] {
    Slot slot(*this);
    ScopedBson query;
    EncodeArgument(filter, true, query.get());
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    bson_error_t err;
    const std::int64_t n =
        query.empty()
            ? mongoc_collection_estimated_document_count(coll.get(), nullptr,
                                                         nullptr, nullptr, &err)
            : mongoc_collection_count_documents(
                  coll.get(), query.get(), nullptr, nullptr, nullptr, &err);
    if (n < 0) {
      std::string text = Redact(StoreErrorText(err));
      Log({"统计错误", text});
      out = {0, std::move(text)};
      return;
    }
    out = {n, std::nullopt};
  });
  timer.ok = timer.ok && !out.second;
  return out;
}

std::string MongodbSim::InsertWithNewId(std::string_view c, Document& doc) {
  const ObjectId id = NewObjectId();
  doc.Set("_id", Value(id));
  ScopedBson encoded;
  AppendBsonDocument(encoded.get(), doc);
  PooledClient client = OperationClient();
  CollectionPtr coll = Collection(client, c);
  bson_error_t err;
  if (!mongoc_collection_insert_one(coll.get(), encoded.get(), nullptr, nullptr,
                                    &err)) {
    Log({"SaveError", Redact(StoreErrorText(err))});
    return "";
  }
  return ObjectIdHex(id);
}

std::string MongodbSim::Save(std::string_view c, Document& doc) {
  OpTimer timer(StoreOp::kSave);
  std::string id;
  RunGuarded([&] {
    Slot slot(*this);
    id = InsertWithNewId(c, doc);
  });
  timer.ok = !id.empty();
  return id;
}

std::string MongodbSim::Save(std::string_view c, Value& doc) {
  if (doc.is_document()) return Save(c, doc.document());
  OpTimer timer(StoreOp::kSave);
  std::string id;
  RunGuarded([&] {
    Slot slot(*this);
    Document parsed = ObjToM(doc);
    id = InsertWithNewId(c, parsed);
  });
  timer.ok = !id.empty();
  return id;
}

bool MongodbSim::SaveOnce(std::string_view c, const Document& doc) {
  OpTimer timer(StoreOp::kSave);
  bool done = false;
  RunGuarded([&] {
    Slot slot(*this);
    ScopedBson encoded;
    AppendBsonDocument(encoded.get(), doc);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    bson_error_t err;
    if (mongoc_collection_insert_one(coll.get(), encoded.get(), nullptr,
                                     nullptr, &err) ||
        err.code == kDuplicateKeyCode) {
      done = true;
      return;
    }
    Log({"SaveError", Redact(StoreErrorText(err))});
  });
  timer.ok = done;
  return done;
}

bool MongodbSim::Update(std::string_view c, const Value& filter,
                        const Value& update, bool upsert, bool multi) {
  OpTimer timer(StoreOp::kUpdate);
  bool done = false;
  RunGuarded([&] {
    Slot slot(*this);
    ScopedBson change, query, opts;
    EncodeArgument(update, true, change.get());
    EncodeArgument(filter, true, query.get());
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    bson_error_t err;
    if (!CheckUpdateDocument(change, &err)) {
      Log({"更新错误", StoreErrorText(err)});
      return;
    }
    const bool ok = multi ? mongoc_collection_update_many(
                                coll.get(), query.get(), change.get(),
                                opts.get(), nullptr, &err)
                          : mongoc_collection_update_one(
                                coll.get(), query.get(), change.get(),
                                opts.get(), nullptr, &err);
    if (!ok) {
      Log({"更新错误", Redact(StoreErrorText(err))});
      return;
    }
    done = true;
  });
  timer.ok = done;
  return done;
}

bool MongodbSim::UpdateById(std::string_view c, const Value& id,
                            const Value& update) {
  OpTimer timer(StoreOp::kUpdateById);
  bool done = false;
  RunGuarded([&] {
    Slot slot(*this);
    ScopedBson query, change;
    AppendBsonValue(query.get(), "_id",
                    id.is_text() ? Value(StringTOBsonId(id.text())) : id);
    EncodeArgument(update, true, change.get());
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    bson_error_t err;
    if (!CheckUpdateDocument(change, &err) ||
        !mongoc_collection_update_one(coll.get(), query.get(), change.get(),
                                      nullptr, nullptr, &err)) {
      Log({"UpdateByIdError", Redact(StoreErrorText(err))});
      return;
    }
    done = true;
  });
  timer.ok = done;
  return done;
}

BulkUpdate BulkUpdate::ById(const Value& id, Value update) {
  BulkUpdate u;
  u.filter = Value(
      Document{{"_id", id.is_text() ? Value(StringTOBsonId(id.text())) : id}});
  u.update = std::move(update);
  u.by_id = true;
  return u;
}

BulkUpdate BulkUpdate::Many(Value filter, Value update) {
  BulkUpdate u;
  u.filter = std::move(filter);
  u.update = std::move(update);
  u.multi = true;
  return u;
}

bool MongodbSim::BulkWrite(std::string_view c,
                           const std::vector<BulkUpdate>& updates) {
  if (updates.empty()) return true;
  OpTimer timer(StoreOp::kBulkWrite);
  bool done = false;
  std::string why;
  const bool guarded_ok = RunGuarded([&] {
    Slot slot(*this);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    ScopedBson opts;
    BSON_APPEND_BOOL(opts.get(), "ordered", true);
    std::unique_ptr<mongoc_bulk_operation_t,
                    decltype(&mongoc_bulk_operation_destroy)>
        bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(),
                                                               opts.get()),
             &mongoc_bulk_operation_destroy);
    bson_error_t err;
    for (const BulkUpdate& u : updates) {
      ScopedBson change, query;
      EncodeArgument(u.update, true, change.get());
      EncodeArgument(u.filter, true, query.get());
      if (!CheckUpdateDocument(change, &err)) {
        why = StoreErrorText(err);
        return;
      }
      const bool added =
          u.multi ? mongoc_bulk_operation_update_many_with_opts(
                        bulk.get(), query.get(), change.get(), nullptr, &err)
                  : mongoc_bulk_operation_update_one_with_opts(
                        bulk.get(), query.get(), change.get(), nullptr, &err);
      if (!added) {
        why = StoreErrorText(err);
        return;
      }
    }
    bson_t reply;  // always initialised by the call
    const bool ok =
        mongoc_bulk_operation_execute(bulk.get(), &reply, &err) != 0;
    bson_destroy(&reply);
    if (!ok) {
      why = Redact(StoreErrorText(err));
      return;
    }
    done = true;
  });
  if (!done) {
    if (!guarded_ok && why.empty()) why = "the bulk write failed";
    for (const BulkUpdate& u : updates) {
      Log({u.by_id ? "UpdateByIdError" : "更新错误", why});
    }
  }
  timer.ok = done;
  return done;
}

}  // namespace prefer
