#pragma once
// Whole-file replacement that readers never see half done: the new content goes to a
// temporary sibling in the target's folder, is synced, and is renamed over the target on
// an explicit commit(). Without commit() the destructor only removes the temporary file,
// so a failed or abandoned write leaves the old file as it was and nothing behind.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::core {

// A file could not be read or written; what() names the file and the system's reason.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& path, const std::string& action, int error_number);
  // The file that the commit replaces (`path` with its links followed).
  const std::string& path() const { return path_; }
  int error_number() const { return errno_; }

 private:
  std::string path_;
  int errno_;
};

class AtomicFile {
 public:
  // Creates the temporary sibling of the file `path` names: when `path` is a symbolic
  // link, of its final target, which the commit replaces (the link stays). Throws
  // FileError (naming that file) when the folder cannot take it. The new file gets the
  // mode of the old one when there is one.
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends to the new content. Throws FileError; the target is untouched.
  void write(std::string_view data);
  // Syncs the new content and renames it over the target. Throws FileError, after which
  // the temporary file is gone and the target untouched. Call at most once.
  void commit();

  // The file that the commit replaces (`path` with its links followed).
  const std::string& path() const { return path_; }

 private:
  void discard() noexcept;

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces the file at `path` with `content` through an AtomicFile.
void write_file_atomically(const std::string& path, std::string_view content);

// Reads the whole content of `path` into `content`; false when there is no such file
// (also when a folder on the way is missing or is a file). Other failures (no access,
// a folder) throw FileError.
bool read_file_if_exists(const std::string& path, std::string& content);

}  // namespace vantrel::core
