/*
 * Checks caption reading, serving and tray decoding against two small files in a temporary store,
 * one valid with a byte-order mark and one cut short. Each test picks a file by setting the
 * language, then goes through the same handler the program uses.
 */
#include "caption/caption.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/database.h"
#include "testing/testing.h"
#include "util/json.h"

namespace vandrel::caption {
namespace {

class CaptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    // Caption files are read relative to the working directory.
    testing::WriteFile(dir_.Sub("texts/bom"),
                       "\xEF\xBB\xBF"
                       R"({"tray":{"appName":"App","quit":"Exit","extra":1},"b":[1]})");
    testing::WriteFile(dir_.Sub("texts/broken"), R"({"Tray":)");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process has left the folder by then.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  void UseLanguage(const std::string& language) {
    app::Stg.Update([&](app::StgType& s) { s.language = language; });
  }
  app::HandlerResult Retrieve() {
    util::Db db = *app::DbInit();
    return JsonRetrieve(db, "{}");
  }
  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(CaptionTest, ServesTheFileAsAJsonValueWithoutByteOrderMark) {
  UseLanguage("bom");
  auto answer = Retrieve();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"captions":{"tray":{"appName":"App","quit":"Exit","extra":1},"b":[1]}})");
  auto tray = DecodeTray(*ReadFromFile());
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->appName, "App");
  EXPECT_EQ(tray->quit, "Exit");
  // The file has no such member, so the field keeps its default, which is empty here and a full
  // text for startAtLogin below.
  EXPECT_EQ(tray->openApp, "");
  EXPECT_EQ(tray->startAtLogin, "Start Vandrel when I log in");  // older files lack it
}

TEST_F(CaptionTest, MissingBrokenOrEscapingLanguagesFail) {
  for (const char* language : {"missing", "broken", "../texts/bom", "", ".hidden"}) {
    UseLanguage(language);
    // "missing" has no file and "broken" is not valid JSON. "../texts/bom" would lead back to a
    // good file, so only the name check makes it fail.
    EXPECT_FALSE(Retrieve().has_value()) << language;
  }
  UseLanguage("broken");
  // Reading succeeds because ReadFromFile does not parse; the error comes from DecodeTray.
  EXPECT_FALSE(DecodeTray(*ReadFromFile()).has_value());
}

}  // namespace
}  // namespace vandrel::caption
