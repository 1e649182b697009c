#pragma once
// Reverse increments: what a backup keeps of a mirror entry before it changes it.
//
//   previous mirror entry        increment written (at the previous session's time)
//   absent                       <name>.<t>.missing   empty file
//   directory                    <name>.<t>.dir       empty file with the directory's attributes
//   regular, new one regular     <name>.<t>.diff[.gz] reverse delta: new mirror -> previous
//   anything else                <name>.<t>.snapshot[.gz]  full copy of the previous entry
#include <optional>
#include <string>

#include "engine/files/rpath.h"

namespace vantrel::engine::repo {

// Whether an increment of the mirror file is compressed: compression is on and the file's
// full path does not match the no-compression expression from its start.
bool should_compress(const RPath& mirror);

// Writes the increment of mirror (about to become new_rp, which may be absent) beside
// inc_prefix (the increments path of the entry), at time_string or else the previous
// session's time, and answers it. new_rp must be a path record of this process when both are
// regular files (the delta is made from it).
RPath increment(const RORPath& new_rp, RPath& mirror, RPath& inc_prefix,
                const std::optional<std::string>& time_string = std::nullopt);

// The two halves of increment() around the reverse delta of a regular mirror file that a
// regular new version replaces, so that the delta can be written on another thread: the
// increment's path (named and checked as increment() does it) and compression, then, once the
// delta is in it, the mirror file's attributes on it. log_increment logs what increment()
// logs first.
struct DiffIncrement {
  RPath inc;
  Compression compression;
};
DiffIncrement start_diff_increment(const RPath& mirror, RPath& inc_prefix, const std::string& time_string);
void end_diff_increment(RPath& mirror, RPath& inc);
void log_increment(const RPath& mirror);

}  // namespace vantrel::engine::repo
