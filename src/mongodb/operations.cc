// The store operations of MongodbSim. Each runs inside RunOperation, the
// frame they share: timed and counted, the guard, then a slot of the handle,
// released on every way out before the guard reports.
#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>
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
namespace {

// The server's error code for an insert whose `_id` is taken.
constexpr std::uint32_t kDuplicateKeyCode = 11000;

// One slot of the handle, held from construction to destruction.
class Slot {
 public:
  explicit Slot(MongodbSim& handle) : handle_(handle) { handle_.Open(); }
  ~Slot() { handle_.Close(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  MongodbSim& handle_;
};

// How one run of an operation went.
struct OpRun {
  bool ran = false;  // false: the guard caught a failure inside it
  bool ok = false;   // it ran and its body reported success
};

// The frame of every store operation: the guard, inside it one slot of
// `handle` for as long as `body` runs (released before the guard reports),
// and the operation timed and counted under `op` as ok when `body` ran to its
// end and returned true. `body` does the driver call and logs the
// operation's own failure words; the guard's lines are the guard's.
template <class Body>
OpRun RunOperation(MongodbSim& handle, StoreOp op, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  const bool ran = RunGuarded([&] {
    Slot slot(handle);
    ok = body();
  });
  ok = ok && ran;
  StoreMetrics().Store(
      op, ok,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
  return {ran, ok};
}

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

}  // namespace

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

namespace {

// An empty update would be taken by the server as a replacement document
// that wipes every field of the matched documents; the client lets it
// through, so it is refused here like an update without operators.
bool CheckUpdateDocument(const ScopedBson& update, bson_error_t* err) {
  if (!update.empty()) return true;
  bson_set_error(err, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG,
                 "the update document is empty: it must hold update operators");
  return false;
}

// Runs the query and decodes the first document. Not found when nothing
// matched; unavailable when the lookup failed, invalid when the document
// could not be decoded (each with the reason).
Result<Document> FirstDocument(mongoc_collection_t* coll, const bson_t* filter,
                               const bson_t* opts) {
  CursorPtr cursor(
      mongoc_collection_find_with_opts(coll, filter, opts, nullptr));
  const bson_t* raw = nullptr;
  if (mongoc_cursor_next(cursor.get(), &raw)) {
    Result<Document> doc = BsonToDocument(raw);
    if (!doc.ok()) return Status::Invalid(doc.status().message());
    return doc;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err)) {
    return Status::Unavailable(StoreErrorText(err));
  }
  return Status::NotFound("no document matched");
}

// Decodes every document of `cursor` into `out`. False, with `out` emptied
// and `why` set, when the fetch or a decoding failed: a partial list is never
// given.
bool ReadAll(mongoc_cursor_t* cursor, std::vector<Document>& out,
             std::string& why) {
  const bson_t* raw = nullptr;
  while (mongoc_cursor_next(cursor, &raw)) {
    Result<Document> doc = BsonToDocument(raw);
    if (!doc.ok()) {
      why = doc.status().message();
      out.clear();
      return false;
    }
    out.push_back(std::move(*doc));
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) {
    why = StoreErrorText(err);
    out.clear();
    return false;
  }
  return true;
}

// The single document a read gives: what FirstDocument found, else an empty
// document (the operations' "nothing found"), with `why` set when that is
// because the read failed.
Document FoundOrEmpty(Result<Document> found, std::string& why) {
  if (found.ok()) return std::move(*found);
  if (!found.status().IsNotFound()) why = found.status().message();
  return Document();
}

// How a read ended: ok, the store's error text, or a note that the guard
// caught a failure.
Status ReadFailure(bool guarded_ok, std::string text,
                   const MongodbSim& handle) {
  if (!guarded_ok) {
    return Status::Error("the read failed and its failure was caught");
  }
  if (text.empty()) return Status::Ok();
  return Status::Unavailable(handle.Redact(std::move(text)));
}

// The index of the first statement the server refused, from a bulk write's
// reply; nullopt when the reply names none (the command failed as a whole,
// or got no answer).
std::optional<std::size_t> FirstRefused(const bson_t* reply) {
  bson_iter_t it, errors;
  if (!bson_iter_init_find(&it, reply, "writeErrors") ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &errors)) {
    return std::nullopt;
  }
  std::optional<std::size_t> first;
  while (bson_iter_next(&errors)) {
    bson_iter_t entry, index;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) ||
        !bson_iter_recurse(&errors, &entry) ||
        !bson_iter_find(&entry, "index")) {
      continue;
    }
    index = entry;
    const std::int64_t i = bson_iter_as_int64(&index);
    if (i >= 0 && (!first || static_cast<std::size_t>(i) < *first)) {
      first = static_cast<std::size_t>(i);
    }
  }
  return first;
}

