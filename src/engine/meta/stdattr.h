#pragma once
// The standard attribute record: one file's attributes as lines of a metadata file.
//
//   File a/b c
//     Type reg
//     Size 3
//     ModTime 1700000000
//     Uid 1000
//     Uname alice
//     Gid 1000
//     Gname alice
//     Permissions 420
//
// Names and link targets are written through quote_path (newline and backslash escaped),
// everything else of a name is kept byte for byte, leading spaces included. The root is ".".
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/files/rpath.h"

namespace vantrel::engine::meta {

// The keyword that starts every standard attribute record.
inline constexpr std::string_view STDATTR_KEYWORD = "File ";

// A record that cannot be read back: its text says why.
class ParsingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The record of rp, ending with a newline. Reads the setting preserve_hardlinks.
std::string record_of(const RORPath& rp);

// Appends the record of rp to out (the writer's hot path).
void append_record(std::string& out, const RORPath& rp);

// The path record a record describes, built without touching the file system. Unknown
// fields are logged as warnings and skipped; a bad number, quoting or device line is a
// ParsingError.
RORPath parse_record(std::string_view record);

// The index named by the quoted name of a "File" line ("." is the root). ParsingError for
// a bad quoting sequence.
Index index_of_name(std::string_view quoted_name);

}  // namespace vantrel::engine::meta
