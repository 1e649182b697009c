#pragma once
// Path records: the description of every file the engine touches.
//
// A RORPath is an index (the file's position below a tree root, one byte string per path
// component) plus an attribute dictionary, and may carry one attached data stream. It has
// no connection and changes nothing on disk; it is the form in which files travel between
// engine processes and are stored in metadata files.
//
// An RPath is a RORPath bound to the connection of the engine process that owns the file,
// a base path and the full path. It reads its attributes from the file system (one lstat
// per file) and performs every file-system operation through its connection; each
// operation updates the record's dictionary to match what it did on disk.
//
// Paths and index components are bytes (std::string), "/" is the separator everywhere.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/log.h"
#include "engine/core/value.h"

namespace vantrel::engine {

struct Item;
class OperationRegistry;

class Connection;  // owned by the connection layer; records only point to it
class RORPath;
class RPath;

// A file's position below a tree root; the root is the empty index. Ordered by plain vector
// comparison, which is component by component, bytewise.
using Index = std::vector<std::string>;

// "a/b/c", or "." for the empty index (bytes).
std::string index_path(const Index& index);
// Whether c can name one entry of a directory: not empty, not "." or "..", no "/". An index
// from outside (metadata, a peer) must hold only such components, so that joining it to a
// base can neither climb out of the base nor restart from the root.
bool is_entry_name(std::string_view c);
// The index of a relative path read from outside ("." for the root), or nullopt when a
// component is not an entry name ("a//b", "../x", "/x").
std::optional<Index> index_of_relative_path(std::string_view path);

// How a file's content is stored: as is, or gzip-compressed.
enum class Compression : std::uint8_t { none, gzip };
// Compression::gzip for true: for a choice that arrives as a boolean (from a peer, a setting).
constexpr Compression compression_of(bool gzip) { return gzip ? Compression::gzip : Compression::none; }

// ---------------------------------------------------------------------------------------
// Attribute dictionary

// The `type` key. none: the file does not exist.
enum class FileType : std::uint8_t { none, reg, dir, sym, dev, fifo, sock };
// `!rp.lstat()`: the file does not exist.
constexpr bool operator!(FileType type) { return type == FileType::none; }

// "reg", "dir", "sym", "dev", "fifo", "sock"; "None" for none.
const char* file_type_name(FileType type);
// The type of a name above; nothing for any other text ("None" gives FileType::none).
std::optional<FileType> parse_file_type(std::string_view name);

// Device numbers: kind 'c' (character) or 'b' (block), major, minor.
struct DevNums {
  char kind = 'c';
  std::int64_t major = 0;
  std::int64_t minor = 0;
  bool operator==(const DevNums&) const = default;
};

// macOS Finder information.
struct CarbonFile {
  std::string creator;  // four bytes
  std::string type;     // four bytes
  std::pair<std::int64_t, std::int64_t> location{0, 0};
  std::int64_t flags = 0;
  std::optional<std::int64_t> create_date;  // "createDate"
  bool operator==(const CarbonFile&) const = default;
};

// Base of the ACL, extended-attribute and Windows-ACL records kept in a dictionary. The
// records are defined with the metadata code; a dictionary holds them shared and immutable.
class AttrRecord {
 public:
  virtual ~AttrRecord() = default;
  virtual bool equals(const AttrRecord& other) const = 0;
  virtual std::string display() const = 0;
  // The record as it crosses a connection (a tagged Record value).
  virtual Value to_value() const = 0;
};
using AttrRecordPtr = std::shared_ptr<const AttrRecord>;

// A record received or read while no decoder for its kind is installed: kept as its value,
// equal to records of the same value.
class ValueAttrRecord : public AttrRecord {
 public:
  explicit ValueAttrRecord(Value value) : value_(std::move(value)) {}
  bool equals(const AttrRecord& other) const override { return value_ == other.to_value(); }
  std::string display() const override { return value_.display(); }
  Value to_value() const override { return value_; }

