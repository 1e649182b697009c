// Reading and writing ACLs (libacl) and extended attributes (l*xattr) of local files, and
// the owner map of ACL entries.
#include <acl/libacl.h>
#include <errno.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "engine/core/confined.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/fs/owner_maps.h"
#include "engine/core/log.h"
#include "engine/eas_acls/eas_acls.h"
#include "engine/utils/safe_text.h"
#include "engine/utils/users.h"

namespace vantrel::engine::eas_acls {

namespace {

// Frees a libacl object at the end of a scope.
class AclHandle {
 public:
  // Takes over the object, which is freed when the handle goes. Null is allowed and stands for a
  // failed libacl call.
  explicit AclHandle(acl_t acl) : acl_(acl) {}
  ~AclHandle() {
    if (acl_) ::acl_free(acl_);
  }
  AclHandle(const AclHandle&) = delete;
  AclHandle& operator=(const AclHandle&) = delete;
  // The source is emptied so that only one of the two handles frees the object.
  AclHandle(AclHandle&& other) noexcept : acl_(other.acl_) { other.acl_ = nullptr; }
  acl_t get() const { return acl_; }
  // Gives the slot itself, because acl_create_entry may move the ACL in memory and store its new
  // address there. Assigning through it does not free what the slot held before.
  acl_t* ptr() { return &acl_; }
  explicit operator bool() const { return acl_ != nullptr; }

