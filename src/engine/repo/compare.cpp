/*
 * Turns repository records into compare reports and checks stored content against recorded
 * digests. In a compare, the restore loop supplies the records, they are paired with the source's
 * selected ones, and basic_report decides per pair between a report and a log line saying the path
 * is equal. The meta and hash methods pair on the source side, while a full compare pairs on the
 * repository side so that content travels for files of matching size. Records are pulled lazily,
 * so the restore loop has to stay open until the reports are consumed, and RepoShadow::finish_loop
 * comes after that. Verify opens and finishes the loop itself.
 */
#include "engine/repo/compare.h"

#include <functional>
#include <utility>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/hash.h"
#include "engine/files/record_items.h"
#include "engine/files/robust.h"
#include "engine/repo/backup.h"
#include "engine/repo/hardlink.h"
#include "engine/repo/layout.h"
#include "engine/repo/restore.h"
#include "engine/repo/shadow.h"

namespace vantrel::engine::repo {

// --- CompareReport ------------------------------------------------------------------------------

namespace {
// Shared by to_value and from_value, which must agree on it for a report to be read back.
constexpr const char* COMPARE_REPORT_TAG = "CompareReport";
}

// Index components go out as bytes because file names need not be valid text. The index {"dir",
// "edit"} becomes a tuple of two items, and the empty index of the compared path itself an empty
// tuple.
Value CompareReport::to_value() const {
  std::vector<Value> components;
  for (const auto& c : index) components.push_back(Value::bytes(c));
  return Value(Record{COMPARE_REPORT_TAG, {{"index", Value::tuple(std::move(components))}, {"reason", Value(reason)}}});
}

// Rebuilds a report from a value that may have crossed a connection, so the shape is checked
// before each part is used. An empty index tuple is accepted, and the reason is taken as it comes,
// without a check against the known wordings.
CompareReport CompareReport::from_value(const Value& value) {
  // The type test has to come first, since the tag can be read only from a value that holds a
  // record.
  if (!value.is<Record>() || value.get<Record>().tag != COMPARE_REPORT_TAG)
    throw ValueTypeError("A compare report was expected");
  const Record& r = value.get<Record>();
  const Value* index = r.find("index");
  const Value* reason = r.find("reason");
  if (!index || !index->is<Tuple>() || !reason || !reason->is<std::string>())
    throw ValueTypeError("A compare report needs an index tuple and a reason text");
  CompareReport report;
  for (const auto& c : index->get<Tuple>().items) {
    // One component of another type rejects the whole value, and the partly filled report is
    // dropped with the exception.
    if (!c.is<Bytes>()) throw ValueTypeError("The index of a compare report holds bytes");
    report.index.push_back(c.get<Bytes>().data);
  }
  report.reason = reason->get<std::string>();
  return report;
}

namespace {

// --- helpers shared by both sides --------------------------------------------------------------

// Registers each repository record of a pass with the hard-link index for as long as it is
// being looked at, so that a later member of a group is checked against the group's digest.
class LinkMember {
 public:
  // A null record, as for a file that only the source has, turns both the constructor and the
  // destructor into no-ops.
  explicit LinkMember(const RORPath* rec) : rec_(rec) {
    if (rec_) hardlink::add_rorp(*rec_);
  }
  // Runs however the scope is left, be it by continue, by returning a report or by an exception,
  // so additions and removals stay balanced.
  ~LinkMember() {
    if (rec_) hardlink::del_rorp(*rec_);
  }
  // A copy would remove the same record from the index a second time.
  LinkMember(const LinkMember&) = delete;
  LinkMember& operator=(const LinkMember&) = delete;

