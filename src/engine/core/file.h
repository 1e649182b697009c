#pragma once
// File: the engine's small stream interface, and the real files behind it.
//
// Every stream of file content in the engine (real files, gzip files, signature, delta and
// patch streams, hashing readers, remote proxies) is a File. Content moves in blocks; no
// stream ever needs to hold a whole file.
//
// Reading: read_into(buf, n) fills up to n bytes and returns fewer only at the end of the
// stream; a result of 0 means the end. close() releases the stream and returns its close
// value: nothing for plain files, a hash Report for a hashing reader (hash.h), and for the
// streams that wrap another one, the close value of what they wrap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/errors.h"

namespace vantrel::engine {

// Size of the blocks in which content is copied, compared and hashed.
inline constexpr std::size_t FILE_BLOCKSIZE = 131072;

class CloseValue;

// What a hashing reader hands back when closed: the SHA-1 of the bytes that went through it
// as 40 lower-case hexadecimal characters.
struct Report {
  explicit Report(std::string digest) : sha1_digest(std::move(digest)) {}
  // The report of a hashing reader whose wrapped stream closed with close_value. A close value
  // that is itself a report must carry the same digest; any other must be none. Breaking
  // either rule is a program error (InternalError).
  Report(const CloseValue& close_value, std::string digest);

  bool operator==(const Report&) const = default;

  std::string sha1_digest;
};

// The value a stream's close() returns: none, a hash report, or a return code (of a stream
// fed by a process, for instance).
class CloseValue {
 public:
  CloseValue() = default;
  CloseValue(Report report) : value_(std::move(report)) {}  // NOLINT: implicit by design
  static CloseValue return_code(std::int64_t code) { return CloseValue(code); }

  bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
  const Report* report() const { return std::get_if<Report>(&value_); }
  const std::int64_t* code() const { return std::get_if<std::int64_t>(&value_); }
  // "None", the return code in decimal, or "Report(<digest>)".
  std::string repr() const;
  // "NoneType", "int" or "Report".
  std::string type_name() const;

  bool operator==(const CloseValue&) const = default;

 private:
  explicit CloseValue(std::int64_t code) : value_(code) {}
  std::variant<std::monostate, Report, std::int64_t> value_;
};

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  // Reads up to n bytes into buf; fewer only at the end of the stream, 0 at the end.
  virtual std::size_t read_into(char* buf, std::size_t n) = 0;
  // Reads up to n bytes (fewer only at the end).
  std::string read(std::size_t n);
  // Reads everything up to the end of the stream.
  virtual std::string read_all();
  // Writes all of data. Streams that cannot be written throw InternalError.
  virtual void write(std::string_view data);
  // Closes the stream and returns its close value. Closing again does no harm (plain files
  // then return none; the delta streams return the same value again).
  virtual CloseValue close() = 0;

  // Whether seek() works and writes land where seek() puts them.
  virtual bool seekable() const { return false; }
  // Moves the position like lseek (whence SEEK_SET, SEEK_CUR or SEEK_END) and returns it.
  virtual std::int64_t seek(std::int64_t offset, int whence);
  // The descriptor of a real file, when the stream is one.
  virtual std::optional<int> fileno() const { return std::nullopt; }
  // The device and inode of a real file (fstat of its descriptor, or what was seen when it
  // was opened); nothing for other streams. OSError if the descriptor cannot be asked.
  struct Identity {
    std::int64_t device = 0;
    std::int64_t inode = 0;
  };
  virtual std::optional<Identity> identity() const;
  // Whether writes are gzip-compressed (such outputs are written densely, without holes).
  virtual bool is_gzip() const { return false; }
  // For a wrapper that only passes a real file through: that file; otherwise null.
  virtual File* inner_file() { return nullptr; }
  // Whether a read that answers fewer bytes than asked has met the end of the stream, so that
  // a copy may stop there without reading again (a plain file: one that grows meanwhile is
  // copied as it was at that moment). False where a short read may come before more data.
  virtual bool short_read_is_end() const { return false; }
  // Whether another thread may read the stream from here on, as long as no other one uses it
  // meanwhile: a plain file, and wrappers around one that keep only state of their own.
  virtual bool thread_movable() const { return false; }
};

