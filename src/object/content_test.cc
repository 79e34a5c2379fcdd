// The content search: any input is a valid query, and the text index follows the objects.
#include "object/content.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "app/config.h"
#include "app/database.h"
#include "index/index.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/fs.h"
#include "util/json.h"

namespace vandrel::object {
namespace {

using util::Json;

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
  }
  void TearDown() override { index::Unload(); }
  // A file object with its text stored as extraction stores it.
  uint64_t Add(const std::string& name, const std::string& text) {
    auto tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    EXPECT_OK(tx.Exec(
        "INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES ('file',?,'txt',1,?,'',1,1,0,0)",
        name, "h" + name));
    uint64_t id = tx.QueryRow("SELECT last_insert_rowid()")->Uint64(0);
    EXPECT_OK(WriteText_tx(tx, id, name, "h" + name, text, TextState::kDone));
    EXPECT_OK(tx.Commit());
    return id;
  }
  std::vector<uint64_t> Found(const std::string& content, const std::string& more = "") {
    Json req = {{"content", content}, {"orderBy", "relevance"}};
    if (!more.empty()) req.update(*util::ParseJson(more));
    auto answer = JsonRetrieve(*db_, util::DumpJson(req));
    EXPECT_TRUE(answer.has_value()) << content << ": " << answer.error().message;
    std::vector<uint64_t> ids;
    if (!answer) return ids;
    Json got = *util::ParseJson(*answer);
    for (const auto& o : got["objects"]) ids.push_back(o["id"]);
    return ids;
  }
  // A file object as an upload creates it, its text queued; returns its id.
  uint64_t Upload(const std::string& name, const std::string& text) {
    std::string identifier = "upload-" + name;
    testing::WriteFile(util::JoinPath(app::Path.Get().Temp, identifier), text);
    NewContent content;
    auto tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    auto id = Create_tx(tx,
                        {.method = CreateMethod::kImportUpload,
                         .kind = ObjectKind::kFile,
                         .relPath = "",
                         .name = name,
                         .identifier = identifier,
                         .url = ""},
                        content);
    EXPECT_OK(id);
    EXPECT_OK(tx.Commit());
    content.Committed();
    return id ? *id : 0;
  }
  Json Scalar(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    return row ? Json(row->Int64(0)) : Json();
  }
  testing::TempDir dir_;
  std::optional<util::Db> db_;
};

TEST_F(ContentTest, AnyInputIsAQueryOfPlainWords) {
  uint64_t roof = Add("letter.txt", "The insurance pays for the roof of the house.");
  uint64_t invoice = Add("invoice.txt", "Invoice 4711: name: café NEAR(garage) done");
  uint64_t mail = Add("mail.txt", "An e-mail about the Häuser and a rooftop garden.");
  using Ids = std::vector<uint64_t>;
  struct Case {
    std::string input;
    Ids want;  // by relevance; a single hit or a set sorted
  };
  const Case cases[] = {
      {"roof", {roof}},
      {"ROOF", {roof}},
      {"roof*", {}},  // sorted below
      {"\"the roof\"", {roof}},
      {"\"roof the\"", {}},
      {"roof -insurance", {}},
      {"-insurance roof*", {mail}},
      {"name:café", {invoice}},
      {"cafe", {invoice}},
      {"hauser", {mail}},
      {"NEAR(garage", {invoice}},
      {"roof)", {roof}},
      {"(((", {roof, invoice, mail}},
      {"*", {roof, invoice, mail}},
      {"-", {roof, invoice, mail}},
      {"\"", {roof, invoice, mail}},
      {"\"unbalanced roof", {}},
      {"\"the roof", {roof}},
      {"e-mail", {mail}},
      {"4711", {invoice}},
      {"roof\x01\x7f\t", {roof}},
      {"AND OR NOT", {}},
      {"'; DROP TABLE object; --", {}},
      {std::string(10000, 'x'), {}},
      {std::string(5000, '"') + "roof", {roof}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> got = Found(c.input);
    if (c.input == "roof*") {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (Ids{roof, mail})) << c.input;
      continue;
    }
    if (c.want.size() > 1) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.input.substr(0, 40);
  }
  // A search of only excluded words keeps the objects without them.
  std::vector<uint64_t> got = Found("-roof");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Ids{invoice, mail}));
  // Thousands of words stay a query.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_EQ(Found(many), Ids{});
}

