#include "engine/files/rpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "engine/core/remote_ops.h"
#include "engine/core/errorlog.h"
#include "engine/core/remote_ops.h"
#include "engine/core/globals.h"
#include "engine/core/time.h"
#include "engine/utils/safe_text.h"
#include "engine/utils/users.h"

// The device-number macros of libc, as functions; the macro "makedev" would otherwise
// swallow RPath::makedev.
#include <sys/sysmacros.h>
namespace {
std::int64_t dev_major(dev_t d) { return static_cast<std::int64_t>(major(d)); }
std::int64_t dev_minor(dev_t d) { return static_cast<std::int64_t>(minor(d)); }
dev_t dev_make(std::int64_t ma, std::int64_t mi) {
  return makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi));
}
}  // namespace
#undef makedev
#undef major
#undef minor

namespace vantrel::engine {

using utils::to_str;

namespace {

bool is_local_connection(const Connection* conn) {
  return conn == nullptr || conn == globals().local_connection.get();
}

std::string conn_text(const Connection* conn) {
  if (is_local_connection(conn)) return "LocalConnection";
  for (const auto& [number, c] : globals().connection_dict)
    if (c.get() == conn) return "PipeConnection(" + std::to_string(number) + ")";
  return "Connection";
}

std::string octal(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

[[noreturn]] void throw_os_error(const std::string& path, const std::string& path2 = {}) {
  throw os_error_from_errno(path, path2);
}

// The user id of this process, as recorded in the settings.
std::int64_t process_uid() { return globals().process_uid; }

// --- the operations another engine process may be asked to perform ------------------------
//
// Each operation on a file is written here once, under the dotted name by which it is
// routed to the process that owns the file: run in place on the local connection, else
// sent over the record's connection with its arguments (paths as bytes). The same names
// are registered at the end of this file, so that a server runs them for its client.
namespace ops {

inline Value remote_arg(const std::string& s) { return Value::bytes(s); }
inline Value remote_arg(std::int64_t i) { return Value(i); }
inline Value remote_arg(std::uint32_t i) { return Value(static_cast<std::int64_t>(i)); }
inline Value remote_arg(std::uint64_t i) { return Value(static_cast<std::int64_t>(i)); }
inline Value remote_arg(bool b) { return Value(b); }
inline Value remote_arg(const RPath& rp) { return rp.to_value(); }

// Runs local() when c is this process, else name on c with args; answers local()'s type.
template <typename F, typename... A>
auto route(const Connection* c, const char* name, F&& local, const A&... args) {
  using R = decltype(local());
  if (is_local_connection(c)) return local();
  Item result = const_cast<Connection*>(c)->reval(name, {Item(remote_arg(args))...});
  if constexpr (!std::is_void_v<R>) {
    if (!result.is_value()) throw InternalError(std::string("Operation ") + name + " answered " + result.display());
    return detail::unpack_value<R>(result.value, result, name, 0);
  }
}

// For operations that cannot cross a connection (they hand back what only the owner holds).
template <typename F>
auto route_local(const Connection* c, const char* name, F&& local) {
  if (!is_local_connection(c))
    throw InternalError(std::string("Remote operation ") + name + " over " + conn_text(c) + " is not available");
  return local();
}

void check(int rc, const std::string& path, const std::string& path2 = {}) {
  if (rc != 0) throw_os_error(path, path2);
}

void chmod(const Connection* c, const std::string& p, std::uint32_t mode) {
  route(c, "os.chmod", [&] { check(::chmod(p.c_str(), mode), p); }, p, mode);
}
void chown(const Connection* c, const std::string& p, std::int64_t uid, std::int64_t gid) {
  route(c, "os.chown", [&] { check(::chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), p); }, p, uid, gid);
}
void lchown(const Connection* c, const std::string& p, std::int64_t uid, std::int64_t gid) {
  route(c, "os.lchown", [&] { check(::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), p); }, p, uid, gid);
}
void link(const Connection* c, const std::string& target, const std::string& p) {
  route(c, "os.link", [&] { check(::link(target.c_str(), p.c_str()), target, p); }, target, p);
}
std::vector<std::string> listdir(const Connection* c, const std::string& p) {
  return route(c, "os.listdir", [&] {
    std::vector<std::string> names;
    DIR* dir = ::opendir(p.c_str());
    if (!dir) throw_os_error(p);
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (!(e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))))
        names.emplace_back(e->d_name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err) throw OSError(err, p);
    return names;
  }, p);
}
void mkdir(const Connection* c, const std::string& p) {
  route(c, "os.mkdir", [&] { check(::mkdir(p.c_str(), 0777), p); }, p);
}
void makedirs(const Connection* c, const std::string& p) {
  route(c, "os.makedirs", [&] {
    // Create each missing ancestor, then the directory itself (which must not exist).
    for (std::size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
      const std::string part = p.substr(0, pos);
      if (part.empty() || part.back() == '/') continue;
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(part);
    }
    check(::mkdir(p.c_str(), 0777), p);
  }, p);
}
void mkfifo(const Connection* c, const std::string& p) {
  route(c, "os.mkfifo", [&] { check(::mkfifo(p.c_str(), 0666), p); }, p);
}
void mknod(const Connection* c, const std::string& p, std::uint32_t mode, dev_t dev) {
  route(c, "os.mknod", [&] { check(::mknod(p.c_str(), mode, dev), p); }, p, mode, static_cast<std::uint64_t>(dev));
}
void unlink(const Connection* c, const std::string& p) {
  route(c, "os.unlink", [&] { check(::unlink(p.c_str()), p); }, p);
}
void rename(const Connection* c, const std::string& from, const std::string& to) {
  route(c, "os.rename", [&] { check(::rename(from.c_str(), to.c_str()), from, to); }, from, to);
}
void rmdir(const Connection* c, const std::string& p) {
  route(c, "os.rmdir", [&] { check(::rmdir(p.c_str()), p); }, p);
}
void symlink(const Connection* c, const std::string& target, const std::string& p) {
  route(c, "os.symlink", [&] { check(::symlink(target.c_str(), p.c_str()), target, p); }, target, p);
}
void utime(const Connection* c, const std::string& p, std::int64_t atime, std::int64_t mtime) {
  route(c, "os.utime", [&] {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    check(::utimensat(AT_FDCWD, p.c_str(), ts, 0), p);
  }, p, atime, mtime);
}

// Removes the entry name of directory dirfd and everything below it, without following
// symbolic links. Directories that may not be read or written are opened up first.
void remove_tree_at(int dirfd, const char* name, const std::string& display) {
  if (::unlinkat(dirfd, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) throw_os_error(display);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::fchmodat(dirfd, name, 0700, 0);
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw_os_error(display);
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, st.st_mode | 0700);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    throw_os_error(display);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    names.emplace_back(e->d_name);
  }
  try {
    for (const auto& n : names) remove_tree_at(::dirfd(dir), n.c_str(), display + "/" + n);
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) throw_os_error(display);
}

void rmtree(const Connection* c, const std::string& p) {
  route(c, "shutil.rmtree", [&] { remove_tree_at(AT_FDCWD, p.c_str(), p); }, p);
}

std::int64_t getuid(const Connection* c) {
  return route(c, "os.getuid", [] { return process_uid(); });
}

std::vector<std::int64_t> process_groups(const Connection* c) {
  return route(c, "Globals.get", [] { return globals().process_groups; }, std::string("process_groups"));
}

