#pragma once
// Metadata files: one per kind of metadata and session, in the repository's data directory,
// named like increments ("mirror_metadata.<time>.snapshot.gz"). A file is a sequence of
// records in ascending index order, each starting with its kind's keyword line.
//
//   FlatFile       opens one metadata file to write records into it or to read them back
//   FlatExtractor  the record reader: splits a file into records and parses them, all of
//                  them or those at and below one index
//
// Reading never holds more than a few blocks of a file. A record that cannot be parsed is
// skipped with a warning that names the file and the record; a file that cannot be read
// further (not gzip, truncated gzip, an input error) or whose records are out of order ends
// the reading with a FatalError that names the file and the last good record.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/file.h"
#include "engine/files/iterators.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::meta {

// One kind of metadata.
struct MetaKind {
  std::string name;    // "stdattr"
  std::string desc;    // "Standard File Attributes"
  std::string prefix;  // "mirror_metadata"
  bool main = false;
  // Whether this session writes and reads the kind.
  std::function<bool()> is_active;
  // The kinds beside the main one supply their own records: append adds to out the record
  // of what rp carries of the kind (nothing for an empty object); read yields a file's
  // records as path records carrying only the kind's object, at and below restrict; join
  // attaches those objects to the main kind's records (both sorted by index).
  std::function<void(std::string& out, const RORPath& rp)> append;
  std::function<IterPtr<RORPath>(std::unique_ptr<File> file, std::string file_name, Index restrict)> read;
  std::function<IterPtr<RORPath>(IterPtr<RORPath> records, IterPtr<RORPath> objects)> join;
};

// The kinds this engine reads and writes, the main kind first.
const std::vector<MetaKind>& get_meta_list();
// Adds a kind after the main one, once per name. Done at process start, before the list is
// first used.
void add_meta_kind(MetaKind kind);
// The main kind (stdattr).
const MetaKind& main_kind();

// Damage found while reading metadata (a record that does not parse, a record cut off, a
// metadata file of an active kind missing): each is skipped with a warning and counted here,
// process-wide, so that an action can tell that what it read was incomplete.
void note_damaged_metadata();
std::int64_t damaged_metadata_count();

// Whether new metadata files are gzip-compressed: the setting compression, and always at
// API level 200.
bool compress_metadata();

inline constexpr std::size_t READ_BLOCKSIZE = 32768;
inline constexpr std::size_t WRITE_BATCH = 100;
// The largest record a metadata file may hold: far beyond any real one (a name, a link target,
// a file's extended attributes), small enough that reading never holds much more in memory.
inline constexpr std::size_t MAX_RECORD_SIZE = std::size_t{16} << 20;

// Splits a metadata file into records, for every kind: a record starts at the start of the
// file or with a line that begins with the kind's keyword ("File ", "# file: "), trusted only
// once that line is complete. Reads a block at a time and looks at each byte once. Errors of
// the file pass on unchanged.
class RecordSplitter {
 public:
  struct Piece {
    std::string_view bytes;  // the record; for an oversized one, its first line at most
    bool last = false;       // the rest of the file, after which nothing follows
    bool oversized = false;  // longer than the cap: skipped, only its start is kept
  };
  RecordSplitter(File& file, std::string_view keyword, std::size_t cap = MAX_RECORD_SIZE);
  // The next record (valid until the next call), or nothing at the end of the file.
  std::optional<Piece> next();
  std::size_t cap() const { return cap_; }

 private:
  void start_discarding(std::size_t record_start);
  bool fill();
  // Drops what lies before pos_ when that is at least half of the buffer.
  void compact();

  File& file_;
  std::string marker_;  // "\n" + keyword
  std::size_t cap_;
  std::string buf_;
  std::size_t pos_ = 0;           // start of the current record
  std::size_t scanned_ = 0;       // where the search for the marker goes on
  std::size_t line_scanned_ = 0;  // where the search for the end of a marker's line goes on
  std::optional<std::size_t> marker_at_;  // a marker found whose line is not complete yet
  bool eof_ = false;
  bool discarding_ = false;  // inside an oversized record
  std::string oversized_head_;
  std::string oversized_first_;
};