TEST_F(ContentTest, RelevanceWeighsTheNameAndSnippetsMarkTheWords) {
  uint64_t text = Add("notes.txt", "budget budget budget in the text");
  uint64_t named = Add("budget.txt", "something else entirely, and a budget");
  Add("other.txt", "nothing of the kind");
  EXPECT_EQ(Found("budget"), (std::vector<uint64_t>{named, text}));
  auto answer = JsonRetrieve(*db_, R"({"content":"\"the text\"","limit":10})");
  ASSERT_TRUE(answer.has_value());
  Json o = (*util::ParseJson(*answer))["objects"][0];
  EXPECT_EQ(o["snippet"]["text"], "budget budget budget in the text");
  EXPECT_EQ(util::DumpJson(o["snippet"]["matches"]), "[[24,8]]");
  // A name that is no UTF-8: the marks fall on the word in the name as the answer sends it.
  Add("\xf5\xf5\xf5target", "words of another kind");
  answer = JsonRetrieve(*db_, R"({"content":"target","limit":10})");
  ASSERT_TRUE(answer.has_value());
  o = (*util::ParseJson(*answer))["objects"][0];
  EXPECT_EQ(o["snippet"]["text"], "\ufffd\ufffd\ufffdtarget");
  EXPECT_EQ(util::DumpJson(o["snippet"]["matches"]), "[[3,6]]");
  // Without words to find, the answer keeps its shape.
  answer = JsonRetrieve(*db_, R"({"limit":10})");
  EXPECT_FALSE((*util::ParseJson(*answer))["objects"][0].contains("snippet"));
}

// A last word still being typed finds the words it begins, yet a text holding it whole ranks
// before them, however often they occur. From the index and the statements.
TEST_F(ContentTest, WholeWordsRankBeforeWordBeginnings) {
  uint64_t longer = Add("macros.txt", "footnote textsuperscript textsuperscript textsuperscript");
  uint64_t whole = Add("manual.txt", "a long manual of many words, where footnote texts appear");
  uint64_t named = Add("footnote texts.txt", "nothing else");
  index::Load(app::Path.Get().Database);
  ASSERT_TRUE(index::WaitUntilReady(app::Path.Get().Database));
  for (bool from_index : {true, false}) {
    RetrieveOptions options;
    options.from_index = from_index;
    for (const char* alsoFilename : {"", "footnote texts"}) {
      Json req = {{"content", "footnote texts*"}, {"orderBy", "relevance"}};
      if (*alsoFilename != 0) req["alsoFilename"] = alsoFilename;
      auto answer = JsonRetrieve(*db_, util::DumpJson(req), options);
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      Json got = *util::ParseJson(*answer);
      std::vector<uint64_t> ids;
      for (const auto& o : got["objects"]) ids.push_back(o["id"]);
      EXPECT_EQ(ids, (std::vector<uint64_t>{named, whole, longer}))
          << (from_index ? "index " : "statements ") << alsoFilename;
    }
  }
}