void make_file_dict(const Connection* c, const std::string& p, AttributeDict& out);
void setdata_local(const Connection* c, RPath& rp) {
  if (is_local_connection(c)) return vantrel::engine::setdata_local(rp);
  // The owner fills in what only it can see (names of owners, extra attributes).
  rp.data = AttributeDict::from_value(route(c, "rpath.setdata_local", [] { return Value(); }, rp));
}
void make_socket_local(const Connection* c, RPath& rp) {
  route(c, "rpath.make_socket_local", [&] { vantrel::engine::make_socket_local(rp); }, rp);
}
std::unique_ptr<File> open(const Connection* c, const RPath& rp, std::string_view mode, bool compress) {
  const bool reading = mode == "r" || mode == "rb";
  if (reading && !is_local_connection(c)) {
    // The owner opens the file and hands back a proxy that reads it over the connection.
    const char* name = compress ? "rpath.gzip_open_local_read" : "rpath.open_local_read";
    Item result = const_cast<Connection*>(c)->reval(name, {Item(rp.to_value())});
    if (!result.file) throw InternalError(std::string("Operation ") + name + " answered " + result.display());
    return std::make_unique<SharedFile>(std::move(result.file));
  }
  return route_local(c, "open", [&]() -> std::unique_ptr<File> {
    if (compress) return GzipFile::open(rp.path, mode);
    return PosixFile::open(rp.path, mode);
  });
}
CloseValue copy_reg_file(const Connection* c, const RPath& rpin, const RPath& rpout, bool compress) {
  return route(c, "rpath.copy_reg_file", [&] {
    RPath in = rpin, out = rpout;
    return vantrel::engine::copy_reg_file(in, out, compress);
  }, rpin, rpout, compress);
}
void fsync_local(const Connection* c, RPath& rp) {
  route(c, "rpath.RPath.fsync_local", [&] { rp.fsync_local(); }, rp);
}

}  // namespace ops

// Whether the process may read rp, for setdata_local (no file-system query).
bool owner_class_allows(const RPath& rp, std::uint32_t owner_bit, std::uint32_t group_bit, std::uint32_t other_bit) {
  const std::uint32_t perms = rp.getperms();
  if (rp.isowner()) return (perms & owner_bit) == owner_bit;
  if (rp.isgroup()) return (perms & group_bit) == group_bit;
  return (perms & other_bit) == other_bit;
}

std::string quote(const std::string& bytes) {
  std::string out(1, '\'');
  out += to_str(bytes);
  out += '\'';
  return out;
}

std::int64_t temp_counter = 0;

}  // namespace

// --- indexes and types -----------------------------------------------------------------------

std::string index_path(const Index& index) {
  if (index.empty()) return ".";
  std::size_t n = index.size() - 1;
  for (const auto& c : index) n += c.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i) out += '/';
    out += index[i];
  }
  return out;
}

const char* file_type_name(FileType type) {
  switch (type) {
    case FileType::none: return "None";
    case FileType::reg: return "reg";
    case FileType::dir: return "dir";
    case FileType::sym: return "sym";
    case FileType::dev: return "dev";
    case FileType::fifo: return "fifo";
    case FileType::sock: return "sock";
  }
  return "None";
}

std::optional<FileType> parse_file_type(std::string_view name) {
  for (auto t : {FileType::none, FileType::reg, FileType::dir, FileType::sym, FileType::dev, FileType::fifo,
                 FileType::sock})
    if (name == file_type_name(t)) return t;
  return std::nullopt;
}

// --- attribute dictionary ----------------------------------------------------------------------

namespace {

// A left key that is present must be present and equal on the right.
template <typename T>
bool same_or_absent(const std::optional<T>& left, const std::optional<T>& right) {
  return !left || (right && *left == *right);
}

bool same_record(const AttrRecordPtr& left, const AttrRecordPtr& right) {
  if (!left) return true;
  return right && (left == right || left->equals(*right));
}

bool same_carbonfile(const std::optional<std::shared_ptr<const CarbonFile>>& left,
                     const std::optional<std::shared_ptr<const CarbonFile>>& right) {
  if (!left) return true;
  if (!right) return false;
  if (!*left || !*right) return !*left && !*right;
  return **left == **right;
}

bool same_fork(const std::shared_ptr<const std::string>& left, const std::shared_ptr<const std::string>& right) {
  return !left || (right && *left == *right);
}

// Right-side names that are empty, none or "None" never make records differ.
bool same_owner_name(const std::optional<NullableText>& left, const std::optional<NullableText>& right) {
  if (!left || !right || !*right || (*right)->empty() || **right == "None") return true;
  return *left == *right;
}

// The keys compared in both kinds of equality, with the settings that decide them.
bool equal_common(const AttributeDict& l, const AttributeDict& r) {
  const Globals& g = globals();
  const bool type_ignored = l.isspecial() && r.type == FileType::reg && r.size && *r.size == 0;
  if (!type_ignored && l.type != r.type) return false;
  if (l.type == FileType::reg && !same_or_absent(l.size, r.size)) return false;
  if (!same_or_absent(l.perms, r.perms) || !same_or_absent(l.mtime, r.mtime)) return false;
  if (g.preserve_atime.value_or(false) && !same_or_absent(l.atime, r.atime)) return false;
  if (!same_or_absent(l.linkname, r.linkname) || !same_or_absent(l.devnums, r.devnums)) return false;
  if (!same_or_absent(l.filetype, r.filetype) || !same_or_absent(l.linked, r.linked)) return false;
  if (g.eas_write.value_or(false) && !same_record(l.ea, r.ea)) return false;
  if (g.acls_write.value_or(false) && !same_record(l.acl, r.acl)) return false;
  if (g.win_acls_write.value_or(false) && !same_record(l.win_acl, r.win_acl)) return false;
  if (g.carbonfile_write.value_or(false) && !same_carbonfile(l.carbonfile, r.carbonfile)) return false;
  if (g.resource_forks_write.value_or(false) && !same_fork(l.resourcefork, r.resourcefork)) return false;
  return true;
}

}  // namespace

bool AttributeDict::equal(const AttributeDict& r) const {
  if (!equal_common(*this, r)) return false;
  if (type != FileType::sym) {
    if (!same_or_absent(uid, r.uid) || !same_or_absent(gid, r.gid)) return false;
    if (!same_owner_name(uname, r.uname) || !same_owner_name(gname, r.gname)) return false;
  }
  const Globals& g = globals();
  if (type == FileType::reg && nlink.value_or(1) > 1 && g.compare_inode && g.preserve_hardlinks) {
    if (!same_or_absent(inode, r.inode) || !same_or_absent(devloc, r.devloc)) return false;
  }
  return same_or_absent(sha1, r.sha1) && same_or_absent(mirrorname, r.mirrorname) &&
         same_or_absent(incname, r.incname);
}

bool AttributeDict::equal_loose(const AttributeDict& r) const { return equal_common(*this, r); }