 private:
  Value value_;
};

// Text that may also be none (uname, gname, linkname): the outer optional of a field is the
// key's presence, the inner one its value.
using NullableText = std::optional<std::string>;

// One file's attributes. Absent keys are nullopt (null for the record pointers); absent keys
// are never compared. `type` is always present.
struct AttributeDict {
  FileType type = FileType::none;
  std::optional<std::uint32_t> perms;  // 12 bits: permissions with set-id and sticky bits
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> uid, gid;
  std::optional<std::int64_t> inode, devloc, nlink;
  std::optional<std::int64_t> mtime, atime, ctime;  // whole seconds; absent for sym and dev
  std::optional<NullableText> uname, gname;         // inner none: the id has no name
  std::optional<NullableText> linkname;             // sym; inner none: a Windows reparse point
  std::optional<DevNums> devnums;                   // dev
  std::optional<std::string> sha1;                  // 40 lower-case hex characters
  std::optional<std::string> filetype;              // attached stream: "snapshot" or "diff"
  std::optional<std::string> mirrorname, incname;   // names in the long-name directory
  std::optional<Index> linked;                      // first member of the hard-link group
  AttrRecordPtr acl, ea, win_acl;
  std::optional<std::shared_ptr<const CarbonFile>> carbonfile;  // inner null: none
  std::shared_ptr<const std::string> resourcefork;              // null: absent

  bool exists() const { return type != FileType::none; }
  bool isspecial() const {
    return type == FileType::dev || type == FileType::sock || type == FileType::fifo || type == FileType::sym;
  }

  // Equality of a record (this, the left side) with another one, the index aside: only the
  // left side's keys are compared; ctime and nlink never; atime, ea, acl, win_acl,
  // carbonfile and resourcefork only when the settings say they are preserved / written;
  // inode and devloc only for a hard-linked regular file with inode comparison and
  // hard-link preservation on; size only for regular files; owners not for links; type not
  // when a special file meets an empty regular file; a right-side owner name that is empty,
  // none or the text "None" never differs. Reads the process settings.
  bool equal(const AttributeDict& right) const;
  // The looser comparison of a source record (this) with what was written from it: also
  // ignores uid, gid, uname, gname, inode, devloc, mirrorname, incname and sha1, and every
  // remaining left key must be present and equal on the right. Owners are compared by the
  // RORPath (equal_loose), through the owner mapping.
  bool equal_loose(const AttributeDict& right) const;

  // Debug form: "{type: 'reg', size: 3, ...}" in a fixed key order.
  std::string display() const;

  // Record "AttributeDict" with one field per present key, named like the key: type text or
  // none; integers; uname/gname text or none; linkname bytes or none; devnums tuple (kind
  // text, major, minor); sha1, filetype text; mirrorname, incname, resourcefork bytes;
  // linked tuple of bytes; acl/ea/win_acl their records; carbonfile a dict ("creator",
  // "type" bytes, "location" tuple, "flags", "createDate") or none.
  Value to_value() const;
  // Throws ValueTypeError for anything else. ACL/EA records go through the hook
  // record_from_value (ValueAttrRecord without one).
  static AttributeDict from_value(const Value& value);
};

// ---------------------------------------------------------------------------------------
// Hooks filled in by later layers (metadata records, owner mapping, macOS). Every hook may
// be empty; an empty hook means the feature is not available in this process.
struct PathRecordHooks {
  // Owner mapping: the (uid, gid) a source record's owner maps to on the mirror side, or
  // nothing when it cannot be mapped. Empty: the record's own ids.
  std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(const RORPath&)> map_owner;
  // The ACL record as writing it here leaves it on disk (named entries through the owner
  // maps, entries that cannot be mapped dropped); the same pointer when nothing changes.
  std::function<AttrRecordPtr(const AttrRecordPtr&)> map_acl;
  // Reading the records from a local file.
  std::function<AttrRecordPtr(const RPath&)> read_acl, read_ea, read_win_acl;
  // Writing them to a local file.
  std::function<void(const RPath&, const AttrRecord&, bool map_names)> write_acl;
  std::function<void(const RPath&, const AttrRecord&)> write_ea, write_win_acl;
  // The empty record of an index.
  std::function<AttrRecordPtr(const Index&)> empty_acl, empty_ea, empty_win_acl;
  // Finder information (macOS): read (nothing when unreadable) and write.
  std::function<std::optional<CarbonFile>(const RPath&)> read_carbonfile;
  std::function<void(const RPath&, const CarbonFile&)> write_carbonfile;
  // Rebuilding an ACL/EA/Windows-ACL record from its value (key: "acl", "ea" or "win_acl").
  std::function<AttrRecordPtr(const std::string& key, const Value&)> record_from_value;
};
// The process-wide hooks.
PathRecordHooks& path_record_hooks();

// ---------------------------------------------------------------------------------------
// Read-only path record

class RORPath {
 public:
  RORPath() = default;
  explicit RORPath(Index index, AttributeDict data = {}) : index(std::move(index)), data(std::move(data)) {}
  RORPath(const RORPath&) = default;
  RORPath(RORPath&&) noexcept = default;
  RORPath& operator=(const RORPath&) = default;
  RORPath& operator=(RORPath&&) noexcept = default;
  virtual ~RORPath() = default;