// Names that hold the typed text inside a word join the word matches: after them by relevance,
// without a snippet; filters, counts and tags apply to both. From the index and the statements.
TEST_F(ContentTest, NamesHoldingTheTextJoinTheWordMatches) {
  uint64_t text = Add("notes.txt", "the invoice for march");
  uint64_t named = Add("Reinvoiced.txt", "nothing of the kind");
  uint64_t both = Add("invoice-2024.txt", "paid");
  uint64_t other = Add("other.txt", "nothing");
  ASSERT_OK(db_->ExecScript(
      fmt::format("INSERT INTO tag (id, name) VALUES (1, 'a'), (2, 'b');"
                  "INSERT INTO objectTag VALUES ({0}, 1), ({1}, 1), ({1}, 2), ({2}, 2);",
                  text, named, other)));
  index::Load(app::Path.Get().Database);
  ASSERT_TRUE(index::WaitUntilReady(app::Path.Get().Database));
  using Ids = std::vector<uint64_t>;
  struct Case {
    std::string request;
    Ids want;  // in order
    int count;
    std::string tags;  // tagsAvailable as [[id,count],...]
    bool snippets = true;
  };
  const Case cases[] = {
      {R"({"content":"invoice*","alsoFilename":"invoice","orderBy":"relevance"})",
       {both, text, named},
       3,
       "[[1,2],[2,1]]"},
      {R"({"content":"invoice*","alsoFilename":"INVOICE","orderBy":"relevance","limit":1,
           "offset":2})",
       {named},
       3,
       "[[1,2],[2,1]]"},
      {R"({"content":"invoice*","alsoFilename":"invoice","orderBy":"filename","orderDir":"desc"})",
       {named, text, both},
       3,
       "[[1,2],[2,1]]"},
      {R"({"content":"invoice*","alsoFilename":"invoice","orderBy":"relevance","tagIdsAnd":[1]})",
       {text, named},
       2,
       "[[2,1]]"},
      {R"({"content":"invoice*","alsoFilename":"invoice","justCount":true})", {}, 3, "[]", false},
      {R"({"content":"invoice*","orderBy":"relevance"})", {both, text}, 2, "[[1,1]]"},
      // Only excluded words: the objects without them, or with the name.
      {R"({"content":"-nothing","alsoFilename":"einv"})",
       {text, named, both},
       3,
       "[[1,2],[2,1]]",
       false},
  };
  for (bool from_index : {true, false}) {
    RetrieveOptions options;
    options.from_index = from_index;
    for (const auto& c : cases) {
      std::string where = c.request + (from_index ? " (index)" : " (statements)");
      auto answer = JsonRetrieve(*db_, c.request, options);
      ASSERT_TRUE(answer.has_value()) << where << ": " << answer.error().message;
      Json got = *util::ParseJson(*answer);
      Ids ids;
      for (const auto& o : got["objects"]) {
        ids.push_back(o["id"]);
        // A snippet exactly where the words matched.
        ASSERT_EQ(o.contains("snippet"), c.snippets) << where;
        if (c.snippets) {
          EXPECT_EQ(o["snippet"].is_null(), o["id"] == named) << where;
        }
      }
      EXPECT_EQ(ids, c.want) << where;
      EXPECT_EQ(got["objectCount"], c.count) << where;
      Json tags = Json::array();
      for (const auto& t : got["tagsAvailable"]) tags.push_back({t["id"], t["count"]});
      EXPECT_EQ(util::DumpJson(tags), c.tags) << where;
    }
  }
  for (const char* bad :
       {R"({"content":"invoice","alsoFilename":5})",
        R"({"content":"invoice","alsoFilename":["invoice"]})", R"({"alsoFilename":"invoice"})"}) {
    EXPECT_FALSE(JsonRetrieve(*db_, bad).has_value()) << bad;
  }
}

// alsoFilename finds the names that hold the typed text as it stands: '%', '_' and '\' are
// characters like any other, while `filename` keeps LIKE's wildcards. The same answer from the
// statements and from the index, through each of its ways to read names.
TEST_F(ContentTest, AlsoFilenameTakesTheTextAsItStands) {
  uint64_t img = Add("IMG_0001", "photo");
  uint64_t imgx = Add("IMGX0001", "photo");
  uint64_t percent = Add("100% done", "photo");
  uint64_t slash = Add("a\\b_c", "photo");
  Add("plain", "photo");
  using Ids = std::vector<uint64_t>;
  struct Case {
    std::string typed;
    Ids want;  // by name
  };
  const Case cases[] = {
      {"IMG_0001", {img}}, {"img_0001", {img}}, {"_", {slash, img}}, {"%", {percent}},
      {"0%", {percent}},   {"G_0", {img}},      {"\\", {slash}},     {"a\\b", {slash}},
      {"\\b_", {slash}},   {"IMG%0001", {}},    {"%_", {}},          {"MG_00", {img}},
  };
  auto found = [&](const std::string& request, const RetrieveOptions& options) {
    auto answer = JsonRetrieve(*db_, request, options);
    EXPECT_TRUE(answer.has_value()) << request << ": " << answer.error().message;
    Ids ids;
    if (!answer) return ids;
    Json got = *util::ParseJson(*answer);
    for (const auto& o : got["objects"]) ids.push_back(o["id"]);
    return ids;
  };
  const std::string store = app::Path.Get().Database;
  for (const char* way : {"statements", "index, names row by row", "index, name search"}) {
    RetrieveOptions options;
    options.from_index = way != std::string("statements");
    if (options.from_index) {
      index::Load(store, {.few_names = way == std::string("index, name search") ? 0u : 1000u});
      ASSERT_TRUE(index::WaitUntilReady(store));
    }
    for (const auto& c : cases) {
      Json req = {{"content", "nowhere"},
                  {"alsoFilename", c.typed},
                  {"orderBy", "filename"},
                  {"orderDir", "asc"}};
      EXPECT_EQ(found(util::DumpJson(req), options), c.want) << c.typed << " (" << way << ")";
      // Twice: the index remembers its last name searches.
      EXPECT_EQ(found(util::DumpJson(req), options), c.want) << c.typed << " (" << way << ")";
    }
    // The name search while typing keeps LIKE's wildcards.
    EXPECT_EQ(found(R"({"filename":"IMG_0001","orderBy":"filename","orderDir":"asc"})", options),
              (Ids{img, imgx}))
        << way;
  }
}