std::string AttributeDict::display() const {
  std::string out = "{type: ";
  out += type == FileType::none ? "None" : std::string("'") + file_type_name(type) + "'";
  auto num = [&](const char* key, const auto& v) {
    if (v) out += std::string(", ") + key + ": " + std::to_string(*v);
  };
  auto text = [&](const char* key, const std::optional<NullableText>& v) {
    if (v) out += std::string(", ") + key + ": " + (*v ? quote(**v) : "None");
  };
  num("size", size);
  if (perms) out += ", perms: 0o" + octal(*perms);
  num("uid", uid);
  num("gid", gid);
  text("uname", uname);
  text("gname", gname);
  num("inode", inode);
  num("devloc", devloc);
  num("nlink", nlink);
  num("mtime", mtime);
  num("atime", atime);
  num("ctime", ctime);
  if (devnums)
    out += ", devnums: ('" + std::string(1, devnums->kind) + "', " + std::to_string(devnums->major) + ", " +
           std::to_string(devnums->minor) + ")";
  text("linkname", linkname);
  if (sha1) out += ", sha1: " + quote(*sha1);
  if (filetype) out += ", filetype: " + quote(*filetype);
  if (mirrorname) out += ", mirrorname: " + quote(*mirrorname);
  if (incname) out += ", incname: " + quote(*incname);
  if (linked) out += ", linked: " + quote(index_path(*linked));
  if (acl) out += ", acl: " + acl->display();
  if (ea) out += ", ea: " + ea->display();
  if (win_acl) out += ", win_acl: " + win_acl->display();
  if (carbonfile) out += std::string(", carbonfile: ") + (*carbonfile ? "{...}" : "None");
  if (resourcefork) out += ", resourcefork: <" + std::to_string(resourcefork->size()) + " bytes>";
  return out + "}";
}

PathRecordHooks& path_record_hooks() {
  static PathRecordHooks hooks;
  return hooks;
}

// --- RORPath -----------------------------------------------------------------------------------

// The attached stream, shared by copies of a record; closing it clears the open flag.
class RORPath::AttachedFile : public File {
 public:
  explicit AttachedFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  std::size_t read_into(char* buf, std::size_t n) override { return file_->read_into(buf, n); }
  void write(std::string_view data) override { file_->write(data); }
  CloseValue close() override {
    opened = false;
    return file_->close();
  }
  std::optional<int> fileno() const override { return file_->fileno(); }
  File* inner_file() override { return file_.get(); }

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
  const bool changed = !data.sha1 || *data.sha1 != digest;
  data.sha1 = std::move(digest);
  return changed;
}

std::string RORPath::get_resource_fork() { return data.resourcefork ? *data.resourcefork : std::string(); }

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

void RORPath::zero() {
  data = AttributeDict{};
  file_.reset();
}

void RORPath::make_zero_dir(const RORPath& dir_rp) {
  data = dir_rp.data;
  data.perms = 0700;
}

void RORPath::setfile(std::unique_ptr<File> file) {
  if (file_) throw InternalError("Can't assign twice a file.");
  file_ = std::make_shared<AttachedFile>(std::move(file));
}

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
  while (file_->read_into(buf.get(), static_cast<std::size_t>(globals().blocksize)) != 0) {
  }
  file_->close();
}

bool RORPath::operator==(const RORPath& other) const { return index == other.index && data.equal(other.data); }

