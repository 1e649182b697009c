/*
 * Shows that the cache asks its database no more than needed, by handing it a fake one that counts
 * questions under keys such as "uid 1000". The tests look names and ids up through the cache, then
 * read the counts. The last test uses the system's real databases instead.
 */
#include "engine/utils/users.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

namespace vantrel::engine::utils {
namespace {

// A database with one user and one group that counts every question asked of it.
struct CountingDatabase {
  std::map<std::string, int> asked;
  // The lambdas capture this, so the CountingDatabase must outlive the cache using them; the tests
  // declare it first, so it is destroyed last.
  UserGroupDatabase db() {
    UserGroupDatabase d;
    d.user_name = [this](uid_t uid) -> std::optional<std::string> {
      ++asked["uid " + std::to_string(uid)];
      return uid == 1000 ? std::optional<std::string>("alice") : std::nullopt;
    };
    d.user_id = [this](const std::string& name) -> std::optional<uid_t> {
      ++asked["uname " + name];
      return name == "alice" ? std::optional<uid_t>(1000) : std::nullopt;
    };
    d.group_name = [this](gid_t gid) -> std::optional<std::string> {
      ++asked["gid " + std::to_string(gid)];
      return gid == 100 ? std::optional<std::string>("staff") : std::nullopt;
    };
    d.group_id = [this](const std::string& name) -> std::optional<gid_t> {
      ++asked["gname " + name];
      return name == "staff" ? std::optional<gid_t>(100) : std::nullopt;
    };
    return d;
  }
};

TEST(UserGroupCacheTest, UnknownIdIsAskedOnce) {
  CountingDatabase counter;
  UserGroupCache cache(counter.db());
  EXPECT_EQ(cache.uid2uname(4242), std::nullopt);
  // The second call must find the stored nullopt; if only found entries were kept, the count below
  // would be 2.
  EXPECT_EQ(cache.uid2uname(4242), std::nullopt);
  EXPECT_EQ(cache.gname2gid("nogroup-x"), std::nullopt);
  EXPECT_EQ(cache.gname2gid("nogroup-x"), std::nullopt);
  EXPECT_EQ(counter.asked["uid 4242"], 1);
  EXPECT_EQ(counter.asked["gname nogroup-x"], 1);
}

TEST(UserGroupCacheTest, AnswerIsCachedInBothDirections) {
  CountingDatabase counter;
  UserGroupCache cache(counter.db());
  EXPECT_EQ(cache.uid2uname(1000), "alice");
  EXPECT_EQ(cache.uname2uid("alice"), 1000u);  // learnt from the first answer
  EXPECT_EQ(cache.gname2gid("staff"), 100u);
  EXPECT_EQ(cache.gid2gname(100), "staff");
  EXPECT_EQ(cache.gid2gname(100), "staff");
  // Two keys mean that neither "uname alice" nor "gid 100" was ever asked. This comes before the
  // reads below because operator[] inserts missing keys.
  EXPECT_EQ(counter.asked.size(), 2u);
  EXPECT_EQ(counter.asked["uid 1000"], 1);
  EXPECT_EQ(counter.asked["gname staff"], 1);
}

// Needs a system where user and group root have id 0 and the current user has an entry.
TEST(UserGroupCacheTest, SystemDatabaseKnowsRoot) {
  UserGroupCache cache;
  EXPECT_EQ(cache.uid2uname(0), "root");
  EXPECT_EQ(cache.uname2uid("root"), 0u);
  EXPECT_EQ(cache.gname2gid("root"), 0u);
  EXPECT_EQ(cache.uname2uid("no-such-user-for-tests"), std::nullopt);
  // Goes through the process-wide cache, not the local one above.
  EXPECT_TRUE(uid2uname(::getuid()).has_value());
}

}  // namespace
}  // namespace vantrel::engine::utils
