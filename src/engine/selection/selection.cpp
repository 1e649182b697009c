/*
 * Turns command-line selection options into an ordered list of rules and uses it to decide which
 * entries of a tree take part. get_prepared_selections runs first and reads the file lists, so
 * that parse_selection_args can build the rules from plain strings. Rules are asked in order and
 * the first include or exclude settles an entry; an entry that no rule settles is included.
 * SelectWalk applies the rules while walking a directory tree, FilterIter applies them to a ready
 * stream of records. Both hold back a directory whose verdict is scan until something below it is
 * included, and both restart the rules first, because a Select's rules carry state from path to
 * path.
 */
#include "engine/selection/selection.h"

#include "engine/utils/packed_names.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "engine/core/confined.h"
#include "engine/core/errorlog.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/entry_look_ahead.h"
#include "engine/files/robust.h"
#include "engine/selection/rules.h"
#include "engine/utils/byte_regex.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine {

using detail::Mode;

namespace {

// The look-ahead thread runs beside the walk: with a single processor to share, it only
// takes turns with the walk and its short waits cost more than they save.
bool look_ahead_pays() {
  // Worked out once per process, so a later change of the processor affinity is not noticed. A
  // failing call counts as "pays": it fails, for instance, where the kernel's mask is wider than
  // the 1024 processors of a cpu_set_t.
  static const bool pays = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) >= 2;
  }();
  return pays;
}

// The repository's data directory, always left out of a tree's selection.
constexpr const char* DATA_DIR_NAME = "tarnwick-data";
// Per Select, across its lists: the fifth warning is followed by a notice that later ones are
// dropped.
constexpr int MAX_PREFIX_WARNINGS = 5;

std::string text(std::string_view bytes) { return utils::to_str(std::string(bytes)); }

// Relies on log_fatal not returning; glob_rule in parse_selection_args has no return value after
// calling this.
[[noreturn]] void fail_file_prefix(std::string_view spec, const std::string& root_path) {
  log_fatal("The file specification '" + text(spec) + "'\ncannot match any files in the base directory '" +
            text(root_path) +
            "'.\nUseful file specifications begin with the base directory or some\npattern (such as '**') which "
            "matches the base directory");
}

[[noreturn]] void fail_globbing(std::string_view glob) {
  log_fatal("Fatal Error while processing expression '" + text("Consecutive '/'s found in globbing string " +
                                                               std::string(glob)) + "'");
}

// Reads a whole file descriptor; false with errno set on a read error.
bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      // A signal that arrives before any data is no error, so the read is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_list_file(const std::string& name) {
  std::string contents;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !read_all(fd, contents)) {
    // Saved before the close below, which may overwrite errno and so change the reason reported.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    log_fatal("Cannot read filelist " + text(name) + ": " + std::strerror(err));
  }
  // The contents are complete by now, so a failing close is worth a warning but does not end the
  // session.
  if (::close(fd) != 0) Log("Failed closing filelist " + text(name), log_level::WARNING);
  return contents;
}

// Matches both "include-filelist" and "exclude-globbing-filelist" by their ending; the "-stdin"
// forms do not match and are handled before this is asked.
bool is_list_option(std::string_view name) { return name.ends_with("filelist"); }

// Takes plain decimal digits: "4096" gives 4096, while "", "0", "-1" and "10M" give nothing.
std::optional<std::int64_t> positive_integer(std::string_view s) {
  // Eighteen digits are at most 999999999999999999, which fits an int64, so the multiplication
  // below cannot overflow. Nineteen digits could.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

}  // namespace

// ---- preparing options on the command's side -------------------------------------------------

PreparedSelections get_prepared_selections(const std::vector<argparse::OptionPair>& parsed, int stdin_fd) {
  // List contents travel apart from the options, in the same order as the options that own them;
  // parse_selection_args pairs them up by that order alone.
  PreparedSelections out;
  for (const argparse::OptionPair& pair : parsed) {
    std::string name = pair.name;
    // Stays empty for an option whose value is neither a string nor an integer.
    std::string value;
    if (const auto* s = std::get_if<std::string>(&pair.value)) value = *s;
    else if (const auto* i = std::get_if<std::int64_t>(&pair.value)) value = std::to_string(*i);
    if (name.ends_with("-stdin")) {
      // Drops the six characters of "-stdin": "exclude-filelist-stdin" becomes "exclude-filelist"
      // with the value "standard input", so that the later stage treats it like a list read from a
      // file.
      name.resize(name.size() - 6);
      value = "standard input";
      std::string contents;
      if (!read_all(stdin_fd, contents)) log_fatal("Cannot read filelist standard input: " + std::string(std::strerror(errno)));
      out.list_contents.push_back(std::move(contents));
    } else if (is_list_option(name)) {
      out.list_contents.push_back(read_list_file(value));
    }
    out.options.push_back({"--" + name, std::move(value)});
  }
  return out;
}

