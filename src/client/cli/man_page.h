#pragma once
// Manual pages made from a command-line parser: the page shows what the parser's --help
// shows (usage, description, every section of options and the help of every sub-command,
// recursively), so the page and the help never drift apart.

#include <string>
#include <vector>

#include "engine/utils/argparse.h"

namespace vantrel::cli {

// A section written after the ones taken from the parser: a title and its paragraphs.
struct ManSection {
  std::string title;                    // "FILES", "EXIT STATUS", ...
  std::vector<std::string> paragraphs;  // plain text; a paragraph "term\ttext" is a tagged item
};

struct ManPageInfo {
  std::string name;     // "vantrel": the page title is its upper-case form
  int section = 1;
  std::string summary;  // the NAME line after "name \-"
  std::string source;   // footer, such as "vantrel 0.1.0"
  std::string manual;   // header, such as "User Commands"
  std::vector<ManSection> extra;
};

// The page in the man macro language. The parser's help is formatted without line
// wrapping (COLUMNS is set for the call and restored), so the formatter fills the text.
std::string render_man_page(const argparse::Parser& parser, const ManPageInfo& info);

// `text` as roff text: backslashes, hyphens and a leading '.' or '\'' escaped.
std::string roff_escape(const std::string& text);

}  // namespace vantrel::cli
