#pragma once
// Iterators as byte streams: how an iterator of items crosses a connection.
//
// The sender wraps the iterator into a MiscIterToFile, which it keeps as a virtual file;
// each read of it without a length answers the next buffered piece of the stream. The
// receiver wraps a proxy of that virtual file into a FileToMiscIter, an iterator again.
//
// The stream is a sequence of records: an 8-byte header (1 byte record type, 7 bytes
// payload length, unsigned big-endian) and the payload.
//   'o'  encoded value (value_codec.h): any item that is neither a path record nor a file,
//        the flush-and-repeat marker included
//   'r'  encoded tuple (index, attribute dictionary, number of attached files 0 or 1); with
//        1 the file's records follow at once
//   'f'  raw bytes, at most blocksize: the first chunk of a file's data
//   'c'  raw bytes, at most blocksize: a further chunk of the same file
//   'h'  encoded close value of the file (value of close_value_to_value); follows the chunk
//        of length 0 that ends the file ('f' for an empty file, else 'c')
//   'e'  encoded error value (error_value.h): reading the file failed on the sending side;
//        replaces the rest of the file's records, no 'h' follows
//   'z'  empty: the end of the iterator
// A piece always holds whole records.
//
// Items: a path record is an Item whose value is a "RORPath", "RPath" or "QuotedRPath"
// record; its attached file, if any, is the Item's file. A bare file is an Item with a file
// and no value. The receiver yields path records as "RORPath" records with an attached
// IterVirtualFile, or an ErrorFile when the sender could not read the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/remote_ops.h"
#include "engine/core/value.h"

namespace vantrel::engine {

inline constexpr std::size_t ITER_RECORD_HEADER_SIZE = 8;
// The largest length the 7-byte field can express.
inline constexpr std::uint64_t ITER_MAX_RECORD_LENGTH = (std::uint64_t{1} << 56) - 1;

// Markers a producer of an iterator may yield. The flush marker ends the current read of
// the stream at once and is not written; the flush-and-repeat marker is written (as an 'o'
// record, so the receiver yields it again and can flush the next stream of a chain) and
// then ends the read. Both are records without fields.
inline constexpr const char* MISC_ITER_FLUSH_TAG = "MiscIterFlush";
inline constexpr const char* MISC_ITER_FLUSH_REPEAT_TAG = "MiscIterFlushRepeat";
Value misc_iter_flush();
Value misc_iter_flush_repeat();
bool is_misc_iter_flush(const Value& v);
bool is_misc_iter_flush_repeat(const Value& v);

// A malformed record type in an iterator stream.
class IterFileException : public Error {
 public:
  explicit IterFileException(const std::string& message) : Error("IterFileException", message) {}
};

// The writer: turns an iterator into the pieces of a stream. Files attached to path records
// are read in blocksize chunks as the pieces are asked for, never whole. A per-file error
// while reading one (robust.h) is logged, counted and sent as an 'e' record; any other error
// passes to the caller of read_all().
class MiscIterToFile : public File {
 public:
  // Limits of one piece; unset: the settings conn_bufsize and pipeline_max_length. The
  // chunk size is the setting blocksize.
  explicit MiscIterToFile(std::shared_ptr<ItemIterator> iter, std::optional<std::size_t> max_buffer_bytes = {},
                          std::optional<std::size_t> max_buffer_rps = {});
  ~MiscIterToFile() override;

  // The next piece: records are added while the piece holds fewer than max_buffer_bytes
  // bytes and fewer than max_buffer_rps path records, until the iterator ends ('z', and
  // another 'z' on every later read) or yields a flush marker. May be empty.
  std::string read_all() override;
  // Reads with a length are not part of the protocol: InternalError.
  std::size_t read_into(char* buf, std::size_t n) override;
  // Marks the stream closed and closes the file in transit, if any. Answers none.
  CloseValue close() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
struct IterStreamState;
}

// The reader: the items of a stream read through a file (normally the proxy of the
// sender's MiscIterToFile). Moving to the next item skips what is left of the previous
// item's attached file.
class FileToMiscIter : public ItemIterator {
 public:
  explicit FileToMiscIter(std::shared_ptr<File> file);
  ~FileToMiscIter() override;

  // Errors of a malformed stream: InternalError "Unexpected end of MiscIter file" (a piece
  // ending inside a record), IterFileException "Bad file type {t}" (an unknown record type
  // where an item should start), InternalError for a file record out of place, and
  // ConnectionReadError for a payload that does not decode to what its type requires.
  std::optional<Item> next() override;

 private:
  std::shared_ptr<detail::IterStreamState> state_;
  std::shared_ptr<class IterVirtualFile> current_file_;
  bool ended_ = false;
};

// The data of a file inside a stream, read as the stream goes. Created by FileToMiscIter.
// Reads copy straight from the records of the stream's current piece.
class IterVirtualFile : public File {
 public:
  // first_chunk lies in the stream's current piece.
  IterVirtualFile(std::shared_ptr<detail::IterStreamState> state, std::string_view first_chunk);
  ~IterVirtualFile() override;

  std::size_t read_into(char* buf, std::size_t n) override;
  std::string read_all() override;
  // Skips the rest of the file's records; answers the sender's close value (none when the
  // file ended with an error).
  CloseValue close() override;
  // Copies the unread data of a file whose records have all been read into the file
  // itself, so that the stream can move on (FileToMiscIter does this).
  void detach();

  // Whether the file's records are still being read from the stream.
  bool is_current() const { return current_; }
  bool closed() const { return closed_; }

 private:
  // Reads the next record of the file: its data becomes the unread data (which must be
  // used up), or the file ends. An 'e' record is kept and raised when raise_errors (and by
  // every later read).
  void get_more(bool raise_errors);
  // Reads the 'h' record that follows the end of the data.
  void read_close_value();

  std::shared_ptr<detail::IterStreamState> state_;
  std::string_view view_;  // unread data: in the stream's current piece, or in owned_
  std::string owned_;
  bool detached_ = false;
  bool current_ = true;
  bool closed_ = false;
  CloseValue close_value_;
  std::optional<Value> error_;
};

// Stands for a file that could not be read on the sending side: reading raises the error,
// closing does nothing.
class ErrorFile : public File {
 public:
  // error: an error value (error_value.h).
  explicit ErrorFile(Value error) : error_(std::move(error)) {}
  std::size_t read_into(char* buf, std::size_t n) override;
  std::string read_all() override;
  CloseValue close() override { return CloseValue(); }
  const Value& error() const { return error_; }

 private:
  Value error_;
};

// Makes connections send and receive iterators as these streams (set_iterator_stream_codec)
// and lets IterFileException cross a connection as itself. Safe to call again; done once at
// start-up when this file is linked.
void install_iterator_streams();

}  // namespace vantrel::engine
