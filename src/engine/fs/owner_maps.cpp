// Owner maps of the side that writes files (see owner_maps.h).
#include "engine/fs/owner_maps.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "engine/utils/users.h"

namespace vantrel::engine::fs {

namespace {

// Returns an empty string for text made only of blanks; without the npos check, substr would be
// given a start beyond the end and throw.
std::string strip(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A decimal integer and nothing else.
std::optional<std::int64_t> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "12ab" parses as 12 but stops before the end, and a number beyond 64
  // bits sets error. Text refused here is treated as a name by from_text, while "-5" passes as an
  // id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> user_id(const std::string& name) {
  if (auto id = utils::uname2uid(name)) return static_cast<std::int64_t>(*id);
  return std::nullopt;
}

std::optional<std::int64_t> group_id(const std::string& name) {
  if (auto id = utils::gname2gid(name)) return static_cast<std::int64_t>(*id);
  return std::nullopt;
}

// The two maps in force for the process, both guarded by mutex. They start as by_name maps, so
// mapping works before any init call.
struct Maps {
  std::mutex mutex;
  OwnerMap users{user_id};
  OwnerMap groups{group_id};
};

Maps& maps() {
  static Maps m;
  return m;
}

OwnerMap make_map(const std::optional<std::string>& text, bool numerical, NameLookup lookup) {
  // numerical is tested first, so with it set a mapping text is not even parsed and a bad line in
  // it raises no error.
  if (numerical) return OwnerMap::numerical();
  if (text) return OwnerMap::from_text(*text, std::move(lookup));
  return OwnerMap(std::move(lookup));
}

}  // namespace

OwnerMap::OwnerMap(NameLookup lookup) : lookup_(std::move(lookup)) {}

OwnerMap OwnerMap::numerical() {
  // The lookup stays empty because acl_entry returns the stored id for this kind before it reaches
  // any lookup.
  OwnerMap map{NameLookup()};
  map.kind_ = Kind::numerical;
  return map;
}

OwnerMap OwnerMap::from_text(const std::string& text, NameLookup lookup) {
  OwnerMap map{std::move(lookup)};
  map.kind_ = Kind::defined;
  size_t start = 0;
  // With <= a final line without a newline is still read, and text ending in one just gets an
  // extra empty pass. For "a:b\n", start goes 0, 4, 5 and the loop ends, as the size is 4.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = strip(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    // Exactly one colon is required, so neither a source nor a target name can contain one.
    if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos)
      throw OwnerMappingError("Failed parsing user/group mapping file, bad line " + line);
    const std::string source = strip(line.substr(0, colon));
    const std::string target = strip(line.substr(colon + 1));
    // The number is tried before the lookup, so a target name made only of digits is taken as an
    // id.
    std::optional<std::int64_t> id = decimal(target);
    if (!id && map.lookup_) id = map.lookup_(target);
    if (!id) throw OwnerMappingError("Cannot get id for user or group name " + target);
    // A later line for the same source replaces the earlier one. Sources are compared as numbers
    // when decimal, so "7" and "007" are the same entry.
    if (auto source_id = decimal(source)) map.ids_[*source_id] = *id;
    else map.names_[source] = *id;
  }
  return map;
}

std::optional<std::int64_t> OwnerMap::acl_entry(const std::optional<std::int64_t>& id,
                                                const std::optional<std::string>& name) const {
  switch (kind_) {
    case Kind::numerical: return id;
    case Kind::by_name:
      // A present name decides alone: if it is unknown here the result is empty even when id is
      // set, since that number may belong to someone else on this system.
      if (!name) return id;
      return lookup_ ? lookup_(*name) : std::nullopt;
    case Kind::defined:
      if (name) {
        // The file's names come before the local lookup, so "alice:bob" gives bob's id even where
        // alice exists.
        if (auto listed = names_.find(*name); listed != names_.end()) return listed->second;
        if (lookup_)
          if (auto here = lookup_(*name)) return here;
      }
      // Reached only when the name is absent, or neither listed nor known here. With "1001:0" in
      // the file, id 1001 named wheel still gets wheel's local id.
      if (id)
        if (auto listed = ids_.find(*id); listed != ids_.end()) return listed->second;
      return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t OwnerMap::owner(std::int64_t id, const std::optional<std::string>& name) const {
  // A file must have some owner, so what acl_entry leaves unmapped falls back to the stored id.
  return acl_entry(id, name).value_or(id);
}

void init_users_mapping(const std::optional<std::string>& text, bool numerical) {
  // The map is built before the lock is taken, so a throw leaves the installed map untouched and
  // name lookups don't hold up other threads.
  OwnerMap map = make_map(text, numerical, user_id);
  std::lock_guard lock(maps().mutex);
  maps().users = std::move(map);
}

void init_groups_mapping(const std::optional<std::string>& text, bool numerical) {
  OwnerMap map = make_map(text, numerical, group_id);
  std::lock_guard lock(maps().mutex);
  maps().groups = std::move(map);
}

void init_owners_mapping(const OwnerMapping& mapping) {
  // Both files are read before either map changes: a bad group file leaves the user map too.
  OwnerMap users = make_map(mapping.users, mapping.numerical, user_id);
  OwnerMap groups = make_map(mapping.groups, mapping.numerical, group_id);
  // One lock covers both assignments, so map_rpath_owner can't pair a new user map with an old
  // group map.
  std::lock_guard lock(maps().mutex);
  maps().users = std::move(users);
  maps().groups = std::move(groups);
}

std::pair<std::int64_t, std::int64_t> map_rpath_owner(const RORPath& rp) {
  const auto [uid, gid] = rp.getuidgid();
  std::lock_guard lock(maps().mutex);
  return {maps().users.owner(uid, rp.getuname()), maps().groups.owner(gid, rp.getgname())};
}

std::optional<std::int64_t> map_acl_user(const std::optional<std::int64_t>& id, const std::optional<std::string>& name) {
  std::lock_guard lock(maps().mutex);
  return maps().users.acl_entry(id, name);
}

std::optional<std::int64_t> map_acl_group(const std::optional<std::int64_t>& id,
                                          const std::optional<std::string>& name) {
  std::lock_guard lock(maps().mutex);
  return maps().groups.acl_entry(id, name);
}

void install_owner_maps() {
  path_record_hooks().map_owner = [](const RORPath& rp) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    // map_rpath_owner needs both ids, so a record lacking either one gets no mapped owner at all.
    if (!rp.data.uid || !rp.data.gid) return std::nullopt;
    return map_rpath_owner(rp);
  };
}

}  // namespace vantrel::engine::fs
