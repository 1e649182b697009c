#include "engine/wire/iterfile.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/wire/connection.h"
#include "engine/core/error_value.h"
#include "engine/core/globals.h"
#include "engine/files/robust.h"
#include "engine/files/rpath.h"
#include "engine/core/value_codec.h"
#include "engine/wire/wire_format.h"

namespace vantrel::engine {

namespace {

bool has_tag(const Value& v, const char* tag) { return v.is<Record>() && v.get<Record>().tag == tag; }

bool is_path_record(const Value& v) {
  if (!v.is<Record>()) return false;
  const std::string& tag = v.get<Record>().tag;
  return tag == RORPATH_TAG || tag == RPATH_TAG || tag == QUOTED_RPATH_TAG;
}

// The record type as it appears in messages: the letter, or a \xNN escape.
std::string type_text(char type) {
  const auto c = static_cast<unsigned char>(type);
  if (c >= 0x20 && c < 0x7f) return std::string(1, type);
  static const char hex[] = "0123456789abcdef";
  return std::string("\\x") + hex[c >> 4] + hex[c & 0xf];
}

void put_header(std::string& buffer, std::size_t at, char type, std::uint64_t length) {
  buffer[at] = type;
  for (int i = 7; i >= 1; --i) {
    buffer[at + static_cast<std::size_t>(i)] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
}

std::size_t setting_size(std::int64_t value) { return static_cast<std::size_t>(std::max<std::int64_t>(value, 1)); }

Value decode_payload(char type, std::string_view payload) {
  std::string error;
  std::optional<Value> v = decode_value(payload, &error);
  if (!v)
    throw ConnectionReadError("Malformed '" + type_text(type) + "' record in an iterator stream: " + error);
  return std::move(*v);
}

}  // namespace

Value misc_iter_flush() { return Value(Record{MISC_ITER_FLUSH_TAG, {}}); }
Value misc_iter_flush_repeat() { return Value(Record{MISC_ITER_FLUSH_REPEAT_TAG, {}}); }
bool is_misc_iter_flush(const Value& v) { return has_tag(v, MISC_ITER_FLUSH_TAG); }
bool is_misc_iter_flush_repeat(const Value& v) { return has_tag(v, MISC_ITER_FLUSH_REPEAT_TAG); }

// --- writer ------------------------------------------------------------------------------

struct MiscIterToFile::State {
  std::shared_ptr<ItemIterator> iter;
  std::string buffer;
  std::shared_ptr<File> current;  // the file being sent
  std::shared_ptr<File> waiting;  // the attached file of the last path record
  std::size_t rps = 0;            // path records since the last piece
  std::size_t max_bytes = 0;
  std::size_t max_rps = 0;
  std::size_t blocksize = 0;
  bool closed = false;

  // Appends a record with an encoded value.
  void append_value(char type, const Value& v) {
    const std::size_t at = buffer.size();
    buffer.append(ITER_RECORD_HEADER_SIZE, '\0');
    encode_value(v, buffer);
    put_header(buffer, at, type, buffer.size() - at - ITER_RECORD_HEADER_SIZE);
  }

  // Appends the next chunk of the current file as a record of type ('f' or 'c').
  void send_chunk(char type) {
    const std::size_t at = buffer.size();
    std::optional<Value> error;
    RobustResult<std::size_t> got;
    try {
      buffer.resize(at + ITER_RECORD_HEADER_SIZE + blocksize);
      got = check_common_error([&](const std::exception& e) { error = error_to_value(e); },
                               [&] { return current->read_into(buffer.data() + at + ITER_RECORD_HEADER_SIZE, blocksize); });
    } catch (...) {
      buffer.resize(at);
      throw;
    }
    if (!got) {
      // The file could not be read: the error replaces the rest of its records.
      buffer.resize(at);
      append_value('e', *error);
      current.reset();
      ++rps;
      return;
    }
    buffer.resize(at + ITER_RECORD_HEADER_SIZE + *got);
    put_header(buffer, at, type, *got);
    if (*got == 0) {
      const CloseValue cv = current->close();
      current.reset();
      append_value('h', close_value_to_value(cv));
      ++rps;
    }
  }

