#pragma once
// Cached lookups in the system's user and group databases.
//
// Every answer, found or not, is kept for the life of the process in both directions: a
// successful id -> name lookup also records name -> id, and the reverse. So each id or
// name is asked of the database at most once. A cache may be asked from several threads.
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::engine::utils {

// The questions asked of the databases; unknown entries answer nothing.
struct UserGroupDatabase {
  std::function<std::optional<std::string>(uid_t)> user_name;
  std::function<std::optional<uid_t>(const std::string&)> user_id;
  std::function<std::optional<std::string>(gid_t)> group_name;
  std::function<std::optional<gid_t>(const std::string&)> group_id;
};

// The system's databases (getpwuid_r and friends); all empty answers where the system has
// no such databases.
UserGroupDatabase system_user_group_database();

class UserGroupCache {
 public:
  explicit UserGroupCache(UserGroupDatabase db = system_user_group_database());

  std::optional<std::string> uid2uname(uid_t uid);
  std::optional<std::string> gid2gname(gid_t gid);
  std::optional<uid_t> uname2uid(const std::string& name);
  std::optional<gid_t> gname2gid(const std::string& name);

 private:
  std::mutex mutex_;
  UserGroupDatabase db_;
  std::map<uid_t, std::optional<std::string>> uid_to_name_;
  std::map<std::string, std::optional<uid_t>> name_to_uid_;
  std::map<gid_t, std::optional<std::string>> gid_to_name_;
  std::map<std::string, std::optional<gid_t>> name_to_gid_;
};

// The process-wide cache over the system's databases.
UserGroupCache& user_group_cache();
std::optional<std::string> uid2uname(uid_t uid);
std::optional<std::string> gid2gname(gid_t gid);
std::optional<uid_t> uname2uid(const std::string& name);
std::optional<gid_t> gname2gid(const std::string& name);

}  // namespace vantrel::engine::utils
