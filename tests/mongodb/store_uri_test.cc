/*
 * Checks how store settings turn into a libmongoc URI. The first test splits address text on its
 * own; the others go through Build, which starts the driver, calls BuildStoreUri and gives back
 * either an owned URI or the error text, and then read the result through the mongoc_uri getters.
 * Nothing here talks to a server. Together the cases fix which seeds are refused, that seed text
 * stays literal, when credentials are set, and that error text leaves the password out.
 */
#include "mongodb/store_uri.h"

#include <gtest/gtest.h>

namespace prefer {
namespace {

struct SplitCase {
  const char* addr;
  std::vector<std::string> pieces;
};

// A text with n commas gives n+1 pieces, so the empty text gives one empty piece, not an empty
// list. Blanks and empty pieces survive the split; refusing an empty seed is the job of
// BuildStoreUri.
TEST(StoreUriTest, SeedsSplitAtEveryCommaUntrimmed) {
  const SplitCase cases[] = {
      {"h:1", {"h:1"}},
      {"h:1,k:2", {"h:1", "k:2"}},
      {"h:1, k:2", {"h:1", " k:2"}},
      {"h:1,", {"h:1", ""}},
      {",h:1", {"", "h:1"}},
      {"h:1,,k:2", {"h:1", "", "k:2"}},
      {"", {""}},
  };
  for (const SplitCase& c : cases)
    EXPECT_EQ(SplitSeeds(c.addr), c.pieces) << c.addr;
}

// Flattens the driver's linked host list into "host|port" strings in list order, so that a stray
// blank or a wrongly cut name shows up in a plain comparison. The strings are copies and stay
// valid after the URI is gone.
std::vector<std::string> Hosts(const mongoc_uri_t* uri) {
  std::vector<std::string> out;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h;
       h = h->next) {
    out.push_back(std::string(h->host) + "|" + std::to_string(h->port));
  }
  return out;
}

// Returns null and fills *error on failure; on success *error is left as it was, so a reused
// string may still hold an earlier message.
UriPtr Build(StoreUriSettings s, std::string* error) {
  EnsureMongoInit();
  // A case that names no size gets 3, so a size of 0 cannot be tested through this helper.
  if (s.size == 0) s.size = 3;
  Result<UriPtr> uri = BuildStoreUri(s);
  if (!uri.ok()) {
    *error = uri.status().message();
    return nullptr;
  }
  return std::move(*uri);
}

TEST(StoreUriTest, ClientSettings) {
  std::string error;
  UriPtr uri = Build({.addr = "127.0.0.1:27017", .size = 7}, &error);
  ASSERT_TRUE(uri) << error;
  EXPECT_EQ(Hosts(uri.get()), std::vector<std::string>{"127.0.0.1|27017"});
  // The getters return their last argument when an option is not set. A fallback of 0 against an
  // expected 7 makes a missing option fail the test.
  EXPECT_EQ(
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, 0), 7);
  EXPECT_EQ(
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, 0),
      3000);
  EXPECT_EQ(
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, 0),
      7200000);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(
                uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0),
            kServerSelectionTimeoutMs);
  // With true as the fallback, false can only come from an option that is set explicitly.
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(
      uri.get(), MONGOC_URI_DIRECTCONNECTION, true));
  EXPECT_EQ(mongoc_uri_get_replica_set(uri.get()), nullptr);
  EXPECT_EQ(mongoc_uri_get_username(uri.get()), nullptr);
}

TEST(StoreUriTest, BlankAfterCommaStaysInTheSecondSeed) {
  std::string error;
  UriPtr uri = Build({.addr = "127.0.0.1:27017, 127.0.0.2:27018"}, &error);
  ASSERT_TRUE(uri) << error;
  EXPECT_EQ(Hosts(uri.get()),
            (std::vector<std::string>{"127.0.0.1|27017", " 127.0.0.2|27018"}));
}

// A trailing or doubled comma leaves an empty seed, and the ports are zero, above 65535 or not a
// number. One bad seed refuses the whole address, even when the others are good.
TEST(StoreUriTest, SeedsThatTheClientCannotHoldAreRefused) {
  for (const char* addr : {"", "127.0.0.1:1,", "127.0.0.1:1,,127.0.0.1:2",
                           "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:x"}) {
    std::string error;
    EXPECT_FALSE(Build({.addr = addr}, &error)) << addr;
    EXPECT_FALSE(error.empty()) << addr;
  }
}

