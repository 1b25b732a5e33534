/*
 * Tests the facts the report shows about the job and machine. The helpers read the OS pretty name
 * from os-release text, join NUL-separated arguments into a command line, and find a CPU quota
 * from cgroup v1 and v2 files through mountinfo. They combine affinity and quota into a CPU count
 * and format times as RFC 3339 UTC. The helpers take text or a root directory, so most cases run
 * on fixed inputs and a temporary tree. One test checks the live functions against direct system
 * calls.
 */
#include "report/system_facts.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kelvorine {
namespace {

using namespace system_facts_detail;

struct OsReleaseCase {
  std::string text;
  std::optional<std::string> expected;
};

class OsReleaseTest : public testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsReleaseTest, PrettyNameUnquoted) { EXPECT_EQ(os_release_pretty_name(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, OsReleaseTest,
    testing::Values(OsReleaseCase{"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                                  "Debian GNU/Linux 12 (bookworm)"},
                    OsReleaseCase{"PRETTY_NAME='Fedora Linux 39'", "Fedora Linux 39"},
                    OsReleaseCase{"PRETTY_NAME=Alpine", "Alpine"},
                    OsReleaseCase{"PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$HOME\"", "say \"hi\" \\ $HOME"},
                    OsReleaseCase{"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
                    OsReleaseCase{"NAME=Debian\n", std::nullopt}, OsReleaseCase{"PRETTY_NAME=\"\"", std::nullopt},
                    OsReleaseCase{"", std::nullopt}));

TEST(SystemFacts, CommandLineArgumentsJoinedBySpaces) {
  // A trailing NUL adds no trailing space. An argument containing a space, a b, is joined as is,
  // without quotes.
  EXPECT_EQ(join_command_line(std::string("python3\0-m\0app\0a b\0", 19)), "python3 -m app a b");
  EXPECT_EQ(join_command_line(std::string("python3\0x.py", 12)), "python3 x.py");
  EXPECT_EQ(process_command_line().empty(), false);
}

// A fake file system for the cgroup files: paths below a temporary root.
class CgroupTree : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name in the path keep parallel runs and separate cases apart, and
    // remove_all clears leftovers from an earlier run.
    root_ = std::filesystem::path(testing::TempDir()) /
            ("cgroup-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void file(const std::string& path, const std::string& content) {
    // Dropping the leading slash matters because joining an absolute path would replace root_
    // instead of going below it.
    const auto full = root_ / path.substr(1);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << content;
  }
  std::optional<double> quota(const std::string& cgroup, const std::string& mountinfo) {
    return cgroup_cpu_quota(cgroup, mountinfo, root_.string());
  }
  std::filesystem::path root_;
};

// In mountinfo the fourth field is the mounted part of the hierarchy and the fifth is the mount
// point. The filesystem type and options follow after the dash, and the v1 options name the
// controllers.
constexpr const char* V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
constexpr const char* V1_MOUNT =
    "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

// cpu.max holds quota and period: 250000 / 100000 = 2.5, and max means unlimited. Once the child
// is set to 1.5, the smaller value wins over the parent's 2.5.
TEST_F(CgroupTree, V2QuotaOnTheCgroupOrAnAncestorTheSmallestWins) {
  file("/sys/fs/cgroup/user.slice/job.scope/cpu.max", "max 100000\n");
  file("/sys/fs/cgroup/user.slice/cpu.max", "250000 100000\n");
  EXPECT_EQ(quota("0::/user.slice/job.scope\n", V2_MOUNT), 2.5);
  file("/sys/fs/cgroup/user.slice/job.scope/cpu.max", "150000 100000\n");
  EXPECT_EQ(quota("0::/user.slice/job.scope\n", V2_MOUNT), 1.5);
}

TEST_F(CgroupTree, V1QuotaBelowTheMountedRoot) {
  file("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n");
  file("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  // The cgroup /docker/abc equals the mount's root, so its files sit directly at the mount point:
  // 50000 / 100000 = 0.5.
  EXPECT_EQ(quota("4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n", V1_MOUNT), 0.5);
  // A cgroup outside the mounted part of the hierarchy tells nothing.
  EXPECT_EQ(quota("3:cpu,cpuacct:/elsewhere\n", V1_MOUNT), std::nullopt);
}

// No files, max, a quota of -1 and unparsable text each give nullopt.
TEST_F(CgroupTree, NoQuotaSetOrNoFiles) {
  EXPECT_EQ(quota("0::/\n", V2_MOUNT), std::nullopt);
  file("/sys/fs/cgroup/cpu.max", "max 100000\n");
  file("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  file("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(quota("0::/\n3:cpu,cpuacct:/docker/abc\n", std::string(V2_MOUNT) + V1_MOUNT), std::nullopt);
  file("/sys/fs/cgroup/cpu.max", "garbage\n");
  EXPECT_EQ(quota("0::/\n", V2_MOUNT), std::nullopt);
}

TEST_F(CgroupTree, BothHierarchiesAndAnEscapedMountPoint) {
  file("/sys/fs/cgroup/cpu.max", "300000 100000\n");
  file("/mnt/my cgroup/cpu.cfs_quota_us", "100000\n");
  file("/mnt/my cgroup/cpu.cfs_period_us", "50000\n");
  const std::string mounts = std::string(V2_MOUNT) + "40 23 0:40 / /mnt/my\\040cgroup rw - cgroup cgroup rw,cpu\n";
  // v2 gives 3.0 and v1 gives 100000 / 50000 = 2.0, and the smaller wins. The \040 escape in the
  // mount point stands for a space.
  EXPECT_EQ(quota("0::/\n5:cpu:/\n", mounts), 2.0);
}

struct CpuLimitCase {
  uint32_t affinity;
  std::optional<double> quota;
  uint32_t expected;
};

class CpuLimitTest : public testing::TestWithParam<CpuLimitCase> {};

TEST_P(CpuLimitTest, SmallerOfAffinityAndQuotaRoundedUpAtLeastOne) {
  EXPECT_EQ(combine_cpu_limits(GetParam().affinity, GetParam().quota), GetParam().expected);
}

// Cases traced: a quota of 1.5 rounds up to 2, and 0.5 up to 1. A quota of 16 above an affinity of
// 2 leaves 2. An affinity of 0 still gives 1, and a quota of 0.0 is ignored.
INSTANTIATE_TEST_SUITE_P(Limits, CpuLimitTest,
                         testing::Values(CpuLimitCase{8, std::nullopt, 8}, CpuLimitCase{8, 1.5, 2},
                                         CpuLimitCase{8, 0.5, 1}, CpuLimitCase{2, 16.0, 2},
                                         CpuLimitCase{0, std::nullopt, 1}, CpuLimitCase{4, 0.0, 4}));

TEST(SystemFacts, LiveFactsOfThisMachine) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const uint32_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<uint32_t>(CPU_COUNT(&set)));

  char name[256] = {};
  // Passing one byte less than the buffer keeps a terminating NUL even if the name is cut off.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(host_name(), name);

  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  const std::string os = os_description();
  // The extra 3 characters are " (" and ")", so this compares the tail against the kernel release.
  EXPECT_EQ(os.substr(os.size() - std::string(uts.release).size() - 3), std::string(" (") + uts.release + ")");
}

struct TimeCase {
  int64_t micros_since_epoch;
  const char* expected;
};

class Rfc3339Test : public testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339Test, UtcWithMicroseconds) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(GetParam().micros_since_epoch));
  EXPECT_EQ(format_rfc3339_utc(time), GetParam().expected);
}

// -1.5 s lands at 23:59:58.5 on the day before the epoch, so negative times floor to the earlier
// second instead of truncating toward zero.
INSTANTIATE_TEST_SUITE_P(Times, Rfc3339Test,
                         testing::Values(TimeCase{1714564496123456, "2024-05-01T11:54:56.123456Z"},
                                         TimeCase{0, "1970-01-01T00:00:00.000000Z"},
                                         TimeCase{-1500000, "1969-12-31T23:59:58.500000Z"}));

TEST(SystemFacts, TheClocksExtremesStillFormat) {
  // The system clock counts nanoseconds in 64 bits: its whole range has four-digit years.
  EXPECT_EQ(format_rfc3339_utc(std::chrono::system_clock::time_point::max()), "2262-04-11T23:47:16.854775Z");
  EXPECT_EQ(format_rfc3339_utc(std::chrono::system_clock::time_point::min()), "1677-09-21T00:12:43.145224Z");
}

}  // namespace
}  // namespace kelvorine