// ---- Select ----------------------------------------------------------------------------------

Select::Select(RPath root) : root_(std::move(root)) {
  // Splits the root path at "/" and leaves out empty parts: "/srv//data/" gives {"srv", "data"}
  // and "/" gives no components.
  std::string_view p = root_.path;
  std::size_t start = 0;
  while (start < p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) root_components_.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
}

// Defined here because deleting the rules needs the complete SelectionFunction type, which comes
// from rules.h.
Select::~Select() = default;

void Select::add_rule(std::unique_ptr<detail::SelectionFunction> rule) { rules_.push_back(std::move(rule)); }

// Appends one or more rules for each option in the order given, and that order is their priority.
// A bad option ends the session; a list line outside the root is warned about and skipped.
void Select::parse_selection_args(const std::vector<SelectionOption>& options,
                                  const std::vector<std::string>& list_contents) {
  const detail::RootInfo root{root_.path, root_components_, root_.conn, root_.data.devloc};
  std::size_t next_list = 0;
  // Hands out the next unread list. Each list option must call this exactly once, or the options
  // after it would get another option's contents.
  auto take_list = [&](const std::string& option) -> const std::string& {
    if (next_list >= list_contents.size()) throw InternalError("No contents given for selection option " + option);
    return list_contents[next_list++];
  };
  // For a glob given directly as an option both errors are fatal. The globbing file list below
  // does not use this helper, because there a wrong prefix costs just the one line.
  auto glob_rule = [&](std::string_view glob, Mode mode) {
    try {
      return detail::make_glob_rule(glob, mode, root);
    } catch (const detail::FilePrefixError&) {
      fail_file_prefix(glob, root_.path);
    } catch (const detail::GlobbingError&) {
      fail_globbing(glob);
    }
  };
  auto warn_prefix = [&](const std::string& spec, const std::string& list_name) {
    // Counts on past the limit, so the notice below, tied to equality with the limit, is logged a
    // single time.
    if (++prefix_warnings_ > MAX_PREFIX_WARNINGS) return;
    Log("File specification '" + text(spec) + "' in filelist " + text(list_name) +
            " doesn't start with correct prefix " + text(root_.path) + ". Ignoring.",
        log_level::WARNING);
    if (prefix_warnings_ == MAX_PREFIX_WARNINGS) Log("Future prefix errors will not be logged", log_level::WARNING);
  };

  for (const SelectionOption& opt : options) {
    std::string_view name = opt.option;
    if (name.starts_with("--")) name.remove_prefix(2);
    const std::string& value = opt.value;
    // Options without an include or exclude word, such as max-file-size, also get exclude here,
    // but their branches do not read it.
    const Mode mode = name.starts_with("include") ? Mode::include : Mode::exclude;
    // For "--include-globbing-filelist" the mode is include and the kind "-globbing-filelist"; for
    // a bare "--exclude" the kind is empty, which means a glob.
    std::string_view kind = name;  // the option without its include/exclude word
    if (kind.starts_with("include")) kind.remove_prefix(7);
    else if (kind.starts_with("exclude")) kind.remove_prefix(7);
    const bool from_stdin = kind.ends_with("-stdin");
    if (from_stdin) kind.remove_suffix(6);
    const std::string list_name = from_stdin ? std::string("standard input") : value;
    // Guards the branches that test kind: an option that is just "--" also leaves kind empty and
    // would otherwise pass for a glob.
    const bool selection_word = name.starts_with("include") || name.starts_with("exclude");

    if (selection_word && kind.empty()) {
      add_rule(glob_rule(value, mode));
    } else if (selection_word && kind == "-filelist") {
      const std::string& contents = take_list(opt.option);
      Log("Reading filelist " + text(list_name), log_level::INFO);
      std::vector<detail::ListEntry> entries;
      for (auto& [line, line_mode] : detail::split_list(contents, mode, globals().null_separator.value_or(false))) {
        // A plain list becomes a single rule over its entries, each with its own mode, since a "+
        // " or "- " at the start of a line overrides the option's.
        if (auto index = detail::index_below_root(line, root)) entries.push_back({std::move(*index), line_mode});
        else warn_prefix(line, list_name);
      }
      Log("Sorting filelist " + text(list_name), log_level::INFO);
      add_rule(detail::make_filelist_rule(std::move(entries), mode, list_name));
    } else if (selection_word && kind == "-globbing-filelist") {
      const std::string& contents = take_list(opt.option);
      Log("Reading globbing filelist " + text(list_name), log_level::INFO);
      // Each line becomes a rule of its own, in list order, so an earlier line takes precedence
      // over a later one and over the options that follow.
      for (auto& [line, line_mode] : detail::split_list(contents, mode, globals().null_separator.value_or(false))) {
        try {
          add_rule(detail::make_glob_rule(line, line_mode, root));
        } catch (const detail::FilePrefixError&) {
          warn_prefix(line, list_name);
        } catch (const detail::GlobbingError&) {
          fail_globbing(line);
        }
      }
    } else if (selection_word && kind == "-regexp") {
      try {
        add_rule(detail::make_regexp_rule(value, mode));
      } catch (const utils::RegexError& e) {
        log_fatal("Failed compiling regular expression " + text(value) + ": " + e.reason() + " at offset " +
                  std::to_string(e.offset()));
      }
    } else if (selection_word && kind == "-if-present") {
      add_rule(detail::make_presence_rule(value, mode, root_.conn));
    } else if (selection_word && kind == "-special-files") {
      add_rule(detail::make_type_rule({FileType::sym, FileType::sock, FileType::fifo, FileType::dev}, mode,
                                      std::string(mode == Mode::include ? "include" : "exclude") + " special files"));
    } else if (selection_word && kind == "-symbolic-links") {
      add_rule(detail::make_type_rule({FileType::sym}, mode,
                                      std::string(mode == Mode::include ? "include " : "exclude ") + "symbolic links"));
    } else if (name == "exclude-device-files") {
      // This and the next three options are compared by full name, so they have no include form:
      // "--include-sockets" ends as a bad selection option.
      add_rule(detail::make_type_rule({FileType::dev}, Mode::exclude, "exclude device files"));
    } else if (name == "exclude-sockets") {
      add_rule(detail::make_type_rule({FileType::sock}, Mode::exclude, "exclude socket files"));
    } else if (name == "exclude-fifos") {
      add_rule(detail::make_type_rule({FileType::fifo}, Mode::exclude, "exclude fifo files"));
    } else if (name == "exclude-other-filesystems") {
      add_rule(detail::make_other_filesystems_rule(root));
    } else if (name == "max-file-size" || name == "min-file-size") {
      const auto size = positive_integer(value);
      if (!size) log_fatal("Max and min file size must be a positive integer and not '" + text(value) + "'");
      add_rule(detail::make_size_rule(*size, name == "max-file-size" ? detail::SizeLimit::max : detail::SizeLimit::min));
    } else {
      log_fatal("Bad selection option " + text(opt.option) + ".");
    }
  }

  // An include rule matters only by deciding before a later rule excludes. With nothing after it
  // the default would include the same paths, so a lone "--include" is refused.
  if (!rules_.empty() && !rules_.back()->can_exclude()) {
    log_fatal("Last selection expression " + text(rules_.back()->name()) +
              "\nonly specifies that files be included.  Because the default is to\ninclude all files, the "
              "expression is redundant.  Exiting because this\nprobably isn't what you meant");
  }
  parse_rbdir_exclude();
}

