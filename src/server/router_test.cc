/*
 * Passes JSON text straight to wsRequest and checks the answer, so no socket takes part. Each test
 * gets its own fixture, with a configuration listing one store, "main", and the settings read
 * before the body runs. One test compares whole answer strings, which pins field order too; the
 * others parse the answer and look up single values.
 */
#include <gtest/gtest.h>

#include "app/config.h"
#include "server/server.h"
#include "setting/setting.h"
#include "testing/testing.h"

namespace vandrel::server {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    app::Cfg.Update([](app::cfgType& c) {
      c.instances = {{"main", "a", false}};
      c.instanceActive = "main";
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body.
    ASSERT_OK(setting::Read("*"));
  }
  testing::TempDir dir_;
};

TEST_F(RouterTest, EnvelopeEdgeCases) {
  // An empty or missing request list answers null, not []. The number 2147483648 is one past the
  // 32-bit signed maximum, so the whole envelope is refused with "{}". For these unhandled
  // requests the result is the action plus "D", so an empty action gives just "D".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"transactionNr":7,"requests":[]})", R"({"transactionNr":7,"responses":null})"},
      {R"({"transactionNr":-3})", R"({"transactionNr":-3,"responses":null})"},
      {R"(not json)", "{}"},
      {R"({"transactionNr":2147483648,"requests":[]})", "{}"},
      {R"({"transactionNr":"7"})", "{}"},
      {R"({"transactionNr":1,"requests":[{"ressource":"Object","action":"RETRIEVE","payload":{}},)"
       R"({"ressource":"object","action":"","payload":{}},)"
       R"({"ressource":"object","action":"EXPORT"}]})",
       R"({"transactionNr":1,"responses":[{"ressource":"Object","result":"RETRIEVED","payload":null},)"
       R"({"ressource":"object","result":"D","payload":null},)"
       R"({"ressource":"object","result":"EXPORTED","payload":null}]})"},
  };
  for (const auto& [request, answer] : cases) EXPECT_EQ(wsRequest(request), answer) << request;
}

TEST_F(RouterTest, EachRequestRunsOnItsOwnAndAnswersInOrder) {
  std::string answer = wsRequest(
      R"({"transactionNr":2,"requests":[)"
      R"({"ressource":"setting","action":"UPDATE","payload":{"name":"limit","value":"25"}},)"
      R"({"ressource":"setting","action":"UPDATE","payload":{"name":"appVersion","value":"1"}},)"
      R"({"ressource":"setting","action":"RETRIEVE"},)"
      R"({"ressource":"setting","action":"RETRIEVE","payload":null}]})");
  auto json = util::ParseJson(answer);
  ASSERT_TRUE(json.has_value()) << answer;
  const auto& r = (*json)["responses"];
  // Must be fatal, because the lines below index up to r[3].
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["result"], "UPDATED");
  EXPECT_EQ(r[0]["payload"], util::Json::object());
  EXPECT_EQ(r[1]["result"], "UPDATE_FAIL");
  EXPECT_EQ(r[1]["payload"], util::Json::object());
  EXPECT_EQ(r[2]["result"], "RETRIEVE_FAIL");  // a request without a payload
  // An explicit null payload is accepted, unlike the missing one before it.
  EXPECT_EQ(r[3]["result"], "RETRIEVED");
  // The value was sent as the string "25" and comes back as a number.
  EXPECT_EQ(r[3]["payload"]["settings"]["limit"], 25);  // the first request's change stands
}

TEST_F(RouterTest, CaptionsPassThrough) {
  std::string answer = wsRequest(
      R"({"transactionNr":3,"requests":[{"ressource":"caption","action":"RETRIEVE","payload":{}}]})");
  auto json = util::ParseJson(answer);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["responses"][0]["payload"]["captions"]["Tray"]["quit"], "Quit");
}

}  // namespace
}  // namespace vandrel::server