  Index index;
  AttributeDict data;

  // The bound path behind this record, if it is one.
  virtual RPath* as_rpath() { return nullptr; }
  virtual const RPath* as_rpath() const { return nullptr; }

  // --- queries ---
  FileType lstat() const { return data.type; }
  FileType gettype() const { return data.type; }
  bool isdir() const { return data.type == FileType::dir; }
  bool isreg() const { return data.type == FileType::reg; }
  bool issym() const { return data.type == FileType::sym; }
  bool isfifo() const { return data.type == FileType::fifo; }
  bool issock() const { return data.type == FileType::sock; }
  bool isdev() const { return data.type == FileType::dev; }
  bool ischardev() const { return isdev() && data.devnums && data.devnums->kind == 'c'; }
  bool isblkdev() const { return isdev() && data.devnums && data.devnums->kind == 'b'; }
  bool isspecial() const { return data.isspecial(); }
  std::uint32_t getperms() const { return data.perms.value_or(0); }
  NullableText getuname() const { return data.uname.value_or(std::nullopt); }
  NullableText getgname() const { return data.gname.value_or(std::nullopt); }
  bool hassize() const { return data.size.has_value(); }
  // Absent values throw std::bad_optional_access (like a missing key).
  std::int64_t getsize() const { return data.size.value(); }
  std::pair<std::int64_t, std::int64_t> getuidgid() const { return {data.uid.value(), data.gid.value()}; }
  std::int64_t getatime() const { return data.atime.value(); }
  std::int64_t getmtime() const { return data.mtime.value(); }
  std::int64_t getctime() const { return data.ctime.value(); }
  std::int64_t getinode() const { return data.inode.value(); }
  std::int64_t getdevloc() const { return data.devloc.value(); }
  std::int64_t getnumlinks() const { return data.nlink.value_or(1); }
  NullableText readlink() const { return data.linkname.value(); }
  DevNums getdevnums() const { return data.devnums.value(); }
  // Index path: "a/b" (bytes), "." for the root.
  std::string get_indexpath() const { return index_path(index); }
  // The index with every component decoded to text (undecodable bytes replaced).
  Index get_safeindex() const;

  const std::optional<std::string>& get_attached_filetype() const { return data.filetype; }
  void set_attached_filetype(std::string type) { data.filetype = std::move(type); }
  bool isflaglinked() const { return data.linked.has_value(); }
  const Index& get_link_flag() const { return data.linked.value(); }
  void flaglinked(Index index) { data.linked = std::move(index); }
  bool has_sha1() const { return data.sha1.has_value(); }
  const std::string& get_sha1() const { return data.sha1.value(); }
  // Returns whether the value changed.
  bool set_sha1(std::string digest);
  bool has_alt_mirror_name() const { return data.mirrorname.has_value(); }
  const std::string& get_alt_mirror_name() const { return data.mirrorname.value(); }
  void set_alt_mirror_name(std::string name) { data.mirrorname = std::move(name); }
  bool has_alt_inc_name() const { return data.incname.has_value(); }
  const std::string& get_alt_inc_name() const { return data.incname.value(); }
  void set_alt_inc_name(std::string name) { data.incname = std::move(name); }
  bool has_carbonfile() const { return data.carbonfile.has_value(); }
  std::shared_ptr<const CarbonFile> get_carbonfile() const { return data.carbonfile.value(); }
  void set_carbonfile(std::shared_ptr<const CarbonFile> info) { data.carbonfile = std::move(info); }
  bool has_resource_fork() const { return data.resourcefork != nullptr; }
  virtual std::string get_resource_fork();
  void set_resource_fork(std::string fork) { data.resourcefork = std::make_shared<const std::string>(std::move(fork)); }