void Select::parse_rbdir_exclude() {
  // Put in front of the user's rules, so that no include among them can bring the data directory
  // back. The index has one component: a directory of the same name deeper in the tree is not
  // covered.
  rules_.insert(rules_.begin(), detail::make_index_exclusion({DATA_DIR_NAME}, std::string("Command-line exclude glob: ") +
                                                                                   DATA_DIR_NAME));
}

// Asks the rules until one decides. A scan verdict is remembered, not final: for a directory d,
// scan from an include of d/e/f followed by exclude from a catch-all gives scan, so d is still
// searched. Scan followed by no exclusion gives include. SelectWalk::judge follows the same logic
// over a shorter list of rules; keep the two in step.
Verdict Select::judge(std::string_view path, std::span<const std::string> index, const AttributeDict& data) {
  const detail::Candidate c{path, index, data};
  bool scanned = false;
  for (const auto& rule : rules_) {
    switch (rule->judge(c)) {
      case Verdict::include: return Verdict::include;
      case Verdict::exclude: return scanned ? Verdict::scan : Verdict::exclude;
      case Verdict::scan: scanned = true; break;
      case Verdict::none: break;
    }
  }
  return Verdict::include;
}

Verdict Select::select_default(const RPath& rp) {
  // Rules see an index below the root, so the root's own components are cut off: with root index
  // {"a"}, the path {"a", "b"} is judged as {"b"}. The minimum keeps the subspan within bounds for
  // a shorter index.
  const std::size_t skip = std::min(root_.index.size(), rp.index.size());
  return judge(rp.path, std::span<const std::string>(rp.index).subspan(skip), rp.data);
}