bool RORPath::equal_loose(const RORPath& other) const {
  if (!data.equal_loose(other.data)) return false;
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

// --- increment names ---------------------------------------------------------------------------

std::optional<IncrementInfo> get_incfile_info(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  IncrementInfo info;
  std::size_t time_pos;
  if (parts.back() == "gz") {
    if (parts.size() < 4) return std::nullopt;
    info.compressed = true;
    time_pos = parts.size() - 3;
  } else {
    if (parts.size() < 3) return std::nullopt;
    time_pos = parts.size() - 2;
  }
  const std::string_view type = parts[time_pos + 1];
  if (type != "snapshot" && type != "dir" && type != "missing" && type != "diff" && type != "data")
    return std::nullopt;
  if (!bytestotime(parts[time_pos])) return std::nullopt;
  info.time_string = std::string(parts[time_pos]);
  info.type = std::string(type);
  // The base is everything before the time, dots included.
  const std::size_t base_len = static_cast<std::size_t>(parts[time_pos].data() - name.data()) - 1;
  info.base = std::string(name.substr(0, base_len));
  return info;
}

// --- RPath -------------------------------------------------------------------------------------

namespace {

std::string join_index(const std::string& base, const Index& index) {
  if (index.empty()) return base;
  std::size_t n = base.size();
  for (const auto& c : index) n += c.size() + 1;
  std::string out;
  out.reserve(n);
  out = base;
  for (const auto& c : index) {
    if (!c.empty() && c.front() == '/') out.clear();
    else if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

}  // namespace

RPath::RPath(Connection* conn_in, std::string base_in, Index index_in, std::optional<AttributeDict> data_in)
    : RORPath(std::move(index_in)), conn(conn_in), base(std::move(base_in)) {
  path = join_index(*base, index);
  if (data_in) data = std::move(*data_in);
  else setdata();
}

RPath RPath::without_base(Connection* conn_in, Index index_in, AttributeDict data_in) {
  RPath rp;
  rp.conn = conn_in;
  rp.index = std::move(index_in);
  rp.data = std::move(data_in);
  return rp;
}

bool RPath::is_local() const { return is_local_connection(conn); }

void RPath::setdata() {
  ops::make_file_dict(conn, path, data);
  if (data.exists()) ops::setdata_local(conn, *this);
}

namespace {
const std::string& base_of(const RPath& rp) {
  if (!rp.base) throw InternalError("Path record without base: " + rp.repr());
  return *rp.base;
}
}  // namespace

RPath RPath::newpath(std::string new_path, Index new_idx) const { return RPath(conn, std::move(new_path), std::move(new_idx)); }

RPath RPath::append(std::string_view component) const {
  Index idx;
  idx.reserve(index.size() + 1);
  idx = index;
  idx.emplace_back(component);
  return RPath(conn, base_of(*this), std::move(idx));
}

RPath RPath::append(const Index& components) const {
  Index idx = index;
  idx.insert(idx.end(), components.begin(), components.end());
  return RPath(conn, base_of(*this), std::move(idx));
}

RPath RPath::append_path(std::string_view ext, Index new_idx) const {
  return RPath(conn, path_join(base_of(*this), ext), std::move(new_idx));
}

RPath RPath::new_index(Index new_idx) const { return RPath(conn, base_of(*this), std::move(new_idx)); }

RPath RPath::new_index_empty(Index new_idx) const {
  return RPath(conn, base_of(*this), std::move(new_idx), AttributeDict{});
}

RPath RPath::get_parent_rp() const {
  if (!index.empty()) return new_index(Index(index.begin(), index.end() - 1));
  std::string dir = dirsplit().first;
  return newpath(dir.empty() ? std::string("/") : dir);
}

namespace {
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
  if (normed == path) return *this;
  return newpath(std::move(normed));
}

std::pair<std::string, std::string> RPath::dirsplit() const {
  const std::string normed = normalize_path(path);
  const std::size_t slash = normed.rfind('/');
  if (slash == std::string::npos) return {".", normed};
  return {normed.substr(0, slash), normed.substr(slash + 1)};
}

std::vector<RPath> RPath::get_incfiles_list() const {
  auto [dirname, basename] = dirsplit();
  RPath parent(conn, dirname.empty() ? std::string("/") : dirname);
  std::vector<RPath> incs;
  if (!parent.isdir()) return incs;
  for (const auto& name : parent.listdir()) {
    const auto info = get_incfile_info(name);
    if (!info || info->base != basename) continue;
    RPath inc = parent.append(name);
    inc.isincfile();
    incs.push_back(std::move(inc));
  }
  return incs;
}

std::vector<std::string> RPath::listdir() const { return ops::listdir(conn, path); }

void RPath::chmod(std::uint32_t perms, int loglevel) {
  const auto mask = static_cast<std::uint32_t>(globals().permission_mask);
  try {
    ops::chmod(conn, path, perms & mask);
  } catch (const OSError& e) {
#ifdef EFTYPE
    const bool bad_type = e.error_number() == EFTYPE;
#else
    const bool bad_type = e.message() == "Inappropriate file type or format";
#endif
    if (!bad_type || isdir()) throw;
    const std::uint32_t without_sticky = perms & 06777;
    Log("Unable to set permissions of path " + str() + " to " + octal(perms) +
            " - trying again without sticky bit (" + octal(without_sticky) + ")",
        loglevel);
    ops::chmod(conn, path, without_sticky & mask);
  }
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
    return;
  }
  data.atime = atime;
  data.mtime = mtime;
}

void RPath::setmtime(std::int64_t mtime) {
  if (mtime < 0)
    Log("Modification time " + std::to_string(mtime) + " of path " + str() + " isbefore 1970", log_level::WARNING);
  try {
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
  ops::chmod(conn, path, 0700);
  ops::rmdir(conn, path);
  data = AttributeDict{};
}

namespace {
void expect_type(const RPath& rp, FileType type, bool with_period) {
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
    touch();
  }
  setdata();
}

void RPath::delete_() {
  Log("Deleting (recursively) path " + str(), log_level::DEBUG);
  if (isdir()) {
    try {
      rmdir();
    } catch (const OSError&) {
      if (globals().fsync_directories.value_or(false)) fsync();
      ops::rmtree(conn, path);
    }
  } else {
    try {
      ops::unlink(conn, path);
    } catch (const OSError& e) {
      if (e.error_number() != EPERM && e.error_number() != EACCES) throw;
      ops::chmod(conn, path, 0700);
      ops::unlink(conn, path);
    }
  }
  setdata();
}

CloseValue RPath::write_from_fileobj(File& stream, bool compress) {
  if (lstat() != FileType::none) throw InternalError("File '" + repr() + "' already exists");
  auto out = open("wb", compress);
  copyfileobj(stream, *out);
  try {
    out->close();
  } catch (const Error& e) {
    throw RPathException(std::string("Error closing file: ") + e.what());
  }
  setdata();
  return stream.close();
}

void RPath::write_string(std::string_view text, bool compress) { write_bytes(text, compress); }

void RPath::write_bytes(std::string_view bytes, bool compress) {
  if (lstat() != FileType::none) throw InternalError("Path '" + str() + "' shouldn't already exist.");
  auto out = open("wb", compress);
  out->write(bytes);
  out->close();
  setdata();
}

void RPath::write_acl(const AttrRecordPtr& acl, bool map_names) {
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
  const std::int64_t uid = ops::getuid(conn);
  return uid == 0 || (data.uid && *data.uid == uid);
}

bool RPath::isgroup() const {
  if (!data.gid) return false;
  for (auto g : ops::process_groups(conn))
    if (g == *data.gid) return true;
  return false;
}

bool RPath::hasfullperms() const { return owner_class_allows(*this, 0700, 070, 07); }
bool RPath::readable() const { return owner_class_allows(*this, 0400, 040, 04); }
bool RPath::executable() const { return owner_class_allows(*this, 0100, 010, 01); }

std::string RPath::get_bytes(std::optional<bool> compressed) {
  auto in = open("rb", compressed.value_or(false));
  std::string content = in->read_all();
  in->close();
  return content;
}

std::string RPath::get_string(std::optional<bool> compressed) { return get_bytes(compressed); }

AttrRecordPtr RPath::get_acl() {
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
      fork.clear();
    }
    data.resourcefork = std::make_shared<const std::string>(std::move(fork));
  }
  return *data.resourcefork;
}

std::unique_ptr<File> RPath::open(std::string_view mode, bool compress) const {
  return ops::open(conn, *this, mode, compress);
}

RPath RPath::get_temp_rpath(bool sibling) const {
  if (!is_local()) throw InternalError("Function must be called locally not over " + conn_text(conn) + ".");
  // The directory that gets the temporary entry, without reading its attributes.
  RPath dir = *this;
  if (sibling || !isdir()) {
    if (!index.empty()) {
      dir = new_index_empty(Index(index.begin(), index.end() - 1));
    } else {
      const std::string d = dirsplit().first;
      dir = RPath(conn, d.empty() ? std::string("/") : d, {}, AttributeDict{});
    }
  }
  for (;;) {
    if (temp_counter > 100000000) {
      Log("Resetting tempfile index", log_level::NOTE);
      temp_counter = 0;
    }
    const std::string name = "tarnwick.tmp." + std::to_string(temp_counter++);
    Index idx;
    idx.reserve(dir.index.size() + 1);
    idx = dir.index;
    idx.push_back(name);
    const std::string& dir_base = base_of(dir);
    AttributeDict d;
    ops::make_file_dict(conn, join_index(dir_base, idx), d);
    if (!d.exists()) return RPath(conn, dir_base, std::move(idx), std::move(d));
  }
}

std::int64_t temp_index_peek() { return temp_counter; }
void temp_index_reset(std::int64_t value) { temp_counter = value; }

bool RPath::isincfile() {
  inc_ = get_incfile_info(index.empty() ? (base ? *base : std::string()) : index.back());
  return inc_.has_value();
}

namespace {
const IncrementInfo& inc_or_throw(const std::optional<IncrementInfo>& inc, const RPath& rp) {
  if (!inc) throw InternalError("Path " + rp.str() + " is not a known increment");
  return *inc;
}
}  // namespace

bool RPath::isinccompressed() const { return inc_or_throw(inc_, *this).compressed; }
std::string RPath::getinctype() const { return inc_or_throw(inc_, *this).type; }
std::int64_t RPath::getinctime() const { return bytestotime(inc_or_throw(inc_, *this).time_string).value(); }
std::string RPath::getincbase_bname() const { return inc_or_throw(inc_, *this).base; }

RPath RPath::getincbase() const {
  const IncrementInfo& inc = inc_or_throw(inc_, *this);
  if (index.empty()) return newpath(inc.base);
  Index idx(index.begin(), index.end() - 1);
  idx.push_back(inc.base);
  return new_index(std::move(idx));
}

void RPath::fsync(File* stream) const {
  if (!globals().do_fsync) return;
  if (stream) {
    const auto fd = stream->fileno();
    if (!fd) throw InternalError("Stream of " + str() + " has no descriptor to sync");
    if (::fsync(*fd) != 0) throw_os_error(path);
    return;
  }
  RPath copy = *this;
  ops::fsync_local(conn, copy);
}

void RPath::fsync_local(const std::function<void()>& thunk) {
  if (!is_local()) throw InternalError("Function must be called locally not over " + conn_text(conn) + ".");
  auto sync_fd = [&](int fd) {
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw OSError(err, path);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    ops::chmod(conn, path, 0700);
  }
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  err = errno;
  if (remembered) ops::chmod(conn, path, *remembered);
  if (fd < 0) throw OSError(err, path);
  if (thunk) {
    try {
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
  if (globals().fsync_directories.value_or(false)) get_parent_rp().fsync();
}

std::string RPath::str() const { return to_str(path); }

std::string RPath::repr() const {
  return "RPath(path=" + quote(path) + ", index=" + quote(get_indexpath()) + ", data=" + data.display() + ")";
}

// --- serialized forms --------------------------------------------------------------------------

namespace {

Value index_value(const Index& index) {
  std::vector<Value> items;
  items.reserve(index.size());
  for (const auto& c : index) items.push_back(Value::bytes(c));
  return Value::tuple(std::move(items));
}

[[noreturn]] void bad_value(const std::string& what, const Value& v) {
  throw ValueTypeError("Bad " + what + " in a path record: " + v.display());
}

std::int64_t int_of(const Value& v, const char* key) {
  if (!v.is<std::int64_t>()) bad_value(key, v);
  return v.get<std::int64_t>();
}

std::string text_of(const Value& v, const char* key) {
  if (v.is<std::string>()) return v.get<std::string>();
  bad_value(key, v);
}

std::string bytes_of(const Value& v, const char* key) {
  if (v.is<Bytes>()) return v.get<Bytes>().data;
  if (v.is<std::string>()) return v.get<std::string>();
  bad_value(key, v);
}

const std::vector<Value>& items_of(const Value& v, const char* key) {
  if (v.is<Tuple>()) return v.get<Tuple>().items;
  if (v.is<List>()) return v.get<List>().items;
  bad_value(key, v);
}

// An index from another process: every component names one entry of a directory, so
// that joining the index to a base can neither climb out of the base ("..") nor restart
// from the root (a component with "/").
Index index_of(const Value& v) {
  Index index;
  for (const auto& c : items_of(v, "index")) {
    std::string component = bytes_of(c, "index");
    if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos)
      bad_value("index component", c);
    index.push_back(std::move(component));
  }
  return index;
}

const Record& record_of(const Value& v, const char* tag) {
  if (!v.is<Record>() || v.get<Record>().tag != tag) bad_value(tag, v);
  return v.get<Record>();
}

const Value& field_of(const Record& r, const char* name) {
  const Value* v = r.find(name);
  if (!v) throw ValueTypeError(std::string("Path record without ") + name);
  return *v;
}

}  // namespace

Value AttributeDict::to_value() const {
  Record r{"AttributeDict", {}};
  auto& f = r.fields;
  f.emplace_back("type", type == FileType::none ? Value() : Value(file_type_name(type)));
  auto num = [&](const char* key, const auto& v) {
    if (v) f.emplace_back(key, Value(static_cast<std::int64_t>(*v)));
  };
  auto text = [&](const char* key, const std::optional<NullableText>& v, bool bytes) {
    if (v) f.emplace_back(key, !*v ? Value() : bytes ? Value::bytes(**v) : Value(**v));
  };
  num("size", size);
  num("perms", perms);
  num("uid", uid);
  num("gid", gid);
  text("uname", uname, false);
  text("gname", gname, false);
  num("inode", inode);
  num("devloc", devloc);
  num("nlink", nlink);
  num("mtime", mtime);
  num("atime", atime);
  num("ctime", ctime);
  if (devnums)
    f.emplace_back("devnums", Value::tuple({Value(std::string(1, devnums->kind)), Value(devnums->major), Value(devnums->minor)}));
  text("linkname", linkname, true);
  if (sha1) f.emplace_back("sha1", Value(*sha1));
  if (filetype) f.emplace_back("filetype", Value(*filetype));
  if (mirrorname) f.emplace_back("mirrorname", Value::bytes(*mirrorname));
  if (incname) f.emplace_back("incname", Value::bytes(*incname));
  if (linked) f.emplace_back("linked", index_value(*linked));
  if (acl) f.emplace_back("acl", acl->to_value());
  if (ea) f.emplace_back("ea", ea->to_value());
  if (win_acl) f.emplace_back("win_acl", win_acl->to_value());
  if (carbonfile) {
    if (!*carbonfile) {
      f.emplace_back("carbonfile", Value());
    } else {
      const CarbonFile& c = **carbonfile;
      Dict d;
      d.set(Value("creator"), Value::bytes(c.creator));
      d.set(Value("type"), Value::bytes(c.type));
      d.set(Value("location"), Value::tuple({Value(c.location.first), Value(c.location.second)}));
      d.set(Value("flags"), Value(c.flags));
      if (c.create_date) d.set(Value("createDate"), Value(*c.create_date));
      f.emplace_back("carbonfile", Value(std::move(d)));
    }
  }
  if (resourcefork) f.emplace_back("resourcefork", Value::bytes(*resourcefork));
  return Value(std::move(r));
}

AttributeDict AttributeDict::from_value(const Value& value) {
  const Record& r = record_of(value, "AttributeDict");
  AttributeDict d;
  bool typed = false;
  auto nullable = [](const Value& v, const char* key, bool bytes) -> NullableText {
    if (v.is_none()) return std::nullopt;
    return bytes ? bytes_of(v, key) : text_of(v, key);
  };
  auto attr_record = [](const std::string& key, const Value& v) -> AttrRecordPtr {
    if (path_record_hooks().record_from_value) return path_record_hooks().record_from_value(key, v);
    return std::make_shared<ValueAttrRecord>(v);
  };
  for (const auto& [key, v] : r.fields) {
    const char* k = key.c_str();
    if (key == "type") {
      const auto t = v.is_none() ? std::optional<FileType>(FileType::none) : parse_file_type(text_of(v, k));
      if (!t || (!v.is_none() && *t == FileType::none)) bad_value(key, v);
      d.type = *t;
      typed = true;
    } else if (key == "size") d.size = int_of(v, k);
    else if (key == "perms") {
      const auto p = int_of(v, k);
      if (p < 0 || p > 07777) bad_value(key, v);
      d.perms = static_cast<std::uint32_t>(p);
    } else if (key == "uid") d.uid = int_of(v, k);
    else if (key == "gid") d.gid = int_of(v, k);
    else if (key == "uname") d.uname = nullable(v, k, false);
    else if (key == "gname") d.gname = nullable(v, k, false);
    else if (key == "inode") d.inode = int_of(v, k);
    else if (key == "devloc") d.devloc = int_of(v, k);
    else if (key == "nlink") d.nlink = int_of(v, k);
    else if (key == "mtime") d.mtime = int_of(v, k);
    else if (key == "atime") d.atime = int_of(v, k);
    else if (key == "ctime") d.ctime = int_of(v, k);
    else if (key == "devnums") {
      const auto& items = items_of(v, k);
      if (items.size() != 3) bad_value(key, v);
      const std::string kind = bytes_of(items[0], k);
      if (kind != "c" && kind != "b") bad_value(key, v);
      d.devnums = DevNums{kind[0], int_of(items[1], k), int_of(items[2], k)};
    } else if (key == "linkname") d.linkname = nullable(v, k, true);
    else if (key == "sha1") d.sha1 = text_of(v, k);
    else if (key == "filetype") d.filetype = text_of(v, k);
    else if (key == "mirrorname") d.mirrorname = bytes_of(v, k);
    else if (key == "incname") d.incname = bytes_of(v, k);
    else if (key == "linked") d.linked = index_of(v);
    else if (key == "acl") d.acl = attr_record(key, v);
    else if (key == "ea") d.ea = attr_record(key, v);
    else if (key == "win_acl") d.win_acl = attr_record(key, v);
    else if (key == "carbonfile") {
      if (v.is_none()) {
        d.carbonfile = std::shared_ptr<const CarbonFile>();
      } else {
        if (!v.is<Dict>()) bad_value(key, v);
        const Dict& m = v.get<Dict>();
        CarbonFile c;
        for (const auto& [mk, mv] : m.items) {
          const std::string name = text_of(mk, k);
          if (name == "creator") c.creator = bytes_of(mv, k);
          else if (name == "type") c.type = bytes_of(mv, k);
          else if (name == "flags") c.flags = int_of(mv, k);
          else if (name == "createDate") c.create_date = int_of(mv, k);
          else if (name == "location") {
            const auto& loc = items_of(mv, k);
            if (loc.size() != 2) bad_value(key, v);
            c.location = {int_of(loc[0], k), int_of(loc[1], k)};
          } else bad_value(key, v);
        }
        d.carbonfile = std::make_shared<const CarbonFile>(std::move(c));
      }
    } else if (key == "resourcefork") d.resourcefork = std::make_shared<const std::string>(bytes_of(v, k));
    else throw ValueTypeError("Unknown key '" + key + "' in an attribute dictionary");
  }
  if (!typed) throw ValueTypeError("Attribute dictionary without type");
  return d;
}

Value RORPath::to_value() const {
  return Value(Record{"RORPath", {{"index", index_value(index)}, {"data", data.to_value()}}});
}

RORPath RORPath::from_value(const Value& value) {
  const Record& r = record_of(value, "RORPath");
  return RORPath(index_of(field_of(r, "index")), AttributeDict::from_value(field_of(r, "data")));
}

Value RPath::to_value() const {
  std::int64_t number = globals().connection_number;
  if (!is_local()) {
    bool found = false;
    for (const auto& [n, c] : globals().connection_dict)
      if (c.get() == conn) {
        number = n;
        found = true;
      }
    if (!found) throw InternalError("Connection of " + repr() + " has no number");
  }
  return Value(Record{"RPath",
                      {{"conn", Value(number)},
                       {"base", base ? Value::bytes(*base) : Value()},
                       {"index", index_value(index)},
                       {"data", data.to_value()}}});
}

RPath RPath::from_value(const Value& value) {
  // A quoted path crosses as the same record; until quoted paths have their own class it is
  // decoded as the path it names.
  const bool quoted = value.is<Record>() && value.get<Record>().tag == QUOTED_RPATH_TAG;
  const Record& r = record_of(value, quoted ? QUOTED_RPATH_TAG : RPATH_TAG);
  const std::int64_t number = int_of(field_of(r, "conn"), "conn");
  Connection* conn = nullptr;
  if (number != globals().connection_number) {
    const auto it = globals().connection_dict.find(number);
    if (it == globals().connection_dict.end()) throw ValueTypeError("Unknown connection number " + std::to_string(number));
    conn = it->second.get();
  }
  const Value& base_value = field_of(r, "base");
  AttributeDict data = AttributeDict::from_value(field_of(r, "data"));
  if (base_value.is_none()) return without_base(conn, index_of(field_of(r, "index")), std::move(data));
  return RPath(conn, bytes_of(base_value, "base"), index_of(field_of(r, "index")), std::move(data));
}

RPath RPath::from_item(const Item& item) {
  if (item.record) return *item.record;
  return from_value(item.value);
}

// --- module-level operations -----------------------------------------------------------------

namespace {
// Reads the basic attributes of path into d, which is reset first.
void fill_file_dict(const std::string& path, AttributeDict& d) {
  d = AttributeDict{};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return;
    throw_os_error(path);
  }
  const mode_t fmt = st.st_mode & S_IFMT;
  switch (fmt) {
    case S_IFREG: d.type = FileType::reg; break;
    case S_IFDIR: d.type = FileType::dir; break;
    case S_IFCHR:
    case S_IFBLK:
      d.type = FileType::dev;
      d.devnums = DevNums{fmt == S_IFCHR ? 'c' : 'b', dev_major(st.st_rdev), dev_minor(st.st_rdev)};
      break;
    case S_IFIFO: d.type = FileType::fifo; break;
    case S_IFSOCK: d.type = FileType::sock; break;
    case S_IFLNK: {
      d.type = FileType::sym;
      std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
      for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) throw_os_error(path);
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      d.linkname = NullableText(std::move(target));
      break;
    }
    default:
      throw UnknownFileTypeError("Unknown type of file " + to_str(path) + " (mode 0o" +
                                 octal(static_cast<std::uint32_t>(st.st_mode)) + ")");
  }
  d.size = static_cast<std::int64_t>(st.st_size);
  d.perms = static_cast<std::uint32_t>(st.st_mode & 07777);
  d.uid = static_cast<std::int64_t>(st.st_uid);
  d.gid = static_cast<std::int64_t>(st.st_gid);
  d.inode = static_cast<std::int64_t>(st.st_ino);
  d.devloc = static_cast<std::int64_t>(st.st_dev);
  d.nlink = static_cast<std::int64_t>(st.st_nlink);
  if (d.type != FileType::sym && d.type != FileType::dev) {
    d.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    d.atime = static_cast<std::int64_t>(st.st_atim.tv_sec);
    d.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  }
}
}  // namespace

