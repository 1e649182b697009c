#include "client/cli/man_page.h"

#include <cstdlib>
#include <optional>
#include <sstream>

namespace vantrel::cli {

namespace {

// One row of a help section: the invocation ("-d DELAY, --delay DELAY", a command name)
// and its help text, or a line of prose (empty term).
struct Row {
  std::string term;
  std::string help;
};

struct Section {
  std::string title;
  std::vector<Row> rows;
};

struct Help {
  std::string usage;                 // after "usage: "
  std::vector<std::string> description;
  std::vector<Section> sections;
  std::vector<std::string> epilog;
};

std::size_t indent_of(const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The help of a parser, formatted without wrapping and split into its parts.
Help read_help(const argparse::Parser& parser) {
  std::optional<std::string> saved;
  if (const char* c = std::getenv("COLUMNS")) saved = c;
  ::setenv("COLUMNS", "9999", 1);
  const std::string text = parser.format_help();
  if (saved)
    ::setenv("COLUMNS", saved->c_str(), 1);
  else
    ::unsetenv("COLUMNS");

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  Help help;
  std::size_t i = 0;
  if (i < lines.size()) {
    const std::string& usage = lines[i++];
    const auto space = usage.find(' ');
    help.usage = space == std::string::npos ? usage : usage.substr(space + 1);
  }
  // Paragraphs at column 0 before the first section are the description; after the
  // sections, the epilog.
  bool in_sections = false;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    const std::size_t indent = indent_of(line);
    if (indent == 0) {
      const bool is_title = line.back() == ':' && i + 1 < lines.size() && !lines[i + 1].empty() &&
                            indent_of(lines[i + 1]) > 0;
      if (is_title) {
        help.sections.push_back({line.substr(0, line.size() - 1), {}});
        in_sections = true;
      } else {
        (in_sections ? help.epilog : help.description).push_back(line);
      }
      continue;
    }
    if (help.sections.empty()) {
      help.description.push_back(trim(line));
      continue;
    }
    auto& rows = help.sections.back().rows;
    const std::string body = line.substr(indent);
    const auto gap = body.find("  ");
    if (gap != std::string::npos) {  // "term   help"
      rows.push_back({body.substr(0, gap), trim(body.substr(gap))});
    } else if (i + 1 < lines.size() && indent_of(lines[i + 1]) > indent + 2 && !lines[i + 1].empty()) {
      // A long term, its help on the next line at the help column.
      rows.push_back({body, trim(lines[++i])});
    } else if (!rows.empty() && !rows.back().term.empty() && indent > 4) {
      rows.back().help += " " + trim(body);  // a continued help text
    } else if (indent == 2 && rows.empty()) {
      rows.push_back({"", body});  // the section's own description
    } else {
      rows.push_back({body, ""});  // a term without help
    }
  }
  return help;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A text line of roff that is safe to stand at the start of an output line.
std::string text_line(const std::string& text) { return roff_escape(text) + "\n"; }

std::string bold(const std::string& text) { return "\\fB" + roff_escape(text) + "\\fR"; }

void write_rows(std::string& out, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    if (row.term.empty()) {
      out += ".PP\n" + text_line(row.help);
      continue;
    }
    out += ".TP\n" + bold(row.term) + "\n";
    if (!row.help.empty()) out += text_line(row.help);
  }
}

void write_paragraphs(std::string& out, const std::vector<std::string>& paragraphs) {
  for (const auto& p : paragraphs) {
    const auto tab = p.find('\t');
    if (tab != std::string::npos)
      out += ".TP\n" + bold(p.substr(0, tab)) + "\n" + text_line(p.substr(tab + 1));
    else
      out += ".PP\n" + text_line(p);
  }
}

// The sub-commands of `parser`, each with its usage as heading, then their own.
void write_commands(std::string& out, const argparse::Parser& parser, const Help& help) {
  for (const auto& name : parser.subcommand_names()) {
    const argparse::Parser* sub = parser.subcommand(name);
    if (sub == nullptr) continue;
    const Help sub_help = read_help(*sub);
    out += ".SS " + bold(sub_help.usage) + "\n";
    // The one-line help the parent lists for the command.
    for (const auto& section : help.sections)
      for (const auto& row : section.rows)
        if (row.term == name && !row.help.empty()) out += ".PP\n" + text_line(row.help);
    for (const auto& line : sub_help.description) out += ".PP\n" + text_line(line);
    for (const auto& section : sub_help.sections) {
      out += ".PP\n\\fI" + roff_escape(section.title) + ":\\fR\n.RS\n";
      write_rows(out, section.rows);
      out += ".RE\n";
    }
    for (const auto& line : sub_help.epilog) out += ".PP\n" + text_line(line);
    write_commands(out, *sub, sub_help);
  }
}

}  // namespace

std::string roff_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    // A list such as "{start,backup,...}" may break after its commas.
    if ((c == ',' || c == '|') && i + 1 < text.size() && text[i + 1] != ' ') out += "\\:";
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string render_man_page(const argparse::Parser& parser, const ManPageInfo& info) {
  const Help help = read_help(parser);
  std::string out;
  out += ".TH " + upper(info.name) + " " + std::to_string(info.section) + " \"\" \"" + roff_escape(info.source) +
         "\" \"" + roff_escape(info.manual) + "\"\n";
  out += ".nh\n.ad l\n";  // option names are not hyphenated, nor lines stretched
  out += ".SH NAME\n" + roff_escape(info.name) + " \\- " + roff_escape(info.summary) + "\n";
  out += ".SH SYNOPSIS\n" + bold(help.usage) + "\n";
  out += ".SH DESCRIPTION\n";
  for (const auto& line : help.description) out += ".PP\n" + text_line(line);
  for (const auto& section : help.sections) {
    out += ".SH " + roff_escape(upper(section.title)) + "\n";
    write_rows(out, section.rows);
  }
  for (const auto& line : help.epilog) out += ".PP\n" + text_line(line);
  if (!parser.subcommand_names().empty()) {
    out += ".SH COMMANDS\n";
    write_commands(out, parser, help);
  }
  for (const auto& section : info.extra) {
    out += ".SH " + roff_escape(section.title) + "\n";
    write_paragraphs(out, section.paragraphs);
  }
  return out;
}

}  // namespace vantrel::cli
