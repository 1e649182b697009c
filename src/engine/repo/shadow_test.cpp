// The repository operations beside the files: session markers and the mirror time, session
// times, and the lock between processes (real child processes, since a lock belongs to a
// process).
#include "engine/repo/shadow.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/repo/layout.h"
#include "engine/repo/lock_holder_test_util.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

using engine::testing::LogCapture;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// One day (86400 seconds) apart, in ascending order.
constexpr std::int64_t T1 = 1700000000, T2 = 1700086400, T3 = 1700172800;

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shadow's state is static and outlives a test, so paths, cached time and lock of an
    // earlier one are cleared first.
    RepoShadow::reset();
    // The parent comes first, since mkdir does not create missing parents.
    for (auto d : {"tarnwick-data", "tarnwick-data/increments"}) ::mkdir((dir_ / d).c_str(), 0755);
    RepoShadow::setup_paths(at(""), at("tarnwick-data"), at("tarnwick-data/increments"));
  }
  // Runs before the members are destroyed, so a lock still held is released while its directory
  // exists.
  void TearDown() override { RepoShadow::reset(); }
  RPath at(const std::string& rel) const { return RPath(nullptr, rel.empty() ? dir_.path() : dir_ / rel); }
  // Writes the file directly and not through touch_current_mirror, so the cached mirror time stays
  // as it was.
  void marker(std::int64_t t) { write_file(dir_ / ("tarnwick-data/current_mirror." + timetostring(t) + ".data"), "PID 1\n"); }
  LogCapture log_;
  TempDir dir_;
};

TEST_F(ShadowTest, MirrorTimeFollowsTheMarkers) {
  EXPECT_EQ(RepoShadow::get_mirror_time(), 0);
  // The refresh is needed: the 0 cached by the call above would be returned before must_exist is
  // looked at.
  EXPECT_THROW(RepoShadow::get_mirror_time(true, true), FatalError);
  EXPECT_NE(log_.err().find("Could not get time of current mirror"), std::string::npos);

  marker(T2);
  EXPECT_EQ(RepoShadow::get_mirror_time(), 0) << "cached until refreshed";
  EXPECT_EQ(RepoShadow::get_mirror_time(false, true), T2);

  // The older marker is created second, which shows that the order follows the time in the name
  // and not the order of creation.
  marker(T1);
  log_.clear();
  EXPECT_EQ(RepoShadow::get_mirror_time(false, true), -1);
  EXPECT_NE(log_.err().find("Two different times for current mirror were found"), std::string::npos);
  EXPECT_EQ(RepoShadow::get_mirror_time(true, true), T1) << "the complete session's time";
}

TEST_F(ShadowTest, MarkersAreWrittenWithThePidAndTheOlderOneIsRemoved) {
  const RPath data = at("tarnwick-data");
  RepoShadow::touch_current_mirror(data, timetostring(T1));
  EXPECT_EQ(read_file(dir_ / ("tarnwick-data/current_mirror." + timetostring(T1) + ".data")),
            "PID " + std::to_string(::getpid()) + "\n");
  // The refusal must also leave the marker in place: the removal below needs T1 and T2 both
  // present.
  EXPECT_THROW(RepoShadow::remove_current_mirror(data), InternalError) << "only one marker";

  RepoShadow::touch_current_mirror(data, timetostring(T2));
  RepoShadow::remove_current_mirror(data);
  struct stat st{};
  EXPECT_NE(::stat((dir_ / ("tarnwick-data/current_mirror." + timetostring(T1) + ".data")).c_str(), &st), 0);
  EXPECT_EQ(::stat((dir_ / ("tarnwick-data/current_mirror." + timetostring(T2) + ".data")).c_str(), &st), 0);
  // No refresh is asked for: touching and removing markers have cleared the cache themselves.
  EXPECT_EQ(RepoShadow::get_mirror_time(), T2);
}