void ops::make_file_dict(const Connection* c, const std::string& p, AttributeDict& out) {
  if (is_local_connection(c)) return fill_file_dict(p, out);
  out = AttributeDict::from_value(route(c, "rpath.make_file_dict", [] { return Value(); }, p));
}

AttributeDict make_file_dict(const std::string& path) {
  AttributeDict d;
  fill_file_dict(path, d);
  return d;
}

void setdata_local(RPath& rp) {
  const Globals& g = globals();
  const PathRecordHooks& hooks = path_record_hooks();
  bool read_bit_added = false;
  if (process_uid() != 0 && rp.data.uid && *rp.data.uid == process_uid() && !(rp.getperms() & 0400)) {
    if (rp.issym()) {
      rp.data = AttributeDict{};
      ErrorLog.write_if_open(ERROR_LOG_LIST_ERROR, to_str(rp.get_indexpath()),
                             "[Errno n/a] Ignoring strange unreadable symlink");
      return;
    }
    ops::chmod(rp.conn, rp.path, (rp.getperms() | 0400) & 07777);
    read_bit_added = true;
  }
  try {
    if (rp.data.uid) rp.data.uname = utils::uid2uname(static_cast<uid_t>(*rp.data.uid));
    if (rp.data.gid) rp.data.gname = utils::gid2gname(static_cast<gid_t>(*rp.data.gid));
    if (g.eas_conn.value_or(false) && hooks.read_ea) rp.data.ea = hooks.read_ea(rp);
    if (g.acls_conn.value_or(false) && hooks.read_acl) rp.data.acl = hooks.read_acl(rp);
    if (g.win_acls_conn.value_or(false) && hooks.read_win_acl) rp.data.win_acl = hooks.read_win_acl(rp);
    if (rp.isreg()) {
      if (g.resource_forks_conn.value_or(false)) rp.get_resource_fork();
      if (g.carbonfile_conn.value_or(false)) {
        std::optional<CarbonFile> info;
        if (hooks.read_carbonfile) info = hooks.read_carbonfile(rp);
        if (!info) {
          Log("Cannot read carbonfile information from path " + rp.str(), log_level::WARNING);
          rp.data.carbonfile = std::shared_ptr<const CarbonFile>();
        } else {
          rp.data.carbonfile = std::make_shared<const CarbonFile>(std::move(*info));
        }
      }
    }
  } catch (...) {
    if (read_bit_added) ::chmod(rp.path.c_str(), rp.getperms());
    throw;
  }
  if (read_bit_added) ops::chmod(rp.conn, rp.path, rp.getperms());
}

