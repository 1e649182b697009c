#pragma once
// Access control lists and extended attributes: the records a path record carries under the
// keys "acl" and "ea", their lines in the metadata files, and their reading from and writing
// to local files.
//
// Both record kinds start with a line naming the file by its index path ("." for the root),
// escaped with acl_quote:
//
//   # file: docs/report.txt          # file: docs/report.txt
//   user::rw-                        user.comment=0saGVsbG8=
//   user:alice:r--                   user.flag
//   group::r--
//   mask::r--
//   other::---
//   default:user::rwx                (directories only)
//
// An ACL line is "kind:qualifier:permissions"; an extended attribute is its escaped name,
// "=0s" and the Base64 of its value, or the bare name for an empty value. Only ACLs that
// say more than the permission bits, and non-empty attribute sets, are stored.
//
// Windows security descriptors are kept as one SDDL line per file under "win_acl"; this
// build has no interface to read or write them (win_security() is null), so only their
// records are handled.
//
// install() puts the records into the path-record hooks and registers the three metadata
// kinds ("access_control_lists", "extended_attributes", "win_access_control_lists"); every
// engine process calls it once before any action step.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/value.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::eas_acls {

// Escapes bytes so that a name fits on one record line and splits from its value at the
// first "=": backslash, "=", control bytes, a leading "#" and leading or trailing spaces
// become "\ooo" (three octal digits). Ordinary names and "." are left as they are.
std::string acl_quote(std::string_view name);
// Reverses acl_quote. meta::ParsingError for a backslash not followed by three octal digits.
std::string acl_unquote(std::string_view quoted);

// --- POSIX ACLs --------------------------------------------------------------------------

// The owner of a named-user or named-group entry. Read from a file it has the id and the
// id's name on that system (if any); read from a record either the id or the name.
struct AclOwner {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  bool operator==(const AclOwner&) const = default;
};

struct AclEntry {
  // 'U' owning user, 'u' named user, 'G' owning group, 'g' named group, 'M' mask, 'O' other.
  char tag = 'U';
  std::optional<AclOwner> owner;  // 'u' and 'g' only
  int perms = 0;                  // read 4, write 2, execute 1
  bool operator==(const AclEntry&) const = default;
};
using AclEntries = std::optional<std::vector<AclEntry>>;  // nothing: no list

class AccessControlLists : public AttrRecord {
 public:
  AccessControlLists() = default;
  AccessControlLists(AclEntries access, AclEntries default_acl)
      : access_(std::move(access)), default_(std::move(default_acl)) {}

  const AclEntries& access() const { return access_; }
  const AclEntries& default_acl() const { return default_; }
  // No entries at all, or three access entries and no default ones: the permission bits
  // say it all.
  bool is_basic() const;

  // Basic ACLs equal basic ones; otherwise both lists match entry by entry, a named owner
  // by name when this side has one, else by id.
  bool equals(const AttrRecord& other) const override;
  std::string display() const override;
  Value to_value() const override;
  static std::shared_ptr<const AccessControlLists> from_value(const Value& value);

  // The record of the file at index ("# file: ..." line, entries, "default:" entries).
  std::string to_record(const Index& index) const;
  // The index and ACLs of a record; meta::ParsingError with the reason otherwise.
  static std::pair<Index, std::shared_ptr<const AccessControlLists>> from_record(std::string_view record);

 private:
  AclEntries access_, default_;
};

// --- extended attributes -----------------------------------------------------------------

class ExtendedAttributes : public AttrRecord {
 public:
  using Map = std::map<std::string, std::string>;  // name -> value, both bytes
  ExtendedAttributes() = default;
  explicit ExtendedAttributes(Map attrs) : attrs_(std::move(attrs)) {}

  const Map& attrs() const { return attrs_; }
  bool empty() const { return attrs_.empty(); }

  bool equals(const AttrRecord& other) const override;
  std::string display() const override;
  Value to_value() const override;
  static std::shared_ptr<const ExtendedAttributes> from_value(const Value& value);

  std::string to_record(const Index& index) const;
  static std::pair<Index, std::shared_ptr<const ExtendedAttributes>> from_record(std::string_view record);

 private:
  Map attrs_;
};

// --- Windows security descriptors --------------------------------------------------------

// A file's security descriptor in SDDL (revision 1) text, possibly empty; its record is the
// start line and the descriptor line. Every file gets one.
class WinAccessControlLists : public AttrRecord {
 public:
  WinAccessControlLists(Index index, std::string sddl) : index_(std::move(index)), sddl_(std::move(sddl)) {}

  const Index& index() const { return index_; }
  const std::string& sddl() const { return sddl_; }

  bool equals(const AttrRecord& other) const override;
  std::string display() const override;
  Value to_value() const override;
  static std::shared_ptr<const WinAccessControlLists> from_value(const Value& value);

  std::string to_record() const;
  // meta::ParsingError unless the record is exactly a start line and a descriptor line.
  static std::shared_ptr<const WinAccessControlLists> from_record(std::string_view record);

 private:
  Index index_;
  std::string sddl_;
};

// Reading and writing security descriptors: only where the system has them.
class WinSecurity {
 public:
  virtual ~WinSecurity() = default;
  // The descriptor of a local file as SDDL, empty when it cannot be read (logged).
  virtual std::string read(const RPath& rp) = 0;
  // Applies a descriptor (nothing for an empty one).
  virtual void write(const RPath& rp, const std::string& sddl) = 0;
};
// This system's interface, or null (as on every system but Windows).
WinSecurity* win_security();

// The empty records (shared, except the Windows one, which names its file).
std::shared_ptr<const AccessControlLists> blank_acl();
std::shared_ptr<const ExtendedAttributes> blank_ea();
std::shared_ptr<const WinAccessControlLists> blank_win_acl(const Index& index);

// --- local files -------------------------------------------------------------------------

// The ACLs of a local file (a symbolic link gets the blank record). A vanished file or a
// name the system refuses is logged (NOTE) and gives no list; a file system without ACLs
// gives none silently; other failures throw OSError.
std::shared_ptr<const AccessControlLists> read_acl(const RPath& rp);
// Applies acl to a local file: the access ACL (the permission bits alone when it has no
// entries), then for a directory the default ACL (removed when there is none). Named
// entries get their ids through the ACL owner map when map_names is set (default map: the
// name's id on this system; unknown names drop the entry with one WARNING per name, or end
// the session when never_drop_acls is on).
void write_acl(const RPath& rp, const AccessControlLists& acl, bool map_names);

// The extended attributes of a local file (none for sockets and fifos), except "system."
// ones.
std::shared_ptr<const ExtendedAttributes> read_ea(const RPath& rp);
// Replaces every extended attribute of a local file by those of ea.
void write_ea(const RPath& rp, const ExtendedAttributes& ea);

// The id an ACL entry's owner gets on this system through the owner maps in force (user
// entries when user is set), or nothing when it cannot be mapped.
std::optional<std::int64_t> map_acl_owner(const AclOwner& owner, bool user);
// The ACLs as writing them here leaves them: named entries mapped (owner with this system's
// name for the id), unmappable ones dropped; the same pointer when nothing changes.
std::shared_ptr<const AccessControlLists> acl_as_written(const std::shared_ptr<const AccessControlLists>& acl);

// --- wiring ------------------------------------------------------------------------------

// Installs the hooks and the metadata kinds (idempotent).
void install();

}  // namespace vantrel::engine::eas_acls
