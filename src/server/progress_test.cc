#include "server/progress.h"

#include <gtest/gtest.h>

#include <chrono>

#include "server/hub.h"
#include "util/json.h"

namespace vandrel::server {
namespace {

struct Message {
  uint64_t transactionNr = 1;
  std::string message;
  importProgress progress;
  VANDREL_JSON_FIELDS(Message, transactionNr, message, progress)
};

// The progress messages a browser receives up to the one that says its job finished.
std::vector<Message> ReceivedUntilFinished(SendQueue& queue) {
  std::vector<Message> out;
  while (out.empty() || !out.back().progress.finished) {
    auto text = queue.Pop();
    if (!text) break;
    Message m;
    EXPECT_TRUE(util::DecodeJson(*text, m).has_value()) << *text;
    out.push_back(std::move(m));
  }
  return out;
}

TEST(ProgressJob, TellsFewTimesASecondAndAlwaysTheEnd) {
  wsHub.Start();
  auto browser = std::make_shared<SendQueue>(100000);
  wsHub.Add(browser);
  auto start = std::chrono::steady_clock::now();
  {
    ProgressJob job("import");
    job.Found(1000);
    for (int i = 0; i < 940; ++i) job.Imported(i % 2 ? "Trips/Alps" : "Trips");
    for (int i = 0; i < 60; ++i)
      job.Failed("Trips/bad" + std::to_string(i) + ".jpg", util::Error("refused"));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  { ProgressJob nothing("import"); }  // found nothing: says nothing
  std::vector<Message> got = ReceivedUntilFinished(*browser);
  wsHub.Broadcast("after");
  EXPECT_EQ(browser->Pop(), "after");
  wsHub.Remove(browser);
  wsHub.Stop();

  // Besides the first and the last, one message for each quarter second the job took.
  size_t bound = 2 + static_cast<size_t>(elapsed / std::chrono::milliseconds(250));
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), bound);
  EXPECT_EQ(got.front().progress.found, 1000);
  for (const auto& m : got) {
    EXPECT_EQ((std::pair{m.transactionNr, m.message}),
              (std::pair{uint64_t{0}, std::string("IMPORT_PROGRESS")}));
    EXPECT_EQ(m.progress.job, got.front().progress.job);
  }
  const importProgress& last = got.back().progress;
  EXPECT_TRUE(last.finished);
  EXPECT_EQ((std::vector<int64_t>{last.found, last.done, last.failed}),
            (std::vector<int64_t>{1000, 1000, 60}));
  EXPECT_EQ(last.folder, "Trips/Alps");
  ASSERT_EQ(last.failures.size(), ProgressJob::kListedFailures);
  EXPECT_EQ(last.failures.front().path, "Trips/bad0.jpg");
  EXPECT_EQ(last.failures.front().reason, "refused");
}

// Files still being written when a walk looks are counted as waiting; a later walk finds them.
// The job ends only when told, however many walks it spans.
TEST(ProgressJob, CountsFilesStillArrivingUntilTheyAreFound) {
  wsHub.Start();
  auto browser = std::make_shared<SendQueue>(1000);
  wsHub.Add(browser);
  {
    ProgressJob job("import");
    job.Waiting(5);  // the first walk: every file is still being copied in
    job.Found(3);
    for (int i = 0; i < 3; ++i) job.Imported("Scans");
    job.Waiting(2);
    job.Found(2);
    for (int i = 0; i < 2; ++i) job.Imported("Scans");
    job.Waiting(0);
  }
  std::vector<Message> got = ReceivedUntilFinished(*browser);
  wsHub.Remove(browser);
  wsHub.Stop();

  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ((std::pair{got.front().progress.found, got.front().progress.waiting}),
            (std::pair{int64_t{0}, int64_t{5}}));
  for (size_t i = 0; i < got.size(); ++i) {
    // Never more than the files there are, and finished only at the end.
    EXPECT_LE(got[i].progress.found + got[i].progress.waiting, 5);
    EXPECT_EQ(got[i].progress.finished, i + 1 == got.size());
  }
  const importProgress& last = got.back().progress;
  EXPECT_EQ((std::vector<int64_t>{last.found, last.done, last.waiting}),
            (std::vector<int64_t>{5, 5, 0}));
}

}  // namespace
}  // namespace vandrel::server