void make_socket_local(RPath& rp) {
  if (!rp.is_local()) throw InternalError("Function works locally not over '" + conn_text(rp.conn) + "'.");
  // A socket node needs no listening socket: mknod makes one without the length limit of
  // socket addresses. Where the system refuses, bind a socket to the path instead.
  if (::mknod(rp.path.c_str(), S_IFSOCK | 0755, 0) == 0) return;
  const int mknod_err = errno;
  sockaddr_un addr{};
  if (mknod_err == EEXIST || rp.path.size() >= sizeof(addr.sun_path)) throw OSError(mknod_err, rp.path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, rp.path.data(), rp.path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error(rp.path);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw OSError(err, rp.path);
}

std::unique_ptr<File> open_local_read(const RPath& rp) {
  if (!rp.is_local()) throw InternalError("Function works locally not over '" + conn_text(rp.conn) + "'.");
  return PosixFile::open(rp.path, "rb");
}

std::unique_ptr<File> gzip_open_local_read(const RPath& rp) {
  if (!rp.is_local()) throw InternalError("Function works locally not over '" + conn_text(rp.conn) + "'.");
  return GzipFile::open(rp.path, "rb");
}

namespace {
// The content of a bound path, or the attached stream of a record.
std::shared_ptr<File> open_for_read(RORPath& rp) {
  if (RPath* bound = rp.as_rpath()) return bound->open("rb");
  return rp.open("rb");
}
}  // namespace

CloseValue copy_reg_file(RORPath& rpin, RPath& rpout, bool compress) {
  const RPath* in_rp = rpin.as_rpath();
  if (in_rp && in_rp->conn == rpout.conn && !rpout.is_local()) {
    // The owning process copies the whole file in one request.
    CloseValue result = ops::copy_reg_file(rpout.conn, *in_rp, rpout, compress);
    rpout.setdata();
    return result;
  }
  auto in = open_for_read(rpin);
  try {
    return rpout.write_from_fileobj(*in, compress);
  } catch (const OSError& e) {
    if (e.error_number() != ERANGE) throw;
    log_fatal("'OSError - Result too large' while reading file " + rpin.str() +
              ". If you are using a Mac, this is probably the result of HFS+ filesystem corruption. Please "
              "exclude this file from your backup before proceeding");
  }
}

std::optional<CloseValue> copy(RORPath& rpin, RPath& rpout, bool compress) {
  if (!rpin.lstat()) {
    if (rpout.lstat() != FileType::none) rpout.delete_();
    return std::nullopt;
  }
  if (rpout.lstat() != FileType::none) {
    if (rpin.isreg() || !cmp(rpin, rpout)) rpout.delete_();
    else return std::nullopt;
  }
  switch (rpin.lstat()) {
    case FileType::reg: return copy_reg_file(rpin, rpout, compress);
    case FileType::dir: rpout.mkdir(); break;
    case FileType::sym: {
      const std::string target = rpin.readlink().value_or(std::string());
      if (globals().symlink_perms.value_or(false)) {
        const mode_t old = ::umask(0777 & ~(rpin.getperms() & 0777));
        try {
          rpout.symlink(target);
        } catch (...) {
          ::umask(old);
          throw;
        }
        ::umask(old);
      } else {
        rpout.symlink(target);
      }
      break;
    }
    case FileType::dev: {
      const DevNums d = rpin.getdevnums();
      rpout.makedev(d.kind, d.major, d.minor);
      break;
    }
    case FileType::fifo: rpout.mkfifo(); break;
    case FileType::sock: rpout.mksock(); break;
    default: throw RPathException("File '" + rpin.repr() + "' has unknown type.");
  }
  return std::nullopt;
}

bool cmp(RORPath& rpin, RORPath& rpout) {
  if (!rpin.lstat()) throw RPathException("File " + rpin.str() + " does not exist");
  if (!rpout.lstat()) throw RPathException("File " + rpout.str() + " does not exist");
  switch (rpin.lstat()) {
    case FileType::reg: {
      if (!rpout.isreg()) return false;
      auto a = open_for_read(rpin);
      auto b = open_for_read(rpout);
      const auto bs = static_cast<std::size_t>(globals().blocksize);
      std::unique_ptr<char[]> buf_a(new char[bs]), buf_b(new char[bs]);
      bool same = true;
      for (;;) {
        const std::size_t na = a->read_into(buf_a.get(), bs);
        const std::size_t nb = b->read_into(buf_b.get(), bs);
        if (na != nb || std::memcmp(buf_a.get(), buf_b.get(), na) != 0) {
          same = false;
          break;
        }
        if (na == 0) break;
      }
      try {
        a->close();
        b->close();
      } catch (const Error& e) {
        throw RPathException(std::string("Error closing file: ") + e.what());
      }
      return same;
    }
    case FileType::dir: return rpout.isdir();
    case FileType::sym: return rpout.issym() && rpin.readlink() == rpout.readlink();
    case FileType::dev: return rpout.isdev() && rpout.data.devnums && rpin.getdevnums() == *rpout.data.devnums;
    case FileType::fifo:
    case FileType::sock: return rpin.lstat() == rpout.lstat();
    default: throw RPathException("File " + rpin.repr() + " has unknown type");
  }
}

void copy_attribs(RORPath& rpin, RPath& rpout) {
  if (!rpout.is_local()) throw InternalError("Function works locally not over '" + conn_text(rpout.conn) + "'.");
  if (rpin.lstat() != rpout.lstat() && !rpin.isspecial())
    throw InternalError("Input '" + rpin.repr() + "' and output '" + rpout.repr() +
                        "' paths must exist likewise, or input be special.");
  const Globals& g = globals();
  if (g.change_ownership.value_or(false)) {
    std::optional<std::pair<std::int64_t, std::int64_t>> owner;
    if (path_record_hooks().map_owner) owner = path_record_hooks().map_owner(rpin);
    else if (rpin.data.uid && rpin.data.gid) owner.emplace(*rpin.data.uid, *rpin.data.gid);
    if (owner) rpout.chown(owner->first, owner->second);
  }
  if (g.eas_write.value_or(false)) rpout.write_ea(rpin.get_ea());
  if (rpin.issym()) return;
  if (rpin.isreg()) {
    if (g.resource_forks_write.value_or(false) && rpin.has_resource_fork())
      rpout.write_resource_fork(rpin.get_resource_fork());
    if (g.carbonfile_write.value_or(false) && rpin.has_carbonfile()) rpout.write_carbonfile(rpin.get_carbonfile());
  }
  rpout.chmod(rpin.getperms());
  if (g.acls_write.value_or(false)) rpout.write_acl(rpin.get_acl());
  if (!rpin.isdev() && rpin.data.mtime) rpout.setmtime(*rpin.data.mtime);
  if (g.win_acls_write.value_or(false)) rpout.write_win_acl(rpin.get_win_acl());
}

void copy_attribs_inc(RORPath& rpin, RPath& rpout) {
  if (!rpin.lstat()) throw RPathException("File " + rpin.str() + " does not exist");
  if (!rpout.lstat()) throw RPathException("File " + rpout.str() + " does not exist");
  const Globals& g = globals();
  if (g.change_ownership.value_or(false) && rpin.data.uid && rpin.data.gid)
    rpout.chown(*rpin.data.uid, *rpin.data.gid);
  if (g.eas_write.value_or(false)) rpout.write_ea(rpin.get_ea());
  if (rpin.issym()) return;
  if (rpin.isreg() && rpout.isreg()) {
    if (g.resource_forks_write.value_or(false) && rpin.has_resource_fork())
      rpout.write_resource_fork(rpin.get_resource_fork());
    if (g.carbonfile_write.value_or(false) && rpin.has_carbonfile()) rpout.write_carbonfile(rpin.get_carbonfile());
  }
  if (rpin.isdir() && !rpout.isdir()) rpout.chmod(rpin.getperms() & 0777);
  else rpout.chmod(rpin.getperms());
  if (g.acls_write.value_or(false)) rpout.write_acl(rpin.get_acl(), false);
  if (!rpin.isdev() && rpin.data.mtime) rpout.setmtime(*rpin.data.mtime);
}

std::optional<CloseValue> copy_with_attribs(RORPath& rpin, RPath& rpout, bool compress) {
  auto result = copy(rpin, rpout, compress);
  if (rpin.lstat() != FileType::none) copy_attribs(rpin, rpout);
  return result;
}

void rename(RPath& source, RPath& dest) {
  if (source.conn != dest.conn && !(source.is_local() && dest.is_local()))
    throw InternalError("Paths " + source.repr() + " and " + dest.repr() + " must be on the same connection");
  AttributeDict moved = source.data;
  if (!source.lstat()) {
    if (dest.lstat() != FileType::none) dest.delete_();
  } else if (dest.lstat() != FileType::none && source.data.inode && *source.data.inode != 0 &&
             dest.data.inode == source.data.inode && dest.data.devloc == source.data.devloc) {
    // Both names are links of one file: only the source name has to go.
    Log("Attempt to rename over same inode: from path " + source.str() + " to path " + dest.str(),
        log_level::WARNING);
    source.delete_();
  } else {
    try {
      ops::rename(source.conn, source.path, dest.path);
    } catch (const OSError& e) {
      if (e.error_number() == EXDEV && source.issym()) {
        ops::symlink(source.conn, source.readlink().value_or(std::string()), dest.path);
        ops::unlink(source.conn, source.path);
      } else if (e.error_number() == EEXIST) {
        ops::chmod(dest.conn, dest.path, 0700);
        if (dest.isdir()) ops::rmdir(dest.conn, dest.path);
        else ops::unlink(dest.conn, dest.path);
        ops::rename(source.conn, source.path, dest.path);
      } else {
        Log(std::string("Exception '") + e.what() + "' while renaming from path " + source.str() + " to path " +
                dest.str(),
            log_level::ERROR);
        throw;
      }
    }
  }
  dest.data = std::move(moved);
  source.data = AttributeDict{};
}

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
    if (errno != ERANGE) throw_os_error({});
    buf.resize(buf.size() * 2);
  }
}