  // The record's ACL / EA / Windows ACL. On a RORPath a missing one is created as the empty
  // record of this index (through the hooks; null when no hook is installed) and stored.
  virtual AttrRecordPtr get_acl();
  virtual AttrRecordPtr get_ea();
  virtual AttrRecordPtr get_win_acl();
  void set_acl(AttrRecordPtr acl) { data.acl = std::move(acl); }
  void set_ea(AttrRecordPtr ea) { data.ea = std::move(ea); }
  void set_win_acl(AttrRecordPtr acl) { data.win_acl = std::move(acl); }

  // --- changes of the record itself ---
  // Makes the record absent (type none, nothing else) and drops the stream.
  void zero();
  // Takes over dir_rp's dictionary with perms 0o700 (filler directories).
  void make_zero_dir(const RORPath& dir_rp);
  // A new RORPath with the same index and a copy of the dictionary (no stream).
  RORPath getRORPath() const { return RORPath(index, data); }

  // --- attached stream ---
  // Attaching when one is attached is a program error ("Can't assign twice a file.").
  void setfile(std::unique_ptr<File> file);
  // Attaches file in the place of the stream attached now, which the caller has opened and
  // taken over (RPathException when none is attached).
  void replace_opened_file(std::unique_ptr<File> file);
  bool has_file() const { return file_ != nullptr; }
  // Whether the attached stream may be read on another thread (File::thread_movable).
  bool file_thread_movable() const;
  // The attached stream. Only mode "rb" (RPathException "Bad mode {mode}"); opening before
  // the previous open was closed raises RPathException "Attempt to open same file twice".
  // Closing the returned stream clears the open flag. Copies of the record share it.
  std::shared_ptr<File> open(std::string_view mode);
  // Reads an attached stream to its end in blocksize blocks and closes it.
  void close_if_necessary();

  // --- comparison ---
  // Same index and AttributeDict::equal.
  bool operator==(const RORPath& other) const;
  bool operator!=(const RORPath& other) const { return !(*this == other); }
  // AttributeDict::equal_loose, then, when this record exists, is not a link and ownership
  // is changed, its mapped owner must equal other's (uid, gid).
  bool equal_loose(const RORPath& other) const;

  // Text form: the index path decoded with replacement (RPath: the path).
  virtual std::string str() const;
  // Debug form: class, index and dictionary.
  virtual std::string repr() const;

  // Record "RORPath": "index" (tuple of bytes), "data" (AttributeDict). The stream is never
  // part of it. from_value throws ValueTypeError.
  Value to_value() const;
  static RORPath from_value(const Value& value);

 protected:
  class AttachedFile;
  std::shared_ptr<AttachedFile> file_;
};

// ---------------------------------------------------------------------------------------
// Increment file names: "<base>.<time>.<type>" with an optional ".gz".

struct IncrementInfo {
  bool compressed = false;
  std::string time_string;  // as found in the name
  std::string type;         // "snapshot", "diff", "missing", "dir" or "data"
  std::string base;         // the name of the file the increment belongs to
  bool operator==(const IncrementInfo&) const = default;
};

// The parts of an increment file name, or nothing when name is not one.
std::optional<IncrementInfo> get_incfile_info(std::string_view name);

// ---------------------------------------------------------------------------------------
// Bound path record

class RPath : public RORPath {
 public:
  // A record for base joined with index on conn (null: the local connection). Without data
  // the attributes are read from the file system at once (setdata).
  RPath(Connection* conn, std::string base, Index index = {}, std::optional<AttributeDict> data = std::nullopt);
  // A record without base and path (base none).
  static RPath without_base(Connection* conn, Index index = {}, AttributeDict data = {});

