#include "mongodb/mgo_sess.h"

#include "mongodb/bson_convert.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_error.h"
#include "platform/log.h"

namespace prefer {
namespace {

// Sort entries in their order: "+f" ascending, "-f" descending, "f" ascending.
void AppendSortEntries(bson_t* out, const std::vector<std::string>& entries) {
  // For example {"-age", "name"} becomes {age: -1, name: 1}. The entries keep their order because
  // it decides which field sorts first.
  for (const std::string& entry : entries) {
    std::string_view name = entry;
    std::int32_t direction = 1;
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
      direction = name.front() == '-' ? -1 : 1;
      name.remove_prefix(1);
    }
    AppendBsonValue(out, name, Value(direction));
  }
}

}  // namespace

MgoSess& MgoSess::DB(std::string name) {
  db = std::move(name);
  return *this;
}

MgoSess& MgoSess::C(std::string name) {
  coll = std::move(name);
  return *this;
}

MgoSess& MgoSess::Find(Document filter) {
  query = std::move(filter);
  return *this;
}

MgoSess& MgoSess::Select(Document projection) {
  fields = std::move(projection);
  return *this;
}

MgoSess& MgoSess::Sort(std::vector<std::string> entries) {
  sorts = std::move(entries);
  return *this;
}

MgoIter MgoSess::Iter() {
  MgoIter iter;
  if (M == nullptr) {
    iter.start_ = Status::Error("the iteration is not bound to a store handle");
    Log({"mgo find err", iter.start_.message()});
    return iter;
  }
  Result<PooledClient> pooled = M->IterationClient();
  if (!pooled.ok()) {
    const std::string& error = pooled.status().message();
    iter.start_ = Status::Error(error.empty() ? "no client" : error);
    Log({"mgo find err", error});
    return iter;
  }
  PooledClient client = std::move(*pooled);
  // Both are freed on every return below, also when encoding throws halfway through a nested
  // document.
  ScopedBson filter, opts;
  try {
    AppendBsonDocument(filter.get(), query);
    if (skip > 0) BSON_APPEND_INT64(opts.get(), "skip", skip);
    if (limit > 0) BSON_APPEND_INT64(opts.get(), "limit", limit);
    BSON_APPEND_INT32(opts.get(), "batchSize", kIterBatchSize);
    if (!sorts.empty()) {
      bson_t order;
      bson_append_document_begin(opts.get(), "sort", -1, &order);
      AppendSortEntries(&order, sorts);
      bson_append_document_end(opts.get(), &order);
    }
    if (fields) {
      bson_t projection;
      bson_append_document_begin(opts.get(), "projection", -1, &projection);
      AppendBsonDocument(&projection, *fields);
      bson_append_document_end(opts.get(), &projection);
    }
  } catch (const BsonEncodeError& e) {
    // The recursive encoder stops at the first value BSON cannot hold.
    iter.start_ = Status::Error(e.what());
    Log({"mgo find err", e.what()});
    return iter;
  }

  CollectionPtr collection(
      mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  CursorPtr cursor(mongoc_collection_find_with_opts(
      collection.get(), filter.get(), opts.get(), nullptr));
  // The query is sent with the first read; reading here tells a query that
  // could not start from an empty result.
  const bson_t* first = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &first)) {
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) {
      iter.start_ = Status::Error(M->Redact(StoreErrorText(err)));
      Log({"mgo find err", iter.start_.message()});
    }
    // Reached for an empty result too: start_ is then still ok, so the first step says kEnd, while
    // after an error it says kFailed.
    return iter;
  }
  iter.client_ = std::move(client);
  iter.collection_ = std::move(collection);
  iter.cursor_ = std::move(cursor);
  // Still valid here: moving the owning pointer does not move the cursor that holds the document.
  iter.pending_ = first;
  iter.handle_ = M;
  return iter;
}

MgoIter::MgoIter(MgoIter&& o) noexcept
    : client_(std::move(o.client_)),
      collection_(std::move(o.collection_)),
      cursor_(std::move(o.cursor_)),
      pending_(std::exchange(o.pending_, nullptr)),
      start_(std::move(o.start_)),
      status_(std::move(o.status_)),
      handle_(o.handle_) {}

MgoIter& MgoIter::operator=(MgoIter&& o) noexcept {
  if (this != &o) {
    // Must come first: assigning client_ pushes the old client back to its pool, while the old
    // cursor would still be open on it.
    CloseCursor();
    client_ = std::move(o.client_);
    collection_ = std::move(o.collection_);
    cursor_ = std::move(o.cursor_);
    pending_ = std::exchange(o.pending_, nullptr);
    start_ = std::move(o.start_);
    status_ = std::move(o.status_);
    handle_ = o.handle_;
  }
  return *this;
}

MgoIter::~MgoIter() { CloseCursor(); }

// May run again on an iteration already closed, as when the destructor follows a last step.
void MgoIter::CloseCursor() {
  pending_ = nullptr;
  cursor_.reset();
  collection_.reset();
  client_.Reset();
}

bool MgoIter::Next(Document& out) {
  return NextStep(out) == IterStep::kDocument;
}

IterStep MgoIter::NextStep(Document& out) {
  // No cursor means the query did not start, found nothing, or was closed by an earlier step.
  // After a failed fetch or decode start_ is still ok, so that kFailed comes once and further
  // steps say kEnd.
  if (!cursor_) {
    status_ = start_;
    return start_.ok() ? IterStep::kEnd : IterStep::kFailed;
  }
  status_ = Status::Ok();
  // Iter has already fetched the first document. With 3 documents, step 1 takes pending_, steps 2
  // and 3 read the cursor, and step 4 finds the end.
  const bson_t* raw = std::exchange(pending_, nullptr);
  if (raw == nullptr && !mongoc_cursor_next(cursor_.get(), &raw)) {
    bson_error_t err;
    const bool failed = mongoc_cursor_error(cursor_.get(), &err);
    if (failed) {
      status_ = Status::Error(handle_ != nullptr
                                  ? handle_->Redact(StoreErrorText(err))
                                  : StoreErrorText(err));
    }
    CloseCursor();
    return failed ? IterStep::kFailed : IterStep::kEnd;
  }
  // Decoded before anything moves or closes the cursor, which owns `raw`; `out` is replaced only
  // once this succeeds.
  Result<Document> doc = BsonToDocument(raw);
  if (!doc.ok()) {
    Log({"mgo cur err", doc.status().message()});
    status_ = doc.status();
    CloseCursor();
    return IterStep::kFailed;
  }
  out = std::move(*doc);
  return IterStep::kDocument;
}

ScopedMgoSess::ScopedMgoSess(MongodbSim& store)
    : store_(store), sess_(store.GetMgoConn()) {}

// Only unbinds the description; an iteration opened from it holds its own client and stays open.
ScopedMgoSess::~ScopedMgoSess() { store_.DestoryMongoConn(sess_); }

}  // namespace prefer
