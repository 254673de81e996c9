/*
 * Builds the `_id` filter of a range and reads its records from the main store, through one sorted
 * iteration or in separate chunks. For chunks the caller passes back the last `_id` it got, and
 * the filter is narrowed to what follows. This relies on ascending `_id` order: with any other,
 * the narrowed filter would pass over unread records.
 */
#include "service/range_walk.h"

#include <utility>

#include "common/object_id.h"
#include "mongodb/mongodb_sim.h"
#include "service/collections.h"
#include "service/tables.h"

namespace prefer {

Document RangeQuery(std::string_view gtid, std::string_view lteid) {
  Value a(StringTOBsonId(gtid));
  Value b(StringTOBsonId(lteid));
  Document query;
  if (gtid == lteid) {
    query.Set("_id", a);
  } else {
    query.Set("_id", Value(Document{{"$gte", a}, {"$lte", b}}));
  }
  return query;
}

MgoIter OpenRangeWalk(const BatchContext& ctx, const Document& query) {
  // The iteration runs on a client of its own; the description is needed
  // only to open it.
  MongodbSim& store = *ctx.Main();
  ScopedMgoSess sess(store);
  sess->DB(store.DbName)
      .C(kBiddingCollection)
      .Find(query)
      .Select(biddingSelectFields())
      .Sort("_id");
  return sess->Iter();
}

Document RangeAfter(const Document& query, const std::optional<Value>& last) {
  if (!last) return query;
  const Value& id = query.Get("_id");
  // The lower bound can go because `last` already lies within the range: 1 to 9 resumed after 4
  // becomes {$gt: 4, $lte: 9}.
  if (id.is_document() && id.document().Holds("$lte")) {
    Document resumed = query;
    resumed.Set("_id", Value(Document{{"$gt", *last},
                                      {"$lte", id.document().Get("$lte")}}));
    return resumed;
  }
  // Both conditions must hold. Setting the bound over an exact `_id` would turn 5 after 5 into
  // every later record; joined by $and, they match nothing.
  List both{Value(query),
            Value(Document{{"_id", Value(Document{{"$gt", *last}})}})};
  return Document{{"$and", Value(std::move(both))}};
}

Result<std::vector<Document>> ReadRangeChunk(const BatchContext& ctx,
                                             const Document& query,
                                             const std::optional<Value>& last,
                                             std::size_t limit) {
  Result<std::vector<Document>> docs = ctx.Main()->Find(
      kBiddingCollection, Value(RangeAfter(query, last)),
      Value(Document{{"_id", Value(std::int32_t{1})}}),
      Value(biddingSelectFields()), false, 0, static_cast<std::int64_t>(limit),
      static_cast<std::int64_t>(limit + 1));
  if (!docs.ok()) return Status::Unavailable(docs.status().message());
  return docs;
}

}  // namespace prefer
