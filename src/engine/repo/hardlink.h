#pragma once
// Hard-link groups: files that share an inode are stored once and linked to each other.
//
// The side that compares and writes (the repository for a backup, restore or verification)
// registers every record of a pass over a sorted tree. The first member of a group in index
// order carries the data; every later member becomes a hard link to it and shares the
// group's content digest. A group's entry lives from its first member to its last one
// (del_rorp), so the index holds only groups with members still to come.
//
// Backup also keeps an old-digest index: the digest of a previous group member whose source
// file is gone, so that the member that now comes first inherits it.
//
// Each index keeps at most kGroupsInMemory entries in memory. A group whose other members
// lie outside the tree never finishes; beyond the limit the entries registered longest ago
// move to an unlinked temporary file in $TMPDIR and come back when their group goes on, so
// memory stays flat however many such groups a tree holds, and no link is lost.
//
// Both indexes are per process and emptied when an action is set up
// ("Hardlink.initialize_dictionaries" on every connection) and at the start of each pass.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::repo::hardlink {

// (inode number, device number) of a file.
using InodeKey = std::pair<std::int64_t, std::int64_t>;

inline constexpr std::size_t kGroupsInMemory = 10000;

// Empties both indexes.
void initialize_dictionaries();

// Sets how many entries each index keeps in memory (tests lower it); 0 means 1.
void limit_groups_in_memory(std::size_t groups);
// Entries of both indexes held in memory, and spilled to the temporary file.
std::size_t groups_in_memory();
std::size_t groups_spilled();

// Registers a regular file with two or more links at the first member of its group; later
// members change nothing. With prev (the previous state of the same index), remembers
// where the first member was before; a previous record without digest takes over the
// old digest of its inode. The group's digest is the record's own, else the previous
// record's. Answers the inode key, or nothing for any other record.
std::optional<InodeKey> add_rorp(const RORPath& rorp, RORPath* prev = nullptr);
// Remembers the digest of a previous group member whose source is gone (first one per key).
void add_old_rorp(const RORPath& prev);
// One member of the group done; the entry goes after the last one.
void del_rorp(const RORPath& rorp);

// Whether the link structure of (new, previous) is unchanged. May reset the group's previous
// state (a first member that had a single link before).
bool rorp_eq(const RORPath& rorp, const RORPath& prev);
// Whether rorp belongs to a registered group whose first member is another index.
bool is_linked(const RORPath& rorp);
// The first index of rorp's group (InternalError for an unregistered record).
Index get_link_index(const RORPath& rorp);
// The digest registered for rorp's group, if any.
std::optional<std::string> get_sha1(const RORPath& rorp);
// Gives the group whose first member is rorp the digest of the data just written for it.
void set_group_sha1(const RORPath& rorp, const std::string& digest);
// The digest to check rorp's content against: its group's when it is a later member and
// the group has one, else its own.
std::optional<std::string> get_hash(const RORPath& rorp);

// Makes path a hard link to root joined with first (the first member). A first member that
// does not exist gives an empty file instead. The first member must be a regular file
// (RPathException otherwise); any other failure raises RPathException
// "OS error '...' linking ... to ...".
void link_rp(const Index& first, RPath& path, const RPath& root);

// Registers "Hardlink.initialize_dictionaries".
void register_hardlink_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo::hardlink
