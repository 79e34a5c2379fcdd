#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/config.h"
#include "testing/testing.h"
#include "util/fs.h"
#include "util/open.h"

namespace vandrel::autostart {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;

// The answer's payload, or "failed".
std::string Answer(const app::HandlerResult& answer) { return answer ? *answer : "failed"; }

// "on" or "off" from the entry's existence.
std::string State() {
  auto enabled = Enabled();
  if (!enabled) return "error: " + enabled.error().message;
  return *enabled ? "on" : "off";
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the real ~/.config: every test's entry lies in its own folder.
    setenv("XDG_CONFIG_HOME", dir_.Sub("config").c_str(), 1);
    SetChangeHandler([this](bool enabled) { told_.push_back(enabled); });
  }
  void TearDown() override {
    SetChangeHandler(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    app::Path.Set({});
  }
  static void UseProgram(const std::string& program, const std::string& data) {
    app::Path.Update([&](app::pathType& p) {
      p.Program = program;
      p.Data = data;
    });
  }
  std::string entry() const { return dir_.Sub("config/autostart/vandrel.desktop"); }

  TempDir dir_;
  std::vector<bool> told_;
};

TEST_F(AutostartTest, TheEntryLiesInTheUsersConfigurationFolder) {
  auto home = util::GetHomeDir();
  ASSERT_OK(home);
  std::string in_home = *home + "/.config/autostart/vandrel.desktop";
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one is ignored.
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {"/elsewhere/conf/", "/elsewhere/conf/autostart/vandrel.desktop"},
      {std::nullopt, in_home},
      {"", in_home},
      {"relative/conf", in_home},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    auto path = EntryPath();
    ASSERT_OK(path);
    EXPECT_EQ(*path, c.want) << c.xdg.value_or("(unset)");
  }
}

TEST_F(AutostartTest, WritesAnEntryThatStartsTheRunningProgramAndRemovesIt) {
  auto cwd = std::filesystem::current_path().string();
  struct Case {
    std::string program;
    std::string data;
    std::string exec_line;
    std::string try_exec_line;
    std::string path_line;  // empty: no Path key
  } cases[] = {
      {"/usr/bin/vandrel", "/usr/share/vandrel", R"(Exec="/usr/bin/vandrel")",
       "TryExec=/usr/bin/vandrel", ""},
      // Started from a checkout: the data folders are the working directory's. Characters
      // that quoting, the shell or field codes would take are escaped.
      {R"(/opt/My Apps/v$a`n"d%r\el)", "", R"(Exec="/opt/My Apps/v\\$a\\`n\\"d%%r\\\\el")",
       R"(TryExec=/opt/My Apps/v$a`n"d%r\\el)", "Path=" + cwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    UseProgram(c.program, c.data);
    told_.clear();
    ASSERT_OK(SetEnabled(true));
    EXPECT_EQ(State(), "on");
    std::string text = ReadFileOrEmpty(entry());
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Vandrel\n")) << text;
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.try_exec_line + "\n"), std::string::npos) << text;
    if (c.path_line.empty()) {
      EXPECT_EQ(text.find("\nPath="), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\n" + c.path_line + "\n"), std::string::npos) << text;
    }
    EXPECT_OK(util::RunAndWait({"desktop-file-validate", entry()}));

    ASSERT_OK(SetEnabled(false));
    EXPECT_EQ(State(), "off");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    ASSERT_OK(SetEnabled(false));  // nothing left to remove
    EXPECT_EQ(told_, (std::vector<bool>{true, false, false}));
  }
}

TEST_F(AutostartTest, FailuresLeaveTheStateAsItWas) {
  // A program path with a line break cannot be written into an entry.
  UseProgram("/opt/odd\nname/vandrel", "/usr/share/vandrel");
  EXPECT_FALSE(SetEnabled(true).has_value());
  EXPECT_FALSE(std::filesystem::exists(entry()));

  // The configuration folder is a file: the entry cannot be written.
  UseProgram("/usr/bin/vandrel", "/usr/share/vandrel");
  testing::WriteFile(dir_.Sub("config"), "");
  EXPECT_FALSE(SetEnabled(true).has_value());
  EXPECT_TRUE(told_.empty());
}

TEST_F(AutostartTest, Requests) {
  UseProgram("/usr/bin/vandrel", "/usr/share/vandrel");
  EXPECT_EQ(Answer(JsonRetrieve("{}")), R"({"enabled":false})");
  EXPECT_EQ(Answer(JsonUpdate(R"({"enabled":true})")), R"({"enabled":true})");
  EXPECT_EQ(Answer(JsonRetrieve("{}")), R"({"enabled":true})");
  // A request without a clear switch changes nothing.
  for (const char* bad :
       {"{}", R"({"enabled":null})", R"({"enabled":"no"})", R"({"enabled":0})", "[]", ""}) {
    EXPECT_FALSE(JsonUpdate(bad).has_value()) << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_EQ(Answer(JsonUpdate(R"({"Enabled":false})")), R"({"enabled":false})");
  EXPECT_EQ(Answer(JsonRetrieve("{}")), R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

}  // namespace
}  // namespace vandrel::autostart