  // One step of filling the buffer; answers false when the piece must end here.
  bool step() {
    if (current) {
      send_chunk('c');
      return true;
    }
    if (waiting) {
      current = std::move(waiting);
      waiting.reset();
      send_chunk('f');
      return true;
    }
    std::optional<Item> item = iter->next();
    if (!item) {
      const std::size_t at = buffer.size();
      buffer.append(ITER_RECORD_HEADER_SIZE, '\0');
      put_header(buffer, at, 'z', 0);
      return false;
    }
    if (item->iterator) throw InternalError("An iterator can't travel inside an iterator stream");
    if (item->path_record && item->value.is_none()) item->value = item->path_record->to_value();
    if (item->is_file()) {
      current = std::move(item->file);
      send_chunk('f');
      return true;
    }
    Value& v = item->value;
    if (is_misc_iter_flush(v)) return false;
    if (is_misc_iter_flush_repeat(v)) {
      append_value('o', v);
      return false;
    }
    if (is_path_record(v)) {
      Value index, data;
      bool has_index = false, has_data = false;
      for (auto& [name, field] : v.get<Record>().fields) {
        if (name == "index") index = std::move(field), has_index = true;
        else if (name == "data") data = std::move(field), has_data = true;
      }
      if (!has_index || !has_data) throw InternalError("Path record without index or data in an iterator");
      const bool attached = item->file != nullptr;
      std::vector<Value> triple;  // built by moves: a braced list would copy the dictionary
      triple.reserve(3);
      triple.push_back(std::move(index));
      triple.push_back(std::move(data));
      triple.push_back(Value(attached ? 1 : 0));
      append_value('r', Value::tuple(std::move(triple)));
      if (attached) waiting = std::move(item->file);
      else ++rps;
      return true;
    }
    if (item->file) throw InternalError("A file can only travel attached to a path record, not to " + v.display());
    append_value('o', v);
    return true;
  }
};

MiscIterToFile::MiscIterToFile(std::shared_ptr<ItemIterator> iter, std::optional<std::size_t> max_buffer_bytes,
                               std::optional<std::size_t> max_buffer_rps)
    : state_(std::make_unique<State>()) {
  const Globals& g = globals();
  state_->iter = std::move(iter);
  state_->max_bytes = std::max<std::size_t>(max_buffer_bytes.value_or(setting_size(g.conn_bufsize)), 1);
  state_->max_rps = std::max<std::size_t>(max_buffer_rps.value_or(setting_size(g.pipeline_max_length)), 1);
  state_->blocksize = setting_size(g.blocksize);
}

MiscIterToFile::~MiscIterToFile() = default;

std::string MiscIterToFile::read_all() {
  State& s = *state_;
  if (s.closed) throw InternalError("Can't read from a closed file.");
  // Room for a whole piece at once (growing by doubling would copy the data again); pages
  // are only touched as data is written. Huge limits grow the usual way past the cap.
  constexpr std::size_t RESERVE_CAP = std::size_t{8} << 20;
  s.buffer.reserve(std::min(s.max_bytes + s.blocksize + 2 * ITER_RECORD_HEADER_SIZE, RESERVE_CAP));
  while (s.buffer.size() < s.max_bytes && s.rps < s.max_rps) {
    if (!s.step()) break;
  }
  std::string piece = std::move(s.buffer);
  s.buffer.clear();
  s.rps = 0;
  return piece;
}

std::size_t MiscIterToFile::read_into(char*, std::size_t) {
  throw InternalError("An iterator stream is read in whole pieces, without a length");
}

CloseValue MiscIterToFile::close() {
  State& s = *state_;
  s.closed = true;
  s.current.reset();
  s.waiting.reset();
  s.iter.reset();
  s.buffer = std::string();
  return CloseValue();
}

// --- reader ------------------------------------------------------------------------------

namespace detail {

struct IterRecord {
  char type;
  std::string_view payload;  // valid until the next record is taken
};

struct IterStreamState {
  std::shared_ptr<File> file;
  std::string piece;
  std::size_t pos = 0;

  // The next record, or nothing when the sender had none ready (an empty piece).
  std::optional<IterRecord> next_record() {
    if (pos == piece.size()) {
      piece = file->read_all();
      pos = 0;
      if (piece.empty()) return std::nullopt;
      ask_ahead();
    }
    const std::size_t left = piece.size() - pos;
    if (left < ITER_RECORD_HEADER_SIZE) throw InternalError("Unexpected end of MiscIter file");
    const char* h = piece.data() + pos;
    std::uint64_t length = 0;
    for (std::size_t i = 1; i < ITER_RECORD_HEADER_SIZE; ++i) length = (length << 8) | static_cast<unsigned char>(h[i]);
    if (length > left - ITER_RECORD_HEADER_SIZE) throw InternalError("Unexpected end of MiscIter file");
    IterRecord r{h[0], std::string_view(h + ITER_RECORD_HEADER_SIZE, static_cast<std::size_t>(length))};
    pos += ITER_RECORD_HEADER_SIZE + static_cast<std::size_t>(length);
    return r;
  }