  RPath* as_rpath() override { return this; }
  const RPath* as_rpath() const override { return this; }

  Connection* conn = nullptr;
  std::optional<std::string> base;
  std::string path;
  // A path inside a repository that quotes names: each index component is stored quoted
  // (quoting.h) in `path`, while the index, listings and everything derived from them stay
  // in source names. Paths derived from this one are quoted too.
  bool quoted = false;

  // This path as a quoted one (same connection, base, index; attributes read again).
  RPath get_quoted() const;

  // Whether the owning connection is this process.
  bool is_local() const;

  // Re-reads the attributes: make_file_dict, and setdata_local for an existing file.
  void setdata();
  // Re-reads only what the file-system entry itself holds (make_file_dict): its extra
  // attributes are read when asked for (after this process wrote the file, or to learn an
  // entry's type).
  void setdata_lstat();

  // --- navigation (same connection, class and base unless said) ---
  RPath newpath(std::string new_path, Index new_index = {}) const;
  RPath append(std::string_view component) const;
  RPath append(const Index& components) const;
  RPath append_path(std::string_view ext, Index new_index = {}) const;
  RPath new_index(Index new_index) const;
  // As new_index, with type none and no file-system query.
  RPath new_index_empty(Index new_index) const;
  RPath get_parent_rp() const;
  RPath normalize() const;
  // (directory, base name) of the normalized path: (".", path) without "/", ("", name) just
  // below the root.
  std::pair<std::string, std::string> dirsplit() const;
  // The increment files of this path in its parent directory (empty when the parent is not
  // a directory), as records in that directory.
  std::vector<RPath> get_incfiles_list() const;
  // The names in the directory, unsorted.
  std::vector<std::string> listdir() const;
  // The same names one at a time, without holding a local directory's listing whole.
  void listdir_each(const std::function<void(std::string_view)>& each) const;
  // The same, read through dirfd when it is this local directory held open (else by path).
  void listdir_each(int dirfd, const std::function<void(std::string_view)>& each) const;

  // --- changes (each updates the dictionary) ---
  void chmod(std::uint32_t perms, int loglevel = log_level::WARNING);
  void settime(std::int64_t atime, std::int64_t mtime);
  void setmtime(std::int64_t mtime);
  void chown(std::int64_t uid, std::int64_t gid);
  void mkdir();
  void makedirs();
  void rmdir();
  void symlink(const std::string& target);
  void hardlink(const std::string& target_path);
  void mkfifo();
  void mksock();
  void touch();
  // kind 'c' or 'b' (RPathException otherwise); falls back to an empty regular file when the
  // node cannot be made. (The parentheses keep a libc macro of the same name away.)
  void(makedev)(char kind, std::int64_t major, std::int64_t minor);
  // Removes the file, or the directory recursively ("delete").
  void delete_();
  // The path must not exist. Copies stream into it, compressed as asked, and answers the
  // input's close value.
  CloseValue write_from_fileobj(File& stream, Compression compression = Compression::none);
  // The same into a file this call creates: OSError EEXIST, with nothing read, when anything
  // has the name already. Needs no look at the name first, so any thread may call it.
  CloseValue create_from_fileobj(File& stream);
  void write_string(std::string_view text, Compression compression = Compression::none);
  void write_bytes(std::string_view data, Compression compression = Compression::none);
  void write_acl(const AttrRecordPtr& acl, bool map_names = true);
  void write_ea(const AttrRecordPtr& ea);
  void write_win_acl(const AttrRecordPtr& acl);
  void write_resource_fork(std::string_view fork);
  // Nothing for null (none).
  void write_carbonfile(const std::shared_ptr<const CarbonFile>& info);