 private:
  // Borrowed, so the record has to outlive this object.
  const RORPath* rec_;
};

void log_compared(const Index& index) { Log("Successfully compared path " + index_path_text(index), log_level::INFO); }

// The report for a pair of records (either may be missing; type none counts as missing).
// data_changed, when given, decides about the data of two regular files.
std::optional<CompareReport> basic_report(const RORPath* src, const RORPath* repo,
                                          const std::function<bool()>& data_changed) {
  // At least one of the two pointers must be non-null, because repo is dereferenced when src is
  // missing.
  const Index& index = src ? src->index : repo->index;
  // The type test also covers the bare records that FullCompareRecords sends for files only the
  // source has, which arrive here as non-null.
  if (!repo || repo->lstat() == FileType::none) return CompareReport{index, "new"};
  if (!src || src->lstat() == FileType::none) return CompareReport{index, "deleted"};
  if (data_changed && src->isreg() && repo->isreg()) {
    // Both answers are worked out before deciding, so the data is examined even when the metadata
    // already differs. A file with only its permissions changed gives meta true and data false,
    // hence "metadata changed, data the same".
    const bool meta = !(*src == *repo);
    const bool data = data_changed();
    if (!meta && !data) {
      log_compared(index);
      return std::nullopt;
    }
    return CompareReport{index, std::string(meta ? "metadata changed, " : "metadata the same, ") +
                                    (data ? "data changed" : "data the same")};
  }
  // Reached for pairs that are not both regular files, and for regular files when no data check
  // was given. A file replaced by a symbolic link ends up here and is reported as plain "changed".
  if (*src == *repo) {
    log_compared(index);
    return std::nullopt;
  }
  return CompareReport{index, "changed"};
}

using Pairs = IterPtr<std::pair<std::optional<RORPath>, std::optional<RORPath>>>;

// --- source side -------------------------------------------------------------------------------

// Reports for the merged (source, repository) pairs of the meta and hash methods.
class PairReports final : public ItemIterator {
 public:
  enum class Method { meta, hash };
  // The hard-link dictionaries are set up before next registers the first record through
  // LinkMember.
  PairReports(Pairs pairs, Method method) : pairs_(std::move(pairs)), method_(method) {
    hardlink::initialize_dictionaries();
  }

  std::optional<Item> next() override {
    // Equal pairs yield no item, so one call may consume many pairs before it finds a difference
    // or reaches the end.
    while (auto pair = pairs_->next()) {
      // Named references, not a structured binding: a lambda below captures them.
      auto& src = pair->first;
      auto& repo = pair->second;
      // Must stand before the digest lookup, which relies on the record being registered. It is
      // destroyed before pair, so the borrowed pointer stays valid.
      LinkMember member(repo ? &*repo : nullptr);
      std::function<bool()> data_changed;
      // Left empty for the meta method, which makes basic_report compare records alone. The
      // captured references are good because the function is called within this same iteration.
      if (method_ == Method::hash && src && repo) data_changed = [&] { return hash_differs(*src, *repo); };
      if (auto report = basic_report(src ? &*src : nullptr, repo ? &*repo : nullptr, data_changed))
        return Item(report->to_value());
    }
    return std::nullopt;
  }

 private:
  // Compares the recorded digest with one computed from the source file, trying the cheap answers
  // first. Without a digest nothing can be compared, so the data counts as unchanged and the
  // warning is the only trace.
  bool hash_differs(const RORPath& src, const RORPath& repo) {
    const std::optional<std::string> digest = hardlink::get_hash(repo);
    if (!digest) {
      Log("Metadata file has no digest for mirror file " + repo.str() + ", unable to compare.", log_level::WARNING);
      return false;
    }
    // Differing sizes prove differing data, so the source file need not be read. With 20000 bytes
    // against 30000 the answer is true at once.
    if (!src.hassize() || !repo.hassize() || src.getsize() != repo.getsize()) return true;
    // The index is relative to the compared path, and so is resolved against the root of the
    // source shadow.
    RPath src_rp = ReadDirShadow::root().new_index(src.index);
    auto computed = check_common_error(nullptr, [](RPath& rp) { return compute_sha1(rp); }, src_rp);
    // No computed value means that hashing the source failed, and the file is then reported as
    // changed and not silently passed as equal.
    return !computed || *computed != *digest;
  }

  Pairs pairs_;
  Method method_;
};

// Reports for the records of a full compare: each repository record (content attached when
// the sizes matched on the repository side), or an empty one for a file only the source has.
class FullReports final : public ItemIterator {
 public:
  FullReports(RPath src_root, IterPtr<RORPath> repo) : src_root_(std::move(src_root)), repo_(std::move(repo)) {}

