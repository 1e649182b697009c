// Statistics records, their files, the session counter and the per-file statistics.
#include "engine/stats/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/files/robust.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;
using engine::testing::ScopedGlobals;
using engine::testing::ScopedTimeZone;

// Builds a file record in memory, with no file behind it, so a test can state type and size
// freely.
RORPath record(const std::string& path, FileType type, std::int64_t size = 0) {
  AttributeDict d;
  d.type = type;
  // Only a regular file gets a size, so a size passed for a link or directory would be dropped and
  // the size attribute left unset.
  if (type == FileType::reg) d.size = size;
  return RORPath(engine::testing::ix(path), d);
}

RPath local(const std::string& path) { return RPath(nullptr, path); }

// Unpacks a compressed result so that a test can compare the text itself and not the gzip bytes.
std::string gunzip_file(const std::string& path) {
  auto in = GzipFile::open(path, "rb");
  std::string out = in->read_all();
  in->close();
  return out;
}

// ---------------------------------------------------------------------------------------

TEST(ByteSummaryTest, UnitsAndPrecision) {
  // From 1 KB up the number keeps three significant digits, hence 1.00, 10.0 and 100 KB for 1024,
  // 10240 and 102400. TB is the largest unit here: the smallest 64-bit value is -2^63, and 2^63 /
  // 2^40 = 8388608, so the number grows and the unit stays. The singular "byte" is chosen after
  // rounding, which is why 0.6 gives "1 byte".
  const struct {
    StatValue count;
    const char* want;
  } cases[] = {
      {std::int64_t{0}, "0 bytes"},
      {std::int64_t{1}, "1 byte"},
      {std::int64_t{-1}, "-1 byte"},
      {std::int64_t{1023}, "1023 bytes"},
      {std::int64_t{1024}, "1.00 KB"},
      {std::int64_t{10240}, "10.0 KB"},
      {std::int64_t{102400}, "100 KB"},
      {std::int64_t{-1536}, "-1.50 KB"},
      {std::int64_t{73245411}, "69.9 MB"},
      {std::int64_t{7763091783}, "7.23 GB"},
      {std::int64_t{1099511627776}, "1.00 TB"},
      {std::numeric_limits<std::int64_t>::min(), "-8388608 TB"},  // no overflow on negation
      {512.4, "512 bytes"},                                       // averages round below 1 KB
      {0.6, "1 byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_byte_summary_string(c.count), c.want) << c.want;
}

// ---------------------------------------------------------------------------------------

class StatsFileTest : public ::testing::Test {
 protected:
  // The dates in brackets are written in local time, so the expected texts hold only with the zone
  // pinned.
  ScopedTimeZone tz_{"UTC"};
  TempDir dir_;
};

// A full record except for ElapsedTime, which is left out so that writing has to derive it from
// the two times. The five size terms give 1000 + 100 + 948 - 0 - 4096 = -2048, the total the tests
// expect in place of the stored 999999.
StatsObj sample_stats() {
  StatsObj s;
  s.set_stat(Stat::StartTime, 1700000000.0);
  // 3725.5 seconds after StartTime, which is 1 hour (3600), 2 minutes (120) and 5.5 seconds, so
  // each part of the readable duration gets exercised.
  s.set_stat(Stat::EndTime, 1700003725.5);
  s.set_stat(Stat::Errors, std::int64_t{3});
  s.set_stat(Stat::SourceFiles, std::int64_t{1204});
  s.set_stat(Stat::SourceFileSize, std::int64_t{73245411});
  s.set_stat(Stat::MirrorFiles, std::int64_t{1200});
  s.set_stat(Stat::MirrorFileSize, std::int64_t{9007199254740993});  // 2^53 + 1: not a double
  s.set_stat(Stat::NewFiles, std::int64_t{4});
  s.set_stat(Stat::NewFileSize, std::int64_t{1000});
  s.set_stat(Stat::DeletedFiles, std::int64_t{0});
  s.set_stat(Stat::DeletedFileSize, std::int64_t{0});
  s.set_stat(Stat::ChangedFiles, std::int64_t{2});
  s.set_stat(Stat::ChangedSourceSize, std::int64_t{100});
  s.set_stat(Stat::ChangedMirrorSize, std::int64_t{4096});
  s.set_stat(Stat::IncrementFiles, std::int64_t{6});
  s.set_stat(Stat::IncrementFileSize, std::int64_t{948});
  s.set_stat(Stat::TotalDestinationSizeChange, std::int64_t{999999});  // stale: recomputed
  return s;
}

TEST_F(StatsFileTest, SessionFileText) {
  // Pins the exact text, including the line order: the total and Errors come last although their
  // enumerators stand before the file group. Sizes carry a readable form, counts do not. The date
  // in brackets drops the half second that the number keeps.
  EXPECT_EQ(sample_stats().get_stats_string(),
            "StartTime 1700000000.00 (Tue Nov 14 22:13:20 2023)\n"
            "EndTime 1700003725.50 (Tue Nov 14 23:15:25 2023)\n"
            "ElapsedTime 3725.50 (1 hour 2 minutes 5.50 seconds)\n"
            "SourceFiles 1204\n"
            "SourceFileSize 73245411 (69.9 MB)\n"
            "MirrorFiles 1200\n"
            "MirrorFileSize 9007199254740993 (8192 TB)\n"
            "NewFiles 4\n"
            "NewFileSize 1000 (1000 bytes)\n"
            "DeletedFiles 0\n"
            "DeletedFileSize 0 (0 bytes)\n"
            "ChangedFiles 2\n"
            "ChangedSourceSize 100 (100 bytes)\n"
            "ChangedMirrorSize 4096 (4.00 KB)\n"
            "IncrementFiles 6\n"
            "IncrementFileSize 948 (948 bytes)\n"
            "TotalDestinationSizeChange -2048 (-2.00 KB)\n"
            "Errors 3\n");
}

TEST_F(StatsFileTest, AbsentValuesLeaveTheirLinesOut) {
  StatsObj s;
  s.set_stat(Stat::SourceFiles, std::int64_t{5});
  s.set_stat(Stat::NewFileSize, std::int64_t{10});
  s.set_stat(Stat::Filename, std::int64_t{1});  // read, never written
  // No total line appears because four of its five terms are absent, and no ElapsedTime because
  // neither time is set. An absent term is not taken as zero.
  EXPECT_EQ(s.get_stats_string(), "SourceFiles 5\nNewFileSize 10 (10 bytes)\n");

  // ElapsedTime: a stored non-zero value is written alone; zero only beside both times.
  StatsObj t;
  t.set_stat(Stat::ElapsedTime, 2.0);
  EXPECT_EQ(t.get_stats_string(), "ElapsedTime 2.00 (2.00 seconds)\n");
  t.set_stat(Stat::ElapsedTime, 0.0);
  EXPECT_EQ(t.get_stats_string(), "");
}

TEST_F(StatsFileTest, LogStringFramesTheLines) {
  StatsObj s;
  s.set_stat(Stat::Errors, std::int64_t{0});
  // The frame length follows the title: 14 dashes, "[ ", 18 characters, " ]" and 14 dashes make
  // 50, and the footer has to match it.
  EXPECT_EQ(s.get_stats_logstring("Session statistics"),
            "--------------[ Session statistics ]--------------\n"
            "Errors 0\n"
            "--------------------------------------------------\n");
}

TEST_F(StatsFileTest, WrittenFileReadsBackExactly) {
  RPath rp = local(dir_ / "session_statistics.2023-11-14T22:13:20Z.data");
  StatsObj written = sample_stats();
  written.write_stats_to_rp(rp);
  StatsObj read = StatsObj::read_stats_from_rp(rp);

  // Reading stores every line it finds, the derived ones too. The record read back therefore has
  // an ElapsedTime that the written one lacked, and the computed total instead of the stale one.
  StatsObj want = written;
  want.set_stat(Stat::TotalDestinationSizeChange, std::int64_t{-2048});
  want.set_stat(Stat::ElapsedTime, 3725.5);
  // Equality of the variants also compares which alternative is held, so this fails if a whole
  // number comes back as a double, even one of equal value.
  EXPECT_EQ(read, want);
  // A detour through double would turn this value into 9007199254740992, and std::get throws if
  // the value is not held as a whole number.
  EXPECT_EQ(std::get<std::int64_t>(*read.get_stat(Stat::MirrorFileSize)), 9007199254740993);
  // Written again, the same bytes.
  RPath again = local(dir_ / "again");
  // ElapsedTime is now stored and no longer derived, yet it must produce the same text, so reading
  // and rewriting a file leaves it unchanged.
  read.write_stats_to_rp(again);
  EXPECT_EQ(read_file(again.path), read_file(rp.path));

  EXPECT_THROW(written.write_stats_to_rp(rp), OSError) << "an existing file is never overwritten";
}

TEST_F(StatsFileTest, ReadingAcceptsWholeAndFractionalNumbers) {
  // Mixes the accepted forms: blank lines, a CRLF ending, a plus sign and a last line without a
  // newline. A decimal point or an exponent makes the value a double, so "10.0" and "1e3" are
  // expected as 10.0 and 1000.0, while plain digits stay 64-bit integers.
  const StatsObj s = StatsObj::read_stats_from_string(
      "\n"
      "StartTime 1700000000.25 (whatever follows is ignored)\r\n"
      "  \n"
      "SourceFiles +12\n"
      "SourceFileSize -9223372036854775808\n"
      "MirrorFiles 10.0\n"
      "NewFiles 1e3\n"
      "Filename 7",
      "f");
  EXPECT_EQ(s.get_stat(Stat::StartTime), StatValue(1700000000.25));
  EXPECT_EQ(s.get_stat(Stat::SourceFiles), StatValue(std::int64_t{12}));
  // The lower limit needs care in a parser, since its magnitude 2^63 does not fit a positive
  // 64-bit integer and cannot be read first and negated later.
  EXPECT_EQ(s.get_stat(Stat::SourceFileSize), StatValue(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(s.get_stat(Stat::MirrorFiles), StatValue(10.0));
  EXPECT_EQ(s.get_stat(Stat::NewFiles), StatValue(1000.0));
  EXPECT_EQ(s.get_stat(Stat::Filename), StatValue(std::int64_t{7}));
  // A name that does not occur in the text stays absent; it does not become zero.
  EXPECT_FALSE(s.get_stat(Stat::Errors));
}

TEST_F(StatsFileTest, BadLineNamesFileAndLine) {
  // Names are case-sensitive. The C function strtod would take "nan", "inf" and "0x10", so these
  // rows keep such forms out. 9223372036854775808 is one above the 64-bit maximum and must be
  // refused, not quietly turned into a double.
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"SourceFile 12", "unknown name"},
      {"sourcefiles 12", "unknown name"},
      {"SourceFiles", "no value"},
      {"SourceFiles 12a", "value is not a number"},
      {"SourceFiles (12)", "value is not a number"},
      {"SourceFiles --12", "value is not a number"},
      {"SourceFiles nan", "value is not a number"},
      {"SourceFiles inf", "value is not a number"},
      {"SourceFiles 0x10", "value is not a number"},
      {"SourceFiles 9223372036854775808", "value out of range"},
      {"SourceFiles 1e999", "value out of range"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / "stats.data";
    // The bad line comes third, after a blank one, so the reported number shows that blank lines
    // are counted. The further bad line below it shows that reading stops at the first error.
    write_file(path, "Errors 0\n\n" + std::string(c.line) + "\nAlso bad\n");
    RPath rp = local(path);
    try {
      StatsObj::read_stats_from_rp(rp);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << c.line << ": no error";
    } catch (const StatsException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Bad line '" + std::string(c.line) + "' (line 3 of '" + path + "': " + c.reason + ")")
          << c.line;
    }
  }
}

TEST_F(StatsFileTest, CutOrDamagedTextReadsOrFailsCleanly) {
  const std::string text = sample_stats().get_stats_string();
  // Tries every prefix, from the empty text to the whole one, and the whole text with a stray byte
  // put in at each position. Some cuts still form valid text, so success is allowed; the only
  // failure allowed is a StatsException, as any other exception would escape and fail the test.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (const std::string& damaged : {text.substr(0, cut), text.substr(0, cut) + '\xff' + text.substr(cut)}) {
      try {
        StatsObj::read_stats_from_string(damaged, "f");
      } catch (const StatsException& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Bad line '")) << cut;
      }
    }
  }
}

TEST_F(StatsFileTest, MissingFileIsAnOSError) {
  RPath rp = local(dir_ / "absent");
  EXPECT_THROW(StatsObj::read_stats_from_rp(rp), OSError);
}

TEST_F(StatsFileTest, AverageOfRecords) {
  StatsObj a = sample_stats();
  StatsObj b = sample_stats();
  b.set_stat(Stat::SourceFiles, std::int64_t{1205});
  b.set_stat(Stat::Errors, std::int64_t{4});
  b.set_stat(Stat::ElapsedTime, 3724.5);  // given, not derived from the times
  // One record holds a whole number here and the other a double, so the sum has to handle both
  // alternatives: (1000 + 1000.5) / 2 = 1000.25.
  b.set_stat(Stat::NewFileSize, 1000.5);  // an earlier average

  StatsObj avg;
  avg.set_to_average({a, b});
  EXPECT_FALSE(avg.get_stat(Stat::StartTime));
  EXPECT_FALSE(avg.get_stat(Stat::EndTime));
  // Averaging uses stored values only. Record a has both times, but the duration derivable from
  // them is not filled in for it.
  EXPECT_FALSE(avg.get_stat(Stat::ElapsedTime)) << "a lacks ElapsedTime";
  const std::string text = avg.get_stats_string();
  EXPECT_THAT(text, HasSubstr("SourceFiles 1204.5\n"));
  // An average is a double even when it comes out whole, and it is written with a decimal to show
  // that.
  EXPECT_THAT(text, HasSubstr("MirrorFiles 1200.0\n"));
  EXPECT_THAT(text, HasSubstr("NewFileSize 1000.25 (1000 bytes)\n"));
  // The total is computed from the averaged terms: 1000.25 + 100 + 948 - 0 - 4096 = -2047.75.
  EXPECT_THAT(text, HasSubstr("TotalDestinationSizeChange -2047.75 (-2.00 KB)\n"));
  EXPECT_THAT(text, HasSubstr("Errors 3\n")) << "the fraction of 3.5 is dropped";
  EXPECT_THAT(text, Not(HasSubstr("StartTime")));

  // A record lacking Errors makes the average's Errors absent; times average too.
  a.set_stat(Stat::ElapsedTime, 10.0);
  b.set_stat(Stat::Errors, std::nullopt);
  // The target already holds an average from the first call, so this also shows that old values
  // are replaced: the earlier Errors of 3.5 must not survive. ElapsedTime becomes (10 + 3724.5) /
  // 2 = 1867.25.
  avg.set_to_average({a, b});
  EXPECT_THAT(avg.get_stats_string(), Not(HasSubstr("Errors")));
  EXPECT_EQ(avg.get_stat(Stat::ElapsedTime), StatValue(1867.25));

  // Sums of whole numbers do not overflow.
  StatsObj big;
  big.set_stat(Stat::SourceFileSize, std::numeric_limits<std::int64_t>::max());
  // Three times the 64-bit maximum does not fit a 64-bit integer, so the sum must be kept as a
  // double. The expected literal rounds to 2^63 in the same way.
  avg.set_to_average({big, big, big});
  EXPECT_EQ(avg.get_stat(Stat::SourceFileSize), StatValue(9223372036854775807.0));

  // With no records there is no number to divide by, so the call is refused.
  EXPECT_THROW(avg.set_to_average({}), ValueTypeError);
}

TEST_F(StatsFileTest, ValueRoundTrip) {
  StatsObj s = sample_stats();
  s.set_stat(Stat::NewFiles, 2.5);
  s.set_stat(Stat::Errors, std::nullopt);
  // The round trip must keep absence (Errors) and the kind of number (2.5 beside whole counts),
  // since both take part in the comparison.
  EXPECT_EQ(StatsObj::from_value(s.to_value()), s);
  // Three ways to be refused: an unknown field name, a field that is not a number, and a value
  // that is not a record at all.
  EXPECT_THROW(StatsObj::from_value(Value(Record{"StatsObj", {{"Bogus", Value(1)}}})), ValueTypeError);
  EXPECT_THROW(StatsObj::from_value(Value(Record{"StatsObj", {{"Errors", Value("x")}}})), ValueTypeError);
  EXPECT_THROW(StatsObj::from_value(Value(1)), ValueTypeError);
}

// ---------------------------------------------------------------------------------------

class SessionCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    globals().api_version.actual = 201;  // the session clock lives in the settings
    globals().rbdir = dir_.path();
    // The number and the string below must name the same instant: StartTime comes from the number,
    // the file names from the string.
    globals().current_time = 1700000000;
    globals().current_time_string = "2023-11-14T22:13:20Z";
  }
  // The counter belongs to the process, not to the fixture. If one stayed active, the next test's
  // init_statfileobj() would throw InternalError.
  void TearDown() override { discard_active_statfileobj(); }

  std::string session_file() const { return dir_ / "session_statistics.2023-11-14T22:13:20Z.data"; }

  ScopedTimeZone tz_{"UTC"};
  ScopedGlobals globals_;
  TempDir dir_;
};