  // --- queries ---
  bool isowner() const;
  bool isgroup() const;
  bool hasfullperms() const;
  bool readable() const;
  bool executable() const;
  std::string get_bytes(Compression compression = Compression::none);
  std::string get_string(Compression compression = Compression::none);
  AttrRecordPtr get_acl() override;
  AttrRecordPtr get_ea() override;
  AttrRecordPtr get_win_acl() override;
  std::string get_resource_fork() override;

  // Opens the file: mode as PosixFile::open ("rb", "wb", "ab", ...), through gzip for
  // Compression::gzip.
  std::unique_ptr<File> open(std::string_view mode, Compression compression = Compression::none) const;
  // Opens the file for reading ("rb"). A regular file that this process owns but may not
  // read (an ordinary user's file without the owner-read bit) gets that bit for the open
  // alone: the open file stays readable, and the mode on disk is as it was once this returns.
  std::unique_ptr<File> open_for_reading(Compression compression = Compression::none);

  // A fresh temporary path "tarnwick.tmp.{n}" in this directory (a non-directory or sibling:
  // in the parent). The caller renames it into place or deletes it.
  RPath get_temp_rpath(bool sibling = false) const;
  // The same, made as an empty regular file and opened for writing in one step: a name that
  // is taken already is passed over (the file is created exclusively, without a look first).
  std::pair<RPath, std::unique_ptr<File>> create_temp_file(bool sibling = false) const;
  // The next temporary name, without a look whether it is free: for a caller that creates
  // it with create_from_fileobj and takes another name when that finds it taken.
  RPath next_temp_rpath(bool sibling = false) const;

  // --- increments (valid after isincfile() answered yes) ---
  bool isincfile();
  bool isinccompressed() const;
  std::string getinctype() const;
  std::int64_t getinctime() const;
  RPath getincbase() const;
  std::string getincbase_bname() const;
  const std::optional<IncrementInfo>& increment_info() const { return inc_; }

  // --- syncing (only when do_fsync is on) ---
  void fsync(File* stream = nullptr) const;
  void fsync_local(const std::function<void()>& thunk = nullptr);
  void fsync_with_dir(File* stream = nullptr) const;

  std::string str() const override;
  std::string repr() const override;

  // Record "RPath": "conn" (connection number), "base" (bytes or none), "index", "data".
  // from_value finds the connection by number in connection_dict (this process's own
  // number: the local connection) and rebuilds the path; ValueTypeError otherwise.
  // Also decodes a "QuotedRPath" record. Index components must each name one directory
  // entry: an empty one, ".", ".." or one with "/" is a ValueTypeError.
  Value to_value() const;
  static RPath from_value(const Value& value);
  // The record that request vetting decoded for the item, else from_value of its value.
  static RPath from_item(const Item& item);

 private:
  RPath() = default;
  // A path of this one's connection and kind (quoted or not).
  RPath derived(std::string new_base, Index new_index, std::optional<AttributeDict> new_data = std::nullopt) const;
  std::optional<IncrementInfo> inc_;
};

// Lends rp the owner-read bit while it lives, when this process is not the super-user, owns
// rp (not a link) and may not read it; the mode on disk is as it was once it ends (a file
// opened meanwhile stays readable).
class OwnerRead {
 public:
  explicit OwnerRead(RPath& rp);
  ~OwnerRead();
  OwnerRead(const OwnerRead&) = delete;
  OwnerRead& operator=(const OwnerRead&) = delete;

 private:
  RPath& rp_;
  std::optional<std::uint32_t> old_;
};

// Removes a temporary file on every way out of its scope, a session-ending error included,
// unless keep() said it went into place. A failure to remove it is only warned about.
class TempFileRemover {
 public:
  explicit TempFileRemover(RPath& rp) : rp_(rp) {}
  ~TempFileRemover();
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  void keep() { kept_ = true; }

