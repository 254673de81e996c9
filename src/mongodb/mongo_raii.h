// Owning wrappers for the C handles of libmongoc and libbson: URI, client
// pool, pooled client (pushed back to its pool when it goes), collection,
// cursor, and an owning bson_t. Each object belongs to the one thread that
// holds it; a pool may be shared by any number of threads.
#ifndef PREFER_MONGODB_MONGO_RAII_H_
#define PREFER_MONGODB_MONGO_RAII_H_

#include <mongoc/mongoc.h>

#include <memory>
#include <utility>

namespace prefer {

// libmongoc must be set up once per process before any other call; safe to
// call any number of times from any thread. Also routes libmongoc's own
// diagnostic output away from standard error: every failure it reports
// reaches us as a bson_error_t and is logged by the operation that saw it.
void EnsureMongoInit();

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const noexcept { mongoc_uri_destroy(p); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept {
    mongoc_client_pool_destroy(p);
  }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const noexcept {
    mongoc_collection_destroy(p);
  }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const noexcept {
    mongoc_cursor_destroy(p);
  }
};

using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A client popped from a pool, pushed back when this object goes. Pop blocks
// while the pool has handed out all of its clients.
class PooledClient {
 public:
  PooledClient() = default;
  explicit PooledClient(mongoc_client_pool_t* pool)
      : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  PooledClient(PooledClient&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        client_(std::exchange(o.client_, nullptr)) {}
  PooledClient& operator=(PooledClient&& o) noexcept {
    if (this != &o) {
      Reset();
      pool_ = std::exchange(o.pool_, nullptr);
      client_ = std::exchange(o.client_, nullptr);
    }
    return *this;
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() { Reset(); }

  mongoc_client_t* get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }
  void Reset() noexcept {
    if (client_) mongoc_client_pool_push(pool_, client_);
    client_ = nullptr;
    pool_ = nullptr;
  }

 private:
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

// An owning bson_t kept on the stack (small documents need no allocation).
// Neither copied nor moved: libbson's inline storage must stay in place.
class ScopedBson {
 public:
  ScopedBson() { bson_init(&b_); }
  ~ScopedBson() { bson_destroy(&b_); }
  ScopedBson(const ScopedBson&) = delete;
  ScopedBson& operator=(const ScopedBson&) = delete;

  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  bool empty() const { return bson_empty(&b_); }

 private:
  bson_t b_;
};

}  // namespace prefer

#endif  // PREFER_MONGODB_MONGO_RAII_H_
