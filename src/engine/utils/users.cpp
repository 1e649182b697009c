/*
 * Turns numeric user and group ids into names and back through the reentrant passwd and group
 * calls, and remembers the answers. A retrying helper supplies the scratch buffer for four
 * lambdas, which are bundled into a UserGroupDatabase. The cache consults its maps first, calls
 * the matching lambda on a miss and stores the outcome, absent entries included. One mutex guards
 * all four maps, and the free functions at the end go through a single shared cache.
 */
#include "engine/utils/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel::engine::utils {

namespace {

// Calls a reentrant database query with a buffer that grows while the system asks for more.
template <typename Record, typename Query>
bool query(Query q, Record& rec) {
  std::vector<char> buf(4096);
  for (;;) {
    Record* result = nullptr;
    const int err = q(&rec, buf.data(), buf.size(), &result);
    // ERANGE means the buffer was too small for the entry. The size goes 4096, 16384, 65536 and so
    // on up to 16 MiB (1 << 24); if that is still too small, the lookup counts as failed.
    if (err == ERANGE && buf.size() < (std::size_t{1} << 24)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    // An absent entry is reported as err 0 with a null result, so both must be tested. Callers
    // cannot tell absence from an error.
    return err == 0 && result != nullptr;
  }
}

}  // namespace

// The answers copy what they need before the buffer goes.
UserGroupDatabase system_user_group_database() {
  UserGroupDatabase db;
  db.user_name = [](uid_t uid) -> std::optional<std::string> {
    std::optional<std::string> name;
    passwd rec{};
    // pw_name points into the buffer owned by query(), so the name is copied inside the lambda,
    // while that buffer still exists.
    query([&](passwd* r, char* b, std::size_t n, passwd** res) {
      const int err = ::getpwuid_r(uid, r, b, n, res);
      if (err == 0 && *res) name = r->pw_name;
      return err;
    }, rec);
    return name;
  };
  db.user_id = [](const std::string& user) -> std::optional<uid_t> {
    passwd rec{};
    if (!query([&](passwd* r, char* b, std::size_t n, passwd** res) { return ::getpwnam_r(user.c_str(), r, b, n, res); }, rec))
      return std::nullopt;
    // The id is a plain number inside rec, so it outlives the buffer.
    return rec.pw_uid;
  };
  db.group_name = [](gid_t gid) -> std::optional<std::string> {
    std::optional<std::string> name;
    group rec{};
    query([&](group* r, char* b, std::size_t n, group** res) {
      const int err = ::getgrgid_r(gid, r, b, n, res);
      if (err == 0 && *res) name = r->gr_name;
      return err;
    }, rec);
    return name;
  };
  db.group_id = [](const std::string& grp) -> std::optional<gid_t> {
    group rec{};
    if (!query([&](group* r, char* b, std::size_t n, group** res) { return ::getgrnam_r(grp.c_str(), r, b, n, res); }, rec))
      return std::nullopt;
    return rec.gr_gid;
  };
  return db;
}

UserGroupCache::UserGroupCache(UserGroupDatabase db) : db_(std::move(db)) {}

std::optional<std::string> UserGroupCache::uid2uname(uid_t uid) {
  // Held during the database call too, so two threads missing on the same id do not both ask.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = uid_to_name_.find(uid); it != uid_to_name_.end()) return it->second;
  auto name = db_.user_name ? db_.user_name(uid) : std::nullopt;
  uid_to_name_[uid] = name;
  // try_emplace keeps an earlier entry: if uids 0 and 500 share a name and 0 was looked up first,
  // the name still maps to 0.
  if (name) name_to_uid_.try_emplace(*name, uid);
  return name;
}

std::optional<uid_t> UserGroupCache::uname2uid(const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = name_to_uid_.find(name); it != name_to_uid_.end()) return it->second;
  auto uid = db_.user_id ? db_.user_id(name) : std::nullopt;
  name_to_uid_[name] = uid;
  if (uid) uid_to_name_.try_emplace(*uid, name);
  return uid;
}

std::optional<std::string> UserGroupCache::gid2gname(gid_t gid) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = gid_to_name_.find(gid); it != gid_to_name_.end()) return it->second;
  auto name = db_.group_name ? db_.group_name(gid) : std::nullopt;
  gid_to_name_[gid] = name;
  if (name) name_to_gid_.try_emplace(*name, gid);
  return name;
}

std::optional<gid_t> UserGroupCache::gname2gid(const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = name_to_gid_.find(name); it != name_to_gid_.end()) return it->second;
  auto gid = db_.group_id ? db_.group_id(name) : std::nullopt;
  name_to_gid_[name] = gid;
  if (gid) gid_to_name_.try_emplace(*gid, name);
  return gid;
}

UserGroupCache& user_group_cache() {
  // Built on the first call; the language makes this initialization happen once even with
  // concurrent callers.
  static UserGroupCache cache;
  return cache;
}

std::optional<std::string> uid2uname(uid_t uid) { return user_group_cache().uid2uname(uid); }
std::optional<std::string> gid2gname(gid_t gid) { return user_group_cache().gid2gname(gid); }
std::optional<uid_t> uname2uid(const std::string& name) { return user_group_cache().uname2uid(name); }
std::optional<gid_t> gname2gid(const std::string& name) { return user_group_cache().gname2gid(name); }

}  // namespace vantrel::engine::utils
