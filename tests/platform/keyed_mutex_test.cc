#include "platform/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace prefer {
namespace {

using namespace std::chrono_literals;

// Per key, how many holders are inside at once, and the most ever seen.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};

  void Enter() {
    int now = ++inside;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --inside; }
};

TEST(KeyedMutexTest, HoldersOfOneKeyNeverOverlap) {
  KeyedMutex locks;
  Occupancy a;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        KeyedMutex::Guard g = locks.Lock("group-a");
        a.Enter();
        std::this_thread::sleep_for(50us);
        a.Leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.peak.load(), 1);
  EXPECT_EQ(locks.KeysInUse(), 0u);
}

TEST(KeyedMutexTest, HoldersOfTwoKeysRunTogether) {
  KeyedMutex locks;
  std::atomic<int> inside{0};
  std::atomic<bool> both_seen{false};
  auto hold = [&](const std::string& key) {
    KeyedMutex::Guard g = locks.Lock(key);
    ++inside;
    // Each holder waits (bounded) for the other key's holder to be inside
    // at the same time; with one lock for both keys this never happens.
    for (int i = 0; i < 2000 && !both_seen; ++i) {
      if (inside.load() == 2) both_seen = true;
      std::this_thread::sleep_for(1ms);
    }
    --inside;
  };
  std::thread first(hold, "a");
  std::thread second(hold, "b");
  first.join();
  second.join();
  EXPECT_TRUE(both_seen.load());
  EXPECT_EQ(locks.KeysInUse(), 0u);
}

TEST(KeyedMutexTest, TableHoldsOnlyKeysInUse) {
  KeyedMutex locks;
  {
    KeyedMutex::Guard a = locks.Lock("a");
    KeyedMutex::Guard b = locks.Lock("b");
    EXPECT_EQ(locks.KeysInUse(), 2u);
    // A waiter keeps its key in the table until it has held and released it.
    std::thread waiter([&] { KeyedMutex::Guard again = locks.Lock("a"); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(locks.KeysInUse(), 2u);
    { KeyedMutex::Guard moved = std::move(a); }  // released through a move
    waiter.join();
    EXPECT_EQ(locks.KeysInUse(), 1u);
  }
  EXPECT_EQ(locks.KeysInUse(), 0u);
  for (int i = 0; i < 1000; ++i) {
    KeyedMutex::Guard g = locks.Lock("key-" + std::to_string(i));
  }
  EXPECT_EQ(locks.KeysInUse(), 0u);
}

}  // namespace
}  // namespace prefer