void Select::restart() {
  for (const auto& rule : rules_) rule->restart();
}

// ---- the walk --------------------------------------------------------------------------------

namespace {

void log_list_error(const Index& index, const std::exception& e) {
  ErrorLog.write_if_open(ERROR_LOG_LIST_ERROR, index_path_text(index), e.what());
}

// The entries of a directory, sorted bytewise; a directory that cannot be listed is empty.
// The names of dir, sorted, kept packed: a folder of any width costs about its names' bytes.
// dirfd: dir held open (read through it), or -1.
utils::PackedNames sorted_listing(const RPath& dir, int dirfd) {
  // A listing that fails with an error handled here is logged and gives no value, and the walk
  // goes on as if the directory were empty.
  auto names = check_common_error([&](const std::exception& e) { log_list_error(dir.index, e); }, [&] {
    utils::PackedNames listed;
    dir.listdir_each(dirfd, [&](std::string_view name) { listed.add(name); });
    return listed;
  });
  if (!names) return {};
  // Sorted siblings visited depth first make the walk yield its entries in index order.
  names->sort();
  return std::move(*names);
}

}  // namespace

namespace detail {

// The walk keeps, for each open directory, the rules that may still decide something below
// it: a glob for another folder is not asked about any of the folder's contents.
class SelectWalk final : public Iter<RPath> {
 public:
  explicit SelectWalk(Select& select) : select_(select) {}

  // Yields one entry per call: first what is queued in ready_, then the root on the first real
  // step, then the next included entry of the depth-first walk. The stack holds one frame for each
  // directory from the root down to the current one.
  std::optional<RPath> next() override {
    if (!ready_.empty()) return take_ready();
    if (!started_) {
      started_ = true;
      select_.restart();
      const RPath& root = select_.root();
      // The root is returned without being judged, so no rule can exclude it. If it is not a
      // directory nothing is pushed and the walk ends after it.
      if (root.isdir()) {
        std::vector<SelectionFunction*> all;
        for (const auto& rule : select_.rules_) all.push_back(rule.get());
        push(root, false, all);
      }
      return root;
    }
    while (!stack_.empty()) {
      // A reference into stack_, which push may reallocate; nothing may use top after a push.
      Frame& top = stack_.back();
      if (top.pos == top.listing->names.size()) {
        // Still held at its end means that nothing below was included, so the directory is dropped
        // without being yielded. A frame already released has held false and must not be counted
        // down again.
        if (top.held) --held_;
        stack_.pop_back();
        continue;
      }
      const std::string name(top.listing->names[top.pos]);
      std::optional<EntryLookup> looked_up;
      // Looked-up answers are matched by position in the sorted listing, so this must come before
      // pos moves on.
      if (top.ahead) looked_up = top.ahead->take(top.pos);
      ++top.pos;
      const RPath& dir = top.dir;
      std::optional<RPath> entry = check_common_error(
          [&](const std::exception& e) {
            // The error is logged under the entry's own index, not the directory's.
            Index index = dir.index;
            index.push_back(name);
            log_list_error(index, e);
          },
          [&] {
            const int fd = top.listing->fd.get();
            // With an open descriptor the entry is looked up relative to it, using the
            // look-ahead's answer if there is one; otherwise, as on a remote connection, the path
            // is extended by the name.
            return fd >= 0 ? local_entry_at(dir, fd, name, looked_up ? &*looked_up : nullptr) : dir.append(name);
          });
      if (!entry || !entry->lstat()) continue;  // unreadable, or gone since the listing
      const std::size_t skip = std::min(select_.root_.index.size(), entry->index.size());
      const Candidate c{entry->path, std::span<const std::string>(entry->index).subspan(skip), entry->data};
      const Verdict verdict = judge(top.live, c);
      if (verdict == Verdict::include) {
        // The directories above must come out before their contents. With d and d/e held and d/e/f
        // included, the queue becomes d, d/e, d/e/f, and this call returns d.
        if (held_ > 0) release_held();
        // Pushes a copy, because the entry itself is still to be returned or queued.
        if (entry->isdir()) push(*entry, false, live_below(stack_.back().live, c));
        if (ready_.empty()) return entry;
        ready_.push_back(std::move(*entry));
        return take_ready();
      }
      if (verdict == Verdict::scan && entry->isdir()) {
        // Computed before the entry is moved, because c holds views into the entry's path and
        // index.
        std::vector<SelectionFunction*> live = live_below(top.live, c);
        push(std::move(*entry), true, std::move(live));
      }
    }
    return std::nullopt;
  }

