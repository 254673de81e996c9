// MgoSess describes one iteration over a query result; MgoIter is the open
// iteration. A description is made by MongodbSim::GetMgoConn, filled with the
// chained setters and opened once with Iter. An iteration takes no slot of its
// handle and runs on a client of its own, so it never holds up operations.
// Both belong to the one task that made them; neither is locked.
#ifndef PREFER_MONGODB_MGO_SESS_H_
#define PREFER_MONGODB_MGO_SESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "mongodb/mongo_raii.h"

namespace prefer {

class MongodbSim;
class MgoIter;

// Documents fetched per round trip of an iteration.
inline constexpr int kIterBatchSize = 100;

struct MgoSess {
  std::string db;
  std::string coll;
  Document query;
  // "+name" ascending, "-name" descending, a bare name ascending.
  std::vector<std::string> sorts;
  // The projection; every field when absent.
  std::optional<Document> fields;
  // At most this many documents when greater than 0.
  std::int64_t limit = 0;
  // Documents passed over first when greater than 0.
  std::int64_t skip = 0;
  // The handle whose client the iteration uses; not owned.
  MongodbSim* M = nullptr;

  MgoSess& DB(std::string name);
  MgoSess& C(std::string name);
  MgoSess& Find(Document filter);
  MgoSess& Select(Document projection);
  MgoSess& Sort(std::vector<std::string> entries);
  template <class... S>
  requires(sizeof...(S) > 0 && (std::is_convertible_v<S, std::string> &&
                                ...)) MgoSess& Sort(S&&... entries) {
    return Sort(
        std::vector<std::string>{std::string(std::forward<S>(entries))...});
  }

  // Starts the query. When it cannot be started (no handle, no client, the
  // server refuses it) logs "mgo find err" and the error text and returns an
  // iteration that yields nothing (and whose NextStep says kFailed).
  MgoIter Iter();
};

// What one step of an iteration gave.
enum class IterStep {
  kDocument,  // a document was put into the caller's place
  kEnd,       // no document is left
  kFailed,    // the query did not start, or fetching or decoding failed
};

class MgoIter {
 public:
  // An iteration that yields nothing.
  MgoIter() = default;
  MgoIter(MgoIter&& o) noexcept;
  MgoIter& operator=(MgoIter&& o) noexcept;
  ~MgoIter();

  // Puts the next document into `out`, replacing what it held, and returns
  // true; false when no document is left, fetching failed (not logged) or
  // decoding failed ("mgo cur err" is logged). After false the cursor is
  // closed and its client back in the pool.
  bool Next(Document& out);
  // Next that tells the end of the result from a failure; after kFailed,
  // status() says why. The fetch failure itself is not logged here; the
  // caller decides.
  IterStep NextStep(Document& out);
  // Why the last step failed; ok after any other step.
  const Status& status() const { return status_; }

  // True while the cursor is open.
  bool open() const { return cursor_ != nullptr; }

 private:
  friend struct MgoSess;
  void CloseCursor();

  // Declared in release order: the cursor goes before its collection, the
  // collection before its client.
  PooledClient client_;
  CollectionPtr collection_;
  CursorPtr cursor_;
  // The first document, read by Iter to learn whether the query started;
  // owned by the cursor and valid until the cursor moves.
  const bson_t* pending_ = nullptr;
  // Why the query did not start; ok when it did (or was never tried).
  Status start_;
  Status status_;
  // The handle that redacts error texts; not owned.
  const MongodbSim* handle_ = nullptr;
};

// A description made by `store`'s GetMgoConn and released with its
// DestoryMongoConn when this object goes, on every way out.
class ScopedMgoSess {
 public:
  explicit ScopedMgoSess(MongodbSim& store);
  ~ScopedMgoSess();
  ScopedMgoSess(const ScopedMgoSess&) = delete;
  ScopedMgoSess& operator=(const ScopedMgoSess&) = delete;
  MgoSess& operator*() { return sess_; }
  MgoSess* operator->() { return &sess_; }

 private:
  MongodbSim& store_;
  MgoSess sess_;
};

}  // namespace prefer

#endif  // PREFER_MONGODB_MGO_SESS_H_