// Another program (with none of this program's SQL functions) changes objects and tags: every
// write succeeds, and the content search follows at once, the index equal to its texts.
TEST_F(ContentTest, ChangesByAnotherProgramReachTheSearch) {
  uint64_t gone = Add("gone.txt", "walrus");
  uint64_t renamed = Add("before.txt", "walrus");
  uint64_t changed = Add("changed.txt", "walrus narwhal");
  uint64_t kept = Add("kept.txt", "walrus");
  const std::string store = app::Path.Get().Database;
  index::Load(store);
  ASSERT_TRUE(index::WaitUntilReady(store));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // As Python's sqlite3 and the shell do: the program's own connections may hold a lock a moment.
  sqlite3_busy_timeout(other, 5000);
  const std::string writes[] = {
      fmt::format("DELETE FROM objectEvent WHERE objectId = {0}; DELETE FROM object WHERE id = {0}",
                  gone),
      fmt::format("UPDATE object SET name = 'after.txt' WHERE id = {}", renamed),
      fmt::format("UPDATE object SET hash = 'another', size = 2 WHERE id = {}", changed),
      "INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,created,"
      "trashed) VALUES ('file','walrus too','txt',1,'x','',1,1,0,0)",
      "UPDATE object SET trashed = 1, name = 'walrus three' WHERE name = 'walrus too'",
      "INSERT INTO tag (name) VALUES ('sea')",
      fmt::format("INSERT INTO objectTag (objectId, tagId) SELECT {}, id FROM tag", kept),
      "UPDATE tag SET name = 'ocean'",
      "DELETE FROM objectTag; DELETE FROM tag",
      "DELETE FROM object WHERE name = 'walrus three'",
  };
  for (const std::string& sql : writes) {
    char* err = nullptr;
    int rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err != nullptr ? err : "");
    sqlite3_free(err);
  }
  sqlite3_close(other);
  std::vector<uint64_t> walrus = Found("walrus");
  std::sort(walrus.begin(), walrus.end());
  EXPECT_EQ(walrus, (std::vector<uint64_t>{renamed, kept}));
  EXPECT_EQ(Found("after"), std::vector<uint64_t>{renamed});
  EXPECT_EQ(Found("before"), std::vector<uint64_t>{});
  EXPECT_EQ(Found("narwhal"), std::vector<uint64_t>{});
  EXPECT_EQ(Found("gone"), std::vector<uint64_t>{});
  // The new content waits for its own text; nothing is left to bring in line.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue WHERE id = " + std::to_string(changed)), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textStale"), 0);
  EXPECT_EQ(db_->QueryRow("SELECT group_concat(id) FROM ( SELECT id FROM textData ORDER BY id )")
                ->Text(0),
            fmt::format("{},{}", renamed, kept));
  EXPECT_OK(db_->Exec("INSERT INTO textIndex (textIndex, rank) VALUES ('integrity-check', 1)"));
}

