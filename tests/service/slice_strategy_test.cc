// What an exception that failed a record stands for, and the reason a batch
// with records still failing is abandoned for: the labels of
// prefer_node_batches_abandoned_total.
#include "service/batch/slice_strategy.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace prefer {
namespace {

// Checks two mappings: a captured exception to an abandon reason, and a batch's failed records to
// one reason and its label. Raised supplies the exceptions the first test hands to FailureOf; the
// second test builds record lists for ReasonFor and passes its answer on to AbandonReasonName.
template <class E>
std::exception_ptr Raised(E e) {
  try {
    throw e;
  } catch (...) {
    // The returned pointer keeps the exception object alive after this handler ends.
    return std::current_exception();
  }
}

TEST(SliceStrategyTest, AnExceptionIsResourcesOrAnUnexpectedFailure) {
  struct Case {
    const char* what;
    std::exception_ptr failure;
    AbandonReason reason;
  };
  // The thrown text does not derive from std::exception, so a handler for that type alone would
  // miss it.
  const Case cases[] = {
      {"out of memory", Raised(std::bad_alloc()), AbandonReason::kResources},
      {"no thread could be made",
       Raised(std::system_error(
           std::make_error_code(std::errc::resource_unavailable_try_again))),
       AbandonReason::kResources},
      {"a logic error", Raised(std::out_of_range("at")),
       AbandonReason::kException},
      {"a thrown text", Raised(std::string("text")), AbandonReason::kException},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FailureOf(c.failure), c.reason);
  }
}

TEST(SliceStrategyTest, ABatchIsAbandonedForItsGravestFailure) {
  struct Case {
    const char* what;
    std::vector<AbandonReason> failed;
    AbandonReason reason;
    const char* label;
  };
  using R = AbandonReason;
  // In the last row kResources sits between the other two, so taking the first or last failure
  // would give the wrong reason.
  const Case cases[] = {
      {"nothing failing: the walk broke on the store", {}, R::kStore, "store"},
      {"store failures", {R::kStore, R::kStore}, R::kStore, "store"},
      {"an exception among store failures", {R::kStore, R::kException},
       R::kException, "exception"},
      {"resources before an exception",
       {R::kException, R::kResources, R::kStore}, R::kResources, "resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FailedRecord> failed;
    // Every record gets the same identifier; only the reasons differ between cases.
    for (AbandonReason why : c.failed) failed.push_back({Value("id"), why});
    EXPECT_EQ(ReasonFor(failed), c.reason);
    EXPECT_STREQ(AbandonReasonName(ReasonFor(failed)), c.label);
  }
  // No row above yields these three reasons, so their labels are checked directly.
  EXPECT_STREQ(AbandonReasonName(R::kRuleFile), "rule_file");
  EXPECT_STREQ(AbandonReasonName(R::kInvalidIds), "invalid_ids");
  EXPECT_STREQ(AbandonReasonName(R::kStopped), "stopped");
}

}  // namespace
}  // namespace prefer