TEST_F(SessionCounterTest, FirstBackupCountsEverythingAsNew) {
  StatFileObj& stats = init_statfileobj();
  const RORPath files[] = {record("", FileType::dir), record("a", FileType::reg, 100),
                           record("b", FileType::sym), record("c", FileType::reg, 5)};
  for (const RORPath& f : files) {
    stats.add_source_file(&f);
    stats.add_dest_file(nullptr);
    stats.add_changed(&f, nullptr);
  }
  // The increment is a real file of 8 bytes, so its size is taken from the disk and not from a
  // made-up record.
  write_file(dir_ / "inc", "12345678");
  process_increment(local(dir_ / "inc"));
  process_increment(local(dir_.path()));  // a directory counts, without size

  EXPECT_EQ(stats.get_stat(Stat::SourceFiles), StatValue(std::int64_t{4}));
  EXPECT_EQ(stats.get_stat(Stat::SourceFileSize), StatValue(std::int64_t{105}));
  EXPECT_EQ(stats.get_stat(Stat::NewFiles), stats.get_stat(Stat::SourceFiles));
  EXPECT_EQ(stats.get_stat(Stat::NewFileSize), StatValue(std::int64_t{105}));
  EXPECT_EQ(stats.get_stat(Stat::MirrorFiles), StatValue(std::int64_t{0}));
  EXPECT_EQ(stats.get_stat(Stat::IncrementFiles), StatValue(std::int64_t{2}));
  // 105 bytes of new files plus 8 bytes of increment give 113; the other three terms are 0, not
  // absent, so the total exists.
  EXPECT_EQ(stats.get_total_dest_size_change(), StatValue(std::int64_t{113}));
  EXPECT_EQ(stats.get_stat(Stat::StartTime), StatValue(1700000000.0));
}

