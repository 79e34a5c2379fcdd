/*
 * Tests reading the configuration, choosing a store and laying out its folders, on real files
 * below a temporary folder. Cfg and Path are process-wide, so the fixture resets both before a
 * test and puts the configuration and log thresholds back after it. Tests that prepare a store
 * first list it with UseInstances, call InstancePrepare and then compare Path, Cfg and the disk.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testing.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::app {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg.Set(DefaultConfig());
    // Data stays empty, so templates are read relative to the working directory; tests that create
    // a database from the template need it to hold templates/store.db.
    pathType p;
    p.Work = dir_.Sub("work");
    p.Exec = dir_.Sub("exec");
    Path.Set(p);
  }
  void TearDown() override {
    Cfg.Set(DefaultConfig());
    util::SetLogThresholds(util::DefaultLogLevels());
  }
  // Clears the active name too, so that a later check of it shows what InstancePrepare did, not
  // what an earlier case left.
  void UseInstances(std::vector<instanceType> instances) {
    Cfg.Update([&](cfgType& c) {
      c.instances = std::move(instances);
      c.instanceActive = "";
    });
  }
  TempDir dir_;
};

TEST_F(ConfigTest, ReadsWithByteOrderMarkAndMergesLogLevels) {
  WriteFile(dir_.Sub("config.json"),
            "\xEF\xBB\xBF"
            R"({"instanceActive":"main","instances":[{"name":"main","path":"p"}],)"
            R"("logLevel":{"import":3},"webPort":8080,"other":true})");
  ASSERT_OK(ReadConfigurationFile(dir_.Sub("config.json")));
  cfgType cfg = Cfg.Get();
  EXPECT_EQ(cfg.webPort, 8080u);
  ASSERT_EQ(cfg.instances.size(), 1u);
  EXPECT_EQ(cfg.instances[0].path, "p");
  EXPECT_FALSE(cfg.instances[0].relative);
  EXPECT_EQ(cfg.logLevel["import"], 3u);
  EXPECT_EQ(cfg.logLevel["webServer"], 1u);
  // "import" took the file's value, and the seven other default levels outlived the merge.
  EXPECT_EQ(cfg.logLevel.size(), 8u);
}

TEST_F(ConfigTest, RefusesUnreadableOrMistypedFiles) {
  WriteFile(dir_.Sub("negative.json"), R"({"webPort":-1})");
  WriteFile(dir_.Sub("broken.json"), R"({"webPort":)");
  // One file has a negative number for an unsigned field, one ends in the middle of the JSON, and
  // one does not exist.
  for (const char* name : {"negative.json", "broken.json", "missing.json"}) {
    EXPECT_FALSE(ReadConfigurationFile(dir_.Sub(name)).has_value()) << name;
  }
  EXPECT_EQ(Cfg.Get().webPort, 0u);
}

TEST_F(ConfigTest, InstancePrepareSelectsAndResolvesTheStorePath) {
  // The home directory is looked up once per process; point it into the test's folder.
  setenv("HOME", dir_.Sub("home").c_str(), 1);
  // The expectations build on the home directory the process really uses, because an earlier
  // lookup may have settled it before setenv ran.
  auto home = util::GetHomeDir();
  ASSERT_TRUE(home.has_value());
  // The cases cover an empty name taking the first store, a duplicate name taking the first match,
  // a path relative to Exec, and the placeholder. In the last, with home "/t/h", the path expands
  // to "/t/h/../h/vandrel-test-{HOMEDIR}" and cleans to "/t/h/vandrel-test-{HOMEDIR}": the second
  // placeholder stays as literal text.
  struct Case {
    std::string name;
    std::vector<instanceType> instances;
    std::string want_active;
    std::string want_instance;
  } cases[] = {
      {"",
       {{"first", dir_.Sub("one"), false}, {"second", dir_.Sub("two"), false}},
       "first",
       dir_.Sub("one")},
      {"twin",
       {{"twin", dir_.Sub("a"), false}, {"twin", dir_.Sub("b"), false}},
       "twin",
       dir_.Sub("a")},
      {"rel", {{"rel", "stores/./main/", true}}, "rel", dir_.Sub("exec/stores/main")},
      {"home",
       {{"home", "{HOMEDIR}/../" + util::BaseName(*home) + "/vandrel-test-{HOMEDIR}", false}},
       "home",
       util::CleanPath(*home + "/vandrel-test-{HOMEDIR}")},
  };
  for (const auto& c : cases) {
    UseInstances(c.instances);
    ASSERT_OK(InstancePrepare(c.name));
    pathType p = Path.Get();
    EXPECT_EQ(Cfg.Get().instanceActive, c.want_active);
    EXPECT_EQ(p.Instance, c.want_instance);
    EXPECT_EQ(p.Database, c.want_instance + "/store.db");
    EXPECT_EQ(p.Files, c.want_instance + "/files");
    EXPECT_EQ(p.Thumbnails, c.want_instance + "/thumbnails");
    EXPECT_EQ(p.Export, dir_.Sub("work/export/" + c.want_active));
    EXPECT_EQ(p.Import, dir_.Sub("work/import/" + c.want_active));
    EXPECT_EQ(p.Temp, dir_.Sub("work/temp/" + c.want_active));
    for (const auto& d : {p.Files, p.Thumbnails, p.Export, p.Import, p.Temp}) {
      EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(p.Database));
  }
  // The home directory may lie outside dir_, so this store is removed by hand.
  std::filesystem::remove_all(util::CleanPath(*home + "/vandrel-test-{HOMEDIR}"));
}

TEST_F(ConfigTest, InstancePrepareKeepsAnExistingDatabase) {
  UseInstances({{"main", dir_.Sub("store"), false}});
  // Four bytes that are no database are enough, as preparing a store checks that the file exists
  // but does not open it.
  WriteFile(dir_.Sub("store/store.db"), "mine");
  ASSERT_OK(InstancePrepare("main"));
  EXPECT_EQ(ReadFileOrEmpty(dir_.Sub("store/store.db")), "mine");
}

TEST_F(ConfigTest, InstancePrepareFailures) {
  UseInstances({});
  EXPECT_FALSE(InstancePrepare("").has_value());

  UseInstances({{"main", dir_.Sub("store"), false}});
  // A marker value: the lookup fails on the capital letter before InstancePrepare touches Path, so
  // the marker must survive.
  Path.Update([](pathType& p) { p.Instance = "unchanged"; });
  EXPECT_EQ(InstancePrepare("Main").error().message, "instance 'Main' not found");
  EXPECT_EQ(Path.Get().Instance, "unchanged");
  EXPECT_EQ(Cfg.Get().instanceActive, "");

  // A store folder that cannot be made: Path holds the new store's paths, the active name not.
  WriteFile(dir_.Sub("blocker"), "");
  // The parent is a plain file, so the first CheckCreateDir fails. By then Path has the resolved
  // store paths, while the step that sets the active name is not reached.
  UseInstances({{"blocked", dir_.Sub("blocker/store"), false}});
  ::testing::internal::CaptureStdout();
  auto st = InstancePrepare("blocked");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(Path.Get().Instance, dir_.Sub("blocker/store"));
  EXPECT_EQ(Cfg.Get().instanceActive, "");
  // InstancePrepare logs nothing itself; the line comes from the helper that failed to create the
  // folder.
  EXPECT_NE(out.find("ERROR application: unexpected error"), std::string::npos) << out;
}

TEST_F(ConfigTest, AnInstalledProgramReadsItsOwnDataFolder) {
  // A program in a build folder has no data folder beside it; a file of that name is none.
  std::filesystem::create_directories(dir_.Sub("build"));
  WriteFile(dir_.Sub("odd/share/vandrel"), "");
  std::filesystem::create_directories(dir_.Sub("odd/bin"));
  // In turn: no such folder next to the program's, a plain file where the folder should be, and a
  // program folder that does not exist.
  for (const char* exec_dir : {"build", "odd/bin", "missing/bin"}) {
    EXPECT_EQ(FindDataDir(dir_.Sub(exec_dir)), "") << exec_dir;
  }
  EXPECT_EQ(DataFile("templates/store.db"), "templates/store.db");

  // Installed: the new store's database is made from the installed template.
  WriteFile(dir_.Sub("usr/share/vandrel/templates/store.db"), "installed template");
  std::filesystem::create_directories(dir_.Sub("usr/bin"));
  std::string data = FindDataDir(dir_.Sub("usr/bin"));
  EXPECT_EQ(data, dir_.Sub("usr/share/vandrel"));
  // Must precede InstancePrepare, which looks the template up through Data when it creates the
  // database.
  Path.Update([&](pathType& p) { p.Data = data; });
  UseInstances({{"main", dir_.Sub("store"), false}});
  ASSERT_OK(InstancePrepare("main"));
  EXPECT_EQ(ReadFileOrEmpty(dir_.Sub("store/store.db")), "installed template");
}

}  // namespace
}  // namespace vandrel::app
