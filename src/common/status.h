// Status and Result<T>: how an internal function reports failure. A Status
// is ok or carries a code and the failure's text; a Result<T> holds a T or
// the Status that says why there is none. The code lets a caller tell apart
// what it must treat differently: "not found" (a lookup that worked and found
// nothing), "unavailable" (the store or the journal did not answer, so the
// thing may well exist) and "invalid" (an argument or input refused); every
// other failure is unclassified. The store handle's reads report this way
// too: the design's "ok" and "error" results are their Status. The frame
// handlers keep the signatures the design gives them.
//
//   Result<Rules> Load(const std::string& path);
//   auto rules = Load(path);
//   if (rules.status().IsNotFound()) return UseDefaults();
//   if (!rules.ok()) return rules.status();
//   Use(*rules);
//
// Plain values; any thread.
#ifndef PREFER_COMMON_STATUS_H_
#define PREFER_COMMON_STATUS_H_

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace prefer {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kError, kNotFound, kUnavailable, kInvalid };

  // Ok.
  Status() = default;
  static Status Ok() { return Status(); }
  // Failed, unclassified; `message` says why (an empty message still means
  // failed).
  static Status Error(std::string message) {
    return Status(Code::kError, std::move(message));
  }
  // The lookup worked and found nothing.
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  // The store (or the journal) did not answer: the thing may exist.
  static Status Unavailable(std::string message) {
    return Status(Code::kUnavailable, std::move(message));
  }
  // An argument or input was refused.
  static Status Invalid(std::string message) {
    return Status(Code::kInvalid, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsInvalid() const { return code_ == Code::kInvalid; }
  // The failure's text; empty when ok.
  const std::string& message() const { return message_; }

  // Keeps the first failure of several steps.
  void Update(const Status& other) {
    if (ok() && !other.ok()) *this = other;
  }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Status(Code code, std::string message)
      : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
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

  // REQUIRES: ok(). In a debug build (without NDEBUG) a failed result ends
  // the process here, with its status on standard error, instead of reading
  // a value that is not there.
  T& value() & { return (CheckHasValue(), *value_); }
  const T& value() const& { return (CheckHasValue(), *value_); }
  T&& value() && { return (CheckHasValue(), std::move(*value_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void CheckHasValue() const {
#ifndef NDEBUG
    if (!value_) {
      std::fprintf(stderr, "Result::value() of a failed result: %s\n",
                   status_.message().c_str());
      std::abort();
    }
#endif
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace prefer

#endif  // PREFER_COMMON_STATUS_H_