// Each add method counts only for its own names, so a file can be passed to some and not to
// others. The "linked" pair goes to add_changed alone and leaves SourceFiles and MirrorFiles as
// they were.
TEST_F(SessionCounterTest, ChangedDeletedAndUnchangedFiles) {
  StatFileObj& stats = init_statfileobj(5.0);
  const RORPath same = record("same", FileType::reg, 7);
  const RORPath old_version = record("changed", FileType::reg, 300);
  const RORPath new_version = record("changed", FileType::reg, 200);
  const RORPath gone = record("gone", FileType::reg, 50);
  const RORPath replaced_by_link = record("linked", FileType::sym);
  const RORPath was_file = record("linked", FileType::reg, 9);
  const RORPath absent = record("absent", FileType::none);

  stats.add_source_file(&same);  // unchanged: both sides, no change
  stats.add_dest_file(&same);
  stats.add_source_file(&new_version);
  stats.add_dest_file(&old_version);
  stats.add_changed(&new_version, &old_version);
  stats.add_dest_file(&gone);
  stats.add_changed(&absent, &gone);  // a record of type none is no file
  // A regular file replaced by a link is a change, not a deletion plus a new file. The link adds
  // no source size, so the sums are 200 + 0 and 300 + 9 = 309.
  stats.add_changed(&replaced_by_link, &was_file);

  EXPECT_EQ(stats.get_stat(Stat::SourceFiles), StatValue(std::int64_t{2}));
  EXPECT_EQ(stats.get_stat(Stat::MirrorFiles), StatValue(std::int64_t{3}));
  // 7 for "same", 300 for the old version of "changed" and 50 for "gone".
  EXPECT_EQ(stats.get_stat(Stat::MirrorFileSize), StatValue(std::int64_t{357}));
  EXPECT_EQ(stats.get_stat(Stat::ChangedFiles), StatValue(std::int64_t{2}));
  EXPECT_EQ(stats.get_stat(Stat::ChangedSourceSize), StatValue(std::int64_t{200}));
  EXPECT_EQ(stats.get_stat(Stat::ChangedMirrorSize), StatValue(std::int64_t{309}));
  EXPECT_EQ(stats.get_stat(Stat::DeletedFiles), StatValue(std::int64_t{1}));
  EXPECT_EQ(stats.get_stat(Stat::DeletedFileSize), StatValue(std::int64_t{50}));
  EXPECT_EQ(stats.get_stat(Stat::NewFiles), StatValue(std::int64_t{0}));
}

