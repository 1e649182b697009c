#pragma once
// The long-name store: files whose mirror name, or the name of an increment made from it, is
// too long for the repository's file system.
//
// Such a file's data goes to a short numeric name in "long_filename_data" inside the data
// directory, and its metadata record carries that alternate name:
//
//   long_filename_data/next_free           the next number to hand out (decimal, no line end)
//   long_filename_data/<n>                 the mirror copy of a file with mirror name n
//   long_filename_data/<n>.<time>.<type>   increments whose base is the alternate name n
//
// Numbers are handed out in order and never reused; the counter is written back after every
// allocation, so numbers survive a crash. The backup decides the names (get_mirror_inc_rps);
// restore, verify, compare and regress follow them (mirror_of, increments_of).
//
// State is per process and repository: reset() starts a session afresh.
#include <optional>
#include <string>
#include <vector>

#include "engine/files/rpath.h"

namespace vantrel::engine::repo::long_names {

inline constexpr const char* DIR_NAME = "long_filename_data";
inline constexpr const char* NEXT_FREE_NAME = "next_free";
// The margin an increment adds to a name: a time string, a type and ".gz".
inline constexpr std::size_t INCREMENT_MARGIN = 50;

// Forgets the counter, the increments read and the names of this session.
void reset();

// Whether an error means the name (or the path) is too long for the file system.
bool is_too_long(int error_number);

// The long-name directory of a data directory (same connection and quoting).
RPath directory(const RPath& data_dir);

// Where a backup writes one entry: the mirror path and the increments prefix.
struct MirrorIncPaths {
  RPath mirror;
  RPath inc_base;
};

// Chooses the mirror path and increment base of index for a backup. source is the entry's
// new record (absent when it is gone) and gets the alternate name; old is its previous
// record. incs_root is the increments root, whether or not increments are written this
// session: an alternate increment name is decided with the file's first version.
// in_made_dir: the entry's mirror folder was made by this session, so nothing is in it that
// the session did not put there: a new entry whose name surely fits is not looked at.
MirrorIncPaths get_mirror_inc_rps(const Index& index, RORPath* source, const RORPath* old, const RPath& mirror_root,
                                  const RPath& incs_root, const RPath& data_dir, bool in_made_dir = false);

// The mirror copy of a record: the long-name entry for an alternate mirror name, else the
// mirror root joined with its index.
RPath get_mirror_rp(const RPath& mirror_root, const RORPath& record, const RPath& data_dir);

// The mirror path of index as this session knows it: the long-name entry when the session
// gave or found one for index, else the mirror root joined with the index (for the first
// member of a hard-link group, which may live in the store).
RPath mirror_of(const RPath& mirror_root, const Index& index);

// Remembers that index's mirror copy is the long-name entry mirror (a previous record's).
void note_mirror_name(const Index& index, const RPath& mirror);

// The increment files in the long-name directory whose base is name; the directory is
// listed once per process and session.
std::vector<RPath> increments_of(const RPath& data_dir, const std::string& name);

// The next free number, allocated and written back ("next_free").
std::string next_free(const RPath& data_dir);

}  // namespace vantrel::engine::repo::long_names