  std::optional<Item> next() override {
    while (auto repo = repo_->next()) {
      // The incoming record describes the repository's file alone, so the source's is looked up
      // again under the same index. If it is absent, its type is none and the report says
      // "deleted".
      RPath src = src_root_.new_index(repo->index);
      bool content_read = false;
      auto data_changed = [&] { return content_differs(src, *repo, content_read); };
      auto report = basic_report(&src, &*repo, data_changed);
      // Content the comparison did not read still has to be drained from its stream.
      if (repo->has_file() && !content_read)
        check_common_error(nullptr, [](RORPath& r) { r.close_if_necessary(); }, *repo);
      if (report) return Item(report->to_value());
    }
    return std::nullopt;
  }

 private:
  // content_read: set when cmp read and closed the repository's content.
  static bool content_differs(RPath& src, RORPath& repo, bool& content_read) {
    // Content is attached by the repository side for matching sizes, so a pair of different sizes
    // has to be settled before cmp is tried.
    if (!src.hassize() || !repo.hassize() || src.getsize() != repo.getsize()) return true;
    auto same = check_common_error(nullptr, [](RPath& a, RORPath& b) { return cmp(a, b); }, src, repo);
    // An unreadable file counts as changed. content_read stays false, which makes next close the
    // attached content.
    if (!same) {
      Log("Error reading source file " + src.str(), log_level::WARNING);
      return true;
    }
    content_read = true;
    return !*same;
  }

  RPath src_root_;
  IterPtr<RORPath> repo_;
};

// --- repository side ---------------------------------------------------------------------------

// The repository's records merged with the source's for a full compare: equal non-regular
// pairs are dropped; a regular file whose size matches the source's gets its content at the
// compare time attached; a file only the source has gives an empty record.
class FullCompareRecords final : public ItemIterator {
 public:
  FullCompareRecords(Pairs pairs, Index base) : pairs_(std::move(pairs)), base_(std::move(base)) {}

  std::optional<Item> next() override {
    while (auto pair = pairs_->next()) {
      auto& [src, repo] = *pair;
      // A pair has at least one side, so src is present here. The record sent carries just the
      // index, and its type none is what leads to "new" on the source side.
      if (!repo) {
        RORPath only_source(src->index);
        return record_to_item(only_source);
      }
      // Equal regular files are not dropped, because equal metadata says nothing about their data,
      // which the source side still has to compare.
      if (src && !src->isreg() && !repo->isreg() && *src == *repo) {
        log_compared(src->index);
        continue;
      }
      RORPath out = repo->getRORPath();
      // Content is sent only if it can matter: with unequal or unknown sizes the source side
      // reports changed data without reading any.
      if (src && src->isreg() && repo->isreg() && src->hassize() && repo->hassize() &&
          src->getsize() == repo->getsize()) {
        // Records are relative to the compared path, but the cache wants the index from the
        // repository's root. With base {"dir"} and record {"edit"} the lookup uses {"dir",
        // "edit"}.
        Index full = base_;
        full.insert(full.end(), repo->index.begin(), repo->index.end());
        out.setfile(RestoreLoop::cache().get_fp(full, *repo));
        out.set_attached_filetype("snapshot");
      }
      return record_to_item(out);
    }
    return std::nullopt;
  }