TEST_F(SessionCounterTest, ErrorsCountWhileActiveOnly) {
  globals().isbackup_writer = true;
  record_file_error();  // no counter yet: nothing to count into
  init_statfileobj();
  record_file_error();  // the path of per-file errors in the repository writer
  record_error();
  // One error from each of the two calls after init; the one recorded before it is not carried
  // over.
  EXPECT_EQ(get_active_statfileobj()->get_stat(Stat::Errors), StatValue(std::int64_t{2}));
  EXPECT_THROW(init_statfileobj(), InternalError) << "one counter per process";

  write_active_statfileobj(1700000010.0);
  EXPECT_EQ(get_active_statfileobj(), nullptr);
  record_file_error();
  record_error();
  process_increment(record("x", FileType::reg, 1));  // no counter: nothing happens
  // The newlines on both sides make the match a whole line, so "Errors 20" would not pass.
  EXPECT_THAT(read_file(session_file()), HasSubstr("\nErrors 2\n"));
}

TEST_F(SessionCounterTest, WritesTheSessionFileOnce) {
  // A null source counts nothing, so every count remains 0. The lines are still written, because
  // zero is a value and only absent ones are left out.
  init_statfileobj().add_source_file(nullptr);
  write_active_statfileobj(1700000010.0);
  EXPECT_EQ(read_file(session_file()),
            "StartTime 1700000000.00 (Tue Nov 14 22:13:20 2023)\n"
            "EndTime 1700000010.00 (Tue Nov 14 22:13:30 2023)\n"
            "ElapsedTime 10.00 (10.00 seconds)\n"
            "SourceFiles 0\nSourceFileSize 0 (0 bytes)\nMirrorFiles 0\nMirrorFileSize 0 (0 bytes)\n"
            "NewFiles 0\nNewFileSize 0 (0 bytes)\nDeletedFiles 0\nDeletedFileSize 0 (0 bytes)\n"
            "ChangedFiles 0\nChangedSourceSize 0 (0 bytes)\nChangedMirrorSize 0 (0 bytes)\n"
            "IncrementFiles 0\nIncrementFileSize 0 (0 bytes)\n"
            "TotalDestinationSizeChange 0 (0 bytes)\n"
            "Errors 0\n");
  // Had this call tried to write, it would have met the file from the call above and thrown
  // FatalError, so returning quietly is itself the check.
  write_active_statfileobj(1.0);  // no counter: nothing written
  init_statfileobj();
  EXPECT_THROW(write_active_statfileobj(1700000020.0), FatalError) << "a session file of that time exists";
  // The counter is gone even though writing failed, so a later init_statfileobj() in the same
  // process is not blocked.
  EXPECT_EQ(get_active_statfileobj(), nullptr);
}