// A stream that is also held elsewhere (a record's attached stream, a remote file proxy),
// handed on as a file of its own: everything passes through to it.
class SharedFile : public File {
 public:
  explicit SharedFile(std::shared_ptr<File> file) : file_(std::move(file)) {}
  std::size_t read_into(char* buf, std::size_t n) override { return file_->read_into(buf, n); }
  std::string read_all() override { return file_->read_all(); }
  void write(std::string_view data) override { file_->write(data); }
  CloseValue close() override { return file_->close(); }
  std::optional<int> fileno() const override { return file_->fileno(); }
  std::optional<Identity> identity() const override { return file_->identity(); }
  File* inner_file() override { return file_->inner_file(); }
  bool short_read_is_end() const override { return file_->short_read_is_end(); }
  bool thread_movable() const override { return file_->thread_movable(); }

 private:
  std::shared_ptr<File> file_;
};

// Passes at most limit bytes of a stream through, then ends: a file that grows while it is
// read (a log being appended to) is read as it was when its size was taken.
class BoundedFile final : public File {
 public:
  BoundedFile(std::unique_ptr<File> file, std::int64_t limit) : file_(std::move(file)), left_(limit) {}
  std::size_t read_into(char* buf, std::size_t n) override;
  CloseValue close() override { return file_->close(); }
  bool thread_movable() const override { return file_->thread_movable(); }

 private:
  std::unique_ptr<File> file_;
  std::int64_t left_;
};

// Opens the regular file path with a mode as PosixFile::open takes it and answers the
// descriptor. A file is opened by its own name and must be a regular file: a symbolic link
// in its place is not followed (OSError ELOOP), and a named pipe or device is refused before
// it can block or read without end (OSError EINVAL). Every file the engine opens by name
// goes through here.
int open_regular(const std::string& path, std::string_view mode);

// A file of the local file system, read and written with plain system calls (no user-space
// buffering: callers move content in blocks).
class PosixFile : public File {
 public:
  enum class Ownership { owned, borrowed };

  // Opens path with a mode made of one of "r", "w", "a", "x", optionally "+" and "b"
  // (binary is the only kind). Errors: OSError with the path; ValueTypeError for a bad mode.
  static std::unique_ptr<PosixFile> open(const std::string& path, std::string_view mode);
  // Wraps an open descriptor; an owned one is closed by close() or the destructor.
  explicit PosixFile(int fd, std::string name = {}, Ownership ownership = Ownership::owned,
                     bool append = false);
  ~PosixFile() override;

  std::size_t read_into(char* buf, std::size_t n) override;
  void write(std::string_view data) override;
  CloseValue close() override;
  // False for pipes and sockets, and for files opened for appending.
  bool seekable() const override;
  std::int64_t seek(std::int64_t offset, int whence) override;
  std::optional<int> fileno() const override;
  // What open() saw: the descriptor is not asked again.
  std::optional<Identity> identity() const override;
  // read_into reads on until it has n bytes or the system answers 0.
  bool short_read_is_end() const override { return true; }
  bool thread_movable() const override { return true; }

  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
  Ownership ownership_;
  bool append_;
  bool regular_ = false;            // opened by open(), which takes regular files only
  std::optional<Identity> opened_;  // what open() saw, when it looked
};

// A gzip-format (RFC 1952) file: reading decompresses, writing compresses with zlib's default
// level. Reading a file that is not gzip data fails with ZlibError "Not a gzipped file";
// corrupt or truncated data fail with ZlibError too.
class GzipFile : public File {
 public:
  // mode: "r"/"rb", "w"/"wb", "a"/"ab" or "x"/"xb".
  static std::unique_ptr<GzipFile> open(const std::string& path, std::string_view mode);
  ~GzipFile() override;

  std::size_t read_into(char* buf, std::size_t n) override;
  void write(std::string_view data) override;
  CloseValue close() override;
  bool is_gzip() const override { return true; }

 private:
  struct State;
  explicit GzipFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Copies in to its end into out in FILE_BLOCKSIZE blocks. Into a seekable output that is not
// gzip, blocks made only of zero bytes become holes (the output still gets its full length).
// Neither stream is closed.
void copyfileobj(File& in, File& out);

// Asks the system to start writing what was written to out to the disk, without waiting for
// it: a sync that follows finds the data written or on its way, and a thread that makes many
// files keeps the disk busy meanwhile. Nothing for a stream without a descriptor of its own
// or a gzip stream (its last bytes are written at close).
void start_writeback(File& out);

}  // namespace vantrel::engine