// Every write error of an unordered insert's reply: index and code.
std::vector<std::pair<std::size_t, std::int64_t>> WriteErrors(
    const bson_t* reply) {
  std::vector<std::pair<std::size_t, std::int64_t>> out;
  bson_iter_t it, errors;
  if (!bson_iter_init_find(&it, reply, "writeErrors") ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &errors)) {
    return out;
  }
  while (bson_iter_next(&errors)) {
    bson_iter_t entry;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) ||
        !bson_iter_recurse(&errors, &entry)) {
      continue;
    }
    std::int64_t index = -1, code = 0;
    while (bson_iter_next(&entry)) {
      const std::string_view key = bson_iter_key(&entry);
      if (key == "index") index = bson_iter_as_int64(&entry);
      if (key == "code") code = bson_iter_as_int64(&entry);
    }
    if (index >= 0) out.emplace_back(static_cast<std::size_t>(index), code);
  }
  return out;
}

using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t,
                                decltype(&mongoc_bulk_operation_destroy)>;

BulkPtr NewBulk(mongoc_collection_t* coll, bool ordered) {
  ScopedBson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", ordered);
  return BulkPtr(
      mongoc_collection_create_bulk_operation_with_opts(coll, opts.get()),
      &mongoc_bulk_operation_destroy);
}

}  // namespace

Result<std::vector<Document>> MongodbSim::Find(
    std::string_view c, const Value& filter, const Value& sort,
    const Value& fields, bool single, std::int64_t start, std::int64_t limit,
    std::int64_t batch_size) {
  std::vector<Document> result;
  std::string why;
  const OpRun run = RunOperation(*this, StoreOp::kFind, [&] {
    ScopedBson projection, order, query;
    EncodeArgument(fields, false, projection.get());
    EncodeArgument(sort, true, order.get());
    EncodeArgument(filter, true, query.get());

    ScopedBson opts;
    AppendSubDocument(opts.get(), "projection", projection);
    AppendSubDocument(opts.get(), "sort", order);
    if (batch_size > 0 && !single) {
      BSON_APPEND_INT64(opts.get(), "batchSize", batch_size);
    }
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);

    if (single) {
      BSON_APPEND_INT64(opts.get(), "limit", 1);
      BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
      result.push_back(FoundOrEmpty(
          FirstDocument(coll.get(), query.get(), opts.get()), why));
      return why.empty();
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
    return ReadAll(cursor.get(), result, why);
  });
  if (Status failed = ReadFailure(run.ran, std::move(why), *this);
      !failed.ok()) {
    return failed;
  }
  return result;
}

Result<Document> MongodbSim::FindOneByField(std::string_view c,
                                            const Value& filter,
                                            const Value& fields) {
  std::optional<Result<Document>> out;
  const bool guarded_ok = RunGuarded([&] {
    Result<std::vector<Document>> list =
        Find(c, filter, Value(), fields, true, -1, -1);
    // Find has logged a failure of its own already.
    if (!list.ok()) {
      out.emplace(list.status());
    } else if (!list->empty()) {
      out.emplace(std::move(list->front()));
    }
  });
  if (!guarded_ok) return ReadFailure(false, "", *this);
  // Not reached: a single read gives one document, found or empty.
  if (!out) return Status::Unavailable("");
  return std::move(*out);
}

Result<Document> MongodbSim::FindById(std::string_view c,
                                      std::string_view id,
                                      const Value& fields) {
  Document result;
  std::string why;
  const OpRun run = RunOperation(*this, StoreOp::kFindById, [&] {
    ScopedBson projection;
    EncodeArgument(fields, false, projection.get());
    std::optional<ObjectId> oid = ParseObjectId(id);
    if (!oid) {
      // Logged as the caller's mistake; the store did not fail.
      Log({"_id error", IdTextProblem(id)});
      return true;
    }
    ScopedBson query, opts;
    AppendBsonValue(query.get(), "_id", Value(*oid));
    AppendSubDocument(opts.get(), "projection", projection);
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    result =
        FoundOrEmpty(FirstDocument(coll.get(), query.get(), opts.get()), why);
    return why.empty();
  });
  if (Status failed = ReadFailure(run.ran, std::move(why), *this);
      !failed.ok()) {
    return failed;
  }
  return result;
}

