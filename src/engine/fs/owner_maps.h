#pragma once
// Owners of the files a session writes (the mirror at backup and regress, the target at
// restore). Records keep each owner by id and by name; the side that writes turns that pair
// into an id of its own system through one map for users and one for groups:
//
//   default     the id of the name on this system, else the stored id (an ACL entry whose
//               name is unknown here is dropped instead)
//   defined     a mapping file's translations first, then as the default for names that
//               exist here, then the file's id translations (ACL entries nothing covers are
//               dropped; owners keep their stored id)
//   numerical   the stored id, always
//
// A mapping file has one "source:target" line per translation. Blanks around a line are
// stripped and empty lines skipped. A decimal source is an id of the source system, anything
// else a name; a decimal target is the id to give, anything else a name looked up here when
// the map is made.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/files/rpath.h"

namespace vantrel::engine::fs {

// A mapping file that cannot be used: its message is the user's.
class OwnerMappingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The id of a name on this system, or nothing.
using NameLookup = std::function<std::optional<std::int64_t>(const std::string&)>;

class OwnerMap {
 public:
  enum class Kind { by_name, defined, numerical };

  // The default map over the given name lookup.
  explicit OwnerMap(NameLookup lookup);
  static OwnerMap numerical();
  // A defined map from a mapping file's text; OwnerMappingError for a line that is not
  // "source:target" or a target name unknown here.
  static OwnerMap from_text(const std::string& text, NameLookup lookup);

  Kind kind() const { return kind_; }
  // The id to give a file whose stored owner is (id, name); a name may be absent.
  std::int64_t owner(std::int64_t id, const std::optional<std::string>& name) const;
  // The id for an ACL entry, or nothing when the entry cannot be mapped.
  std::optional<std::int64_t> acl_entry(const std::optional<std::int64_t>& id,
                                        const std::optional<std::string>& name) const;

 private:
  Kind kind_ = Kind::by_name;
  NameLookup lookup_;
  std::map<std::string, std::int64_t> names_;
  std::map<std::int64_t, std::int64_t> ids_;
};

// What the command side gives the side that writes: the mapping files' texts and
// --preserve-numerical-ids.
struct OwnerMapping {
  std::optional<std::string> users;
  std::optional<std::string> groups;
  bool numerical = false;
};

// Install this process's maps: numerical with the flag, defined with a text, else default.
// OwnerMappingError as OwnerMap::from_text; the maps in force stay then.
void init_users_mapping(const std::optional<std::string>& text, bool numerical);
void init_groups_mapping(const std::optional<std::string>& text, bool numerical);
void init_owners_mapping(const OwnerMapping& mapping);

// The ids a record's owner gets here (the record must carry its ids).
std::pair<std::int64_t, std::int64_t> map_rpath_owner(const RORPath& rp);
std::optional<std::int64_t> map_acl_user(const std::optional<std::int64_t>& id, const std::optional<std::string>& name);
std::optional<std::int64_t> map_acl_group(const std::optional<std::int64_t>& id, const std::optional<std::string>& name);

// Makes the writers of this process apply the maps (idempotent; default maps until
// init_*_mapping is called).
void install_owner_maps();

}  // namespace vantrel::engine::fs