// Characters that would end the host list, start options or credentials in
// a connection string stay part of the host name.
TEST(StoreUriTest, SeedTextCannotAddOptionsCredentialsOrHosts) {
  std::string error;
  UriPtr uri =
      Build({.addr = "127.0.0.1:27017/?replicaSet=evil&directConnection=true"},
            &error);
  // Either outcome is accepted: a refusal, or a URI in which the extra text has set no option and
  // added no host.
  if (uri) {
    EXPECT_EQ(mongoc_uri_get_replica_set(uri.get()), nullptr);
    EXPECT_FALSE(mongoc_uri_get_option_as_bool(
        uri.get(), MONGOC_URI_DIRECTCONNECTION, false));
    EXPECT_EQ(Hosts(uri.get()).size(), 1u);
  }
  uri = Build({.addr = "root:secret@127.0.0.1:27017"}, &error);
  if (uri) {
    EXPECT_EQ(mongoc_uri_get_username(uri.get()), nullptr);
    EXPECT_EQ(mongoc_uri_get_password(uri.get()), nullptr);
  }
  // %2C is an encoded comma. Decoding it would split the name into two hosts; instead the sequence
  // stays in the name, with its letter in lower case.
  uri = Build({.addr = "h%2C1:27017"}, &error);
  ASSERT_TRUE(uri) << error;
  EXPECT_EQ(Hosts(uri.get()), std::vector<std::string>{"h%2c1|27017"});
}

// Half a pair counts as none: with only a user or only a password, neither part reaches the URI.
TEST(StoreUriTest, CredentialsOnlyWithBothParts) {
  struct Case {
    const char* user;
    const char* password;
    bool credentials;
  } cases[] = {
      {"u", "p", true}, {"u", "", false}, {"", "p", false}, {"", "", false}};
  for (const Case& c : cases) {
    std::string error;
    UriPtr uri = Build(
        {.addr = "127.0.0.1:27017", .user = c.user, .password = c.password},
        &error);
    ASSERT_TRUE(uri) << error;
    if (c.credentials) {
      EXPECT_STREQ(mongoc_uri_get_username(uri.get()), "u");
      EXPECT_STREQ(mongoc_uri_get_password(uri.get()), "p");
      // No mechanism and no authentication database named.
      EXPECT_EQ(mongoc_uri_get_auth_mechanism(uri.get()), nullptr);
      EXPECT_FALSE(mongoc_uri_has_option(uri.get(), MONGOC_URI_AUTHSOURCE));
    } else {
      EXPECT_EQ(mongoc_uri_get_username(uri.get()), nullptr)
          << c.user << "/" << c.password;
      EXPECT_EQ(mongoc_uri_get_password(uri.get()), nullptr)
          << c.user << "/" << c.password;
    }
  }
}

// With both settings given, the replica set wins over direct. The second half shows that direct
// does take effect once no set is named.
TEST(StoreUriTest, ReplicaSetSwitchesDirectOff) {
  std::string error;
  UriPtr uri = Build(
      {.addr = "127.0.0.1:27017", .repl_set = "rs0", .direct = true}, &error);
  ASSERT_TRUE(uri) << error;
  EXPECT_STREQ(mongoc_uri_get_replica_set(uri.get()), "rs0");
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(
      uri.get(), MONGOC_URI_DIRECTCONNECTION, true));

  uri = Build({.addr = "127.0.0.1:27017", .direct = true}, &error);
  ASSERT_TRUE(uri) << error;
  EXPECT_TRUE(mongoc_uri_get_option_as_bool(
      uri.get(), MONGOC_URI_DIRECTCONNECTION, false));
}

// 2^40 does not fit in 32 bits, and its low 32 bits are all zero, so a plain narrowing would give
// 0. The value has to be clamped before it is converted.
TEST(StoreUriTest, PoolSizeIsClampedIntoTheClientsRange) {
  std::string error;
  UriPtr uri =
      Build({.addr = "127.0.0.1:27017", .size = std::int64_t{1} << 40}, &error);
  ASSERT_TRUE(uri) << error;
  EXPECT_EQ(
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, 0),
      std::numeric_limits<std::int32_t>::max());
}

// The first address fails on its empty seeds. The second has a good seed, and its password holds
// the byte 0xFF, which never occurs in UTF-8, so there the failure comes from the password itself.
TEST(StoreUriTest, ErrorsNeverHoldThePassword) {
  std::string error;
  EXPECT_FALSE(
      Build({.addr = ",", .user = "u", .password = "s3cr3t-pw"}, &error));
  EXPECT_EQ(error.find("s3cr3t-pw"), std::string::npos);
  EXPECT_FALSE(Build(
      {.addr = "127.0.0.1:1", .user = "u", .password = "bad\xff"}, &error));
  EXPECT_EQ(error.find("bad\xff"), std::string::npos);
}

}  // namespace
}  // namespace prefer