 private:
  acl_t acl_;
};

std::string exception_text(int err, const std::string& path) { return utils::OSError(err, path).what(); }

std::vector<AclEntry> entries_of(acl_t acl) {
  std::vector<AclEntry> out;
  acl_entry_t entry;
  // acl_get_entry returns 1 for an entry, 0 at the end and -1 on an error, so a failure ends the
  // walk with the entries found so far. Each continue in the body, including those inside the
  // switch, drops just the current entry.
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    AclEntry e;
    switch (tag) {
      case ACL_USER_OBJ: e.tag = 'U'; break;
      case ACL_GROUP_OBJ: e.tag = 'G'; break;
      case ACL_MASK: e.tag = 'M'; break;
      case ACL_OTHER: e.tag = 'O'; break;
      case ACL_USER:
      case ACL_GROUP: {
        e.tag = tag == ACL_USER ? 'u' : 'g';
        // libacl returns an allocated copy of the id, so it is read out first and then released
        // with acl_free.
        void* q = ::acl_get_qualifier(entry);
        if (!q) continue;
        AclOwner owner;
        if (tag == ACL_USER) {
          const uid_t id = *static_cast<uid_t*>(q);
          owner.id = id;
          // An id with no name on this system leaves the name unset, and the entry then goes by
          // its number.
          owner.name = utils::uid2uname(id);
        } else {
          const gid_t id = *static_cast<gid_t*>(q);
          owner.id = id;
          owner.name = utils::gid2gname(id);
        }
        ::acl_free(q);
        e.owner = owner;
        break;
      }
      default: continue;
    }
    acl_permset_t perms;
    if (::acl_get_permset(entry, &perms) == 0) {
      // The bits follow the usual mode digits: read and write without execute gives 4 | 2 = 6.
      if (::acl_get_perm(perms, ACL_READ) == 1) e.perms |= 4;
      if (::acl_get_perm(perms, ACL_WRITE) == 1) e.perms |= 2;
      if (::acl_get_perm(perms, ACL_EXECUTE) == 1) e.perms |= 1;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// One list of a file: nothing when it cannot be read for a reason that is logged or silent.
AclEntries read_list(const RPath& rp, acl_type_t type, const char* what) {
  // Must stay in scope until acl_get_file has used its path.
  const HeldEntry held(rp.path);
  AclHandle acl(held.error() ? nullptr : ::acl_get_file(held.path().c_str(), type));
  if (!acl) {
    // When the entry could not be held, acl_get_file was never called and errno says nothing about
    // this path, so the held error comes first.
    const int err = held.error() ? held.error() : errno;
    // A file system or kernel without ACLs is a normal case and gives no message. The next group,
    // where the path is gone or can't be followed, is logged, and other errors are thrown.
    if (err == ENOTSUP || err == ENOSYS) return std::nullopt;
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EILSEQ || err == ELOOP) {
      Log(std::string("Unable to read ") + what + "ACL from path " + rp.str() + " due to exception '" +
              exception_text(err, rp.path) + "'",
          log_level::NOTE);
      return std::nullopt;
    }
    throw utils::OSError(err, rp.path);
  }
  return entries_of(acl.get());
}

// Whether this is the first entry dropped for the name (a user's when user), so that each is
// reported once per process, from whichever thread writes the ACL.
bool first_drop_of(bool user, const std::string& name) {
  static std::mutex mutex;
  static std::set<std::pair<bool, std::string>> names;
  const std::lock_guard<std::mutex> lock(mutex);
  return names.insert({user, name}).second;
}

// The libacl form of a list; named entries mapped (or dropped) as asked.
AclHandle build_acl(const std::vector<AclEntry>& entries, bool map_names) {
  AclHandle acl(::acl_init(static_cast<int>(entries.size())));
  if (!acl) throw utils::os_error_from_errno();
  const bool needs_mask =
      std::any_of(entries.begin(), entries.end(), [](const AclEntry& e) { return e.tag == 'u' || e.tag == 'g'; }) &&
      std::none_of(entries.begin(), entries.end(), [](const AclEntry& e) { return e.tag == 'M'; });
  for (const AclEntry& e : entries) {
    std::optional<std::int64_t> id;
    if (e.tag == 'u' || e.tag == 'g') {
      const AclOwner owner = e.owner.value_or(AclOwner{});
      if (map_names) id = map_acl_owner(owner, e.tag == 'u');
      else id = owner.id ? owner.id : map_acl_owner(owner, e.tag == 'u');
      if (!id) {
        const std::string an = utils::to_str(owner.name.value_or(""));
        if (globals().never_drop_acls.value_or(false))
          log_fatal("--never-drop-acls specified but cannot map ACL name " + an);
        if (first_drop_of(e.tag == 'u', owner.name.value_or("")))
          Log("ACL name " + an +
                  " not found on system, dropping entry. Further ACL entries dropped with this name will not "
                  "trigger further warnings",
              log_level::WARNING);
        continue;
      }
    }
    acl_entry_t entry;
    if (::acl_create_entry(acl.ptr(), &entry) != 0) throw utils::os_error_from_errno();
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    switch (e.tag) {
      case 'U': tag = ACL_USER_OBJ; break;
      case 'u': tag = ACL_USER; break;
      case 'G': tag = ACL_GROUP_OBJ; break;
      case 'g': tag = ACL_GROUP; break;
      case 'M': tag = ACL_MASK; break;
      case 'O': tag = ACL_OTHER; break;
      default: break;
    }
    ::acl_set_tag_type(entry, tag);
    if (tag == ACL_USER) {
      const uid_t uid = static_cast<uid_t>(*id);
      ::acl_set_qualifier(entry, &uid);
    } else if (tag == ACL_GROUP) {
      const gid_t gid = static_cast<gid_t>(*id);
      ::acl_set_qualifier(entry, &gid);
    }
    acl_permset_t perms;
    ::acl_get_permset(entry, &perms);
    ::acl_clear_perms(perms);
    if (e.perms & 4) ::acl_add_perm(perms, ACL_READ);
    if (e.perms & 2) ::acl_add_perm(perms, ACL_WRITE);
    if (e.perms & 1) ::acl_add_perm(perms, ACL_EXECUTE);
    ::acl_set_permset(entry, perms);
  }
  // Named entries need a mask; a list that had none gets the one the entries call for.
  if (needs_mask) ::acl_calc_mask(acl.ptr());
  return acl;
}

// An absent list and an empty one count the same for writing.
bool has_entries(const AclEntries& l) { return l && !l->empty(); }

// Where the system keeps a file's ACLs beyond its permission bits.
constexpr const char* ACCESS_XATTR = "system.posix_acl_access";
constexpr const char* DEFAULT_XATTR = "system.posix_acl_default";

// The names read_ea last listed, for read_acl of the same file right after it (a record is
// made by reading the attributes, then the ACL): the system lists a file's ACLs among its
// attributes, so one listing answers both. Used once, then forgotten.
struct LastListing {
  std::string path;
  std::string names;  // NUL-terminated names
  bool valid = false;
  // Made by write_ea (only the system's names are kept), for the write_acl that follows it on
  // the same file (its inode and device as the record held them).
  bool written = false;
  std::optional<std::int64_t> inode, device;
};
// One per thread: records are made and written on helper threads as well (the walk, the
// workers), whose own goes with them. The engine's thread's is never destroyed: records are
// still made there while static objects are torn down at exit.
const std::thread::id engine_thread = std::this_thread::get_id();

LastListing& last_listing_state() {
  if (std::this_thread::get_id() == engine_thread) {
    static auto* state = new LastListing;
    return *state;
  }
  thread_local LastListing state;
  return state;
}

// Whether the file surely has no such ACL (one call, or none right after read_ea or write_ea;
// most files have none). Any doubt answers false, and the caller asks libacl.
enum class Listed { ask, by_read_ea, by_write_ea };
bool surely_absent(const std::string& path, const char* name, Listed listed = Listed::ask) {
  const LastListing& last = last_listing_state();
  if (listed != Listed::ask && last.valid && last.written == (listed == Listed::by_write_ea) && last.path == path) {
    const std::string wanted = std::string(name) + '\0';
    const std::string& names = last_listing_state().names;
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t end = names.find('\0', at);
      if (names.compare(at, (end == std::string::npos ? names.size() : end + 1) - at, wanted) == 0) return false;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return true;
  }
  return ::lgetxattr(path.c_str(), name, nullptr, 0) < 0 && errno == ENODATA;
}

// Extended attributes: a listing of names (NUL-separated), growing the buffer as needed.
// Returns 0 or the errno of the failure.
int list_names(const std::string& path, std::string& out) {
  // Lets a listing of up to 4096 bytes be had with a single call; only ERANGE, a longer list,
  // leads to the loop below.
  char small[4096];
  const ssize_t n = ::llistxattr(path.c_str(), small, sizeof small);
  if (n >= 0) {
    out.assign(small, static_cast<std::size_t>(n));
    return 0;
  }
  if (errno != ERANGE) return errno;
  // The list can grow between asking for its size and reading it. The read then fails with ERANGE
  // and both steps are repeated with the new size.
  while (true) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size));
    // An empty list must stop here, since a read with a zero size would only ask for the length
    // again.
    if (size == 0) return 0;
    const ssize_t got = ::llistxattr(path.c_str(), out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find('\0', start);
    // For "user.a\0user.b\0" this gives two names and no empty third, because start then equals
    // the size. Without a final NUL, end - start is larger than the rest and substr cuts it to
    // what is there.
    names.push_back(list.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

// One attribute's value; errno on failure.
int get_value(const std::string& path, const std::string& name, std::string& out) {
  // Asks for the size and then reads, starting over if the value grew in between. The value may
  // hold NUL bytes, so its length comes from the call.
  while (true) {
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

}  // namespace

// Gives the ACL as it would look with its owners mapped to this system. If nothing changes the
// same pointer comes back, which lets a caller detect that by comparing pointers.
std::shared_ptr<const AccessControlLists> acl_as_written(const std::shared_ptr<const AccessControlLists>& acl) {
  if (!acl || acl->is_basic()) return acl;
  bool changed = false;
  auto map_list = [&](const AclEntries& list) -> AclEntries {
    // An absent list stays absent and does not become an empty one.
    if (!list) return list;
    std::vector<AclEntry> out;
    for (const AclEntry& e : *list) {
      if (e.tag != 'u' && e.tag != 'g') {
        out.push_back(e);
        continue;
      }
      const AclOwner owner = e.owner.value_or(AclOwner{});
      const std::optional<std::int64_t> id = map_acl_owner(owner, e.tag == 'u');
      if (!id) {
        // A dropped entry counts as a change even when the remaining entries are the same.
        changed = true;
        continue;
      }
      std::optional<std::string> name = e.tag == 'u' ? utils::uid2uname(static_cast<uid_t>(*id))
                                                     : utils::gid2gname(static_cast<gid_t>(*id));
      AclEntry mapped = e;
      mapped.owner = AclOwner{id, name};
      // The whole owner is compared, id and name. An owner {1000, web} mapped to {33, web} is a
      // change, and so is one stored by name alone, since mapping fills in its id.
      changed = changed || !(mapped.owner == e.owner);
      out.push_back(std::move(mapped));
    }
    return out;
  };
  AclEntries access = map_list(acl->access());
  AclEntries defaults = map_list(acl->default_acl());
  if (!changed) return acl;
  return std::make_shared<AccessControlLists>(std::move(access), std::move(defaults));
}

// nullopt means that no local owner was found; build_acl and acl_as_written then leave the entry
// out.
std::optional<std::int64_t> map_acl_owner(const AclOwner& owner, bool user) {
  return user ? fs::map_acl_user(owner.id, owner.name) : fs::map_acl_group(owner.id, owner.name);
}

std::shared_ptr<const AccessControlLists> read_acl(const RPath& rp) {
  struct Forget {
    ~Forget() { last_listing_state().valid = false; }
  } forget;
  if (rp.issym() || !rp.lstat()) return blank_acl();
  // Most files have nothing beyond their permission bits: a look or two decides it.
  const std::string named = confined_library_path(rp.path);
  if (surely_absent(named, ACCESS_XATTR, Listed::by_read_ea) &&
      (!rp.isdir() || surely_absent(named, DEFAULT_XATTR, Listed::by_read_ea)))
    return blank_acl();
  AclEntries access = read_list(rp, ACL_TYPE_ACCESS, "");
  AclEntries dflt;
  if (rp.isdir()) {
    dflt = read_list(rp, ACL_TYPE_DEFAULT, "default ");
    if (dflt && dflt->empty()) dflt.reset();
  }
  return std::make_shared<AccessControlLists>(std::move(access), std::move(dflt));
}

void write_acl(const RPath& rp, const AccessControlLists& acl, bool map_names) {
  struct Forget {
    ~Forget() { last_listing_state().valid = false; }
  } forget;
  if (rp.issym() || !rp.lstat()) return;
  // Without access entries the permission bits (already set) are the whole ACL; setting
  // them as an ACL drops any extended entries the file had.
  const bool is_dir = rp.isdir();
  // Nothing to take away from a file that holds no extended ACL. Attributes are written
  // before the ACL, so write_ea's listing of the names usually answers that.
  const std::string named = confined_library_path(rp.path);
  const LastListing& last = last_listing_state();
  const Listed listed = last.inode == rp.data.inode && last.device == rp.data.devloc ? Listed::by_write_ea : Listed::ask;
  if (!has_entries(acl.access()) && !has_entries(acl.default_acl()) && surely_absent(named, ACCESS_XATTR, listed) &&
      (!is_dir || surely_absent(named, DEFAULT_XATTR, listed)))
    return;
  // libacl follows a final link: inside a confined tree it is given the entry itself.
  const HeldEntry held(rp.path);
  if (held.error()) {
    Log("Unable to set ACL on path " + rp.str() + " due to exception '" + exception_text(held.error(), rp.path) + "'",
        log_level::INFO);
    return;
  }
  const char* target = held.path().c_str();
  AclHandle access(nullptr);
  if (has_entries(acl.access())) {
    AclHandle built = build_acl(*acl.access(), map_names);
    std::swap(*access.ptr(), *built.ptr());
  } else {
    struct stat st;
    if (::stat(target, &st) != 0) {
      Log("Unable to set ACL on path " + rp.str() + " due to exception '" + exception_text(errno, rp.path) + "'",
          log_level::INFO);
      return;
    }
    *access.ptr() = ::acl_from_mode(st.st_mode);
  }
  if (!access || ::acl_set_file(target, ACL_TYPE_ACCESS, access.get()) != 0) {
    Log("Unable to set ACL on path " + rp.str() + " due to exception '" + exception_text(errno, rp.path) + "'",
        log_level::INFO);
    return;
  }
  if (!is_dir) return;
  if (has_entries(acl.default_acl())) {
    AclHandle dflt = build_acl(*acl.default_acl(), map_names);
    if (::acl_set_file(target, ACL_TYPE_DEFAULT, dflt.get()) != 0)
      Log("Unable to set ACL on path " + rp.str() + " due to exception '" + exception_text(errno, rp.path) + "'",
          log_level::INFO);
  } else if (::acl_delete_def_file(target) != 0 && errno != ENOTSUP) {
    Log("Unable to set ACL on path " + rp.str() + " due to exception '" + exception_text(errno, rp.path) + "'",
        log_level::INFO);
  }
}

std::shared_ptr<const ExtendedAttributes> read_ea(const RPath& rp) {
  last_listing_state().valid = false;
  if (rp.issock() || rp.isfifo() || !rp.lstat()) return blank_ea();
  std::string& list = last_listing_state().names;
  const std::string named = confined_library_path(rp.path);
  const EaNamesOffer* ahead = EaNamesOffer::for_path(rp.path);
  if (ahead) list = ahead->names();
  if (const int err = ahead ? ahead->error() : list_names(named, list)) {
    if (err == EOPNOTSUPP || err == EPERM || err == ETXTBSY) return blank_ea();
    if (err == EACCES || err == ENOENT || err == ELOOP) {
      Log("Listing extended attributes of path " + rp.str() + " produced exception '" +
              exception_text(err, rp.path) + "', ignored",
          log_level::INFO);
      return blank_ea();
    }
    throw utils::OSError(err, rp.path);
  }
  last_listing_state().path = named;
  last_listing_state().valid = true;
  last_listing_state().written = false;
  ExtendedAttributes::Map attrs;
  for (const std::string& name : split_names(list)) {
    if (name.starts_with("system.")) continue;
    if (name == "com.apple.ResourceFork" && !rp.isdir()) continue;
    std::string value;
    const int err = get_value(named, name, value);
    if (err == ENODATA || err == ERANGE) continue;
    if (err == ENOENT) break;
    if (err) throw utils::OSError(err, rp.path);
    attrs.emplace(name, std::move(value));
  }
  if (attrs.empty()) return blank_ea();
  return std::make_shared<ExtendedAttributes>(std::move(attrs));
}

void write_ea(const RPath& rp, const ExtendedAttributes& ea) {
  last_listing_state().valid = false;
  if (!rp.lstat()) return;
  const std::string named = confined_library_path(rp.path);
  std::string list;
  int err = list_names(named, list);
  const bool listed = err == 0;
  if (err == ENOENT) {
    Log("Unable to clear extended attributes on path " + rp.str() + " due to exception '" +
            exception_text(err, rp.path) + "', ignoring",
        log_level::NOTE);
  } else if (err == 0) {
    for (const std::string& name : split_names(list)) {
      // Attributes of the system (ACLs among them) are not ours to clear.
      if (name.starts_with("system.")) continue;
      if (::lremovexattr(named.c_str(), name.c_str()) == 0) continue;
      err = errno;
      if (err == EPERM || err == EACCES) {
        Log("Not allowed to remove extended attribute " + utils::to_str(name) + " from path " + rp.str(),
            log_level::DEBUG);
        continue;
      }
      if (err == EINVAL || err == ENODATA) continue;
      if (err == EOPNOTSUPP) break;
      if (err == ENOENT) {
        Log("Unable to clear extended attributes on path " + rp.str() + " due to exception '" +
                exception_text(err, rp.path) + "', ignoring",
            log_level::NOTE);
        break;
      }
      Log("Can't remove extended attribute '" + utils::to_str(name) + "' from path '" + rp.str() + "'",
          log_level::ERROR);
      throw utils::OSError(err, rp.path);
    }
  } else if (err != EOPNOTSUPP && err != ENOTSUP) {
    throw utils::OSError(err, rp.path);
  }
  // The names of the system's own attributes (ACLs among them) were listed just now and not
  // touched above: they stay known to write_acl, unless this record sets one of them itself.
  bool system_names_known = listed;
  if (system_names_known) {
    std::string kept;
    for (const std::string& name : split_names(list))
      if (name.starts_with("system.")) kept.append(name).push_back('\0');
    last_listing_state().names = std::move(kept);
    last_listing_state().path = named;
    last_listing_state().inode = rp.data.inode;
    last_listing_state().device = rp.data.devloc;
    system_names_known = rp.data.inode.has_value() && rp.data.devloc.has_value();
  }
  for (const auto& [name, value] : ea.attrs()) {
    if (name.starts_with("system.")) system_names_known = false;
    if (::lsetxattr(named.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) continue;
    err = errno;
    if (err == EOPNOTSUPP || err == EPERM || err == EACCES || err == ENOENT || err == EINVAL) {
      Log("Unable to write xattr " + utils::to_str(name) + " to path " + rp.str() + " due to exception '" +
              exception_text(err, rp.path) + "', ignoring",
          log_level::INFO);
      continue;
    }
    throw utils::OSError(err, rp.path);
  }
  last_listing_state().written = true;
  last_listing_state().valid = system_names_known;
}

}  // namespace vantrel::engine::eas_acls