  // A piece that the sender ended because it was full (not for a flush marker, nor at the
  // end of the iterator) is followed by more: over a pipe, the next piece is asked for at
  // once, so that the sender fills it while this side works through the current one. The
  // answer may then come while this side writes a piece of its own to the same process
  // (streams chained through both processes): a pipe connection's writes take in what
  // arrives while they wait, so the two never block each other, whatever the pipe sizes.
  // A piece is full when it holds as many bytes as a piece may, or as many path records as
  // the sender puts into one (a stream of records alone, such as a listing, fills pieces by
  // their number).
  void ask_ahead() {
    static constexpr char END[ITER_RECORD_HEADER_SIZE] = {'z', 0, 0, 0, 0, 0, 0, 0};
    if (piece.size() < ITER_RECORD_HEADER_SIZE) return;
    if (std::string_view(piece).substr(piece.size() - ITER_RECORD_HEADER_SIZE) ==
        std::string_view(END, ITER_RECORD_HEADER_SIZE))
      return;
    if (piece.size() < setting_size(globals().conn_bufsize) && !full_of_records()) return;
    if (auto* proxy = dynamic_cast<VirtualFileProxy*>(file.get())) proxy->prefetch();
  }

  // Whether the piece holds as many path records as a sender's piece may, counted as the
  // sender counts them (a record without a file, or the end or error of a file), and does
  // not end with a marker of its producer.
  bool full_of_records() const {
    const std::size_t most = std::max<std::size_t>(setting_size(globals().pipeline_max_length), 1);
    std::size_t records = 0;
    char last = 0;
    bool record_pending = false;  // an 'r' whose file, if any, would start next
    for (std::size_t at = 0; at + ITER_RECORD_HEADER_SIZE <= piece.size();) {
      const char type = piece[at];
      std::uint64_t length = 0;
      for (std::size_t i = 1; i < ITER_RECORD_HEADER_SIZE; ++i)
        length = (length << 8) | static_cast<unsigned char>(piece[at + i]);
      if (length > piece.size() - at - ITER_RECORD_HEADER_SIZE) return false;
      if (record_pending && type != 'f') ++records;
      record_pending = type == 'r';
      if (type == 'h' || type == 'e') ++records;
      last = type;
      at += ITER_RECORD_HEADER_SIZE + static_cast<std::size_t>(length);
    }
    if (record_pending) ++records;
    return last != 'o' && records >= most;
  }