TEST_F(SessionCounterTest, PrintsTheStatisticsOnStandardOutput) {
  init_statfileobj();
  ::testing::internal::CaptureStdout();
  print_active_stats(1700000001.0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("--------------[ Session statistics ]--------------\n"
                                         "StartTime 1700000000.00 (Tue Nov 14 22:13:20 2023)\n"
                                         "EndTime 1700000001.00 (Tue Nov 14 22:13:21 2023)\n"
                                         "ElapsedTime 1.00 (1 second)\n"));
  // Printing sets EndTime but leaves the counter active, so the session file can still be written
  // from it afterwards.
  EXPECT_EQ(get_active_statfileobj()->get_stat(Stat::EndTime), StatValue(1700000001.0));
}

// ---------------------------------------------------------------------------------------

class FileStatsTest : public SessionCounterTest {};

TEST_F(FileStatsTest, OneLinePerFile) {
  globals().compression = 0;
  auto stats = FileStats::init();
  EXPECT_EQ(stats->path(), dir_ / "file_statistics.2023-11-14T22:13:20Z.data");
  // The root has an empty index path, which the file shows as "."; being a directory it has size 0
  // on both sides.
  const RORPath root = record("", FileType::dir);
  // Newline and backslash are escaped so that the name cannot break the line format. Spaces are
  // left as they are, so a reader has to take the four fixed fields from the end of the line.
  const RORPath odd_name = record("new\nline back\\slash", FileType::reg, 12);
  const RORPath changed_src = record("x", FileType::reg, 10);
  const RORPath changed_mirror = record("x", FileType::reg, 20);
  const RORPath inc = record("x.2023.diff.gz", FileType::reg, 3);
  const RORPath deleted = record("zz", FileType::sym);
  // An increment of size 0 is written as "0", which keeps it apart from "NA", the mark for no
  // increment.
  const RORPath missing_inc = record("zz.2023.missing", FileType::reg, 0);
  stats->update(&root, &root, false, nullptr);
  stats->update(&odd_name, nullptr, true, &missing_inc);
  stats->update(&changed_src, &changed_mirror, true, &inc);
  // With no source the name comes from the mirror record, and the source size becomes "NA".
  stats->update(nullptr, &deleted, true, &missing_inc);
  stats->close();
  EXPECT_EQ(read_file(stats->path()),
            "# Format of each line in file statistics file:\n"
            "# Filename Changed SourceSize MirrorSize IncrementSize\n"
            ". 0 0 0 NA\n"
            "new\\nline back\\\\slash 1 12 NA 0\n"
            "x 1 10 20 3\n"
            "zz 1 NA 0 0\n");
  EXPECT_THROW(stats->update(&root, &root, false, nullptr), InternalError);
  // The session time and the compression setting are unchanged, so init() arrives at the same file
  // name.
  EXPECT_THROW(FileStats::init(), FatalError) << "the file exists already";
}

