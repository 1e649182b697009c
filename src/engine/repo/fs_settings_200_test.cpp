// The file-system settings operations of API level 200 called as a peer calls them: the
// read-only probe with its titled report, the read-write probe refused where the server may
// not write, and the quoting character a level-200 peer needs.
#include "engine/repo/fs_settings_200.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/fs/fs_abilities.h"
#include "engine/wire/security.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

namespace stdfs = std::filesystem;
using vantrel::testing::TempDir;

TEST(FsSettings200Test, ReadOnlyProbeAnswersTheRecordAndNamesTheLocation) {
  TempDir dir;
  engine::testing::LogCapture log(5);
  const Item answer = call_operation("fs_abilities.get_readonly_fsa",
                                     {Item(Value("source")), Item(RPath(nullptr, dir.path()).to_value())});
  const engine::fs::FSAbilities fsa = engine::fs::FSAbilities::from_value(answer.value);
  EXPECT_FALSE(fsa.writable);
  EXPECT_EQ(fsa.root, dir.path());
  EXPECT_NE(log.text().find("Detected abilities for source (read only) file system"), std::string::npos) << log.text();
}

TEST(FsSettings200Test, ReadWriteProbeIsRefusedOnAReadOnlyServer) {
  TempDir dir;
  security::initialize("server", {}, security::READ_ONLY);
  EXPECT_THROW(call_operation("fs_abilities.single_set_globals",
                              {Item(RPath(nullptr, dir.path()).to_value()), Item(Value(false))}),
               Violation);
  security::initialize("server", {});
  // Nothing was written into the repository to probe it.
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(FsSettings200Test, QuotingCharacterMustBeOneByte) {
  const std::string kept = globals().quoting_char;
  for (const std::string& qc : {std::string(";"), std::string("ab"), std::string()}) {
    SCOPED_TRACE(qc);
    globals().quoting_char = qc;
    if (qc.size() == 1) {
      EXPECT_NO_THROW(call_operation("FilenameMapping.set_init_quote_vals_local", {}));
      continue;
    }
    try {
      call_operation("FilenameMapping.set_init_quote_vals_local", {});
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find("Expected single character for quoting char, got '" + qc + "' instead."),
                std::string::npos)
          << e.what();
    }
  }
  globals().quoting_char = kept;
}

}  // namespace
}  // namespace vantrel::engine::repo
