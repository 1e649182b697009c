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
  for (const MetaKind& k : kinds)
    if (k.name == kind.name) return;
  if (kind.main) throw InternalError("There can only be one main metadata class, but both " + kinds.front().name +
                                     " and " + kind.name + " claim to be the main one");
  if (kinds.size() == kinds.capacity()) throw InternalError("Too many metadata kinds");
  kinds.push_back(std::move(kind));
}

const MetaKind& main_kind() { return get_meta_list().front(); }

bool compress_metadata() { return globals().compression != 0 || globals().get_api_version() == 200; }

// --- reading -------------------------------------------------------------------------------

namespace {

// Where the keyword line that starts the record after the one at pos begins, if it is
// complete up to its newline in buf; npos otherwise. incomplete tells whether a keyword line
// was found that has no newline yet.
std::size_t next_boundary(const std::string& buf, std::size_t pos, bool& incomplete) {
  incomplete = false;
  static const std::string marker = "\n" + std::string(STDATTR_KEYWORD);
  const std::size_t at = buf.find(marker, pos);
  if (at == std::string::npos) return std::string::npos;
  if (buf.find('\n', at + 1) == std::string::npos) {
    incomplete = true;
    return std::string::npos;
  }
  return at + 1;
}

// The quoted name of a record's keyword line.
std::string_view keyword_name(std::string_view record) {
  std::string_view line = record.substr(0, record.find('\n'));
  return line.substr(STDATTR_KEYWORD.size());
}

}  // namespace

FlatExtractor::FlatExtractor(std::unique_ptr<File> file, std::string file_name, Index restrict_index)
    : file_(std::move(file)), name_(std::move(file_name)), restrict_(std::move(restrict_index)),
      skipping_(!restrict_.empty()) {}

FlatExtractor::~FlatExtractor() {
  try {
    close();
  } catch (...) {
  }
}

void FlatExtractor::close() {
  if (!file_) return;
  auto f = std::move(file_);
  f->close();
}

std::string FlatExtractor::last_text() const {
  return last_ ? "'" + utils::to_str(index_path(*last_)) + "'" : std::string("the start");
}

namespace {
std::int64_t damaged_records = 0;
}  // namespace

void note_damaged_metadata() { ++damaged_records; }
std::int64_t damaged_metadata_count() { return damaged_records; }

void FlatExtractor::fail(const std::string& reason) const {
  throw FatalError("Metadata file '" + name_ + "' couldn't be read after " + last_text() + ": " + reason);
}

bool FlatExtractor::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + READ_BLOCKSIZE);
  std::size_t got = 0;
  try {
    got = file_->read_into(buf_.data() + old, READ_BLOCKSIZE);
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    buf_.resize(old);
    fail(e.what());
  }
  buf_.resize(old + got);
  if (got == 0) eof_ = true;
  return got != 0;
}

std::optional<std::string_view> FlatExtractor::next_record_bytes() {
  while (true) {
    if (pos_ >= buf_.size() && !fill()) return std::nullopt;
    bool incomplete = false;
    const std::size_t end = next_boundary(buf_, pos_, incomplete);
    if (end != std::string::npos) {
      const std::string_view record = std::string_view(buf_).substr(pos_, end - pos_);
      pos_ = end;
      return record;
    }
    if (!fill()) {
      const std::string_view record = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      return record;
    }
  }
}

std::optional<RORPath> FlatExtractor::next() {
  if (done_) return std::nullopt;
  while (file_) {
    std::optional<std::string_view> record = next_record_bytes();
    if (!record) break;
    const bool starts_with_keyword = record->starts_with(STDATTR_KEYWORD);
    if (skipping_ && starts_with_keyword) {
      // Before the wanted index only the keyword line is looked at.
      try {
        if (index_of_name(keyword_name(*record)) < restrict_) continue;
      } catch (const ParsingError& e) {
        Log("Error parsing metadata file at given index " + utils::to_str(index_path(restrict_)) +
                " due to exception '" + e.what() + "'",
            log_level::WARNING);
        note_damaged_metadata();
        continue;
      }
      skipping_ = false;
    }
    if (record->empty() || record->back() != '\n') {
      Log("Metadata file '" + name_ + "' ends in the middle of a record after " + last_text() +
              "; that record is ignored",
          log_level::WARNING);
      note_damaged_metadata();
      continue;
    }
    RORPath rp;
    try {
      if (!starts_with_keyword) throw ParsingError("data that is not a record");
      rp = parse_record(*record);
    } catch (const ParsingError& e) {
      if (!restrict_.empty())
        Log("Error parsing metadata file at given index " + utils::to_str(index_path(restrict_)) +
                " due to exception '" + e.what() + "'",
            log_level::WARNING);
      else
        Log("Error parsing flat file " + name_ + " of type stdattr due to exception '" + e.what() +
                "', metadata record ignored",
            log_level::WARNING);
      note_damaged_metadata();
      continue;
    }
    if (last_ && !(*last_ < rp.index))
      fail("the record '" + utils::to_str(index_path(rp.index)) + "' is out of index order");
    last_ = rp.index;
    if (!restrict_.empty() && !index_has_prefix(rp.index, restrict_)) break;
    return rp;
  }
  done_ = true;
  close();
  return std::nullopt;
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
    file_ = std::make_unique<MaybeGzip>(rp_, [this](const RPath& created) { final_rp_ = created; });
    return;
  }
  if (rp_.lstat() != FileType::none) throw FatalError("Path '" + rp_.str() + "' can't exist before it's opened.");
  file_ = rp_.open("wb", compression_of(gz));
}

FlatFile::~FlatFile() {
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
  if (++queued_ >= WRITE_BATCH) flush_queue();
}

void FlatFile::flush_queue() {
  if (!queue_.empty()) file_->write(queue_);
  queue_.clear();
  queued_ = 0;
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
  RPath final_rp = final_rp_.value_or(rp_);
  final_rp.setdata();
  final_rp.fsync();
  if (globals().fsync_directories.value_or(false)) final_rp.get_parent_rp().fsync();
  if (callback_) callback_(final_rp);
}

}  // namespace vantrel::engine::meta