TEST(ContentSnippet, PositionsAreUtf16UnitsOfTheTextAsSent) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    util::Excerpt excerpt;
    std::string matches;
    std::string text{};  // as sent, when it differs
  };
  const Case cases[] = {
      {{"a b", {{2, 1}}}, "[[2,1]]"},
      {{"\xc3\xa9t\xc3\xa9 caf\xc3\xa9", {{6, 5}}}, "[[4,4]]"},
      // A character beyond the basic plane is two units.
      {{"\xf0\x9f\x98\x80 x y", {{5, 1}, {7, 1}}}, "[[3,1],[5,1]]"},
      {{"plain", {{0, 0}}}, "[]"},
      // Bytes that are no UTF-8 are sent replaced, one unit per stretch, and counted so.
      {{"\xf5\xf5\xf5target", {{3, 6}}}, "[[3,6]]", fffd + fffd + fffd + "target"},
      {{"\xf0\x9f\x98 target \xe2\x82", {{4, 6}}}, "[[2,6]]", fffd + " target " + fffd},
      {{"\xe0\x80\x80 \xf0\x9f\x98\x80 word", {{9, 4}}},
       "[[7,4]]",
       fffd + fffd + fffd + " \xf0\x9f\x98\x80 word"},
  };
  for (const auto& c : cases) {
    Snippet s = SnippetFromExcerpt(c.excerpt);
    EXPECT_EQ(s.text, c.text.empty() ? c.excerpt.text : c.text);
    EXPECT_EQ(util::DumpJson(*util::ParseJson(*util::EncodeJson(s.matches))), c.matches);
    // The answer sends the text as it stands.
    EXPECT_EQ(util::ParseJson(*util::EncodeJson(s))->at("text"), s.text);
  }
}

