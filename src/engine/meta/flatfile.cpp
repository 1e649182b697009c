/*
 * Writes metadata records to a file in batches and reads them back one at a time in index order.
 * For reading, FlatFile hands its open file to a FlatExtractor or to the kind's own reader; the
 * extractor pulls pieces from a RecordSplitter, drops those that are oversized, cut off or before
 * the wanted index, and parses the rest. Pieces are views into the splitter's memory, so each must
 * be used before the next is fetched. For writing, write_object() queues text, and close() has to
 * be called to flush it, sync the file and report the final path.
 */
#include "engine/meta/flatfile.h"

#include <exception>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/meta/stdattr.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::meta {

namespace {

std::vector<MetaKind>& kind_list() {
  static std::vector<MetaKind> kinds = [] {
    std::vector<MetaKind> k;
    k.reserve(8);  // main_kind() hands out a reference into the list
    k.push_back({"stdattr", "Standard File Attributes", "mirror_metadata", true, [] { return true; }, {}, {}, {}});
    return k;
  }();
  return kinds;
}

}  // namespace

const std::vector<MetaKind>& get_meta_list() { return kind_list(); }

void add_meta_kind(MetaKind kind) {
  std::vector<MetaKind>& kinds = kind_list();
  // A name already listed returns before the check for a second main kind, so adding the main kind
  // again does nothing instead of throwing.
  for (const MetaKind& k : kinds)
    if (k.name == kind.name) return;
  if (kind.main) throw InternalError("There can only be one main metadata class, but both " + kinds.front().name +
                                     " and " + kind.name + " claim to be the main one");
  // Refusing to grow past the capacity means the vector never reallocates, so references into it
  // stay valid, including the one a FlatFile keeps.
  if (kinds.size() == kinds.capacity()) throw InternalError("Too many metadata kinds");
  kinds.push_back(std::move(kind));
}

const MetaKind& main_kind() { return get_meta_list().front(); }

bool compress_metadata() { return globals().compression != 0 || globals().get_api_version() == 200; }

// --- reading -------------------------------------------------------------------------------

namespace {

// The quoted name of a record's keyword line.
std::string_view keyword_name(std::string_view record) {
  // Callers first check that the record starts with the keyword. On a shorter line substr would
  // throw std::out_of_range, which the handlers for ParsingError do not catch.
  std::string_view line = record.substr(0, record.find('\n'));
  return line.substr(STDATTR_KEYWORD.size());
}

}  // namespace

// The splitter keeps a reference to *file_, so file_ must be initialised before it, and nothing
// may be read through the splitter once close() has given the file up.
FlatExtractor::FlatExtractor(std::unique_ptr<File> file, std::string file_name, Index restrict_index,
                             std::size_t cap)
    : file_(std::move(file)), name_(std::move(file_name)), restrict_(std::move(restrict_index)),
      skipping_(!restrict_.empty()), splitter_(std::make_unique<RecordSplitter>(*file_, STDATTR_KEYWORD, cap)) {}

FlatExtractor::~FlatExtractor() {
  try {
    close();
  } catch (...) {
  }
}

void FlatExtractor::close() {
  if (!file_) return;
  // file_ is emptied before the close, so if closing throws, the destructor finds nothing left to
  // close.
  auto f = std::move(file_);
  f->close();
}

std::string FlatExtractor::last_text() const {
  return last_ ? "'" + utils::to_str(index_path(*last_)) + "'" : std::string("the start");
}

namespace {
std::int64_t damaged_records = 0;
}  // namespace

// The count only grows; to judge a single reading, compare the values from before and after it.
void note_damaged_metadata() { ++damaged_records; }
std::int64_t damaged_metadata_count() { return damaged_records; }

void FlatExtractor::fail(const std::string& reason) const {
  throw FatalError("Metadata file '" + name_ + "' couldn't be read after " + last_text() + ": " + reason);
}