 private:
  // A directory kept open while its entries are read: each entry is looked up relative to
  // it instead of by its whole path.
  class OpenDir {
   public:
    explicit OpenDir(const RPath& dir)
        : fd_(dir.is_local() ? open_directory(dir.path) : -1) {}
    // Leaves -1 behind, so the moved-from object's destructor does not close the descriptor that
    // has changed hands.
    OpenDir(OpenDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenDir& operator=(OpenDir&& other) noexcept {
      // The swap gives the old descriptor to other, whose destructor closes it.
      std::swap(fd_, other.fd_);
      return *this;
    }
    ~OpenDir() {
      if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }  // -1: not open (remote, or it could not be opened)

   private:
    int fd_;
  };

  // A directory's names and its descriptor, shared with the look-ahead while it reads them.
  struct Listing {
    // Stays open until the last holder of the listing lets go, so the look-ahead can still use it
    // after the frame is popped.
    OpenDir fd;
    utils::PackedNames names;
  };

  struct Frame {
    RPath dir;
    std::shared_ptr<const Listing> listing;
    std::vector<SelectionFunction*> live;  // the rules that may decide something below dir
    std::size_t pos = 0;
    bool held = false;  // scanned and not yet yielded
    std::unique_ptr<EntryLookAhead::Dir> ahead;  // its entries read ahead, or null
  };

  // The combined verdict, asking only the given rules (the others have no opinion here).
  static Verdict judge(const std::vector<SelectionFunction*>& rules, const Candidate& c) {
    bool scanned = false;
    for (SelectionFunction* rule : rules) {
      switch (rule->judge(c)) {
        case Verdict::include: return Verdict::include;
        case Verdict::exclude: return scanned ? Verdict::scan : Verdict::exclude;
        case Verdict::scan: scanned = true; break;
        case Verdict::none: break;
      }
    }
    return Verdict::include;
  }

  // Filters the parent's rules for one directory. A rule dropped here is not asked anywhere
  // deeper, since subdirectories filter this result in turn. The order is kept, as the first
  // deciding rule wins.
  std::vector<SelectionFunction*> live_below(const std::vector<SelectionFunction*>& parent, const Candidate& dir) {
    below_prefix_.assign(dir.path);
    // The root directory's path already ends in "/", and a second one would spoil prefix
    // comparisons.
    if (below_prefix_.empty() || below_prefix_.back() != '/') below_prefix_ += '/';
    std::vector<SelectionFunction*> live;
    live.reserve(parent.size());
    for (SelectionFunction* rule : parent)
      if (rule->may_decide_below(dir, below_prefix_)) live.push_back(rule);
    return live;
  }