 private:
  Pairs pairs_;
  Index base_;
};

// How verify reports, by API level.
enum class VerifyRules { current, api200 };

// Hashes the content of each regular file as it was at the given time and compares it with the
// recorded digest. A mismatch is counted and the walk goes on, so one run names every mismatching
// file it reaches. Current rules return combined flag bits, API 200 rules 2 or 0.
int verify_digests(const RPath& data_dir, const RPath& mirror_path, const RPath& incs_path, std::int64_t time,
                   VerifyRules rules) {
  RestoreLoop::init_loop(data_dir, mirror_path, incs_path, time);
  int bits = RET_CODE_OK;
  std::int64_t bad = 0, without_digest = 0;
  try {
    // Inside the try block, so that a failure here also finishes the loop opened above.
    hardlink::initialize_dictionaries();
    IterPtr<RORPath> records = RestoreLoop::mirror_records();
    while (auto rec = records->next()) {
      if (!rec->isreg()) continue;
      // Registered before get_hash, so a hard-linked name without its own digest can be given the
      // one of its group.
      LinkMember member(&*rec);
      const std::string file = rec->str();
      const std::optional<std::string> digest = hardlink::get_hash(*rec);
      if (!digest) {
        Log("Cannot find SHA1 digest for file " + file + ", perhaps because this feature was added in v1.1.1",
            log_level::WARNING);
        ++without_digest;
        // Under API 200 rules a missing digest is logged and counted but leaves the result at 0.
        if (rules == VerifyRules::current) bits |= RET_CODE_FILE_WARN;
        continue;
      }
      // These records were not made relative, so their index goes to the cache without a base in
      // front.
      std::unique_ptr<File> content = RestoreLoop::cache().get_fp(rec->index, *rec);
      const std::string computed = compute_sha1_fp(*content);
      if (computed == *digest) {
        Log("Verified SHA1 digest of file " + file, log_level::INFO);
      } else {
        Log("Computed SHA1 digest of file " + file + " '" + computed + "' doesn't match recorded digest of '" +
                *digest + "'. Your backup repository may be corrupted!",
            rules == VerifyRules::current ? log_level::ERROR : log_level::WARNING);
        ++bad;
        bits |= RET_CODE_FILE_ERR;
      }
    }
  } catch (...) {
    // The loop is finished before the exception goes on, and the bits it returns are dropped in
    // favour of that exception.
    RestoreLoop::finish_loop();
    throw;
  }
  // The record iterator went out of scope with the try block, so nothing reads from the loop any
  // more.
  const int loop_bits = RestoreLoop::finish_loop();

  if (bad) {
    Log("Verification found " + std::to_string(bad) + " potentially corrupted files", log_level::ERROR);
    if (without_digest && rules == VerifyRules::current)
      Log("Verification also found " + std::to_string(without_digest) + " files without hash", log_level::NOTE);
  } else if (without_digest) {
    Log("Verification found " + std::to_string(without_digest) +
            " files without hash, all others could be verified successfully",
        log_level::NOTE);
  } else {
    Log("All files verified successfully", log_level::NOTE);
  }
  // One mismatch or ten give 2. Missing digests and the loop's own bits do not enter this result.
  if (rules == VerifyRules::api200) return bad ? 2 : 0;
  // For example, a missing digest and a mismatch in one run return RET_CODE_FILE_WARN |
  // RET_CODE_FILE_ERR, plus whatever the loop reported.
  return bits | loop_bits;
}

// The data directory of an increments path (the older operations are not given it): the
// path up to its first "tarnwick-data" component.
RPath data_dir_of(const RPath& incs_path) {
  const std::string& path = incs_path.path;
  std::size_t start = 0;
  // Walks the components between slashes. The last one ends at path.size(), which sets start to
  // size + 1 and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Whole components are compared, so a longer name that merely contains the directory name does
    // not match. For "/r/tarnwick-data/increments" the match runs from 3 to 16 and gives
    // "/r/tarnwick-data".
    if (path.compare(start, end - start, DATA_DIR_NAME) == 0)
      return incs_path.newpath(path.substr(0, end));  // quoted as the increments path is
    start = end + 1;
  }
  throw InternalError("Path '" + incs_path.str() + "' is not inside a repository's data directory");
}

}  // namespace

// --- RepoShadow ----------------------------------------------------------------------------------

std::shared_ptr<ItemIterator> RepoShadow::init_and_get_loop(const RPath& data_dir, const RPath& mirror_path,
                                                            const RPath& incs_path, std::int64_t time,
                                                            std::shared_ptr<ItemIterator> source) {
  // Has to come first, because base_index and mirror_records read what it sets up.
  RestoreLoop::init_loop(data_dir, mirror_path, incs_path, time);
  const Index& base = RestoreLoop::base_index();
  // Made relative so that the indexes line up with the source's, which start at the compared path.
  auto records = relative_records(RestoreLoop::mirror_records(), base);
  // Without a source stream the bare records go out, and compare_meta or compare_hash does the
  // pairing.
  if (!source) return records_to_items(std::move(records));
  return std::make_shared<FullCompareRecords>(
      collate2<RORPath, RORPath>(items_to_records(std::move(source)), std::move(records)), base);
}

int RepoShadow::verify(const RPath& data_dir, const RPath& mirror_path, const RPath& incs_path, std::int64_t time) {
  return verify_digests(data_dir, mirror_path, incs_path, time, VerifyRules::current);
}

// --- ReadDirShadow ---------------------------------------------------------------------------------

std::shared_ptr<ItemIterator> ReadDirShadow::compare_meta(std::shared_ptr<ItemIterator> repo_records) {
  // The source is the first stream and the repository the second, which decides what is "new" and
  // what is "deleted". Swapping them would reverse the reports.
  return std::make_shared<PairReports>(
      collate2<RORPath, RORPath>(items_to_records(get_select()), items_to_records(std::move(repo_records))),
      PairReports::Method::meta);
}

