/*
 * Parses JSON text into a Value by letting nlohmann's event parser drive ValueBuilder. Each
 * opening bracket pushes a frame, scalars go into the innermost frame, and a closing bracket moves
 * the finished container into its parent, or into the result at top level. A callback that returns
 * false stops the parse and leaves its reason in the builder, which ParseJson turns into a
 * one-line error Status. A builder serves a single parse.
 */
#include "common/json_read.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace prefer {

namespace {

using Json = nlohmann::json;

// Builds the value bottom-up from parser events, keeping the open containers
// on a stack of its own (the parser itself does not recurse either).
class ValueBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit ValueBuilder(JsonNumbers numbers) : numbers_(numbers) {}

  bool null() override { return Add(Value()); }
  bool boolean(bool b) override { return Add(Value(b)); }
  // The parser reports integers with a minus sign here and those without one through
  // number_unsigned.
  bool number_integer(number_integer_t n) override {
    if (numbers_ == JsonNumbers::kReals)
      return Add(Value(static_cast<double>(n)));
    return Add(Value(static_cast<std::int64_t>(n)));
  }
  bool number_unsigned(number_unsigned_t n) override {
    // 9223372036854775807 stays an integer; 9223372036854775808 no longer fits in 64 signed bits
    // and becomes a real.
    if (numbers_ == JsonNumbers::kIntegersAndReals &&
        n <= static_cast<number_unsigned_t>(
                 std::numeric_limits<std::int64_t>::max())) {
      return Add(Value(static_cast<std::int64_t>(n)));
    }
    return Add(Value(static_cast<double>(n)));
  }
  bool number_float(number_float_t r, const string_t&) override {
    return Add(Value(r));
  }
  bool string(string_t& s) override { return Add(Value(std::move(s))); }
  // JSON text never raises this event; the interface requires the override.
  bool binary(binary_t&) override { return Add(Value()); }

  bool start_object(std::size_t) override { return Open(Value(Document())); }
  bool key(string_t& name) override {
    // The frame pushed by start_object is on top here; the name waits in it until Add receives the
    // value, even when nested containers are opened and closed in between.
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(List())); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  std::optional<Value> TakeResult() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // the member name awaiting its value, in an object
  };

  // Puts a finished value where it belongs: the result when nothing is open, the end of an open
  // list, or the open document under the waiting name.
  bool Add(Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (open_.back().container.is_list()) {
      open_.back().container.list().push_back(std::move(v));
    } else {
      open_.back().container.document().Set(std::move(open_.back().key),
                                            std::move(v));
    }
    return true;
  }
  bool Open(Value container) {
    // Only open containers count: 1000 nested arrays are accepted and the 1001st is refused before
    // it is pushed.
    if (static_cast<int>(open_.size()) >= kMaxJsonDepth) {
      error_ =
          "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    open_.push_back({std::move(container), std::string()});
    return true;
  }
  // The frame must be popped before Add runs, so that Add sees the parent. In [1,[2]] the inner
  // list leaves the stack first and is then appended after 1.
  bool Close() {
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return Add(std::move(done));
  }

  JsonNumbers numbers_;
  std::vector<Frame> open_;
  std::optional<Value> result_;
  std::string error_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest is the readable part. One line whatever the input held.
std::string Describe(std::string message) {
  if (!message.empty() && message.front() == '[') {
    std::size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return message;
}

}  // namespace

Result<Value> ParseJson(std::string_view text, JsonNumbers numbers) {
  ValueBuilder builder(numbers);
  bool ok = false;
  try {
    // By default sax_parse demands that the whole input is consumed, so anything but white space
    // after the value is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& ex) {
    // Only allocation failures can get here; they are a parse failure too.
    return Status::Error(Describe(ex.what()));
  }
  if (!ok) {
    return Status::Error(
        Describe(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  std::optional<Value> result = builder.TakeResult();
  // A parse that succeeded always delivered a value.
  if (!result) return Status::Error(Describe("invalid JSON"));
  return *std::move(result);
}

}  // namespace prefer