  // Opens and lists dir and makes it the top frame, so that the walk continues with its contents.
  // held marks a scanned directory that has not been yielded.
  void push(RPath dir, bool held, std::vector<SelectionFunction*> live) {
    auto listing = std::make_shared<Listing>(Listing{OpenDir(dir), {}});
    listing->names = sorted_listing(dir, listing->fd.get());
    std::unique_ptr<EntryLookAhead::Dir> ahead;
    // Without a descriptor, with no names or with a single processor there is no look-ahead, and
    // the walk looks up each entry itself. The look-ahead object is created on first use and
    // shared by the walk's directories.
    if (listing->fd.get() >= 0 && !listing->names.empty() && look_ahead_pays()) {
      if (!look_ahead_)
        look_ahead_ = std::make_unique<EntryLookAhead>(globals().eas_conn.value_or(false) ? EntryLookAhead::EaNames::read
                                                                                        : EntryLookAhead::EaNames::skip);
      // The names must be in their final order by now: the look-ahead and the frame both address
      // them by position.
      ahead = look_ahead_->start(listing, listing->fd.get(), listing->names);
    }
    stack_.push_back(Frame{std::move(dir), std::move(listing), std::move(live), 0, held, std::move(ahead)});
    if (held) ++held_;
  }

  // Queues the held-back directories above the entry about to be yielded, outermost first.
  void release_held() {
    for (Frame& f : stack_) {
      if (!f.held) continue;
      // Copied, not moved: the frame still needs its dir to look up the remaining entries.
      ready_.push_back(f.dir);
      f.held = false;
    }
    held_ = 0;
  }

  RPath take_ready() {
    RPath rp = std::move(ready_.front());
    ready_.pop_front();
    return rp;
  }

  Select& select_;
  bool started_ = false;
  // The system's answers for the entries ahead of the walk; outlives the frames that use it.
  std::unique_ptr<EntryLookAhead> look_ahead_;
  // Declared after look_ahead_, so that the frames are destroyed before it.
  std::vector<Frame> stack_;
  // The number of frames with held set, so that an included entry with nothing held above it need
  // not search the stack.
  std::size_t held_ = 0;
  std::deque<RPath> ready_;
  // A member so that its buffer is reused from one directory to the next.
  std::string below_prefix_;
};

}  // namespace detail

// Nothing is read until the first next(). The walk keeps a reference to this Select and uses its
// rules, so the Select must outlive it, and two walks over one Select must not be interleaved.
IterPtr<RPath> Select::get_select_iter() { return std::make_unique<detail::SelectWalk>(*this); }

// ---- filtering a stream ----------------------------------------------------------------------

FilterIter::FilterIter(Select& select, IterPtr<RORPath> records) : select_(select), records_(std::move(records)) {
  select_.restart();
}

// Expects records in index order, each directory before its contents. Unlike the walk it cannot
// skip a folder's contents, so it reads past the records below an excluded directory.
std::optional<RORPath> FilterIter::next() {
  if (!ready_.empty()) {
    RORPath rec = std::move(ready_.back());
    // ready_ is emptied from the back, so its records are stored in reverse order of output.
    ready_.pop_back();
    return rec;
  }
  while (std::optional<RORPath> rec = records_->next()) {
    const Index& index = rec->index;
    // Passed on without being judged, as in the walk.
    if (index.empty()) return rec;  // the root
    if (excluded_) {
      // Everything below an excluded directory is dropped without asking the rules; the first
      // record outside it ends the exclusion.
      if (index_has_prefix(index, *excluded_)) continue;
      excluded_.reset();
    }
    while (!held_.empty() && !index_has_prefix(index, held_.back().index)) held_.pop_back();

    const std::string& base = select_.root().path;
    // Rebuilds the full path that path rules expect: base "/srv" and index {"d", "f"} give
    // "/srv/d/f".
    path_ = base;
    for (const std::string& component : index) {
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      path_ += component;
    }
    const Verdict verdict = select_.judge(path_, index, rec->data);
    if (verdict == Verdict::include) {
      if (held_.empty()) return rec;
      // The record goes in first and the held directories follow, deepest first. With d and d/e
      // held and d/e/f included, ready_ is d/e/f, d/e, d, and comes out as d, d/e, d/e/f.
      ready_.push_back(std::move(*rec));
      while (!held_.empty()) {
        ready_.push_back(std::move(held_.back()));
        held_.pop_back();
      }
      // Recurses just one level, since ready_ is not empty now.
      return next();
    }
    // A directory with verdict scan waits in held_ until a record below it is included, or is
    // dropped when a record outside it arrives. Other records that are not included are dropped at
    // once.
    if (rec->isdir()) {
      if (verdict == Verdict::exclude) excluded_ = index;
      else if (verdict == Verdict::scan) held_.push_back(std::move(*rec));
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::engine