  // The next record, fetching until there is one.
  IterRecord wait_record() {
    for (;;) {
      if (auto r = next_record()) return *r;
    }
  }
};

}  // namespace detail

namespace {

[[noreturn]] void bad_file_record(char type, const char* dtype) {
  throw InternalError("File type is '" + type_text(type) + "', should be one of [fe], or data isn't an _e_xception but a " +
                      dtype + ".");
}

// The file of a path record or bare file: an in-stream file from an 'f' record, an error
// file from an 'e' record.
std::shared_ptr<File> file_from_record(const std::shared_ptr<detail::IterStreamState>& state, detail::IterRecord rec,
                                       std::shared_ptr<IterVirtualFile>& current) {
  if (rec.type == 'f') {
    current = std::make_shared<IterVirtualFile>(state, rec.payload);
    return current;
  }
  if (rec.type == 'e') {
    Value v = decode_payload('e', rec.payload);
    if (!is_error_value(v)) bad_file_record(rec.type, type_name(v.type()));
    return std::make_shared<ErrorFile>(std::move(v));
  }
  bad_file_record(rec.type, "bytes");
}

}  // namespace

FileToMiscIter::FileToMiscIter(std::shared_ptr<File> file) : state_(std::make_shared<detail::IterStreamState>()) {
  state_->file = std::move(file);
}

FileToMiscIter::~FileToMiscIter() = default;

std::optional<Item> FileToMiscIter::next() {
  if (ended_) return std::nullopt;
  if (current_file_) {
    auto file = std::move(current_file_);
    current_file_.reset();
    if (file->is_current()) file->close();
    else file->detach();
  }
  const detail::IterRecord rec = state_->wait_record();
  switch (rec.type) {
    case 'z':
      ended_ = true;
      state_->file.reset();
      return std::nullopt;
    case 'o':
      return Item(decode_payload('o', rec.payload));
    case 'r': {
      Value triple = decode_payload('r', rec.payload);
      if (!triple.is<Tuple>() || triple.get<Tuple>().items.size() != 3)
        throw ConnectionReadError("Path record in an iterator stream is not a triple: " + triple.display());
      auto& items = triple.get<Tuple>().items;
      if (!(items[0].is<Tuple>() || items[0].is<List>()) || !items[1].is<Record>() || !items[2].is<std::int64_t>())
        throw ConnectionReadError("Path record in an iterator stream has the wrong parts: " + triple.display());
      const std::int64_t count = items[2].get<std::int64_t>();
      Record path{RORPATH_TAG, {}};
      path.fields.reserve(2);
      path.fields.emplace_back("index", std::move(items[0]));
      path.fields.emplace_back("data", std::move(items[1]));
      Value record(std::move(path));
      if (count == 0) return Item(std::move(record));
      if (count != 1) throw InternalError("Only one file accepted right now");
      return Item(std::move(record), file_from_record(state_, state_->wait_record(), current_file_));
    }
    case 'f':
    case 'e':
      // A file sent on its own, not attached to a path record.
      return Item(file_from_record(state_, rec, current_file_));
    default:
      throw IterFileException("Bad file type " + type_text(rec.type));
  }
}

// --- in-stream file ----------------------------------------------------------------------

IterVirtualFile::IterVirtualFile(std::shared_ptr<detail::IterStreamState> state, std::string_view first_chunk)
    : state_(std::move(state)), view_(first_chunk) {
  if (view_.empty()) read_close_value();
}

IterVirtualFile::~IterVirtualFile() = default;

void IterVirtualFile::detach() {
  if (detached_ || view_.empty()) return;
  owned_.assign(view_);
  view_ = owned_;
  detached_ = true;
}

void IterVirtualFile::read_close_value() {
  const detail::IterRecord rec = state_->wait_record();
  current_ = false;
  if (rec.type != 'h') throw InternalError("Type '" + type_text(rec.type) + "' must be equal to 'h'.");
  close_value_ = close_value_from_value(decode_payload('h', rec.payload));
}

void IterVirtualFile::get_more(bool raise_errors) {
  const detail::IterRecord rec = state_->wait_record();
  view_ = {};
  if (rec.type == 'c') {
    if (rec.payload.empty()) {
      read_close_value();
      return;
    }
    view_ = rec.payload;
    detached_ = false;
    return;
  }
  if (rec.type == 'e') {
    current_ = false;
    Value v = decode_payload('e', rec.payload);
    if (!is_error_value(v)) bad_file_record(rec.type, type_name(v.type()));
    error_ = std::move(v);
    if (raise_errors) raise_error_value(*error_);
    return;
  }
  current_ = false;
  throw InternalError("Type '" + type_text(rec.type) + "' must be one of [ce].");
}

std::size_t IterVirtualFile::read_into(char* buf, std::size_t n) {
  if (closed_) throw InternalError("You can't read from an already closed file.");
  if (error_) raise_error_value(*error_);
  // Straight from the records of the stream into buf.
  std::size_t filled = 0;
  for (;;) {
    const std::size_t take = std::min(n - filled, view_.size());
    if (take > 0) {
      std::memcpy(buf + filled, view_.data(), take);
      view_.remove_prefix(take);
      filled += take;
    }
    if (filled == n || !current_) return filled;
    get_more(true);
  }
}

std::string IterVirtualFile::read_all() {
  if (closed_) throw InternalError("You can't read from an already closed file.");
  if (error_) raise_error_value(*error_);
  std::string out(view_);
  view_ = {};
  while (current_) {
    get_more(true);
    out.append(view_);
    view_ = {};
  }
  return out;
}

CloseValue IterVirtualFile::close() {
  if (closed_) return close_value_;
  while (current_) get_more(false);
  closed_ = true;
  view_ = {};
  owned_ = std::string();
  return close_value_;
}

// --- error file --------------------------------------------------------------------------

std::size_t ErrorFile::read_into(char*, std::size_t) { raise_error_value(error_); }
std::string ErrorFile::read_all() { raise_error_value(error_); }

// --- installation ------------------------------------------------------------------------

void install_iterator_streams() {
  set_iterator_stream_codec(
      {[](std::shared_ptr<ItemIterator> iter) -> std::shared_ptr<File> {
         return std::make_shared<MiscIterToFile>(std::move(iter));
       },
       [](std::shared_ptr<File> file) -> std::shared_ptr<ItemIterator> {
         return std::make_shared<FileToMiscIter>(std::move(file));
       }});
  register_error_kind("IterFileException", {nullptr, [](const Record& r) {
                                              const Value* text = r.find("text");
                                              throw IterFileException(text && text->is<std::string>()
                                                                          ? text->get<std::string>()
                                                                          : std::string());
                                            }});
}

namespace {
[[maybe_unused]] const bool iterator_streams_installed = (install_iterator_streams(), true);
}  // namespace

}  // namespace vantrel::engine