TEST(ContentRankedPage, ByRankThenIdAmongTheGivenWithinTheWindow) {
  // Ids by id with their ranks; 3 and 5 tie.
  const std::vector<uint64_t> ids = {2, 3, 5, 8, 9};
  const std::vector<double> ranks = {-1.0, -3.0, -3.0, -0.5, -2.0};
  const std::vector<uint64_t> among = {2, 5, 7, 9};  // 7 is no match
  struct Case {
    const std::vector<uint64_t>* among;
    uint64_t skip, take;
    std::vector<uint64_t> page;
  };
  const Case cases[] = {
      {nullptr, 0, 100, {3, 5, 9, 2, 8}},
      {nullptr, 1, 2, {5, 9}},
      {nullptr, 4, UINT64_MAX, {8}},
      {nullptr, 5, 10, {}},
      {nullptr, 0, 0, {}},
      {&among, 0, 100, {5, 9, 2}},
      {&among, 2, 1, {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RankedPage(ids, ranks, c.among, c.skip, c.take), c.page)
        << (c.among ? "among " : "") << c.skip << " " << c.take;
  }
}

TEST_F(ContentTest, TheIndexFollowsTheObjectsInTheirTransaction) {
  // FTS5's own check of every indexed row against the texts it reads through textContent.
  auto index_matches_texts = [&] {
    return db_->Exec("INSERT INTO textIndex (textIndex, rank) VALUES ('integrity-check', 1)");
  };
  uint64_t id = Add("report.txt", "quarterly figures");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue"), 0);
  // A second text of the same object replaces the first.
  {
    auto tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    ASSERT_OK(WriteText_tx(tx, id, "report.txt", "hreport.txt", "quarterly figures again",
                           TextState::kTruncated));
    ASSERT_OK(tx.Commit());
  }
  EXPECT_EQ(Found("again"), std::vector<uint64_t>{id});
  EXPECT_OK(index_matches_texts());
  // A rename renames.
  ASSERT_OK(db_->Exec("UPDATE object SET name = 'summary.txt' WHERE id = ?", id));
  EXPECT_EQ(Found("summary"), std::vector<uint64_t>{id});
  EXPECT_EQ(Found("report"), std::vector<uint64_t>{});
  EXPECT_OK(index_matches_texts());
  // A new content drops the old text at once and waits for its own, also when the same
  // statement renames.
  ASSERT_OK(db_->Exec("UPDATE object SET hash = 'other', name = 'final.txt' WHERE id = ?", id));
  EXPECT_EQ(Found("quarterly"), std::vector<uint64_t>{});
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue WHERE id = " + std::to_string(id)), 1);
  EXPECT_OK(index_matches_texts());
  // A new object waits too; a deleted one leaves nothing behind.
  uint64_t other = Add("other.txt", "quarterly");
  uint64_t kept = Add("kept.txt", "quarterly");
  ASSERT_OK(db_->Exec("DELETE FROM objectEvent WHERE objectId = ?", other));
  ASSERT_OK(db_->Exec("DELETE FROM object WHERE id = ?", other));
  EXPECT_EQ(Found("quarterly"), std::vector<uint64_t>{kept});
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textSource WHERE id = " + std::to_string(other)), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textData WHERE id = " + std::to_string(other)), 0);
  EXPECT_OK(index_matches_texts());
  ASSERT_OK(db_->Exec(
      "INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,created,"
      "trashed) VALUES ('file','new','txt',1,'x','',1,1,0,0)"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue"), 2);
}

// A text the store refuses pass after pass is read again only as often as the passes allow;
// its content is then recorded as failed instead of being read for ever.
TEST_F(ContentTest, ATextThatCannotBeStoredIsGivenUpAfterItsAttempts) {
  Upload("words.txt", "some words");
  ASSERT_OK(db_->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON textData BEGIN SELECT RAISE(ABORT, 'no room'); END"));
  TextPassOptions options;
  TextPassState state;
  for (int pass = 0; pass < options.store_attempts; ++pass) {
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textFailed"), 0) << pass;
    ASSERT_OK(ExtractWaitingText(*db_, {}, options, state, nullptr));
  }
  auto failed = db_->QueryRow("SELECT reason FROM textFailed");
  ASSERT_OK(failed);
  EXPECT_EQ(failed->Text(0), "its text could not be stored: no room");
  // Once the store takes writes again, the failure is stored and nothing waits.
  ASSERT_OK(db_->Exec("DROP TRIGGER refuse"));
  ASSERT_OK(ExtractWaitingText(*db_, {}, options, state, nullptr));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue"), 0);
  EXPECT_EQ(Scalar("SELECT state FROM textSource"), static_cast<int>(TextState::kFailed));
}

// What a pass reports; `between` runs once, after its first file, while the pass goes on.
class PassCounts : public ImportObserver {
 public:
  void Found(int64_t files) override { found += files; }
  void Imported(const std::string&) override { Done(); }
  void Failed(const std::string&, const util::Error&) override { Done(); }

  std::function<void()> between;
  int64_t found = 0;
  int64_t done = 0;
  int64_t most_over = 0;  // the most that done ever exceeded found by

 private:
  void Done() {
    ++done;
    most_over = std::max(most_over, done - found);
    if (between) std::exchange(between, nullptr)();
  }
};

// Files queued while a pass runs are counted in its total when it reaches them; one queued
// behind it waits for the next pass, which counts it then.
TEST_F(ContentTest, FilesQueuedDuringAPassCountInItsTotal) {
  uint64_t first = Upload("a1.txt", "first words");
  Upload("a2.txt", "second words");
  Upload("a3.txt", "third words");
  PassCounts pass;
  pass.between = [&] {
    for (int i = 0; i < 4; ++i) Upload(fmt::format("b{}.txt", i), "words that came later");
    ASSERT_OK(db_->Exec("INSERT INTO textQueue (id) VALUES (?)", first));
  };
  TextPassState state;
  auto done = ExtractWaitingText(*db_, {}, {}, state, &pass);
  ASSERT_OK(done);
  EXPECT_EQ(*done, 7);
  EXPECT_EQ(pass.found, 7);
  EXPECT_EQ(pass.done, 7);
  EXPECT_EQ(pass.most_over, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue"), 1);

  PassCounts next;
  done = ExtractWaitingText(*db_, {}, {}, state, &next);
  ASSERT_OK(done);
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(next.found, 1);
  EXPECT_EQ(next.done, 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM textQueue"), 0);
}

}  // namespace
}  // namespace vandrel::object
