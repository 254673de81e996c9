#include "service/range_walk.h"

#include "common/object_id.h"
#include "db/handles.h"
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

MgoIter OpenRangeWalk(const Document& query) {
  // The iteration runs on a client of its own; the description is needed
  // only to open it.
  ScopedMgoSess sess(*Mgo_Main);
  sess->DB(Mgo_Main->DbName)
      .C(kBiddingCollection)
      .Find(query)
      .Select(biddingSelectFields)
      .Sort("_id");
  return sess->Iter();
}

}  // namespace prefer