std::int64_t MongodbSim::Count(std::string_view c, const Value& filter) {
  Result<std::int64_t> n = CountByErr(c, filter);
  return n.ok() ? *n : 0;
}

Result<std::int64_t> MongodbSim::CountByErr(std::string_view c,
                                            const Value& filter) {
  Result<std::int64_t> out{0};
  RunOperation(*this, StoreOp::kCountDocuments, [&] {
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
      out = Status::Unavailable(std::move(text));
      return false;
    }
    out = n;
    return true;
  });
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
  std::string id;
  RunOperation(*this, StoreOp::kSave, [&] {
    id = InsertWithNewId(c, doc);
    return !id.empty();
  });
  return id;
}

std::string MongodbSim::Save(std::string_view c, Value& doc) {
  if (doc.is_document()) return Save(c, doc.document());
  std::string id;
  RunOperation(*this, StoreOp::kSave, [&] {
    Document parsed = ObjToM(doc);
    id = InsertWithNewId(c, parsed);
    return !id.empty();
  });
  return id;
}

bool MongodbSim::SaveOnce(std::string_view c, const Document& doc) {
  const OpRun run = RunOperation(*this, StoreOp::kSave, [&] {
    ScopedBson encoded;
    AppendBsonDocument(encoded.get(), doc);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    bson_error_t err;
    if (mongoc_collection_insert_one(coll.get(), encoded.get(), nullptr,
                                     nullptr, &err) ||
        err.code == kDuplicateKeyCode) {
      return true;
    }
    Log({"SaveError", Redact(StoreErrorText(err))});
    return false;
  });
  return run.ok;
}

bool MongodbSim::Update(std::string_view c, const Value& filter,
                        const Value& update, bool upsert, bool multi) {
  const OpRun run = RunOperation(*this, StoreOp::kUpdate, [&] {
    ScopedBson change, query, opts;
    EncodeArgument(update, true, change.get());
    EncodeArgument(filter, true, query.get());
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    PooledClient client = OperationClient();
    CollectionPtr coll = Collection(client, c);
    bson_error_t err;
    if (!CheckUpdateDocument(change, &err)) {
      Log({"更新错误", StoreErrorText(err)});
      return false;
    }
    const bool ok = multi ? mongoc_collection_update_many(
                                coll.get(), query.get(), change.get(),
                                opts.get(), nullptr, &err)
                          : mongoc_collection_update_one(
                                coll.get(), query.get(), change.get(),
                                opts.get(), nullptr, &err);
    if (!ok) Log({"更新错误", Redact(StoreErrorText(err))});
    return ok;
  });
  return run.ok;
}

bool MongodbSim::UpdateById(std::string_view c, const Value& id,
                            const Value& update) {
  const OpRun run = RunOperation(*this, StoreOp::kUpdateById, [&] {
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
      return false;
    }
    return true;
  });
  return run.ok;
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