// Reads the records of one open file; owns it and closes it at the end. With a restrict
// index, yields only the records at or below it, skipping the records before it by their
// keyword lines alone.
class FlatExtractor : public Iter<RORPath> {
 public:
  // cap: the longest record read (tests and fuzzing choose small ones).
  FlatExtractor(std::unique_ptr<File> file, std::string file_name, Index restrict_index = {},
                std::size_t cap = MAX_RECORD_SIZE);
  ~FlatExtractor() override;
  std::optional<RORPath> next() override;

  // A record as it stands in the file, with the index of its keyword line, not parsed; text
  // is valid until the next call. Records too long, cut off, not starting with the keyword
  // or with a keyword line that does not parse are skipped with a warning, as next() skips
  // them; a record whose keyword line is out of order raises RawOrderBroken (next() may
  // still read such a file, when the records out of place do not parse). Use one of next()
  // and next_raw() per reader.
  struct RawOrderBroken : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  struct RawRecord {
    Index index;
    std::string_view text;
  };
  std::optional<RawRecord> next_raw();
  // The path record of a raw record (before the next call), or nothing, with the warning
  // next() gives, when it does not parse.
  std::optional<RORPath> parse(const RawRecord& raw) const;

 private:
  // The next whole record at or after the wanted index.
  std::optional<std::string_view> next_record();
  void report_parse_error(const std::exception& e) const;
  // The next record, or nothing at the end of the file.
  std::optional<RecordSplitter::Piece> next_piece();
  void close();
  [[noreturn]] void fail(const std::string& reason) const;
  std::string last_text() const;

  std::unique_ptr<File> file_;
  std::string name_;
  Index restrict_;
  bool skipping_;
  std::unique_ptr<RecordSplitter> splitter_;
  bool done_ = false;
  std::optional<Index> last_;
};

// One metadata file of a kind, opened for reading ("r", "rb") or writing ("w", "wb").
class FlatFile {
 public:
  using CloseCallback = std::function<void(const RPath&)>;

  // With check_path the name must be an increment name whose base is the kind's prefix
  // (FatalError "Checking the path '{pa}' went wrong."). compress: when reading, whether
  // the content is gzip (default: the name ends in ".gz"); when writing, whether to
  // compress (default: compress_metadata()). A compressed file written with check_path is
  // created only with its first record, as "<name>.gz"; without any record it becomes an
  // empty "<name>". callback is given the final path at close.
  FlatFile(const MetaKind& kind, RPath rp, std::string_view mode, bool check_path = true,
           std::optional<bool> compress = std::nullopt, CloseCallback callback = nullptr);
  ~FlatFile();
  FlatFile(const FlatFile&) = delete;
  FlatFile& operator=(const FlatFile&) = delete;

  // Queues the record of rp; records are written 100 at a time.
  void write_object(const RORPath& rp);
  // The records of a file opened for reading (once).
  IterPtr<RORPath> get_objects(const Index& restrict_index = {});
  // The same, as the reader itself, for a kind without a reader of its own (the main kind).
  std::unique_ptr<FlatExtractor> get_extractor();
  // Writes what is queued, closes and syncs the file and its directory, and calls the
  // callback with the final path. Closing twice is an InternalError.
  void close();

  const RPath& path() const { return rp_; }

 private:
  void flush_queue();

  const MetaKind& kind_;
  RPath rp_;
  bool writing_;
  bool closed_ = false;
  bool maybe_gzip_ = false;
  std::optional<RPath> final_rp_;
  CloseCallback callback_;
  std::unique_ptr<File> file_;
  std::string queue_;
  std::size_t queued_ = 0;
};

}  // namespace vantrel::engine::meta