std::shared_ptr<ItemIterator> ReadDirShadow::compare_hash(std::shared_ptr<ItemIterator> repo_records) {
  return std::make_shared<PairReports>(
      collate2<RORPath, RORPath>(items_to_records(get_select()), items_to_records(std::move(repo_records))),
      PairReports::Method::hash);
}

std::shared_ptr<ItemIterator> ReadDirShadow::compare_full(const RPath& src_root,
                                                          std::shared_ptr<ItemIterator> repo_records) {
  // The source selection is not read again here, since its records were already merged into this
  // stream by init_and_get_loop.
  return std::make_shared<FullReports>(src_root, items_to_records(std::move(repo_records)));
}

// --- registration ----------------------------------------------------------------------------------

void register_compare_operations(OperationRegistry& registry) {
  using Stream = std::shared_ptr<ItemIterator>;
  const std::string repo = "_repo_shadow.RepoShadow.";
  register_operation(registry, repo + "init_and_get_loop", access::READING,
                     // source: the source's selected records for a full compare, else none
                     [](RPath data_dir, RPath mirror, RPath incs, std::int64_t time, Item source) {
                       // An item without an iterator passes a null source, which selects the
                       // unmerged records.
                       return RepoShadow::init_and_get_loop(data_dir, mirror, incs, time, source.iterator);
                     });
  register_operation(registry, repo + "verify", access::READING,
                     [](RPath data_dir, RPath mirror, RPath incs, std::int64_t time) {
                       return static_cast<std::int64_t>(RepoShadow::verify(data_dir, mirror, incs, time));
                     });
  const std::string src = "_dir_shadow.ReadDirShadow.";
  register_operation(registry, src + "compare_meta", access::READING,
                     [](Stream repo_records) { return ReadDirShadow::compare_meta(std::move(repo_records)); });
  register_operation(registry, src + "compare_hash", access::READING,
                     [](Stream repo_records) { return ReadDirShadow::compare_hash(std::move(repo_records)); });
  register_operation(registry, src + "compare_full", access::READING, [](RPath src_root, Stream repo_records) {
    return ReadDirShadow::compare_full(src_root, std::move(repo_records));
  });

  // The same steps under the names of API level 200, which give no data directory.
  register_operation(registry, "compare.RepoSide.init_and_get_iter", access::READING,
                     [](RPath mirror, RPath incs, std::int64_t time) {
                       return RepoShadow::init_and_get_loop(data_dir_of(incs), mirror, incs, time);
                     });
  register_operation(registry, "compare.RepoSide.attach_files", access::READING,
                     [](Stream source, RPath mirror, RPath incs, std::int64_t time) {
                       // The source stream comes first among the arguments here, but last in
                       // init_and_get_loop.
                       return RepoShadow::init_and_get_loop(data_dir_of(incs), mirror, incs, time, std::move(source));
                     });
  // Ends the restore loop left open by the two operations above, so it belongs after the reports
  // have been read.
  register_operation(registry, "compare.RepoSide.close_rf_cache", access::READING,
                     [] { return static_cast<std::int64_t>(RepoShadow::finish_loop()); });
  register_operation(registry, "compare.DataSide.get_source_select", access::READING,
                     [] { return ReadDirShadow::get_select(); });
  register_operation(registry, "compare.DataSide.compare_fast", access::READING,
                     [](Stream repo_records) { return ReadDirShadow::compare_meta(std::move(repo_records)); });
  register_operation(registry, "compare.DataSide.compare_hash", access::READING,
                     [](Stream repo_records) { return ReadDirShadow::compare_hash(std::move(repo_records)); });
  register_operation(registry, "compare.DataSide.compare_full", access::READING,
                     [](RPath src_root, Stream repo_records) {
                       return ReadDirShadow::compare_full(src_root, std::move(repo_records));
                     });
  register_operation(registry, "compare.Verify", access::READING, [](RPath mirror, RPath incs, std::int64_t time) {
    return static_cast<std::int64_t>(verify_digests(data_dir_of(incs), mirror, incs, time, VerifyRules::api200));
  });
}

}  // namespace vantrel::engine::repo