TEST_F(ShadowTest, SessionTimesJoinMarkerIncrementsAndMetadata) {
  marker(T3);
  write_file(dir_ / ("tarnwick-data/increments." + timetostring(T1) + ".dir"), "");
  write_file(dir_ / ("tarnwick-data/increments." + timetostring(T2) + ".dir"), "");
  write_file(dir_ / ("tarnwick-data/mirror_metadata." + timetostring(T2) + ".diff.gz"), "");
  write_file(dir_ / ("tarnwick-data/mirror_metadata." + timetostring(T3) + ".snapshot.gz"), "");
  // T1 and T2 come from the increments, T2 and T3 from the metadata and T3 from the marker; the
  // five finds merge into three times.
  EXPECT_EQ(RepoShadow::get_increment_times(), (std::vector<std::int64_t>{T1, T2, T3}));
  ::mkdir((dir_ / "tarnwick-data/increments/d").c_str(), 0755);
  write_file(dir_ / ("tarnwick-data/increments/f." + timetostring(T1 - 5) + ".missing"), "");
  // T1 is missing here because only the root's increment carries it. The file's own increment
  // gives T1 - 5, the metadata T2 and T3.
  EXPECT_EQ(RepoShadow::get_increment_times(at("tarnwick-data/increments").new_index({"f"})),
            (std::vector<std::int64_t>{T1 - 5, T2, T3}));
}

using testing::LockHolder;
using testing::read_from_outside;

TEST_F(ShadowTest, LockKeepsOtherWritersOutAndNamesTheHolder) {
  const RPath lock_file = at("tarnwick-data/lock.yml");
  EXPECT_FALSE(RepoShadow::lock(lock_file, false).has_value()) << "no lock file, nothing to share";
  EXPECT_FALSE(RepoShadow::is_locked(lock_file, true));

  // The holder is a separate process with an exclusive lock, so requests of both kinds from this
  // process conflict with it.
  LockHolder holding(lock_file.path, true);
  ASSERT_TRUE(holding.held());
  const pid_t holder = holding.pid();
  EXPECT_TRUE(RepoShadow::is_locked(lock_file, true));
  EXPECT_TRUE(RepoShadow::is_locked(lock_file, false));
  log_.clear();
  // A conflict is answered with false, while the missing file above gave no value at all; the two
  // must stay apart.
  EXPECT_EQ(RepoShadow::lock(lock_file, true), std::optional<bool>(false));
  EXPECT_EQ(RepoShadow::lock(lock_file, false), std::optional<bool>(false));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_NE(log_.err().find("The repository is in use by process " + std::to_string(holder)), std::string::npos)
      << log_.err();
  EXPECT_NE(log_.err().find(std::string("on host ") + host), std::string::npos) << log_.err();

  // A holder that dies leaves the file but no lock.
  holding.stop();
  EXPECT_FALSE(RepoShadow::is_locked(lock_file, true));
  // A lock file left behind does not block: only a living holder's lock counts, and the file is
  // taken over with its old content replaced.
  EXPECT_EQ(RepoShadow::lock(lock_file, true), std::optional<bool>(true));
  const std::string content = read_from_outside(dir_ / "tarnwick-data/lock.yml");
  for (const auto* key : {"cmd:", "hostname:", "pid: " , "timestamp:"})
    EXPECT_NE(content.find(key), std::string::npos) << content;
  // The pid shows that the text is this process's own and not what the stopped holder left.
  EXPECT_NE(content.find("pid: " + std::to_string(::getpid())), std::string::npos) << content;
  // Refused from the recorded descriptor, before the file is opened a second time.
  EXPECT_EQ(RepoShadow::lock(lock_file, true), std::optional<bool>(false)) << "a second lock in one process";

  // Another process now waits outside; after unlocking, the file is empty and free.
  EXPECT_FALSE(LockHolder(lock_file.path, false).held());
  RepoShadow::unlock(lock_file, true);
  // The exclusive holder empties the file on release, so a later reader of it finds no stale name.
  EXPECT_EQ(read_from_outside(dir_ / "tarnwick-data/lock.yml"), "");
  LockHolder reader(lock_file.path, false);
  ASSERT_TRUE(reader.held()) << "a reader may lock once the writer is gone";
  // With only a reader holding, a writer is kept out but another reader is not, and the shared
  // lock below succeeds beside it.
  EXPECT_TRUE(RepoShadow::is_locked(lock_file, true));
  EXPECT_FALSE(RepoShadow::is_locked(lock_file, false)) << "readers share";
  EXPECT_EQ(RepoShadow::lock(lock_file, false), std::optional<bool>(true));
}

}  // namespace
}  // namespace vantrel::engine::repo
