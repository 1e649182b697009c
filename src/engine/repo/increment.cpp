/*
 * Keeps the previous state of a mirror entry before a backup changes it. increment() settles the
 * session time, then picks one of four builders from the types of the old and the new entry. Each
 * builder gets its path from get_inc. The regular-to-regular case is split into
 * start_diff_increment and end_diff_increment with the delta written between them, so another
 * caller can do that middle step itself and still get the same increment.
 */
#include "engine/repo/increment.h"

#include <unistd.h>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/files/delta.h"
#include "engine/files/robust.h"
#include "engine/repo/layout.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::repo {

namespace {

RPath make_missing(RPath& inc_prefix, const std::string& time_string) {
  RPath inc = get_inc(inc_prefix, "missing", time_string);
  inc.touch();
  return inc;
}

RPath make_dir(RPath& mirror, RPath& inc_prefix, const std::string& time_string) {
  RPath inc = get_inc(inc_prefix, "dir", time_string);
  inc.touch();
  copy_attribs_inc(mirror, inc);
  return inc;
}


RPath make_diff(const RORPath& new_rp, RPath& mirror, RPath& inc_prefix, const std::string& time_string) {
  const RPath* new_path = new_rp.as_rpath();
  // The delta is computed by reading the new file here, so a bare record without a path is refused
  // before any increment path is chosen.
  if (!new_path) throw InternalError("A diff increment needs the new file as a path, not " + new_rp.repr());
  DiffIncrement diff = start_diff_increment(mirror, inc_prefix, time_string);
  RPath new_file = *new_path;
  {
    // The inner block ends both guards before end_diff_increment reads the mirror file's
    // attributes again and copies them to the increment.
    const OwnerRead new_access(new_file);
    const OwnerRead mirror_access(mirror);
    write_delta(new_file, mirror, diff.inc, diff.compression);
  }
  end_diff_increment(mirror, diff.inc);
  return diff.inc;
}

RPath make_snapshot(RPath& mirror, RPath& inc_prefix, const std::string& time_string) {
  const bool compress = mirror.isreg() && should_compress(mirror);
  RPath inc = get_inc(inc_prefix, compress ? "snapshot.gz" : "snapshot", time_string);
  if (mirror.isspecial()) {
    const bool copied = check_common_error(get_error_handler("SpecialFileError"),
                                           [&](RPath& m) { copy_with_attribs(m, inc); }, mirror);
    // A special file that could not be copied may have left something at the increment path. Its
    // state is read afresh, any remains are deleted and an empty file takes the place, so the
    // session still has an increment under the snapshot name.
    if (!copied) {
      inc.setdata();
      if (inc.lstat() != FileType::none) inc.delete_();
      inc.touch();
    }
  } else {
    copy_with_attribs(mirror, inc, compression_of(compress));
  }
  return inc;
}

}  // namespace

bool should_compress(const RPath& mirror) {
  const Globals& g = globals();
  if (!g.compression) return false;
  return !(g.no_compression_regexp && g.no_compression_regexp->match(mirror.path));
}

DiffIncrement start_diff_increment(const RPath& mirror, RPath& inc_prefix, const std::string& time_string) {
  const bool compress = should_compress(mirror);
  return {get_inc(inc_prefix, compress ? "diff.gz" : "diff", time_string), compression_of(compress)};
}

void end_diff_increment(RPath& mirror, RPath& inc) {
  mirror.setdata();
  copy_attribs_inc(mirror, inc);
}

void log_increment(const RPath& mirror) { Log("Incrementing mirror file " + mirror.str(), log_level::INFO); }

RPath increment(const RORPath& new_rp, RPath& mirror, RPath& inc_prefix, const std::optional<std::string>& time_string) {
  log_increment(mirror);
  // Entries below a directory keep their increments inside this one. It is needed if either side
  // is a directory: the old one's children are about to go, or the new one's are about to come.
  if ((new_rp.isdir() || mirror.isdir()) && inc_prefix.lstat() == FileType::none) inc_prefix.mkdir();
  std::string t;
  if (time_string) {
    t = *time_string;
  } else if (auto prev = getprevtimestr()) {
    t = *prev;
  } else {
    throw InternalError("No previous session time to name the increment of " + mirror.str());
  }
  // The order of the tests decides the kind. An absent entry comes first, then a directory,
  // whatever replaces it. A regular file replaced by a regular file becomes a diff, while one
  // replaced by a directory or by nothing falls through to a full snapshot.
  if (mirror.lstat() == FileType::none) return make_missing(inc_prefix, t);
  if (mirror.isdir()) return make_dir(mirror, inc_prefix, t);
  if (new_rp.isreg() && mirror.isreg()) return make_diff(new_rp, mirror, inc_prefix, t);
  return make_snapshot(mirror, inc_prefix, t);
}

}  // namespace vantrel::engine::repo