TEST_F(FileStatsTest, CompressedWithNulSeparators) {
  globals().null_separator = true;  // compression is on by default
  auto stats = FileStats::init();
  EXPECT_EQ(stats->path(), dir_ / "file_statistics.2023-11-14T22:13:20Z.data.gz");
  const RORPath f = record("a b", FileType::reg, 1);
  stats->update(&f, &f, false, nullptr);
  stats->close();
  // The heading lines end in NUL too. The s suffix on the expected literal is needed: a plain C
  // string would end at the first NUL and compare only the first heading.
  EXPECT_EQ(gunzip_file(stats->path()),
            "# Format of each line in file statistics file:\0"
            "# Filename Changed SourceSize MirrorSize IncrementSize\0"
            "a b 0 1 1 NA\0"s);
}

TEST_F(FileStatsTest, LinesReachTheFileInBatchesBeforeClose) {
  globals().compression = 0;
  auto stats = FileStats::init();
  const RORPath f = record("f", FileType::reg, 1);
  const auto line_count = [&] {
    const std::string text = read_file(stats->path());
    // Leaves out the two heading lines, so the result counts file lines only.
    return std::count(text.begin(), text.end(), '\n') - 2;
  };
  for (int i = 0; i < 99; ++i) stats->update(&f, &f, false, nullptr);
  // Zero, not -2: the headings are in the file from the start, while 99 lines still wait in
  // memory.
  EXPECT_EQ(line_count(), 0);
  stats->update(&f, &f, false, nullptr);
  EXPECT_EQ(line_count(), 100);
  for (int i = 0; i < 150; ++i) stats->update(&f, &f, false, nullptr);
  // 250 lines were added by now; two full batches are written and the last 50 are held until
  // close().
  EXPECT_EQ(line_count(), 200);
  stats->close();
  EXPECT_EQ(line_count(), 250);
}

TEST_F(FileStatsTest, AbandonedFileKeepsWhatWasWritten) {
  globals().compression = 0;
  std::string path;
  {
    auto stats = FileStats::init();
    // The path is copied because the object that owns it is destroyed at the end of this block.
    path = stats->path();
    const RORPath f = record("f", FileType::reg, 1);
    stats->update(&f, &f, false, nullptr);
  }
  // The buffered line for "f" is lost: destroying the object closes the file but does not write
  // the buffer, so a session that completes has to call close().
  EXPECT_EQ(read_file(path),
            "# Format of each line in file statistics file:\n"
            "# Filename Changed SourceSize MirrorSize IncrementSize\n");
}

}  // namespace
}  // namespace vantrel::engine