// --- MaybeGzip ---------------------------------------------------------------------------------

MaybeGzip::MaybeGzip(RPath base_rp, std::function<void(const RPath&)> callback)
    : base_rp_(std::move(base_rp)), callback_(std::move(callback)) {
  if (base_rp_.lstat() != FileType::none)
    throw InternalError("Path '" + base_rp_.str() + "' shouldn't already exist.");
}

MaybeGzip::~MaybeGzip() = default;

std::size_t MaybeGzip::read_into(char*, std::size_t) { throw InternalError("MaybeGzip can only be written"); }

void MaybeGzip::write(std::string_view bytes) {
  if (out_) {
    out_->write(bytes);
    return;
  }
  if (bytes.empty()) return;
  RPath gz_rp = base_rp_.index.empty()
                    ? RPath(base_rp_.conn, base_of(base_rp_) + ".gz", {}, AttributeDict{})
                    : [&] {
                        Index idx = base_rp_.index;
                        idx.back() += ".gz";
                        return base_rp_.new_index_empty(std::move(idx));
                      }();
  if (callback_) callback_(gz_rp);
  out_ = gz_rp.open("wb", true);
  out_->write(bytes);
}

CloseValue MaybeGzip::close() {
  if (closed_) return CloseValue();
  closed_ = true;
  if (out_) return out_->close();
  if (callback_) callback_(base_rp_);
  base_rp_.touch();
  return CloseValue();
}

