/*
 * Keeps a per-thread pointer to the innermost scope's own resume point; scopes must end in reverse
 * order on the thread that opened them.
 */
#include "service/range_resume.h"

#include <utility>

namespace prefer {
namespace {

thread_local const RangeResume* current = nullptr;

}  // namespace

ScopedRangeResume::ScopedRangeResume(RangeResume resume)
    : outer_(current), resume_(std::move(resume)) {
  current = &resume_;
}

ScopedRangeResume::~ScopedRangeResume() { current = outer_; }

const RangeResume* CurrentRangeResume() { return current; }

}  // namespace prefer
