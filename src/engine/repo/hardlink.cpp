#include "engine/repo/hardlink.h"

#include <map>
#include <variant>

#include "engine/core/errors.h"
#include "engine/files/iterators.h"
#include "engine/repo/long_names.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::repo::hardlink {

namespace {

// Where the first member of a group was before this pass.
struct NoPrevious {};         // no previous record
struct SingleLinkBefore {};   // the previous record had a single link
using PreviousKey = std::variant<NoPrevious, SingleLinkBefore, InodeKey>;

struct Entry {
  Index first;
  std::int64_t remaining = 0;  // members not finished yet
  PreviousKey previous;
  std::optional<std::string> digest;
};

struct Indexes {
  std::map<InodeKey, Entry> groups;
  std::map<InodeKey, std::string> old_digests;
};

Indexes& indexes() {
  static Indexes i;
  return i;
}

bool has_inode_data(const RORPath& rp) { return rp.data.inode.has_value() && rp.data.devloc.has_value(); }

// The key of a regular file with two or more links and inode data.
std::optional<InodeKey> group_key(const RORPath& rp) {
  if (!rp.isreg() || rp.getnumlinks() < 2 || !has_inode_data(rp)) return std::nullopt;
  return InodeKey{rp.getinode(), rp.getdevloc()};
}

Entry* entry_of(const RORPath& rp) {
  std::optional<InodeKey> key = group_key(rp);
  if (!key) return nullptr;
  auto it = indexes().groups.find(*key);
  return it == indexes().groups.end() ? nullptr : &it->second;
}

}  // namespace

void initialize_dictionaries() { indexes() = Indexes{}; }

std::optional<InodeKey> add_rorp(const RORPath& rorp, RORPath* prev) {
  std::optional<InodeKey> key = group_key(rorp);
  if (!key) return std::nullopt;
  Indexes& ix = indexes();
  if (ix.groups.count(*key)) return key;
  PreviousKey previous = NoPrevious{};
  if (prev && prev->lstat() != FileType::none) {
    if (prev->getnumlinks() < 2) {
      previous = SingleLinkBefore{};
    } else if (has_inode_data(*prev)) {
      const InodeKey prev_key{prev->getinode(), prev->getdevloc()};
      previous = prev_key;
      if (auto old = ix.old_digests.find(prev_key); old != ix.old_digests.end() && !prev->has_sha1())
        prev->set_sha1(old->second);
    }
  }
  // The first member's own digest, else the one of what the mirror holds for it (data
  // written for it later replace it, set_group_sha1).
  std::optional<std::string> digest;
  if (rorp.has_sha1()) digest = rorp.get_sha1();
  else if (prev && prev->isreg() && prev->has_sha1()) digest = prev->get_sha1();
  ix.groups.emplace(*key, Entry{rorp.index, rorp.getnumlinks(), previous, digest});
  return key;
}

void add_old_rorp(const RORPath& prev) {
  std::optional<InodeKey> key = group_key(prev);
  if (!key || !prev.has_sha1()) return;
  indexes().old_digests.emplace(*key, prev.get_sha1());
}

void del_rorp(const RORPath& rorp) {
  std::optional<InodeKey> key = group_key(rorp);
  if (!key) return;
  auto& groups = indexes().groups;
  auto it = groups.find(*key);
  if (it == groups.end()) return;
  if (it->second.remaining <= 1) groups.erase(it);
  else --it->second.remaining;
}

bool rorp_eq(const RORPath& rorp, const RORPath& prev) {
  if (!rorp.isreg() || !prev.isreg()) return true;
  if (rorp.getnumlinks() == 1 && prev.getnumlinks() == 1) return true;
  if (!is_linked(rorp) && !prev.has_sha1()) return false;
  if (rorp.getnumlinks() != prev.getnumlinks()) return false;
  Entry* entry = entry_of(rorp);
  if (!entry) return false;  // inode data missing: nothing says the structure held
  if (std::holds_alternative<SingleLinkBefore>(entry->previous)) {
    entry->previous = NoPrevious{};
    entry->digest.reset();
    return true;
  }
  const auto* previous = std::get_if<InodeKey>(&entry->previous);
  return previous && has_inode_data(prev) && *previous == InodeKey{prev.getinode(), prev.getdevloc()};
}

bool is_linked(const RORPath& rorp) {
  const Entry* entry = entry_of(rorp);
  return entry && entry->first != rorp.index;
}

const Index& get_link_index(const RORPath& rorp) {
  const Entry* entry = entry_of(rorp);
  if (!entry) throw InternalError("No hard-link group is registered for " + index_path_text(rorp.index));
  return entry->first;
}

std::optional<std::string> get_sha1(const RORPath& rorp) {
  const Entry* entry = entry_of(rorp);
  return entry ? entry->digest : std::nullopt;
}

void set_group_sha1(const RORPath& rorp, const std::string& digest) {
  Entry* entry = entry_of(rorp);
  if (entry && entry->first == rorp.index) entry->digest = digest;
}

std::optional<std::string> get_hash(const RORPath& rorp) {
  if (is_linked(rorp))
    if (std::optional<std::string> group = get_sha1(rorp)) return group;
  if (rorp.has_sha1()) return rorp.get_sha1();
  return std::nullopt;
}

void link_rp(const Index& first, RPath& path, const RPath& root) {
  // The first member's mirror copy may be in the long-name store.
  RPath first_rp = long_names::mirror_of(root, first);
  if (first_rp.lstat() == FileType::none) {
    path.touch();
    return;
  }
  // A link to anything but a file would give the new name a link's or a device's identity.
  if (!first_rp.isreg())
    throw RPathException("Cannot link " + path.str() + " to " + first_rp.str() + ", which is not a regular file");
  try {
    path.hardlink(first_rp.path);
  } catch (const utils::OSError& e) {
    throw RPathException("OS error '" + std::string(e.what()) + "' linking " + path.str() + " to " + first_rp.str());
  }
}

void register_hardlink_operations(OperationRegistry& registry) {
  register_operation(registry, "Hardlink.initialize_dictionaries", access::PATH_LEVELS,
                     [] { initialize_dictionaries(); });
}

}  // namespace vantrel::engine::repo::hardlink