 private:
  RPath& rp_;
  bool kept_ = false;
};

// ---------------------------------------------------------------------------------------
// Module-level operations

// The basic attributes of path from one lstat (type none when it or a parent is missing or
// access is denied). UnknownFileTypeError for a mode of no known type.
AttributeDict make_file_dict(const std::string& path);
// Adds owner names, ACL, EA and fork data to an existing local file's record.
void setdata_local(RPath& rp);
// dir.append(name) for a local directory dir already open as dirfd: the same record, read
// relative to the open directory (no walk of the whole path). looked_up: what a look-ahead
// already read for the entry (see entry_look_ahead.h), used instead of asking again.
struct EntryLookup;
RPath local_entry_at(const RPath& dir, int dirfd, std::string_view name, const EntryLookup* looked_up = nullptr);

// Extended-attribute names already read for the entry at path, offered to the reader of that
// entry's attributes on this thread while the offer is in scope.
class EaNamesOffer {
 public:
  // error: 0 when names holds the listing (each name followed by a NUL), else its errno.
  EaNamesOffer(const std::string& path, const std::string& names, int error);
  ~EaNamesOffer();
  EaNamesOffer(const EaNamesOffer&) = delete;
  EaNamesOffer& operator=(const EaNamesOffer&) = delete;
  // The offer in scope for path, or null.
  static const EaNamesOffer* for_path(const std::string& path);
  const std::string& names() const { return names_; }
  int error() const { return error_; }

 private:
  const std::string& path_;
  const std::string& names_;
  int error_;
  const EaNamesOffer* previous_;
};
// Creates a socket node at rp (local only).
void make_socket_local(RPath& rp);
std::unique_ptr<File> open_local_read(const RPath& rp);
std::unique_ptr<File> gzip_open_local_read(const RPath& rp);

// Makes rpout a copy of rpin, any type. Answers the input's close value for regular files.
std::optional<CloseValue> copy(RORPath& rpin, RPath& rpout, Compression compression = Compression::none);
CloseValue copy_reg_file(RORPath& rpin, RPath& rpout, Compression compression = Compression::none);
// Ends the session for a read of rpin that failed with ERANGE (a damaged file system), as
// copy_reg_file does; for a copy made elsewhere whose error is passed on here.
[[noreturn]] void fatal_result_too_large(const RORPath& rpin);
// Same content (not attributes). Both must exist (RPathException otherwise).
bool cmp(RORPath& rpin, RORPath& rpout);
// Gives a mirror or restored file (local) the attributes of its source.
void copy_attribs(RORPath& rpin, RPath& rpout);
// Gives an increment file the attributes of the mirror file it was made from.
void copy_attribs_inc(RORPath& rpin, RPath& rpout);
// copy, then copy_attribs when rpin exists.
std::optional<CloseValue> copy_with_attribs(RORPath& rpin, RPath& rpout,
                                            Compression compression = Compression::none);
// Moves source to dest within one connection; dest takes over source's dictionary.
void rename(RPath& source, RPath& dest);

// Joins two byte paths with "/" (an absolute second part replaces the first).
std::string path_join(std::string_view a, std::string_view b);
// The current directory (bytes).
std::string getcwdb();

// An output compressed only when it receives data: the first non-empty write creates
// base_rp + ".gz" (gzip); closing without data creates base_rp empty and uncompressed.
// base_rp must not exist. The callback, if any, is given the path that is created.
class MaybeGzip : public File {
 public:
  MaybeGzip(RPath base_rp, std::function<void(const RPath&)> callback = nullptr);
  ~MaybeGzip() override;

  std::size_t read_into(char* buf, std::size_t n) override;
  void write(std::string_view data) override;
  CloseValue close() override;
  std::optional<int> fileno() const override;

 private:
  RPath base_rp_;
  std::function<void(const RPath&)> callback_;
  std::unique_ptr<File> out_;
  bool closed_ = false;
};

// Registers the file operations that another engine process may ask of this one ("os.*",
// "rpath.*", "shutil.rmtree").
void register_rpath_operations(OperationRegistry& registry);

// Registers the operations of the file model and of the core library. Runs once.
void register_files_operations();

// The next temporary-name number (process-wide counter) — exposed for tests.
std::int64_t temp_index_peek();
void temp_index_reset(std::int64_t value = 0);

}  // namespace vantrel::engine
