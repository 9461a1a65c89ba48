// Where bv-vaultfs agrees to start: a backing directory and a mount point
// inside one another would lead the filesystem's own requests back to it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vaultfs/lifecycle.h"
#include "vaultfs/mountinfo.h"
#include "vaultfs/tests/vault_test_support.h"

namespace bv::vaultfs::test {
namespace {

namespace fs = std::filesystem;

TEST(NestingTest, RefusesDirectoriesInsideOneAnotherByPathComponents) {
  struct Case {
    const char* backing;
    const char* mountPoint;
    bool refused;
  };
  const Case cases[] = {
      {"/v/back", "/v/back", true},
      {"/v/back", "/v/back/mnt", true},
      {"/v/back", "/v/back/a/b/mnt", true},
      {"/v/back/deep", "/v", true},
      {"/", "/mnt", true},
      {"/v/back", "/", true},
      {"/v/back", "/v/backup", false},
      {"/v/backup", "/v/back", false},
      {"/v/back", "/v/mnt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!nestingProblem(c.backing, c.mountPoint).empty(), c.refused)
        << c.backing << " at " << c.mountPoint;
  }
}

// A scratch directory with a backing directory in it, removed at the end.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_VAULTFS();
    std::string pattern = (fs::temp_directory_path() / "bv-vfsstart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = fs::canonical(pattern);
    fs::create_directories(top_ / "backing/sub");
  }

  void TearDown() override {
    if (!top_.empty()) {
      std::error_code ignored;
      fs::remove_all(top_, ignored);
    }
  }

  struct Outcome {
    std::optional<int> exitStatus;  // nullopt: it was still running (and mounted)
    std::string errors;             // its standard error
  };

  // Runs bv-vaultfs in the foreground on `backing` and `mountPoint`. One that
  // does start is ended with SIGTERM (it unmounts itself) after a short while.
  Outcome start(const fs::path& backing, const fs::path& mountPoint) {
    const fs::path errorsFile = top_ / "stderr";
    const std::string program = VaultMount::binary().string();
    std::vector<std::string> args{program, backing.string(), mountPoint.string(), "-f"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child, SIGTERM);
        ::waitpid(child, &status, 0);
        outcome.errors = readFile(errorsFile);
        return outcome;
      }
      std::this_thread::sleep_for(10ms);
    }
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.errors = readFile(errorsFile);
    return outcome;
  }

  static bool mountedAt(const fs::path& where) {
    const std::optional<MountEntry> top = topMountAt(readMountInfo(), where.string());
    return top && top->typeName == "fuse.bv-vaultfs";
  }

  fs::path top_;
};

TEST_F(StartupTest, RefusesAMountPointInsideTheBackingDirectory) {
  fs::create_directories(top_ / "backing/mnt");
  fs::create_directory_symlink(top_ / "backing/mnt", top_ / "link");
  struct Case {
    const char* name;
    fs::path backing;
    fs::path mountPoint;  // as given on the command line
    fs::path resolved;    // where a mount would land
  };
  const Case cases[] = {
      {"inside", top_ / "backing", top_ / "backing/mnt", top_ / "backing/mnt"},
      {"through ..", top_ / "backing/sub/..", top_ / "backing/sub/../mnt", top_ / "backing/mnt"},
      {"through a symlink", top_ / "backing", top_ / "link", top_ / "backing/mnt"},
      {"the same", top_ / "backing", top_ / "backing/", top_ / "backing"},
      {"backing inside it", top_ / "backing/sub", top_ / "backing", top_ / "backing"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = start(c.backing, c.mountPoint);
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    // The mount point is named by its real path, whichever way it was given.
    const std::string named = "mount point " + c.resolved.string();
    const size_t at = outcome.errors.find(named);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << outcome.errors;
    EXPECT_TRUE(outcome.errors.starts_with("bv-vaultfs: the ")) << outcome.errors;
    EXPECT_NE(std::string(" ;").find(outcome.errors[at + named.size()]), std::string::npos)
        << outcome.errors;
    EXPECT_FALSE(mountedAt(c.resolved)) << c.name;
  }
}

}  // namespace
}  // namespace bv::vaultfs::test
