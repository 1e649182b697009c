/*
 * Implements records that pair a path with cached attributes: the base class holds an index, data
 * and perhaps an attached stream, while the derived class adds a connection and a location.
 * File-system work goes through the ops functions with the record's connection, so the same
 * methods serve local and remote files. Methods that change a file then update the cached data, by
 * a fresh query or by storing the new value, and later checks such as lstat() read that cache and
 * not the disk. New records come from derived(), which recomputes the path and, unless given
 * attributes, queries them. Temporary names draw on one process-wide counter.
 */
#include "engine/files/rpath.h"
#include "engine/files/quoting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/core/confined.h"
#include "engine/core/globals.h"
#include "engine/files/rpath_internal.h"
#include "engine/utils/safe_text.h"

// The device-number macro of libc, as a function; the macro "makedev" would otherwise
// swallow RPath::makedev.
#include <sys/sysmacros.h>
namespace {
// Has to stand before the #undef lines, since it needs the macro; after them, makedev, major and
// minor are ordinary names that the member function can use.
dev_t dev_make(std::int64_t ma, std::int64_t mi) {
  return makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi));
}
}  // namespace
#undef makedev
#undef major
#undef minor

namespace vantrel::engine {

using detail::base_of;
using detail::conn_text;
using detail::is_local_connection;
using detail::octal;
using detail::quote;
using detail::throw_os_error;
namespace ops = detail::ops;
using utils::to_str;

// --- helpers shared with the other sources of the path records ------------------------------

namespace detail {

bool is_local_connection(const Connection* conn) {
  // A null connection counts as local, so records made without one work in this process.
  return conn == nullptr || conn == globals().local_connection.get();
}

std::string conn_text(const Connection* conn) {
  if (is_local_connection(conn)) return "LocalConnection";
  for (const auto& [number, c] : globals().connection_dict)
    if (c.get() == conn) return "PipeConnection(" + std::to_string(number) + ")";
  return "Connection";
}

std::string octal(std::uint32_t v) {
  // A 32-bit value needs at most 11 octal digits, so 16 bytes hold it with its terminator; 0755
  // gives "755".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

[[noreturn]] void throw_os_error(const std::string& path, const std::string& path2) {
  // The error is built from errno, so call this directly after the failed system call, before
  // anything else can change it.
  throw os_error_from_errno(path, path2);
}

std::string quote(const std::string& bytes) {
  std::string out(1, '\'');
  out += to_str(bytes);
  out += '\'';
  return out;
}

const std::string& base_of(const RPath& rp) {
  // Records from without_base have no base and stop here when asked for a parent, child or
  // sibling. The returned reference lives only as long as rp.
  if (!rp.base) throw InternalError("Path record without base: " + rp.repr());
  return *rp.base;
}

}  // namespace detail

namespace {

// Whether the process may read rp, for setdata_local (no file-system query).
bool owner_class_allows(const RPath& rp, std::uint32_t owner_bit, std::uint32_t group_bit, std::uint32_t other_bit) {
  const std::uint32_t perms = rp.getperms();
  // The first class that applies decides alone, as in the kernel: an owner facing mode 0077 is
  // refused although group and others are allowed. Since isowner() holds for uid 0, that user is
  // judged by the owner bits too.
  if (rp.isowner()) return (perms & owner_bit) == owner_bit;
  if (rp.isgroup()) return (perms & group_bit) == group_bit;
  return (perms & other_bit) == other_bit;
}

// Number for the next temporary name; temp_rpath_in uses and advances it, and the temp_index
// functions read and set it.
std::int64_t temp_counter = 0;

// Joins with single separators: "/a" with {"b", "c"} gives "/a/b/c", "/" with {"b"} gives "/b",
// and an empty base adds no leading slash. An empty index returns the base untouched.
std::string join_index(const std::string& base, const Index& index) {
  if (index.empty()) return base;
  std::size_t n = base.size();
  for (const auto& c : index) n += c.size() + 1;
  std::string out;
  out.reserve(n);
  out = base;
  for (const auto& c : index) {
    // An absolute component discards everything before it, so "/a" with {"/b"} gives "/b".
    if (!c.empty() && c.front() == '/') out.clear();
    else if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

}  // namespace

// --- RORPath -----------------------------------------------------------------------------------

// The attached stream, shared by copies of a record; closing it clears the open flag.
class RORPath::AttachedFile : public File {
 public:
  explicit AttachedFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  std::size_t read_into(char* buf, std::size_t n) override { return file_->read_into(buf, n); }
  void write(std::string_view data) override { file_->write(data); }
  CloseValue close() override {
    // Cleared before the inner close, so the record can be opened again even when that close
    // throws.
    opened = false;
    return file_->close();
  }
  std::optional<int> fileno() const override { return file_->fileno(); }
  File* inner_file() override { return file_.get(); }
  bool thread_movable() const override { return file_->thread_movable(); }

  // Set by RORPath::open. It lives in the shared wrapper, so opening the stream through one copy
  // of a record blocks the other copies until it is closed.
  bool opened = false;

 private:
  std::unique_ptr<File> file_;
};

Index RORPath::get_safeindex() const {
  Index out;
  out.reserve(index.size());
  for (const auto& c : index) out.push_back(to_str(c));
  return out;
}

bool RORPath::set_sha1(std::string digest) {
  // Compared before the move empties digest. A first digest counts as a change.
  const bool changed = !data.sha1 || *data.sha1 != digest;
  data.sha1 = std::move(digest);
  return changed;
}

std::string RORPath::get_resource_fork() { return data.resourcefork ? *data.resourcefork : std::string(); }

// A plain record has no file to read from, so a missing ACL is filled with the hook's empty one
// for this index and kept. Without a hook the answer stays null. The two getters below work alike,
// and RPath replaces them with versions that read the file.
AttrRecordPtr RORPath::get_acl() {
  if (!data.acl && path_record_hooks().empty_acl) data.acl = path_record_hooks().empty_acl(index);
  return data.acl;
}
AttrRecordPtr RORPath::get_ea() {
  if (!data.ea && path_record_hooks().empty_ea) data.ea = path_record_hooks().empty_ea(index);
  return data.ea;
}
AttrRecordPtr RORPath::get_win_acl() {
  if (!data.win_acl && path_record_hooks().empty_win_acl) data.win_acl = path_record_hooks().empty_win_acl(index);
  return data.win_acl;
}

// Forgets attributes and stream but keeps the index. The stream is released here without being
// drained or explicitly closed.
void RORPath::zero() {
  data = AttributeDict{};
  file_.reset();
}

void RORPath::make_zero_dir(const RORPath& dir_rp) {
  // Takes the attributes only; this record keeps its own index. The mode is then forced to 0700,
  // so 0555 in dir_rp becomes 0700 here.
  data = dir_rp.data;
  data.perms = 0700;
}

void RORPath::setfile(std::unique_ptr<File> file) {
  if (file_) throw InternalError("Can't assign twice a file.");
  file_ = std::make_shared<AttachedFile>(std::move(file));
}

void RORPath::replace_opened_file(std::unique_ptr<File> file) {
  if (!file_) throw RPathException("No file attached to " + repr());
  // A new wrapper starts with its open flag clear, so the record can be opened again even if the
  // old stream was open. Copies made earlier keep the old wrapper.
  file_ = std::make_shared<AttachedFile>(std::move(file));
}

bool RORPath::file_thread_movable() const { return file_ && file_->thread_movable(); }

// Hands out the attached stream itself, not a duplicate, so its read position is shared. The
// caller must close it before the next open.
std::shared_ptr<File> RORPath::open(std::string_view mode) {
  if (mode != "rb") throw RPathException("Bad mode " + std::string(mode));
  if (!file_) throw RPathException("No file attached to " + repr());
  if (file_->opened) throw RPathException("Attempt to open same file twice");
  file_->opened = true;
  return file_;
}

void RORPath::close_if_necessary() {
  if (!file_) return;
  std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(globals().blocksize)]);
  // Reads the stream to its end and discards the bytes before closing, whether or not anyone had
  // opened it. The wrapper stays attached afterwards.
  while (file_->read_into(buf.get(), static_cast<std::size_t>(globals().blocksize)) != 0) {
  }
  file_->close();
}

bool RORPath::operator==(const RORPath& other) const { return index == other.index && data.equal(other.data); }

// The comparison has a direction: this record is the source and other is the result, so owner and
// ACL are mapped on this side only.
bool RORPath::equal_loose(const RORPath& other) const {
  // Other is the file as written here: its ACL holds this record's entries as mapped.
  const AttrRecordPtr mapped_acl = data.acl && path_record_hooks().map_acl && globals().acls_write.value_or(false)
                                       ? path_record_hooks().map_acl(data.acl)
                                       : data.acl;
  // Compares pointers, not contents: only when the hook returned a different record is the
  // attribute set copied to carry the mapped ACL.
  if (mapped_acl != data.acl) {
    AttributeDict mapped = data;
    mapped.acl = mapped_acl;
    if (!mapped.equal_loose(other.data)) return false;
  } else if (!data.equal_loose(other.data)) {
    return false;
  }
  // Owners count only for existing entries that are not links, and only when ownership is being
  // changed. If the hook maps uid 1000 to 0, other must show 0; a missing id on either side means
  // unequal.
  if (data.exists() && !issym() && globals().change_ownership.value_or(false)) {
    std::optional<std::pair<std::int64_t, std::int64_t>> mapped;
    if (path_record_hooks().map_owner) mapped = path_record_hooks().map_owner(*this);
    else if (data.uid && data.gid) mapped.emplace(*data.uid, *data.gid);
    if (!mapped || !other.data.uid || !other.data.gid) return false;
    return mapped->first == *other.data.uid && mapped->second == *other.data.gid;
  }
  return true;
}

std::string RORPath::str() const { return to_str(get_indexpath()); }

std::string RORPath::repr() const { return "RORPath(index=" + quote(get_indexpath()) + ", data=" + data.display() + ")"; }

// --- RPath -------------------------------------------------------------------------------------

RPath::RPath(Connection* conn_in, std::string base_in, Index index_in, std::optional<AttributeDict> data_in)
    : RORPath(std::move(index_in)), conn(conn_in), base(std::move(base_in)) {
  // Must come before setdata(), which queries this path. When the caller supplies attributes, no
  // query is made.
  path = join_index(*base, index);
  if (data_in) data = std::move(*data_in);
  else setdata();
}

// Leaves path empty as well as base, so the caller has to assign path before any file operation,
// as the resource-fork methods do.
RPath RPath::without_base(Connection* conn_in, Index index_in, AttributeDict data_in) {
  RPath rp;
  rp.conn = conn_in;
  rp.index = std::move(index_in);
  rp.data = std::move(data_in);
  return rp;
}

bool RPath::is_local() const { return is_local_connection(conn); }

void RPath::setdata() {
  // The first call fills in the basic attributes; the second is made only for an entry that
  // exists.
  ops::make_file_dict(conn, path, data);
  if (data.exists()) ops::setdata_local(conn, *this);
}

namespace {
// Quotes each component on its own and leaves base as it is. With ":" in the quoted set, "/r" and
// {"a:b"} give "/r/a;058b".
std::string quoted_join(const std::string& base, const Index& index) {
  Index stored;
  stored.reserve(index.size());
  for (const auto& c : index) stored.push_back(quoting::quote(c));
  return join_index(base, stored);
}
}  // namespace

// Common maker of related records. For a quoted record the index keeps the source names and only
// path holds the stored ones, so path must be rebuilt here before setdata() looks at the disk.
RPath RPath::derived(std::string new_base, Index new_idx, std::optional<AttributeDict> new_data) const {
  if (!quoted) return RPath(conn, std::move(new_base), std::move(new_idx), std::move(new_data));
  RPath rp;
  rp.conn = conn;
  rp.base = std::move(new_base);
  rp.index = std::move(new_idx);
  rp.quoted = true;
  rp.path = quoted_join(*rp.base, rp.index);
  if (new_data) rp.data = std::move(*new_data);
  else rp.setdata();
  return rp;
}

RPath RPath::get_quoted() const {
  RPath rp = *this;
  rp.quoted = true;
  // The flag alone would leave path unquoted; derived() recomputes it and reads the attributes of
  // the entry found there.
  return rp.derived(base_of(*this), index);
}

RPath RPath::newpath(std::string new_path, Index new_idx) const { return derived(std::move(new_path), std::move(new_idx)); }

RPath RPath::append(std::string_view component) const {
  Index idx;
  idx.reserve(index.size() + 1);
  idx = index;
  idx.emplace_back(component);
  return derived(base_of(*this), std::move(idx));
}

RPath RPath::append(const Index& components) const {
  Index idx = index;
  idx.insert(idx.end(), components.begin(), components.end());
  return derived(base_of(*this), std::move(idx));
}

// Folds ext into the base instead of the index: base "/r" with ext "a/b" gives base "/r/a/b", and
// new_idx then starts from there.
RPath RPath::append_path(std::string_view ext, Index new_idx) const {
  if (!quoted) return derived(path_join(base_of(*this), ext), std::move(new_idx));
  Index parts;
  for (std::size_t start = 0; start <= ext.size();) {
    std::size_t slash = ext.find('/', start);
    if (slash == std::string_view::npos) slash = ext.size();
    // Empty pieces are dropped, so "a//b/" yields "a" and "b". The loop ends because start moves
    // one past the end after the last piece.
    if (slash > start) parts.emplace_back(ext.substr(start, slash - start));
    start = slash + 1;
  }
  return derived(quoted_join(base_of(*this), parts), std::move(new_idx));
}

RPath RPath::new_index(Index new_idx) const { return derived(base_of(*this), std::move(new_idx)); }

// Makes the record without touching the file system, for callers that query later or create the
// entry themselves.
RPath RPath::new_index_empty(Index new_idx) const { return derived(base_of(*this), std::move(new_idx), AttributeDict{}); }

RPath RPath::get_parent_rp() const {
  // With an index, the parent is the same base with one component fewer. Without one, the base
  // itself moves up: "/a" and "/" both give "/", and "a" gives ".".
  if (!index.empty()) return new_index(Index(index.begin(), index.end() - 1));
  std::string dir = dirsplit().first;
  return newpath(dir.empty() ? std::string("/") : dir);
}

namespace {
// Works on text alone: "/a//./b/" becomes "/a/b" and an empty path ".", while ".." is kept because
// removing it could change the target across a link. Two leading slashes survive only before a
// letter or digit.
std::string normalize_path(const std::string& p) {
  std::string prefix;
  if (p.size() > 2 && p[0] == '/' && p[1] == '/' && std::isalnum(static_cast<unsigned char>(p[2]))) prefix = "//";
  else if (!p.empty() && p[0] == '/') prefix = "/";
  std::string out = prefix;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const std::string_view comp(p.data() + start, slash - start);
    if (!comp.empty() && comp != ".") {
      // The prefix already ends in a slash, so a separator is due only once a component follows
      // it.
      if (out.size() > prefix.size()) out += '/';
      out += comp;
    }
    start = slash + 1;
  }
  return out.empty() ? std::string(".") : out;
}
}  // namespace

RPath RPath::normalize() const {
  std::string normed = normalize_path(path);
  // An unchanged path returns a copy with its cached attributes and saves the query newpath()
  // would make.
  if (normed == path) return *this;
  return newpath(std::move(normed));
}

// "/a/b" splits into "/a" and "b", and "b" into "." and "b". For "/b" the directory part is empty,
// which callers must turn into "/".
std::pair<std::string, std::string> RPath::dirsplit() const {
  const std::string normed = normalize_path(path);
  const std::size_t slash = normed.rfind('/');
  std::pair<std::string, std::string> split =
      slash == std::string::npos ? std::pair<std::string, std::string>{".", normed}
                                 : std::pair<std::string, std::string>{normed.substr(0, slash), normed.substr(slash + 1)};
  // The name returned is the source name: taken from the index if there is one, else recovered by
  // unquoting the stored one. The directory part stays as stored.
  if (quoted) split.second = index.empty() ? quoting::unquote(split.second) : index.back();
  return split;
}


std::vector<std::string> RPath::listdir() const {
  std::vector<std::string> names;
  listdir_each([&](std::string_view name) { names.emplace_back(name); });
  return names;
}

void RPath::listdir_each(const std::function<void(std::string_view)>& each) const { listdir_each(-1, each); }

void RPath::listdir_each(int dirfd, const std::function<void(std::string_view)>& each) const {
  // A descriptor means something only in this process, so for a remote record it is ignored and
  // the directory is listed by path.
  const bool at_fd = dirfd >= 0 && is_local();
  auto list = [&](const std::function<void(std::string_view)>& f) {
    if (at_fd) ops::read_dir_names_at(dirfd, path, f);
    else ops::listdir_each(conn, path, f);
  };
  if (!quoted) return list(each);
  list([&](std::string_view name) {
    // The try block covers one entry, so a name that does not unquote is logged and the listing
    // goes on.
    try {
      std::string source = quoting::unquote(std::string(name));
      // A crafted entry (";046;046", "a;047b") must not become a step out of the directory.
      if (source.empty() || source == "." || source == ".." || source.find_first_of(std::string("/\0", 2)) !=
                                                                     std::string::npos)
        throw quoting::QuotingException("Quoted name is no file name: '" + std::string(name) + "'");
      each(source);
    } catch (const quoting::QuotingException& e) {
      // Not written by a session of this repository: left where it is.
      Log("Ignoring " + to_str(path_join(path, std::string(name))) + ": " + e.what(), log_level::WARNING);
    }
  });
}

void RPath::chmod(std::uint32_t perms, int loglevel) {
  const auto mask = static_cast<std::uint32_t>(globals().permission_mask);
  try {
    ops::chmod(conn, path, perms & mask);
  } catch (const OSError& e) {
#ifdef EFTYPE
    const bool bad_type = e.error_number() == EFTYPE;
#else
    // Without EFTYPE there is no number to test, so the error is recognised by its message.
    const bool bad_type = e.message() == "Inappropriate file type or format";
#endif
    if (!bad_type || isdir()) throw;
    // 06777 keeps set-uid, set-gid and the nine permission bits and drops the sticky bit: 01755 is
    // retried as 0755. Directories do not get here, as the error is re-thrown for them.
    const std::uint32_t without_sticky = perms & 06777;
    Log("Unable to set permissions of path " + str() + " to " + octal(perms) +
            " - trying again without sticky bit (" + octal(without_sticky) + ")",
        loglevel);
    ops::chmod(conn, path, without_sticky & mask);
  }
  // The record stores perms as requested, before the permission mask and also after the retry.
  data.perms = perms;
}

void RPath::settime(std::int64_t atime, std::int64_t mtime) {
  try {
    ops::utime(conn, path, atime, mtime);
  } catch (const OSError& e) {
    if (e.error_number() != EOVERFLOW) throw;
    Log("Cannot change times of path " + str() + " to times (" + std::to_string(atime) + ", " +
            std::to_string(mtime) + ") - problem is probably 64->32bit conversion",
        log_level::WARNING);
    // Leaves the cached times alone, since the file did not get the new ones.
    return;
  }
  data.atime = atime;
  data.mtime = mtime;
}

void RPath::setmtime(std::int64_t mtime) {
  if (mtime < 0)
    Log("Modification time " + std::to_string(mtime) + " of path " + str() + " isbefore 1970", log_level::WARNING);
  try {
    // The call sets both times, so the access time becomes now; only the modification time is
    // stored in the record.
    ops::utime(conn, path, static_cast<std::int64_t>(std::time(nullptr)), mtime);
  } catch (const OSError& e) {
    if (e.error_number() != EOVERFLOW) throw;
    Log("Cannot change path " + str() + " to modified time " + std::to_string(mtime) +
            " - problem is probably 64->32bit conversion",
        log_level::WARNING);
    return;
  }
  data.mtime = mtime;
}

void RPath::chown(std::int64_t uid, std::int64_t gid) {
  // chown follows a link and would change its target, so links take lchown. A negative id leaves
  // that owner or group as it is, hence the two tests below.
  if (issym()) ops::lchown(conn, path, uid, gid);
  else ops::chown(conn, path, uid, gid);
  if (uid >= 0) data.uid = uid;
  if (gid >= 0) data.gid = gid;
}

void RPath::mkdir() {
  ops::mkdir(conn, path);
  setdata();
}

void RPath::makedirs() {
  ops::makedirs(conn, path);
  setdata();
}

void RPath::rmdir() {
  // Widens the mode first. If the directory is not empty and rmdir fails, delete_ goes on to
  // rmtree with the owner already having full access. The cached data is cleared only on success.
  ops::chmod(conn, path, 0700);
  ops::rmdir(conn, path);
  data = AttributeDict{};
}

namespace {
void expect_type(const RPath& rp, FileType type, bool with_period) {
  // Reads the cached type, so callers run setdata() first to learn what the file system really
  // made.
  if (rp.lstat() == type) return;
  throw RPathException("Type of '" + rp.repr() + "' isn't '" + file_type_name(type) + "'" + (with_period ? "." : ""));
}
}  // namespace

void RPath::symlink(const std::string& target) {
  ops::symlink(conn, target, path);
  setdata();
  expect_type(*this, FileType::sym, true);
}

void RPath::hardlink(const std::string& target_path) {
  ops::link(conn, target_path, path);
  setdata();
}

void RPath::mkfifo() {
  ops::mkfifo(conn, path);
  setdata();
  expect_type(*this, FileType::fifo, false);
}

void RPath::mksock() {
  ops::make_socket_local(conn, *this);
  setdata();
  expect_type(*this, FileType::sock, false);
}

void RPath::touch() {
  // Opening with "wb" creates the file or empties an existing one.
  open("wb")->close();
  setdata();
  expect_type(*this, FileType::reg, false);
}

void RPath::makedev(char kind, std::int64_t major, std::int64_t minor) {
  std::uint32_t mode;
  if (kind == 'c') mode = S_IFCHR | 0600;
  else if (kind == 'b') mode = S_IFBLK | 0600;
  else throw RPathException("Device type '" + std::string(1, kind) + "' of '" + repr() + "' isn't 'c' or 'b'");
  try {
    ops::mknod(conn, path, mode, dev_make(major, minor));
  } catch (const OSError& e) {
    Log("Unable to mknod device file '" + str() + "' due to exception '" + e.what() + "', using touch instead",
        log_level::INFO);
    // When the node can't be made, for instance for want of privilege, an empty regular file takes
    // its place. The setdata() below then records the type that really exists.
    touch();
  }
  setdata();
}

void RPath::delete_() {
  Log("Deleting (recursively) path " + str(), log_level::DEBUG);
  if (isdir()) {
    try {
      // Enough for an empty directory; any OSError leads to the recursive removal.
      rmdir();
    } catch (const OSError&) {
      if (globals().fsync_directories.value_or(false)) fsync();
      ops::rmtree(conn, path);
    }
  } else {
    try {
      ops::unlink(conn, path);
    } catch (const OSError& e) {
      // Only a permission failure earns a second try after chmod; other errors pass on.
      if (e.error_number() != EPERM && e.error_number() != EACCES) throw;
      ops::chmod(conn, path, 0700);
      ops::unlink(conn, path);
    }
  }
  setdata();
}

namespace {

// Copies stream into out, a file just opened for rp, and closes both: the stream's close value.
CloseValue copy_into(RPath& rp, File& stream, File& out) {
  copyfileobj(stream, out);
  start_writeback(out);
  try {
    out.close();
  } catch (const Error& e) {
    // A failed close may mean data was not written. As RPathException it counts as a per-file
    // error in catch_error, whatever the cause underneath.
    throw RPathException(std::string("Error closing file: ") + e.what());
  }
  // Runs after out is closed, so the size read is the final one. The source stream is closed last
  // because its close value is the result.
  rp.setdata_lstat();
  return stream.close();
}

}  // namespace

CloseValue RPath::write_from_fileobj(File& stream, Compression compression) {
  // Tests the cached type, so the record must be up to date; "wb" would empty a file that appeared
  // since.
  if (lstat() != FileType::none) throw InternalError("File '" + repr() + "' already exists");
  auto out = open("wb", compression);
  return copy_into(*this, stream, *out);
}

CloseValue RPath::create_from_fileobj(File& stream) {
  // "xb" makes creation fail if the entry exists, whatever the cached attributes say, and so needs
  // no check beforehand.
  auto out = open("xb");
  return copy_into(*this, stream, *out);
}

void RPath::setdata_lstat() {
  // A file just made by this process has only what it was given: its type, size and times
  // change, its owner names and extra attributes are read when first asked for (get_ea,
  // get_acl) or by a full setdata() before any comparison.
  ops::make_file_dict(conn, path, data);
}

void RPath::write_string(std::string_view text, Compression compression) { write_bytes(text, compression); }

void RPath::write_bytes(std::string_view bytes, Compression compression) {
  if (lstat() != FileType::none) throw InternalError("Path '" + str() + "' shouldn't already exist.");
  auto out = open("wb", compression);
  out->write(bytes);
  out->close();
  setdata_lstat();
}

void RPath::write_acl(const AttrRecordPtr& acl, bool map_names) {
  // A null ACL, or no hook, writes nothing to the file, yet the record still takes the value
  // given. write_ea and write_win_acl follow the same rule.
  if (acl && path_record_hooks().write_acl) path_record_hooks().write_acl(*this, *acl, map_names);
  data.acl = acl;
}

void RPath::write_ea(const AttrRecordPtr& ea) {
  if (ea && path_record_hooks().write_ea) path_record_hooks().write_ea(*this, *ea);
  data.ea = ea;
}

void RPath::write_win_acl(const AttrRecordPtr& acl) {
  if (acl && path_record_hooks().write_win_acl) path_record_hooks().write_win_acl(*this, *acl);
  data.win_acl = acl;
}

void RPath::write_resource_fork(std::string_view fork) {
  Log("Writing resource fork to path " + str(), log_level::DEBUG);
  // A record without base serves as a bare carrier for connection and path, so no attributes are
  // queried for the fork.
  RPath fork_rp = RPath::without_base(conn);
  fork_rp.path = path + "/..namedfork/rsrc";
  auto out = fork_rp.open("wb");
  out->write(fork);
  out->close();
  data.resourcefork = std::make_shared<const std::string>(fork);
}

void RPath::write_carbonfile(const std::shared_ptr<const CarbonFile>& info) {
  if (!info) return;
  if (path_record_hooks().write_carbonfile) path_record_hooks().write_carbonfile(*this, *info);
  data.carbonfile = info;
}

bool RPath::isowner() const {
  // The user id is that of the process at the other end of conn, whose rights decide what can be
  // done with the file.
  const std::int64_t uid = ops::getuid(conn);
  return uid == 0 || (data.uid && *data.uid == uid);
}

bool RPath::isgroup() const {
  if (!data.gid) return false;
  for (auto g : ops::process_groups(conn))
    if (g == *data.gid) return true;
  return false;
}

// All three bits of the class that applies are needed: an owner with 0600 fails here but passes
// readable().
bool RPath::hasfullperms() const { return owner_class_allows(*this, 0700, 070, 07); }
bool RPath::readable() const { return owner_class_allows(*this, 0400, 040, 04); }
bool RPath::executable() const { return owner_class_allows(*this, 0100, 010, 01); }

std::string RPath::get_bytes(Compression compression) {
  auto in = open("rb", compression);
  std::string content = in->read_all();
  in->close();
  return content;
}

std::string RPath::get_string(Compression compression) { return get_bytes(compression); }

AttrRecordPtr RPath::get_acl() {
  // Read on first request and kept until the record's data is replaced; without a hook it stays
  // null.
  if (!data.acl && path_record_hooks().read_acl) data.acl = path_record_hooks().read_acl(*this);
  return data.acl;
}
AttrRecordPtr RPath::get_ea() {
  if (!data.ea && path_record_hooks().read_ea) data.ea = path_record_hooks().read_ea(*this);
  return data.ea;
}
AttrRecordPtr RPath::get_win_acl() {
  if (!data.win_acl && path_record_hooks().read_win_acl) data.win_acl = path_record_hooks().read_win_acl(*this);
  return data.win_acl;
}

std::string RPath::get_resource_fork() {
  if (!isreg()) throw InternalError("Resource forks exist only for regular files: " + repr());
  if (!data.resourcefork) {
    std::string fork;
    try {
      RPath fork_rp = RPath::without_base(conn);
      fork_rp.path = path + "/..namedfork/rsrc";
      auto in = fork_rp.open("rb");
      fork = in->read_all();
      in->close();
    } catch (const OSError&) {
      // A fork that can't be read counts as empty. The result is cached either way, so the attempt
      // is made once for this data.
      fork.clear();
    }
    data.resourcefork = std::make_shared<const std::string>(std::move(fork));
  }
  return *data.resourcefork;
}

std::unique_ptr<File> RPath::open(std::string_view mode, Compression compression) const {
  return ops::open(conn, *this, mode, compression);
}

std::unique_ptr<File> RPath::open_for_reading(Compression compression) {
  try {
    return open("rb", compression);
  } catch (const utils::OSError& e) {
    if (e.error_number() != EACCES) throw;
    // The cached mode may be stale, so it is read again before deciding. The original error is
    // re-thrown unless this is a regular file we own but may not read, the one case a chmod can
    // cure.
    setdata();
    if (!isreg() || !isowner() || readable()) throw;
  }
  // Grants read access until the return. The descriptor opened below stays readable after the mode
  // is restored, because permissions are checked at open.
  const OwnerRead access(*this);
  return open("rb", compression);
}

TempFileRemover::~TempFileRemover() {
  if (kept_) return;
  try {
    // The record may predate the file, so the disk is asked whether there is anything to remove.
    // Failures are only logged, since a destructor must not throw.
    rp_.setdata();
    if (rp_.lstat() != FileType::none) rp_.delete_();
  } catch (const std::exception& e) {
    Log("Could not remove the temporary file " + rp_.str() + ": " + e.what(), log_level::WARNING);
  }
}

OwnerRead::OwnerRead(RPath& rp) : rp_(rp) {
  if (!is_super_user() && rp_.lstat() != FileType::none && !rp_.issym() && !rp_.readable() && rp_.isowner()) {
    old_ = rp_.getperms();
    // Adds the owner's read bit and nothing else: 0200 becomes 0600. old_ stays empty when no
    // change was needed, which tells the destructor to do nothing.
    rp_.chmod(*old_ | 0400);
  }
}

OwnerRead::~OwnerRead() {
  if (!old_) return;
  try {
    rp_.chmod(*old_);
  } catch (const std::exception& e) {
    Log("Could not restore the permissions of " + rp_.str() + ": " + e.what(), log_level::WARNING);
  }
}

namespace {

// The directory that gets rp's temporary entry, without reading its attributes.
RPath temp_dir_of(const RPath& rp, bool sibling) {
  // A directory holds its own temporary entries unless a sibling is asked for; otherwise the
  // parent does, which keeps the entry beside rp for a later rename.
  if (!sibling && rp.isdir()) return rp;
  if (!rp.index.empty()) return rp.new_index_empty(Index(rp.index.begin(), rp.index.end() - 1));
  const std::string d = rp.dirsplit().first;
  return RPath(rp.conn, d.empty() ? std::string("/") : d, {}, AttributeDict{});
}

// The next temporary name's path in dir, with empty attributes.
RPath temp_rpath_in(const RPath& dir) {
  if (temp_counter > 100000000) {
    Log("Resetting tempfile index", log_level::NOTE);
    temp_counter = 0;
  }
  Index idx;
  idx.reserve(dir.index.size() + 1);
  idx = dir.index;
  // With the counter at 7 the name ends in ".7" and the next one in ".8". Old names can recur
  // after a reset, so finding a free one is up to the callers.
  idx.push_back("tarnwick.tmp." + std::to_string(temp_counter++));
  return dir.new_index_empty(std::move(idx));
}

}  // namespace

RPath RPath::get_temp_rpath(bool sibling) const {
  if (!is_local()) throw InternalError("Function must be called locally not over " + conn_text(conn) + ".");
  const RPath dir = temp_dir_of(*this, sibling);
  for (;;) {
    RPath rp = temp_rpath_in(dir);
    rp.setdata_lstat();
    // The name is checked but not reserved; create_temp_file both picks and creates.
    if (rp.lstat() == FileType::none) return rp;
  }
}

RPath RPath::next_temp_rpath(bool sibling) const {
  if (!is_local()) throw InternalError("Function must be called locally not over " + conn_text(conn) + ".");
  // Makes no check on disk, so the caller must be ready to find the name taken.
  return temp_rpath_in(temp_dir_of(*this, sibling));
}

std::pair<RPath, std::unique_ptr<File>> RPath::create_temp_file(bool sibling) const {
  if (!is_local()) throw InternalError("Function must be called locally not over " + conn_text(conn) + ".");
  const RPath dir = temp_dir_of(*this, sibling);
  for (;;) {
    RPath rp = temp_rpath_in(dir);
    try {
      std::unique_ptr<File> out = rp.open("xb");
      // Set by hand to save a query: the record knows its type, while size, times and the rest
      // stay empty until setdata().
      rp.data.type = FileType::reg;
      return {std::move(rp), std::move(out)};
    } catch (const utils::OSError& e) {
      // A taken name moves on to the next number; other errors, such as a missing directory, would
      // repeat for every name and are passed on.
      if (e.error_number() != EEXIST) throw;
    }
  }
}

std::int64_t temp_index_peek() { return temp_counter; }
void temp_index_reset(std::int64_t value) { temp_counter = value; }


void RPath::fsync(File* stream) const {
  if (!globals().do_fsync) return;
  if (stream) {
    const auto fd = stream->fileno();
    if (!fd) throw InternalError("Stream of " + str() + " has no descriptor to sync");
    // Covers only what has reached the kernel, so bytes still buffered in the stream have to be
    // flushed first.
    if (::fsync(*fd) != 0) throw_os_error(path);
    return;
  }
  // fsync_local may refresh attributes in the record it works on; the copy lets this method stay
  // const.
  RPath copy = *this;
  ops::fsync_local(conn, copy);
}

// Tries a read-only descriptor first. If opening or syncing that fails with EPERM, EACCES or EBADF
// on something other than a directory, it tries again with a writable one, lifting the permissions
// for the moment of opening.
void RPath::fsync_local(const std::function<void()>& thunk) {
  if (!is_local()) throw InternalError("Function must be called locally not over " + conn_text(conn) + ".");
  auto sync_fd = [&](int fd) {
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw OSError(err, path);
  };
  const auto open_here = [this](int flags) {
    const PathAt at = confined_at(path);
    // For a confined path O_NOFOLLOW refuses a link as the last component.
    return ::openat(at.dirfd, at.name.c_str(), flags | O_CLOEXEC | (at.confined ? O_NOFOLLOW : 0));
  };
  int fd = open_here(O_RDONLY);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    try {
      sync_fd(fd);
      return;
    } catch (const OSError& e) {
      err = e.error_number();
      if (!((err == EPERM || err == EACCES || err == EBADF) && !isdir())) throw;
    }
  }
  if (!((err == EPERM || err == EACCES || err == EBADF) && !isdir())) throw OSError(err, path);
  std::optional<std::uint32_t> remembered;
  if (!hasfullperms()) {
    if (!data.perms) setdata();
    remembered = getperms();
    // Calls the ops function and not the member chmod, so the cached mode keeps describing the
    // file as it will be after the restore.
    ops::chmod(conn, path, 0700);
  }
  fd = open_here(O_RDWR);
  // Taken before the restoring chmod can change errno; it has a meaning only when fd is negative.
  // The mode is restored before that test, so a failed open does not leave 0700 behind.
  err = errno;
  if (remembered) ops::chmod(conn, path, *remembered);
  if (fd < 0) throw OSError(err, path);
  if (thunk) {
    try {
      // Runs with the descriptor already open and the mode restored, just before the sync. If it
      // throws, the descriptor is closed and nothing is synced.
      thunk();
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  sync_fd(fd);
}

void RPath::fsync_with_dir(File* stream) const {
  fsync(stream);
  // Syncing a file need not make its directory entry durable, so the parent follows, after the
  // contents.
  if (globals().fsync_directories.value_or(false)) get_parent_rp().fsync();
}

std::string RPath::str() const { return to_str(path); }

std::string RPath::repr() const {
  return "RPath(path=" + quote(path) + ", index=" + quote(get_indexpath()) + ", data=" + data.display() + ")";
}

// Follows the rules of join_index for one step: an absolute b replaces a. An empty b leaves a
// trailing slash, so "/a" and "" give "/a/".
std::string path_join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string getcwdb() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer was too small, and it doubles from 256 to 512 and on; other errors,
    // such as a removed directory, are thrown.
    if (errno != ERANGE) throw_os_error({});
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vantrel::engine