std::size_t MongodbSim::BulkWriteInOrder(
    std::string_view c, const std::vector<BulkUpdate>& updates,
    std::size_t per_command) {
  per_command = std::max<std::size_t>(per_command, 1);
  std::size_t applied = 0;
  // After a refusal whose answer did not say which statement it was, the
  // statements of that command go one per command up to here.
  std::size_t one_by_one_until = 0;
  while (applied < updates.size()) {
    const std::size_t end = std::min(
        updates.size(),
        applied + (applied < one_by_one_until ? 1 : per_command));
    std::string why;
    std::size_t done_here = 0;
    std::optional<std::size_t> refused;
    const OpRun run = RunOperation(*this, StoreOp::kBulkWrite, [&] {
      PooledClient client = OperationClient();
      CollectionPtr coll = Collection(client, c);
      BulkPtr bulk = NewBulk(coll.get(), true);
      bson_error_t err;
      for (std::size_t i = applied; i < end; ++i) {
        const BulkUpdate& u = updates[i];
        ScopedBson change, query;
        EncodeArgument(u.update, true, change.get());
        EncodeArgument(u.filter, true, query.get());
        const bool added =
            CheckUpdateDocument(change, &err) &&
            (u.multi ? mongoc_bulk_operation_update_many_with_opts(
                           bulk.get(), query.get(), change.get(), nullptr,
                           &err)
                     : mongoc_bulk_operation_update_one_with_opts(
                           bulk.get(), query.get(), change.get(), nullptr,
                           &err));
        if (!added) {
          // Refused before it is sent: the statements before it go alone.
          why = StoreErrorText(err);
          refused = i - applied;
          if (i == applied) return false;
          bson_t reply;
          const bool ok =
              mongoc_bulk_operation_execute(bulk.get(), &reply, &err) != 0;
          const std::optional<std::size_t> first = FirstRefused(&reply);
          bson_destroy(&reply);
          done_here = ok ? i - applied : first.value_or(0);
          if (!ok) refused = first;
          return false;
        }
      }
      bson_t reply;  // always initialised by the call
      const bool ok =
          mongoc_bulk_operation_execute(bulk.get(), &reply, &err) != 0;
      if (ok) {
        done_here = end - applied;
      } else {
        refused = FirstRefused(&reply);
        done_here = refused.value_or(0);
        why = Redact(StoreErrorText(err));
      }
      bson_destroy(&reply);
      return ok;
    });
    if (run.ok) {
      applied += done_here;
      continue;
    }
    // A refusal in a command of several statements: its statements again,
    // one per command, to find the one refused (they are idempotent). The
    // answer's index is not trusted: the test store names the first
    // statement of the command whichever it refused.
    if (run.ran && end - applied > 1 && one_by_one_until <= applied) {
      one_by_one_until = end;
      continue;
    }
    applied += done_here;
    if (!run.ran && why.empty()) why = "the bulk write failed";
    // Nothing after the first statement not applied is sent.
    for (std::size_t i = applied; i < updates.size(); ++i) {
      Log({updates[i].by_id ? "UpdateByIdError" : "更新错误", why});
    }
    break;
  }
  return applied;
}

std::vector<bool> MongodbSim::SaveEachOnce(std::string_view c,
                                           const std::vector<Document>& docs,
                                           std::size_t per_command) {
  per_command = std::max<std::size_t>(per_command, 1);
  std::vector<bool> stored(docs.size(), false);
  for (std::size_t begin = 0; begin < docs.size(); begin += per_command) {
    const std::size_t end = std::min(docs.size(), begin + per_command);
    std::string why;
    RunOperation(*this, StoreOp::kSave, [&] {
      PooledClient client = OperationClient();
      CollectionPtr coll = Collection(client, c);
      BulkPtr bulk = NewBulk(coll.get(), false);
      bson_error_t err;
      for (std::size_t i = begin; i < end; ++i) {
        ScopedBson encoded;
        AppendBsonDocument(encoded.get(), docs[i]);
        if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), encoded.get(),
                                                    nullptr, &err)) {
          why = StoreErrorText(err);
          return false;
        }
      }
      bson_t reply;
      const bool ok =
          mongoc_bulk_operation_execute(bulk.get(), &reply, &err) != 0;
      const auto errors = WriteErrors(&reply);
      bson_destroy(&reply);
      if (ok) {
        std::fill(stored.begin() + static_cast<std::ptrdiff_t>(begin),
                  stored.begin() + static_cast<std::ptrdiff_t>(end), true);
        return true;
      }
      why = Redact(StoreErrorText(err));
      // An answer that names the refused documents: the others are stored,
      // and a duplicate key means stored before.
      if (errors.empty()) return false;
      std::fill(stored.begin() + static_cast<std::ptrdiff_t>(begin),
                stored.begin() + static_cast<std::ptrdiff_t>(end), true);
      bool all = true;
      for (const auto& [index, code] : errors) {
        if (code == kDuplicateKeyCode || begin + index >= end) continue;
        stored[begin + index] = false;
        all = false;
      }
      return all;
    });
    bool any_failed = false;
    for (std::size_t i = begin; i < end; ++i) any_failed |= !stored[i];
    if (any_failed) {
      Log({"SaveError", why.empty() ? std::string("the insert failed") : why});
    }
  }
  return stored;
}

}  // namespace prefer
