/*
 * Checks how a map turns a stored owner into an id, using a fixed name lookup so that the results
 * don't depend on the machine's accounts. One table passes the same inputs to owner and acl_entry
 * for the three kinds, which shows where they part: an ACL entry nothing covers is dropped, while
 * a file keeps its stored id. The other table gives from_text unusable texts and compares the
 * whole error message.
 */
#include "engine/fs/owner_maps.h"

#include <gtest/gtest.h>

namespace vantrel::engine::fs {
namespace {

// This system's names: alice 1000, bob 1002, wheel 10.
std::optional<std::int64_t> here(const std::string& name) {
  if (name == "alice") return 1000;
  if (name == "bob") return 1002;
  if (name == "wheel") return 10;
  return std::nullopt;
}

TEST(OwnerMapTest, EachKindMapsOwnersAndAclEntries) {
  const OwnerMap by_name(here);
  // The blanks and the empty line are part of the test. The result is alice to 1002, carol to 77
  // and id 1001 to 0.
  const OwnerMap defined = OwnerMap::from_text("  alice:bob \n\n1001:0\ncarol : 77\n", here);
  const OwnerMap numerical = OwnerMap::numerical();
  const struct {
    const char* name;
    const OwnerMap& map;
    std::int64_t id;
    std::optional<std::string> owner_name;
    std::int64_t owner;
    std::optional<std::int64_t> acl;
  } cases[] = {
      {"default: the name's id here", by_name, 500, "alice", 1000, 1000},
      {"default: unknown name keeps the id, its ACL entry dropped", by_name, 1001, "dave", 1001, std::nullopt},
      {"default: no name, the id", by_name, 42, std::nullopt, 42, 42},
      {"defined: a listed name", defined, 1000, "alice", 1002, 1002},
      {"defined: a listed name unknown here", defined, 5, "carol", 77, 77},
      {"defined: a name known here", defined, 3, "wheel", 10, 10},
      {"defined: a listed id without a known name", defined, 1001, "dave", 0, 0},
      {"defined: nothing covers it", defined, 1003, "erin", 1003, std::nullopt},
      {"defined: no name, id not listed", defined, 9, std::nullopt, 9, std::nullopt},
      {"numerical: the id whatever the name", numerical, 1001, "alice", 1001, 1001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.map.owner(c.id, c.owner_name), c.owner) << c.name;
    EXPECT_EQ(c.map.acl_entry(c.id, c.owner_name), c.acl) << c.name;
  }
}

TEST(OwnerMapTest, MappingFileErrorsNameTheLine) {
  // "1001:" has its one colon and so passes the shape check; it fails later as an empty target,
  // which is why that message ends in a space.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"alice:bob\na:b:c\n", "Failed parsing user/group mapping file, bad line a:b:c"},
      {"just-a-name\n", "Failed parsing user/group mapping file, bad line just-a-name"},
      {"alice:nobody-here\n", "Cannot get id for user or group name nobody-here"},
      {"1001:\n", "Cannot get id for user or group name "},
  };
  for (const auto& c : cases) {
    try {
      OwnerMap::from_text(c.text, here);
      // Reached only when from_text did not throw.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const OwnerMappingError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vantrel::engine::fs
