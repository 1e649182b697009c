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

}  // namespace vantrel::engine::repo
