// Status codes: each constructor gives its code, only its own predicate and
// its text; a Result without a value carries the code its producer chose, so
// a caller can tell "nothing there" from "could not look"; reading the value
// of a failed result is caught in a debug build.
// The checks of a debug build, whatever this build's type: Result is a
// template, so this file gets them.
#undef NDEBUG
#include "common/status.h"

#include <gtest/gtest.h>

#include <string>

namespace prefer {
namespace {

// Exercises Status and Result as plain values, with no store or node behind them. A table takes
// each constructor through code() and the four predicates, and the later tests cover equality,
// Update() and the conversions into Result. kError has no predicate in the table: it is the
// failure for which all four are false.
TEST(StatusTest, EachConstructorGivesItsCodeAndOnlyItsPredicate) {
  struct Case {
    Status status;
    Status::Code code;
    bool ok, not_found, unavailable, invalid;
  } cases[] = {
      {Status::Ok(), Status::Code::kOk, true, false, false, false},
      {Status(), Status::Code::kOk, true, false, false, false},
      {Status::Error("e"), Status::Code::kError, false, false, false, false},
      {Status::NotFound("n"), Status::Code::kNotFound, false, true, false,
       false},
      {Status::Unavailable("u"), Status::Code::kUnavailable, false, false, true,
       false},
      {Status::Invalid("i"), Status::Code::kInvalid, false, false, false, true},
      // An empty text still means failed.
      {Status::NotFound(""), Status::Code::kNotFound, false, true, false,
       false},
  };
  for (const Case& c : cases) {
    // A scoped enum has no stream output of its own, so the cast gives the trace a number to
    // print.
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.ok(), c.ok);
    EXPECT_EQ(c.status.IsNotFound(), c.not_found);
    EXPECT_EQ(c.status.IsUnavailable(), c.unavailable);
    EXPECT_EQ(c.status.IsInvalid(), c.invalid);
  }
  EXPECT_EQ(Status::Unavailable("store down").message(), "store down");
  EXPECT_EQ(Status::Ok().message(), "");
}

TEST(StatusTest, EqualityComparesCodeAndText) {
  EXPECT_EQ(Status::Error("x"), Status::Error("x"));
  EXPECT_EQ(Status::Ok(), Status());
  EXPECT_NE(Status::Error("x"), Status::Error("y"));
  EXPECT_NE(Status::Error("x"), Status::NotFound("x"));
  EXPECT_NE(Status::NotFound("x"), Status::Unavailable("x"));
  // Both texts are empty here, so the code alone must keep a failure from comparing equal to
  // success.
  EXPECT_NE(Status::Ok(), Status::Error(""));
}

TEST(StatusTest, UpdateKeepsTheFirstFailureWithItsCode) {
  Status s;
  s.Update(Status::Ok());
  EXPECT_TRUE(s.ok());
  s.Update(Status::Unavailable("first"));
  // The status has already failed, so this call must change neither the code nor the text.
  s.Update(Status::NotFound("second"));
  EXPECT_TRUE(s.IsUnavailable());
  EXPECT_EQ(s.message(), "first");
}

TEST(StatusTest, ResultWithoutValueKeepsTheCode) {
  Result<int> none = Status::NotFound("no such range");
  EXPECT_FALSE(none.ok());
  EXPECT_TRUE(none.status().IsNotFound());
  Result<int> failed = Status::Unavailable("journal locked");
  EXPECT_TRUE(failed.status().IsUnavailable());
  // A plain value converts to a Result whose status is ok; the value is read only after that is
  // checked.
  Result<int> some = 7;
  EXPECT_TRUE(some.ok());
  EXPECT_TRUE(some.status().ok());
  EXPECT_EQ(*some, 7);
}

// A type of this file alone: its Result is instantiated here only, with the
// checks (the libraries are built with NDEBUG, and an instantiation they share
// could be theirs).
struct Checked {
  int n = 0;
};

TEST(StatusDeathTest, TheValueOfAFailedResultEndsTheProcessInADebugBuild) {
  Result<Checked> failed = Status::NotFound("no such range");
  EXPECT_DEATH((void)failed.value(),
               "value\\(\\) of a failed result: no such range");
  EXPECT_DEATH((void)*failed, "no such range");
  EXPECT_DEATH((void)failed->n, "no such range");
  Result<Checked> some = Checked{7};
  EXPECT_EQ(some->n, 7);
  EXPECT_EQ(std::move(some).value().n, 7);
}

}  // namespace
}  // namespace prefer
