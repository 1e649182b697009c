// The engine's calculate action through the built binary: session statistics files on disk
// in, their average on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Only an unset VANTREL_BIN gives the bare name; a variable set to an empty string is returned as
// it is.
std::string binary() {
  const char* bin = std::getenv("VANTREL_BIN");
  return bin ? bin : "vantrel";
}

// Two sessions as a backup writes them.
constexpr const char* FIRST_SESSION =
    "StartTime 1700000000.00 (Tue Nov 14 22:13:20 2023)\n"
    "EndTime 1700000010.00 (Tue Nov 14 22:13:30 2023)\n"
    "ElapsedTime 10.00 (10.00 seconds)\n"
    "SourceFiles 10\n"
    "SourceFileSize 2048 (2.00 KB)\n"
    "MirrorFiles 0\n"
    "MirrorFileSize 0 (0 bytes)\n"
    "NewFiles 10\n"
    "NewFileSize 2048 (2.00 KB)\n"
    "DeletedFiles 0\n"
    "DeletedFileSize 0 (0 bytes)\n"
    "ChangedFiles 0\n"
    "ChangedSourceSize 0 (0 bytes)\n"
    "ChangedMirrorSize 0 (0 bytes)\n"
    "IncrementFiles 1\n"
    "IncrementFileSize 0 (0 bytes)\n"
    "TotalDestinationSizeChange 2048 (2.00 KB)\n"
    "Errors 1\n";
// Differs from the first session by odd amounts in several counts, so that the mean has a
// fraction: 10 and 11 source files, 1 and 2 errors.
constexpr const char* SECOND_SESSION =
    "StartTime 1700086400.00 (Wed Nov 15 22:13:20 2023)\n"
    "EndTime 1700086405.00 (Wed Nov 15 22:13:25 2023)\n"
    "ElapsedTime 5.00 (5.00 seconds)\n"
    "SourceFiles 11\n"
    "SourceFileSize 3072 (3.00 KB)\n"
    "MirrorFiles 10\n"
    "MirrorFileSize 2048 (2.00 KB)\n"
    "NewFiles 1\n"
    "NewFileSize 1024 (1.00 KB)\n"
    "DeletedFiles 0\n"
    "DeletedFileSize 0 (0 bytes)\n"
    "ChangedFiles 0\n"
    "ChangedSourceSize 0 (0 bytes)\n"
    "ChangedMirrorSize 0 (0 bytes)\n"
    "IncrementFiles 2\n"
    "IncrementFileSize 0 (0 bytes)\n"
    "TotalDestinationSizeChange 1024 (1.00 KB)\n"
    "Errors 2\n";

// Worked from the two sessions above: ElapsedTime is (10 + 5) / 2 = 7.50, SourceFileSize is (2048
// + 3072) / 2 = 2560.0, or 2.50 KB. Counts carry one decimal even when whole, as in 5.0. Errors is
// the exception: 1 and 2 average 1.5, but the line holds the whole number 1. StartTime and EndTime
// have no line in the average.
constexpr const char* AVERAGE =
    "--------------[ Average of 2 stat files ]--------------\n"
    "ElapsedTime 7.50 (7.50 seconds)\n"
    "SourceFiles 10.5\n"
    "SourceFileSize 2560.0 (2.50 KB)\n"
    "MirrorFiles 5.0\n"
    "MirrorFileSize 1024.0 (1.00 KB)\n"
    "NewFiles 5.5\n"
    "NewFileSize 1536.0 (1.50 KB)\n"
    "DeletedFiles 0.0\n"
    "DeletedFileSize 0.0 (0 bytes)\n"
    "ChangedFiles 0.0\n"
    "ChangedSourceSize 0.0 (0 bytes)\n"
    "ChangedMirrorSize 0.0 (0 bytes)\n"
    "IncrementFiles 1.5\n"
    "IncrementFileSize 0.0 (0 bytes)\n"
    "TotalDestinationSizeChange 1536.0 (1.50 KB)\n"
    "Errors 1\n"
    "-------------------------------------------------------\n";

// Each test gets its own temporary folder with both session files already written, so a test may
// add further files without touching another's input.
class CalculateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(first_, FIRST_SESSION);
    write_file(second_, SECOND_SESSION);
  }

  // Puts the engine's word in front of the arguments, which selects the engine in the shared
  // binary; `args` is taken by value, so the insertion leaves the caller's list alone. HOME and
  // the working directory both point into the temporary folder. The tests match messages holding
  // full temporary paths as one unbroken text, and 400 columns leave room for them.
  RunResult engine(std::vector<std::string> args) {
    args.insert(args.begin(), "tarnwick");
    RunOptions options;
    options.env.emplace("HOME", dir_.path());
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    options.env.emplace("COLUMNS", "400");
    options.cwd = dir_.path();
    return run_program(binary(), args, options);
  }

  // Must stay above the two paths: members are initialised in the order of declaration, and both
  // paths are built from this folder.
  TempDir dir_;
  const std::string first_ = dir_ / "session_statistics.2023-11-14T22:13:20Z.data";
  const std::string second_ = dir_ / "session_statistics.2023-11-15T22:13:20Z.data";
};

TEST_F(CalculateTest, PrintsTheAverageOfSessionFiles) {
  // Three spellings of one request must give the same text; the arguments are printed on a
  // mismatch to tell which spelling failed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"calculate", first_, second_},
           {"calculate", "--method", "average", first_, second_},
           {"--calculate-average", first_, second_},  // the deprecated interface
       }) {
    const RunResult r = engine(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, AVERAGE) << ::testing::PrintToString(args);
  }
}

TEST_F(CalculateTest, OneFileAndAFileWithoutErrors) {
  const RunResult one = engine({"calculate", first_});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("[ Average of 1 stat files ]"));
  // The leading newline ties the match to the start of a line, and the mean of a single file still
  // has its decimal.
  EXPECT_THAT(one.out, HasSubstr("\nSourceFiles 10.0\n"));

  // A file without an Errors line (an older writer, or edited by hand).
  const std::string partial = dir_ / "partial.data";
  // Holds one statistic, so every other name is present in the first session alone.
  write_file(partial, "SourceFiles 12\n");
  const RunResult r = engine({"calculate", first_, partial});
  EXPECT_EQ(r.status, 0) << r.err;
  // (10 + 12) / 2 = 11.0. A name that one file lacks is left out of the result, not counted as
  // zero: ElapsedTime would otherwise appear as 5.00.
  EXPECT_THAT(r.out, HasSubstr("\nSourceFiles 11.0\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Errors")));
  EXPECT_THAT(r.out, Not(HasSubstr("ElapsedTime")));
}

TEST_F(CalculateTest, BadOrMissingFileFailsTheAction) {
  const std::string edited = dir_ / "edited.data";
  write_file(edited, "SourceFiles 12\nSourceFiles twelve\nNoSuchName 1\n");
  const RunResult bad = engine({"calculate", first_, edited});
  EXPECT_EQ(bad.status, 1);
  // The first file is valid, yet no partial average may reach standard output once another file
  // fails.
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("Bad line 'SourceFiles twelve' (line 2 of '" + edited + "': value is not a number)"));
  EXPECT_THAT(bad.err, Not(HasSubstr("NoSuchName")));
  EXPECT_THAT(bad.err, HasSubstr("Action calculate failed on step run"));

  // The same outcome is required when the second file does not exist, with the path named in the
  // message.
  const RunResult missing = engine({"calculate", first_, dir_ / "absent.data"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("Could not read statistics file '" + (dir_ / "absent.data") + "'"));
}

}  // namespace
}  // namespace vantrel::testing