std::optional<int> MaybeGzip::fileno() const { return out_ ? out_->fileno() : std::nullopt; }

}  // namespace vantrel::engine

// --- serving the operations to another process --------------------------------------------

namespace vantrel::engine {

void register_rpath_operations(OperationRegistry& r) {
  using namespace access;
  using S = const std::string&;
  register_operation(r, "os.chmod", WRITING, [](S p, std::uint32_t mode) { ops::chmod(nullptr, p, mode); });
  register_operation(r, "os.chown", WRITING, [](S p, std::int64_t uid, std::int64_t gid) { ops::chown(nullptr, p, uid, gid); });
  register_operation(r, "os.lchown", WRITING, [](S p, std::int64_t uid, std::int64_t gid) { ops::lchown(nullptr, p, uid, gid); });
  register_operation(r, "os.link", WRITING, [](S target, S p) { ops::link(nullptr, target, p); });
  register_operation(r, "os.listdir", PATH_LEVELS, [](S p) { return ops::listdir(nullptr, p); });
  register_operation(r, "os.mkdir", WRITING, [](S p) { ops::mkdir(nullptr, p); });
  register_operation(r, "os.makedirs", WRITING, [](S p) { ops::makedirs(nullptr, p); });
  register_operation(r, "os.mkfifo", WRITING, [](S p) { ops::mkfifo(nullptr, p); });
  register_operation(r, "os.mknod", WRITING, [](S p, std::uint32_t mode, std::int64_t dev) { ops::mknod(nullptr, p, mode, static_cast<dev_t>(dev)); });
  register_operation(r, "os.unlink", WRITING, [](S p) { ops::unlink(nullptr, p); });
  register_operation(r, "os.remove", WRITING, [](S p) { ops::unlink(nullptr, p); });
  register_operation(r, "os.rename", WRITING, [](S from, S to) { ops::rename(nullptr, from, to); });
  register_operation(r, "os.rmdir", WRITING, [](S p) { ops::rmdir(nullptr, p); });
  register_operation(r, "os.symlink", WRITING, [](S target, S p) { ops::symlink(nullptr, target, p); });
  register_operation(r, "os.utime", WRITING, [](S p, std::int64_t atime, std::int64_t mtime) { ops::utime(nullptr, p, atime, mtime); });
  register_operation(r, "shutil.rmtree", WRITING, [](S p) { ops::rmtree(nullptr, p); });
  register_operation(r, "os.getuid", PATH_LEVELS, [] { return ops::getuid(nullptr); });
  register_operation(r, "os.name", PATH_LEVELS, [] { return std::string("posix"); });
  register_operation(r, "rpath.make_file_dict", PATH_LEVELS, [](S p) {
    AttributeDict d;
    ops::make_file_dict(nullptr, p, d);
    return d;
  });
  register_operation(r, "rpath.setdata_local", PATH_LEVELS, [](RPath rp) {
    setdata_local(rp);
    return rp.data;
  });
  register_operation(r, "rpath.make_socket_local", WRITING, [](RPath rp) { make_socket_local(rp); });
  register_operation(r, "rpath.open_local_read", PATH_LEVELS, [](RPath rp) { return open_local_read(rp); });
  register_operation(r, "rpath.gzip_open_local_read", PATH_LEVELS, [](RPath rp) { return gzip_open_local_read(rp); });
  register_operation(r, "rpath.copy_reg_file", WRITING,
                     [](RPath rpin, RPath rpout, bool compress) { return copy_reg_file(rpin, rpout, compress); });
  register_operation(r, "rpath.RPath.fsync_local", WRITING, [](RPath rp) { rp.fsync_local(); });
}

}  // namespace vantrel::engine
