// `tarnwick backup --progress` with the real binary: the lines on a pipe and on a
// pseudo-terminal, their totals against the session's own statistics, the estimate once a
// previous session exists, and the same counts when the source is on the other side of SSH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr long T1 = 1600000000, T2 = 1600086400;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 10 folders of 30 files of 1,000 to 30,000 bytes: 311 entries with the root, 4,650,000 bytes.
    for (int d = 0; d < 10; ++d) {
      fs::create_directories(dir_ / ("src/d" + std::to_string(d)));
      for (int f = 0; f < 30; ++f)
        write(std::to_string(d) + "/" + std::to_string(f), std::string(1000 * (f + 1), static_cast<char>('a' + d)));
    }
  }

  void write(const std::string& rel, const std::string& content) {
    write_file(dir_ / ("src/d" + rel), content);
    set_mtime(dir_ / ("src/d" + rel), 1500000000);
  }

  RunResult backup(long t, const std::string& src, bool terminal, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"tarnwick", "--current-time", std::to_string(t)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"backup", "--progress", "--progress-interval", "0.01", src, dir_ / "repo"});
    RunOptions options;
    options.cwd = dir_.path();
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    options.env.emplace("COLUMNS", std::nullopt);
    options.env.emplace("TZ", "UTC");
    options.terminal = terminal;
    return run_program(vantrel_binary(), args, options);
  }

  // A value of the session statistics of time t.
  std::string stat(long t, const std::string& name) {
    const std::string text = read_file(dir_ / ("repo/tarnwick-data/session_statistics." + utc_time_string(t) + ".data"));
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("(^|\n)" + name + " (-?[0-9]+)"))) return "absent";
    return m[2];
  }

  TempDir dir_;
};

const std::regex LINE(R"(Progress: examined (\d+) files \(([^)]*)\), sent (\d+) files \(([^)]*)\)(, about .+ left|, done)?)");

struct Parsed {
  long examined = 0, sent = 0;
  std::string examined_size, sent_size, tail;
};

std::vector<Parsed> parse_lines(const std::vector<std::string>& lines) {
  std::vector<Parsed> out;
  for (const std::string& l : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, LINE)) << "'" << l << "'";
    if (m.empty()) continue;
    out.push_back({std::stol(m[1]), std::stol(m[3]), m[2], m[4], m[5]});
  }
  return out;
}

std::vector<std::string> progress_lines(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find("Progress: ", at)) != std::string::npos) {
    std::size_t end = text.find_first_of(std::string(1, separator) + "\r\033", at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST_F(ProgressTest, OnAPipeLinesGrowToTotalsThatAreTheSessionsOwn) {
  RunResult r = backup(T1, dir_ / "src", false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no terminal controls on a pipe";
  std::vector<Parsed> first = parse_lines(progress_lines(r.out, '\n'));
  ASSERT_FALSE(first.empty()) << r.out;
  EXPECT_EQ(first.back().tail, ", done");
  EXPECT_EQ(std::to_string(first.back().examined), stat(T1, "SourceFiles"));
  EXPECT_EQ(first.back().examined_size, "4.43 MB");  
  EXPECT_EQ(first.back().sent, 300) << "every file's data went over in a first session";
  EXPECT_EQ(first.back().sent_size, "4.43 MB");
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    EXPECT_LE(first[i].examined, first[i + 1].examined);
    EXPECT_EQ(first[i].tail.find(", done"), std::string::npos);
    EXPECT_EQ(first[i].tail.find("left"), std::string::npos) << "no estimate without a previous session";
  }

  // One file changed: the second session sends one delta, and with the first session's
  // statistics any line before the end carries an estimate, except one drawn once the whole
  // tree was examined (as much as the previous session: no estimate then) while the session
  // finishes its last files.
  write("3/7", std::string(9999, 'z'));
  r = backup(T2, dir_ / "src", false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Parsed> second = parse_lines(progress_lines(r.out, '\n'));
  ASSERT_FALSE(second.empty()) << r.out;
  EXPECT_EQ(second.back().tail, ", done");
  EXPECT_EQ(std::to_string(second.back().examined), stat(T2, "SourceFiles"));
  EXPECT_EQ(second.back().sent, 1);
  for (std::size_t i = 0; i + 1 < second.size(); ++i) {
    if (second[i].examined < second.back().examined) EXPECT_THAT(second[i].tail, HasSubstr(" left")) << i;
    else EXPECT_EQ(second[i].tail, "") << i;
  }
}

TEST_F(ProgressTest, OnATerminalOneLineIsRedrawnInPlaceAndEndsWithTheTotals) {
  RunResult r = backup(T1, dir_ / "src", true);
  ASSERT_EQ(r.status, 0) << r.out;
  // Each line starts at the line's start and erases what an older, longer one left; only the
  // last one ends the line.
  EXPECT_THAT(r.out, HasSubstr("\rProgress: examined "));
  EXPECT_THAT(r.out, HasSubstr("\033[K"));
  const std::size_t done = r.out.rfind(", done\033[K\r\n");
  ASSERT_NE(done, std::string::npos) << r.out;
  std::vector<std::string> lines = progress_lines(r.out, '\n');
  std::vector<Parsed> parsed = parse_lines(lines);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(std::to_string(parsed.back().examined), stat(T1, "SourceFiles"));
  const std::string before_last = r.out.substr(0, r.out.rfind("\rProgress: "));
  EXPECT_EQ(before_last.find('\n'), std::string::npos) << "no line ended before the last one";
  for (const std::string& l : lines) EXPECT_LE(l.size(), 99u) << "never wider than the terminal";
}

TEST_F(ProgressTest, WithTheSourceOverSshTheCountsAreTheSame) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  const std::string schema = server.remote_schema(SchemaPlaceholder::percent_s, "server");
  RunResult r = backup(T1, std::string(HOST_ALIAS) + "::" + (dir_ / "src"), false, {"--remote-schema", schema});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server.log();
  std::vector<Parsed> lines = parse_lines(progress_lines(r.out, '\n'));
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(std::to_string(lines.back().examined), stat(T1, "SourceFiles"));
  EXPECT_EQ(lines.back().examined_size, "4.43 MB");
  EXPECT_EQ(lines.back().sent, 300);
  EXPECT_EQ(lines.back().sent_size, "4.43 MB");
}

TEST_F(ProgressTest, ABadIntervalIsRefusedBeforeAnythingIsWritten) {
  for (const char* bad : {"0", "-1", "ten", "1e9", ""}) {
    RunResult r = run_program(vantrel_binary(), {"tarnwick", "backup", "--progress", "--progress-interval", bad,
                                                 dir_ / "src", dir_ / "repo"});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_THAT(r.err, HasSubstr("--progress-interval")) << bad;
    EXPECT_FALSE(fs::exists(dir_ / "repo")) << bad;
  }
}

}  // namespace
}  // namespace vantrel::testing
