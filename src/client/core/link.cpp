// Linking this computer to a server: the web application registers our key and tells us
// the server's SSH address and identity; an engine test over SSH proves they work.
#include <filesystem>
#include <regex>
#include <system_error>

#include "client/core/atomic_file.h"
#include "client/core/controller.h"
#include "client/core/corbisk.h"
#include "client/core/errors.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"

namespace vantrel::core {

namespace {

// Whether the user's repositories hold `name`, or a per-drive repository "name/X" of it.
bool repository_exists(const nlohmann::json& user, const std::string& name) {
  // A missing or null list counts as no repositories, while one of the wrong shape throws, so a
  // garbled answer is not taken for a free name.
  auto repos = user.find("repos");
  if (repos == user.end() || repos->is_null()) return false;
  if (!repos->is_array()) throw HttpBadAnswer("the current user's `repos` is not a list");
  for (const nlohmann::json& repo : *repos) {
    if (!repo.is_object()) throw HttpBadAnswer("a repository of the current user is not an object");
    auto found = repo.find("name");
    if (found == repo.end() || !found->is_string()) continue;
    const std::string& text = found->get_ref<const std::string&>();
    // The slash keeps longer names apart: for "pc", both "pc" and "pc/C" match but "pc2" does not.
    if (text == name || text.rfind(name + "/", 0) == 0) return true;
  }
  return false;
}

std::string text_field(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    throw HttpBadAnswer(std::string("the server information has no text `") + key + "`");
  return found->get<std::string>();
}

bool exists(const std::string& path) {
  // symlink_status does not follow links, so a dangling link still counts as existing. A path
  // whose status cannot be determined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string read_public_key(const std::string& path) {
  std::string key;
  if (!read_file_if_exists(path, key)) throw std::runtime_error("no public key at " + path);
  return key;
}

// A new key pair at the two paths; a folder that refuses it is the user's to fix, reported
// as a failure on the client's files.
void make_identity(const std::string& public_key, const std::string& private_key) {
  try {
    platform::ssh_keygen(public_key, private_key);
  } catch (const std::system_error& e) {
    // These two categories carry operating system error numbers, the kind of value passed to
    // FileError below; a system_error of another category goes on unchanged.
    if (e.code().category() != std::generic_category() && e.code().category() != std::system_category()) throw;
    throw FileError(private_key, "write the key", e.code().value());
  }
}

}  // namespace

bool is_valid_repository_name(const std::string& name) {
  // The first character must be a letter or digit: "-pc" fails, "pc-1.home" passes. A slash is
  // refused, so a chosen name cannot look like a per-drive "name/X".
  static const std::regex rule("^[a-zA-Z0-9][a-zA-Z0-9\\-\\.]*$");
  return !name.empty() && std::regex_match(name, rule);
}

void Backup::link(const std::string& url, const std::string& username, const std::string& password,
                  const std::string& repository, bool force, http::Limits limits) const {
  if (!is_valid_repository_name(repository))
    throw InvalidRepositoryName("repository must only contains letters, numbers, dash (-) and dot (.)");
  try {
    Corbisk web(url, username, password, limits);
    web.check();

    // The list is fetched and checked even with force, which only lifts the refusal of a name
    // already in use.
    if (repository_exists(web.get_current_user(), repository) && !force)
      throw RepositoryNameExistsError(repository);

    // Our identity: made when there is none, made again once when the server refuses it.
    if (!exists(public_key_file_) && !exists(private_key_file_)) {
      log::debug("generating identity");
      make_identity(public_key_file_, private_key_file_);
    }
    try {
      // A missing public key file throws here too, so a private key found alone also ends in the
      // handler that makes a new pair.
      const std::string key = read_public_key(public_key_file_);
      log::info("exchanging identity with vantrel server");
      web.add_ssh_key(repository, key);
    } catch (const std::exception& e) {
      log::debug(std::string("identity refused: ") + e.what());
      log::info("generating new identity");
      make_identity(public_key_file_, private_key_file_);
      const std::string key = read_public_key(public_key_file_);
      log::info("exchanging new identity with vantrel server");
      web.add_ssh_key(repository, key);
    }

    const nlohmann::json info = web.get_vantrel_info();
    // Both fields are read before known hosts and settings are written, so an incomplete answer
    // leaves those as they were.
    const std::string identity = text_field(info, "identity");
    const std::string remotehost = text_field(info, "remotehost");
    write_file_atomically(known_hosts_file_, identity);

    Settings settings = get_settings();
    settings.set_username(username);
    settings.set_repositoryname(repository);
    settings.set_remotehost(remotehost);
    settings.set_remoteurl(url);
    settings.set_schedule(Settings::DAILY);
    // Stays false until the connection is proven: when test_server() throws, the new address is
    // already saved but the client does not count as configured.
    settings.set_configured(false);
    settings.save();

    test_server();

    Patterns patterns = get_patterns();
    // Judged by roots, not entries: on Windows a list with no include starting with a drive gives
    // no run, so it is replaced too. Other existing patterns survive a new link.
    if (patterns.group_by_roots().empty()) {
      patterns.defaults();
      patterns.save();
    }
    // The old status file is not read, so a malformed one cannot stop the linking.
    Status status(status_file_, Status::Load::defaults_only);
    status.clear();
    status.save();

    // Taken anew because save() rewrites the whole file, and the earlier copy would undo whatever
    // was stored in between.
    settings = get_settings();
    settings.set_configured(true);
    settings.set_linked_at(Datetime());
    settings.save();
  } catch (const HttpBadUrl&) {
    throw HttpInvalidUrlError(url);
  } catch (const HttpUnreachable& e) {
    log::info(std::string("http connection error: ") + e.what());
    throw HttpConnectionError(url);
  } catch (const HttpStatusError& e) {
    log::info(e.what());
    if (e.status() == 401 || e.status() == 403) throw HttpAuthenticationError(e.what());
    throw HttpServerError(e.what());
  }
}

}  // namespace vantrel::core
