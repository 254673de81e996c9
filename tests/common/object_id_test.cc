/*
 * Checks object identifiers: conversion to and from 24 hex digits, and the making of new ones. The
 * byte layout tested is four bytes of seconds, five fixed for the process and three of counter,
 * the numbers being stored high byte first. Small helpers decode the seconds and the counter so
 * that tests can compare them as integers.
 */
#include "common/object_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace prefer {
namespace {

ObjectId Sequential() {
  ObjectId id;
  for (std::uint8_t i = 0; i < 12; ++i) id.bytes[i] = i;
  return id;
}

TEST(BsonIdToSIdTest, FormsOfEachKind) {
  EXPECT_EQ(BsonIdToSId(Value(Sequential())), "000102030405060708090a0b");
  EXPECT_EQ(BsonIdToSId(Value("abc")), "abc");  // texts pass unchecked
  EXPECT_EQ(BsonIdToSId(Value("")), "");
  EXPECT_EQ(BsonIdToSId(Value(std::int64_t{5})), "");
  EXPECT_EQ(BsonIdToSId(Value(std::int32_t{5})), "");
  EXPECT_EQ(BsonIdToSId(Value()), "");
  // A document is not searched for its own _id; it gives the empty string like other kinds that
  // are neither identifier nor text.
  EXPECT_EQ(BsonIdToSId(Value(Document{{"_id", Value(Sequential())}})), "");
}

// Malformed text gives the all-zero identifier, with no other sign of failure. The rows starting
// with a space or a plus have the right length and catch number parsers that skip such a
// character.
TEST(StringTOBsonIdTest, TextForms) {
  const ObjectId zero{};
  struct Case {
    std::string text;
    ObjectId want;
  } cases[] = {
      {"000102030405060708090a0b", Sequential()},
      {"000102030405060708090A0B", Sequential()},
      {"", zero},
      {"000102030405060708090a0", zero},    // 23 characters
      {"000102030405060708090a0b0", zero},  // 25 characters
      {"zz" + std::string(22, '0'), zero},
      {" 00102030405060708090a0b", zero},
      {"+00102030405060708090a0b", zero},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringTOBsonId(c.text), c.want) << c.text;
  }
}

TEST(StringTOBsonIdTest, RoundTripsWithHex) {
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  const std::string hex = ObjectIdHex(id);
  EXPECT_EQ(hex, "f0f1f2f3f4f5f6f7f8f9fafb");
  EXPECT_EQ(StringTOBsonId(hex), id);
  // Unlike StringTOBsonId, ParseObjectId reports malformed text as nullopt, so a caller can tell
  // it from a real identifier.
  EXPECT_EQ(ParseObjectId(hex), id);
  EXPECT_EQ(ParseObjectId("xyz"), std::nullopt);
  EXPECT_EQ(ParseObjectId(""), std::nullopt);
}

std::uint32_t Seconds(const ObjectId& id) {
  return std::uint32_t{id.bytes[0]} << 24 | std::uint32_t{id.bytes[1]} << 16 |
         std::uint32_t{id.bytes[2]} << 8 | id.bytes[3];
}

std::uint32_t Counter(const ObjectId& id) {
  return std::uint32_t{id.bytes[9]} << 16 | std::uint32_t{id.bytes[10]} << 8 |
         id.bytes[11];
}

TEST(NewObjectIdTest, Layout) {
  const auto now = [] {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const std::uint32_t before = now();
  const ObjectId a = NewObjectId();
  const ObjectId b = NewObjectId();
  const std::uint32_t after = now();

  // The clock is read on both sides because a second may pass between the calls; demanding equal
  // seconds would fail now and then.
  EXPECT_GE(Seconds(a), before);
  EXPECT_LE(Seconds(b), after);
  // The middle five bytes are fixed for the process.
  EXPECT_TRUE(std::equal(a.bytes.begin() + 4, a.bytes.begin() + 9,
                         b.bytes.begin() + 4));
  // The counter goes up by one per identifier, wrapping at 24 bits.
  EXPECT_EQ(Counter(b), (Counter(a) + 1) & 0xFFFFFF);
}

TEST(NewObjectIdTest, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<ObjectId>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one is sized beforehand, so
    // no lock is needed. t is captured by value because the loop changes it.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewObjectId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<ObjectId> all;
  // Counters are collected separately because identifiers made in different seconds would differ
  // even if their counters repeated.
  std::set<std::uint32_t> counters;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      all.insert(id);
      counters.insert(Counter(id));
      EXPECT_TRUE(std::equal(id.bytes.begin() + 4, id.bytes.begin() + 9,
                             made[0][0].bytes.begin() + 4));
    }
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  // No two identifiers drew the same counter value.
  EXPECT_EQ(counters.size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace prefer
