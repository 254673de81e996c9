// Status and Result<T>: how an internal function reports failure. A Status
// is ok or carries the failure's text; a Result<T> holds a T or the Status
// that says why there is none. Functions whose signature the design fixes
// (the store operations' result pairs, the frame handlers) keep theirs.
//
//   Result<Rules> Load(const std::string& path);
//   auto rules = Load(path);
//   if (!rules.ok()) return rules.status();
//   Use(*rules);
//
// Plain values; any thread.
#ifndef PREFER_COMMON_STATUS_H_
#define PREFER_COMMON_STATUS_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace prefer {

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  static Status Ok() { return Status(); }
  // Failed; `message` says why (an empty message still means failed).
  static Status Error(std::string message) {
    return Status(false, std::move(message));
  }

  bool ok() const { return ok_; }
  // The failure's text; empty when ok.
  const std::string& message() const { return message_; }

  // Keeps the first failure of several steps.
  void Update(const Status& other) {
    if (ok_ && !other.ok_) *this = other;
  }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Status(bool ok, std::string message)
      : ok_(ok), message_(std::move(message)) {}

  bool ok_ = true;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // A value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // No value: `status` must be a failure.
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::Error("no value");
  }

  bool ok() const { return value_.has_value(); }
  // Ok when there is a value.
  const Status& status() const { return status_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace prefer

#endif  // PREFER_COMMON_STATUS_H_
