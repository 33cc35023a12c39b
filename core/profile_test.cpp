/*
 * Tests the profile and the lab switches through fake cmdline files and the live environment. The
 * ProfileEnvironment fixture lets its tests set and unset variables freely. Its cmdline helper
 * writes a file with a program path first, so only the later arguments can match a flag.
 * switches_on reports the switches that are on as a string of their letters.
 */
#include "core/profile.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/profile_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib {
namespace {

namespace fs = std::filesystem;

// Letters come in table order and at most once each, so repeated flags still give "GN".
std::string switches_on(const fs::path& cmdline) {
  std::string on;
  for (const auto& s : catalog::lab_switches)
    if (catalog::lab_switch_enabled(s, cmdline)) on += s.letter;
  return on;
}

// Every test that changes the process environment lives in this suite, which clears the
// profile variables before each test and puts back what the process had afterwards.
class ProfileEnvironment : public ::testing::Test {
 protected:
  fs::path cmdline(std::vector<std::string> args) {
    // The program path comes first, as in a real cmdline, so the cases list only the arguments
    // after it.
    args.insert(args.begin(), "/usr/bin/kvib");
    return fixture::cmdline_file(dir_, args);
  }

  fixture::ProfileEnvironment environment_;
  fixture::TempDir dir_{"kvib-profile"};
};

TEST_F(ProfileEnvironment, ProfileAndSwitchTable) {
  // env lists the variables to set. Each row starts from an environment with every profile
  // variable unset.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> args;
    Profile profile;
    std::string on;  // letters of the switches that are on
  } cases[] = {
      {{}, {}, Profile::Purchaser, ""},
      {{{"KVIB_PROFILE", "LAB"}}, {}, Profile::Lab, ""},
      {{{"KVIB_PROFILE", "Lab"}, {"KVIB_LAB_MODE", "0"}}, {}, Profile::Lab, ""},
      {{{"KVIB_PROFILE", "purchaser"}, {"KVIB_LAB_MODE", "1"}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_PROFILE", "Purchaser"}}, {"--lab-37k"}, Profile::Lab, "K"},
      {{{"KVIB_PROFILE", "PURCHASER"}, {"KVIB_LAB_37G", "1"}}, {}, Profile::Lab, "G"},
      {{{"KVIB_PROFILE", "lab "}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_PROFILE", "labs"}, {"KVIB_LAB_MODE", "true"}}, {}, Profile::Lab, ""},
      {{{"KVIB_PROFILE", "lab\n"}}, {"--lab-37h"}, Profile::Lab, "H"},
      {{{"KVIB_PROFILE", ""}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_LAB_MODE", "TRUE"}}, {}, Profile::Lab, ""},
      {{{"KVIB_LAB_MODE", "1"}}, {}, Profile::Lab, ""},
      {{{"KVIB_LAB_MODE", "yes"}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_LAB_MODE", "01"}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_LAB_MODE", "on"}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_LAB_MODE", " 1"}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_LAB_37J", "True"}}, {}, Profile::Lab, "J"},
      {{{"KVIB_LAB_37J", "0"}}, {"--lab-37j"}, Profile::Lab, "J"},
      {{{"KVIB_LAB_37J", "false"}}, {}, Profile::Purchaser, ""},
      {{{"KVIB_LAB_37J", "1 "}}, {}, Profile::Purchaser, ""},
      {{}, {"--Lab-37j"}, Profile::Purchaser, ""},
      {{}, {"--lab-37J"}, Profile::Purchaser, ""},
      {{}, {"--lab-37j=1"}, Profile::Purchaser, ""},
      {{}, {"--lab-37j "}, Profile::Purchaser, ""},
      {{}, {"--lab-37n"}, Profile::Lab, "N"},
      {{}, {"--lab-37g", "--lab-37n", "--lab-37g"}, Profile::Lab, "GN"},
      {{{"KVIB_LAB_37G", "1"}, {"KVIB_LAB_37M", "TRUE"}}, {"--lab-37i"}, Profile::Lab, "GIM"},
      // Ill-formed UTF-8 counts as absent: it neither decides nor blocks the argument.
      {{{"KVIB_LAB_37J", "1\xff"}}, {"--lab-37j"}, Profile::Lab, "J"},
      {{{"KVIB_PROFILE", "purchaser\xff"}, {"KVIB_LAB_MODE", "1"}}, {}, Profile::Lab, ""},
      {{}, {"--lab-37j\xff", "\xc3"}, Profile::Purchaser, ""},
  };
  for (const auto& c : cases) {
    // Cleared before every row; otherwise a setenv from one row would carry into the next.
    for (const auto& name : fixture::ProfileEnvironment::variables()) unsetenv(name.c_str());
    std::string label;
    for (const auto& [name, value] : c.env) {
      setenv(name, value, 1);
      // label records the row's variables and arguments for the failure message.
      label += std::string(name) + "=" + value + " ";
    }
    for (const auto& arg : c.args) label += arg + " ";
    const fs::path file = cmdline(c.args);
    // Both checks read the same file, so the profile and the switch letters describe the same
    // inputs.
    EXPECT_EQ(profile::current_profile(file), c.profile) << label;
    EXPECT_EQ(switches_on(file), c.on) << label;
  }
}

TEST_F(ProfileEnvironment, NamedSwitchesFollowTheirOwnVariableAndArgument) {
  using Fn = bool (*)(const fs::path&);
  // Each named function must follow only its own variable and its own flag.
  const std::pair<char, Fn> named[] = {
      {'g', catalog::lab_37g_enabled}, {'h', catalog::lab_37h_enabled}, {'i', catalog::lab_37i_enabled},
      {'j', catalog::lab_37j_enabled}, {'k', catalog::lab_37k_enabled}, {'l', catalog::lab_37l_enabled},
      {'m', catalog::lab_37m_enabled}, {'n', catalog::lab_37n_enabled},
  };
  const fs::path none = cmdline({});
  for (const auto& [letter, enabled] : named) {
    // The upper-case letter for the variable name: 'g' - 'a' + 'A' is 'G'.
    const std::string upper(1, static_cast<char>(letter - 'a' + 'A'));
    EXPECT_FALSE(enabled(none)) << letter;
    EXPECT_TRUE(enabled(cmdline({std::string("--lab-37") + letter}))) << letter;
    setenv(("KVIB_LAB_37" + upper).c_str(), "1", 1);
    EXPECT_TRUE(enabled(none)) << letter;
    // Unset before the neighbour check, so the variable cannot mask what the argument alone
    // decides.
    unsetenv(("KVIB_LAB_37" + upper).c_str());
    // A neighbour's switch must not count.
    EXPECT_FALSE(enabled(cmdline({letter == 'n' ? "--lab-37g" : "--lab-37n"}))) << letter;
  }
}

TEST_F(ProfileEnvironment, EveryCallSeesTheEnvironmentAsItIsNow) {
  const fs::path none = cmdline({});
  // Each setenv or unsetenv changes the very next result, which would not hold if any value were
  // cached.
  EXPECT_EQ(profile::current_profile(none), Profile::Purchaser);
  setenv("KVIB_LAB_MODE", "1", 1);
  EXPECT_EQ(profile::current_profile(none), Profile::Lab);
  unsetenv("KVIB_LAB_MODE");
  EXPECT_EQ(profile::current_profile(none), Profile::Purchaser);
  setenv("KVIB_LAB_37L", "true", 1);
  EXPECT_TRUE(catalog::lab_37l_enabled(none));
  unsetenv("KVIB_LAB_37L");
  EXPECT_FALSE(catalog::lab_37l_enabled(none));
}

TEST_F(ProfileEnvironment, RealProcessHasNoLabArgument) {
  // The test program is started without lab flags, so the live argument list turns nothing on.
  EXPECT_EQ(profile::current_profile(), Profile::Purchaser);
  EXPECT_FALSE(catalog::lab_37n_enabled());
}

TEST(ProcessArguments, ReadsTheCmdlineFileAsTheKernelWritesIt) {
  const fixture::TempDir dir("kvib-profile");
  const auto file = [&](std::string_view bytes) { return dir.file("cmdline", bytes); };
  using Args = std::vector<std::string>;
  // The explicit length of 19 keeps the embedded NULs, where a plain literal would stop at the
  // first one.
  EXPECT_EQ(profile::process_arguments(file(std::string_view("/bin/app\0--lab-37n\0", 19))),
            (Args{"/bin/app", "--lab-37n"}));
  // Two NULs in a row give an empty argument between them.
  EXPECT_EQ(profile::process_arguments(file(std::string_view("a\0\0b", 4))), (Args{"a", "", "b"}));
  EXPECT_EQ(profile::process_arguments(file("")), Args{});
  // A missing file gives no arguments rather than an error.
  EXPECT_EQ(profile::process_arguments(dir.path() / "missing"), Args{});
}

TEST(ProcessArguments, RealCmdlineStartsWithThisProgram) {
  const auto args = profile::process_arguments();
  ASSERT_FALSE(args.empty());
  // Only the file names are compared, because the first argument need not be the same path as
  // /proc/self/exe.
  EXPECT_EQ(fs::path(args[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
}

}  // namespace
}  // namespace kvib