std::optional<RecordSplitter::Piece> FlatExtractor::next_piece() {
  try {
    return splitter_->next();
  } catch (const FatalError&) {
    // Passed on as it is, so that a finished message is not wrapped in a second one; other
    // exceptions get the file name and last good record from fail().
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

std::optional<std::string_view> FlatExtractor::next_record() {
  if (done_) return std::nullopt;
  while (file_) {
    std::optional<RecordSplitter::Piece> piece = next_piece();
    if (!piece) break;
    if (piece->oversized) {
      Log("Metadata file '" + name_ + "' holds a record of more than " + std::to_string(splitter_->cap()) +
              " bytes after " + last_text() + " (" + utils::to_str(piece->bytes.substr(0, 100)) +
              "); that record is ignored",
          log_level::WARNING);
      note_damaged_metadata();
      continue;
    }
    const std::string_view record = piece->bytes;
    if (skipping_ && record.starts_with(STDATTR_KEYWORD)) {
      // Before the wanted index only the keyword line is looked at.
      try {
        // Records passed over here do not set last_, so their order is not checked. With restrict_
        // a/b, the record a is passed over; the first index not below a/b ends the skipping for
        // good.
        if (index_of_name(keyword_name(record)) < restrict_) continue;
      } catch (const ParsingError& e) {
        Log("Error parsing metadata file at given index " + utils::to_str(index_path(restrict_)) +
                " due to exception '" + e.what() + "'",
            log_level::WARNING);
        note_damaged_metadata();
        continue;
      }
      skipping_ = false;
    }
    // A whole record ends with a newline. Without one the last line may be short, and its value
    // could still parse as something wrong.
    if (record.empty() || record.back() != '\n') {
      Log("Metadata file '" + name_ + "' ends in the middle of a record after " + last_text() +
              "; that record is ignored",
          log_level::WARNING);
      note_damaged_metadata();
      continue;
    }
    return record;
  }
  done_ = true;
  close();
  return std::nullopt;
}

std::optional<RORPath> FlatExtractor::next() {
  while (std::optional<std::string_view> record = next_record()) {
    RORPath rp;
    try {
      if (!record->starts_with(STDATTR_KEYWORD)) throw ParsingError("data that is not a record");
      rp = parse_record(*record);
    } catch (const ParsingError& e) {
      report_parse_error(e);
      continue;
    }
    // Indexes must rise strictly, so a repeated index fails just as a smaller one does. Records
    // that did not parse never reach last_ and do not affect the check.
    if (last_ && !(*last_ < rp.index))
      fail("the record '" + utils::to_str(index_path(rp.index)) + "' is out of index order");
    last_ = rp.index;
    // As indexes ascend, the first one outside the wanted subtree proves that no later one can
    // match: with restrict_ a, reading stops at b and the rest of the file is left unread.
    if (!restrict_.empty() && !index_has_prefix(rp.index, restrict_)) break;
    return rp;
  }
  done_ = true;
  close();
  return std::nullopt;
}

std::optional<FlatExtractor::RawRecord> FlatExtractor::next_raw() {
  while (std::optional<std::string_view> record = next_record()) {
    Index index;
    try {
      if (!record->starts_with(STDATTR_KEYWORD)) throw ParsingError("data that is not a record");
      // Only the keyword line is examined, so damage further down in the record stays unnoticed
      // until parse() is called on it.
      index = index_of_name(keyword_name(*record));
    } catch (const ParsingError& e) {
      report_parse_error(e);
      continue;
    }
    if (last_ && !(*last_ < index)) throw RawOrderBroken(index_path(index));
    last_ = index;
    if (!restrict_.empty() && !index_has_prefix(index, restrict_)) break;
    return RawRecord{std::move(index), *record};
  }
  done_ = true;
  close();
  return std::nullopt;
}

void FlatExtractor::report_parse_error(const std::exception& e) const {
  if (!restrict_.empty())
    Log("Error parsing metadata file at given index " + utils::to_str(index_path(restrict_)) + " due to exception '" +
            e.what() + "'",
        log_level::WARNING);
  else
    Log("Error parsing flat file " + name_ + " of type stdattr due to exception '" + e.what() +
            "', metadata record ignored",
        log_level::WARNING);
  note_damaged_metadata();
}

std::optional<RORPath> FlatExtractor::parse(const RawRecord& raw) const {
  try {
    return parse_record(raw.text);
  } catch (const ParsingError& e) {
    // By now next_raw() has already moved last_ to this record's index, unlike in next(), where a
    // record that fails to parse leaves last_ alone.
    report_parse_error(e);
    return std::nullopt;
  }
}


// --- splitting into records --------------------------------------------------------------

RecordSplitter::RecordSplitter(File& file, std::string_view keyword, std::size_t cap)
    : file_(file), marker_("\n" + std::string(keyword)), cap_(cap) {}

bool RecordSplitter::fill() {
  if (eof_) return false;
  compact();
  const std::size_t old = buf_.size();
  buf_.resize(old + READ_BLOCKSIZE);
  std::size_t got = 0;
  try {
    // The block is read straight into the enlarged buffer, which is then cut to what arrived, or
    // back to its old size on an exception, so buf_ never ends in bytes that were not read. A
    // short read is not the end of the file; only zero bytes are.
    got = file_.read_into(buf_.data() + old, READ_BLOCKSIZE);
  } catch (...) {
    buf_.resize(old);
    throw;
  }
  buf_.resize(old + got);
  if (got == 0) eof_ = true;
  return got != 0;
}

void RecordSplitter::compact() {
  // Waiting until half the buffer is used up means that an erase moves about as many bytes as it
  // drops at most, which keeps the total cost in proportion to the file size.
  if (pos_ == 0 || pos_ < buf_.size() / 2) return;
  buf_.erase(0, pos_);
  // Offsets follow the erased bytes: with pos_ at 40000, a scanned_ of 50000 becomes 10000, and an
  // offset behind pos_ becomes 0.
  const auto shift = [this](std::size_t& at) { at = at > pos_ ? at - pos_ : 0; };
  shift(scanned_);
  shift(line_scanned_);
  if (marker_at_) shift(*marker_at_);
  pos_ = 0;
}

void RecordSplitter::start_discarding(std::size_t record_start) {
  // Only the start of a record too long to be one is kept, to name it; what lies between it
  // and the next record is not held.
  discarding_ = true;
  const std::string_view head = std::string_view(buf_).substr(record_start, std::min<std::size_t>(200, cap_));
  oversized_head_.assign(head.substr(0, head.find('\n')));
}

std::optional<RecordSplitter::Piece> RecordSplitter::next() {
  for (;;) {
    if (!marker_at_) {
      // With the marker "\nFile " of 6 bytes and 100 bytes buffered, a failed search leaves
      // scanned_ at 95, so the last 5 bytes are searched again together with the next block.
      const std::size_t at = buf_.find(marker_, std::max(pos_, scanned_));
      if (at != std::string::npos) {
        marker_at_ = at;
        line_scanned_ = at + 1;
      } else {
        // A marker may begin in the last few bytes and end in the next block.
        scanned_ = std::max(pos_, buf_.size() >= marker_.size() ? buf_.size() - marker_.size() + 1 : 0);
      }
    }
    if (marker_at_) {
      // The newline that opens the marker belongs to the record before it, so that record ends one
      // past the marker's position.
      const std::size_t end = *marker_at_ + 1;
      const std::size_t nl = buf_.find('\n', line_scanned_);
      if (nl != std::string::npos || buf_.size() - end > cap_) {
        // The record before the marker is whole: its successor's line is complete, or too long
        // for that successor to be read anyway.
        const bool next_too_long = nl == std::string::npos;
        marker_at_.reset();
        // Going on from end steps past this marker's own newline, so it is not found twice. If the
        // next line is too long, it holds no newline yet, and only the tail needs searching.
        scanned_ = next_too_long ? buf_.size() - marker_.size() + 1 : end;
        const std::size_t start = pos_;
        pos_ = end;
        Piece piece{std::string_view(buf_).substr(start, end - start), false, false};
        if (discarding_) {
          discarding_ = false;
          piece = Piece{oversized_head_, false, true};
        } else if (end - start > cap_) {
          // The record lies whole in the buffer but is over the cap. The call serves only to save
          // its first line, and discarding is switched off again because the end is already known.
          // A record of exactly cap_ bytes still passes.
          start_discarding(start);
          discarding_ = false;
          piece = Piece{oversized_head_, false, true};
        }
        if (next_too_long) {
          start_discarding(end);
          if (piece.oversized) {
            // Both are too long: the first is reported now, the second at its end.
            oversized_first_ = oversized_head_;
            piece.bytes = oversized_first_;
          }
        }
        return piece;
      }
      line_scanned_ = buf_.size();
    }
    // The record runs at least to the marker found, or to where the next one could begin.
    if (!discarding_ && (marker_at_ ? *marker_at_ : scanned_) + 1 - pos_ > cap_) start_discarding(pos_);
    if (discarding_) {
      // Moving pos_ over the discarded bytes lets compact() free them. It stops at a marker
      // already found, because that marker's line still has to be completed.
      pos_ = std::max(pos_, marker_at_ ? *marker_at_ : scanned_);
      compact();
    }
    if (!fill()) {
      // A marker whose line never ended is not trusted, so its text stays with the record before
      // it. Such a piece has no final newline, and next_record() treats it as cut off.
      marker_at_.reset();
      if (discarding_) {
        discarding_ = false;
        pos_ = buf_.size();
        return Piece{oversized_head_, true, true};
      }
      if (pos_ >= buf_.size()) return std::nullopt;
      const std::size_t start = pos_;
      // With pos_ at the end of the buffer and eof_ set, further calls return nothing.
      pos_ = buf_.size();
      return Piece{std::string_view(buf_).substr(start), true, false};
    }
  }
}

// --- the file ------------------------------------------------------------------------------

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FlatFile::FlatFile(const MetaKind& kind, RPath rp, std::string_view mode, bool check_path,
                   std::optional<bool> compress, CloseCallback callback)
    : kind_(kind), rp_(std::move(rp)), callback_(std::move(callback)) {
  if (mode == "r" || mode == "rb") writing_ = false;
  else if (mode == "w" || mode == "wb") writing_ = true;
  else throw FatalError("File opening mode '" + std::string(mode) + "' should have been one of r, rb, w or wb");
  if (check_path) {
    const auto name = rp_.dirsplit().second;
    // A name that is not an increment name, or that belongs to another kind, is refused before the
    // file is opened.
    const auto info = get_incfile_info(name);
    if (!info || info->base != kind_.prefix) throw FatalError("Checking the path '" + rp_.str() + "' went wrong.");
  }
  if (!writing_) {
    try {
      file_ = rp_.open("rb", compression_of(compress.value_or(ends_with(rp_.path, ".gz"))));
    } catch (const std::exception& e) {
      throw FatalError("Metadata file '" + rp_.str() + "' couldn't be read after the start: " + e.what());
    }
    return;
  }
  const bool gz = compress.value_or(compress_metadata());
  if (gz && check_path && !ends_with(rp_.path, ".gz")) {
    maybe_gzip_ = true;
    // The lambda captures this, so the object must stay where it is; the deleted copy operations
    // see to that. Until the lambda runs, final_rp_ is empty and close() would fall back to rp_.
    file_ = std::make_unique<MaybeGzip>(rp_, [this](const RPath& created) { final_rp_ = created; });
    return;
  }
  if (rp_.lstat() != FileType::none) throw FatalError("Path '" + rp_.str() + "' can't exist before it's opened.");
  file_ = rp_.open("wb", compression_of(gz));
}

FlatFile::~FlatFile() {
  // Only closes the file: records still queued are not written, nothing is synced and the callback
  // is not called.
  if (closed_ || !file_) return;
  try {
    file_->close();
  } catch (...) {
  }
}

void FlatFile::write_object(const RORPath& rp) {
  if (!writing_ || closed_) throw InternalError("Metadata file '" + rp_.str() + "' isn't open for writing");
  if (kind_.append) kind_.append(queue_, rp);
  else append_record(queue_, rp);
  // Counts objects, not bytes or records, so an object for which append added nothing counts too.
  if (++queued_ >= WRITE_BATCH) flush_queue();
}

void FlatFile::flush_queue() {
  // A batch that produced no text causes no write at all, so it cannot make a file that is created
  // on its first write.
  if (!queue_.empty()) file_->write(queue_);
  queue_.clear();
  queued_ = 0;
}

std::unique_ptr<FlatExtractor> FlatFile::get_extractor() {
  if (writing_ || !file_ || kind_.read) throw InternalError("Metadata file '" + rp_.str() + "' isn't open for reading");
  // The reader now owns the file. Marking this object closed keeps the destructor from touching
  // it, and a later close() throws; a second request fails because file_ is empty.
  closed_ = true;
  return std::make_unique<FlatExtractor>(std::move(file_), rp_.str());
}

IterPtr<RORPath> FlatFile::get_objects(const Index& restrict_index) {
  if (writing_ || !file_) throw InternalError("Metadata file '" + rp_.str() + "' isn't open for reading");
  closed_ = true;
  if (kind_.read) return kind_.read(std::move(file_), rp_.str(), restrict_index);
  return std::make_unique<FlatExtractor>(std::move(file_), rp_.str(), restrict_index);
}

void FlatFile::close() {
  if (closed_) throw InternalError("Metadata file '" + rp_.str() + "' is already closed");
  closed_ = true;
  if (!writing_) {
    file_->close();
    return;
  }
  flush_queue();
  file_->close();
  file_.reset();
  // Read after the file is closed, so that a path reported as late as that close is still used.
  RPath final_rp = final_rp_.value_or(rp_);
  final_rp.setdata();
  final_rp.fsync();
  // An unset setting counts as off, so the directory is synced only when asked for.
  if (globals().fsync_directories.value_or(false)) final_rp.get_parent_rp().fsync();
  // Comes last, so the callback sees a file that is complete and synced; if an earlier step
  // throws, it is not called.
  if (callback_) callback_(final_rp);
}

}  // namespace vantrel::engine::meta
