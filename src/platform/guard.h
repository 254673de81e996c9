// The guard: runs a piece of work and stops any exception that escapes it.
// A stopped failure is logged as one line with its message, and each frame
// of the call stack at the guard gets a line "<source file>,<line>" written
// by a short task of its own on the background executor (so those lines may
// come in any order and interleave with others). The store operations' guard
// and the batch guard are both built on RunGuarded. Any thread may use it.
#ifndef PREFER_PLATFORM_GUARD_H_
#define PREFER_PLATFORM_GUARD_H_

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace prefer {
namespace guard_internal {

// Logs `message` and the frames of the calling thread's stack, starting at
// the caller's frame. Never throws.
void ReportFailure(std::string_view message) noexcept;

}  // namespace guard_internal

// Runs `work()`. True when it returned normally; false when an exception
// escaped it, which has then been logged as above.
// Never inlined: the guard keeps a machine frame of its own, so the frame
// lines always start at the guard and its caller's line is found even when
// the compiler moves the failure path out of line.
template <class F>
[[gnu::noinline]] bool RunGuarded(F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return true;
  } catch (const std::exception& e) {
    guard_internal::ReportFailure(e.what());
  } catch (const std::string& text) {
    guard_internal::ReportFailure(text);
  } catch (const char* text) {
    guard_internal::ReportFailure(text != nullptr ? text : "");
  } catch (...) {
    guard_internal::ReportFailure("unknown exception");
  }
  return false;
}

}  // namespace prefer

#endif  // PREFER_PLATFORM_GUARD_H_
