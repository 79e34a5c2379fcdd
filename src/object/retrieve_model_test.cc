// The retrieval index follows every write. Long random sequences of writes go through the
// system's own write paths; after each, random retrievals are answered once from the index and
// once by the statements, and the two answers must be the same bytes. A failing sequence names
// its seed: VANDREL_MODEL_SEED=<seed> runs it again, VANDREL_MODEL_STEPS=<n> runs a longer one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "index/index.h"
#include "index/testing.h"
#include "object/content.h"
#include "object/object.h"
#include "tag/tag.h"
#include "testing/testing.h"
#include "util/json.h"
#include "util/open.h"

namespace vandrel::object {
namespace {

namespace fs = std::filesystem;
using util::Json;

// A variable that is unset gives `otherwise`; one that is set is read as decimal, and text without
// leading digits reads as 0.
uint64_t EnvNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : otherwise;
}

// Each write step picks its input from the rows now in the database, performs one change and
// returns a text for the failure message. Query builds a random request, Retrieve answers it in
// one of the two ways and Compare sets the answers side by side. A step that finds nothing to work
// on falls back to another step, so a sequence can start from an empty store.
class RetrieveModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    app::Stg.Update([](app::StgType& s) {
      s.versions = 3;
      s.versionWait = 0;
    });
    // JsonOpen is called with openWith set; this handler reports success without starting a
    // program.
    util::SetOpenWithHandler([](const std::string&) { return util::Ok(); });
    db_.emplace(*app::DbInit());
    // Every random choice of the fixture is drawn from rng_, so the seed must be set before the
    // first draw. Adding or removing a draw changes all that follow it for the same seed.
    seed_ = EnvNumber("VANDREL_MODEL_SEED", std::random_device{}());
    rng_.seed(seed_);
  }
  // The index and both hooks live outside the fixture, so they are reset here and do not reach the
  // next test.
  void TearDown() override {
    index::Unload();
    index::SetBuildPause(nullptr);
    util::SetOpenWithHandler(nullptr);
  }

  std::string Store() const { return app::Path.Get().Database; }
  // Blocks until the build is over. The test that needs an index still being built calls
  // index::Load itself.
  void LoadIndex() {
    index::Load(Store(), index_);
    ASSERT_TRUE(index::WaitUntilReady(Store()));
  }

  // Yields 0 to n - 1. The check for 0 avoids a division by zero and uses up no draw.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  // The vector must not be empty: Below(0) is 0, and v[0] would then read past the end. That is
  // why the steps test ids.empty() first.
  template <class T>
  const T& Any(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  // Reads the first column as the id, whatever else the statement selects. Any picks by position,
  // so the order of the rows is part of what a seed repeats.
  std::vector<uint64_t> Ids(const std::string& sql) {
    std::vector<uint64_t> ids;
    auto rows = db_->Query(sql);
    while (*rows->Next()) ids.push_back(rows->Uint64(0));
    return ids;
  }
  // Draws with replacement, so an id can come twice, and the list can be empty. With most = 2
  // there are 0, 1 or 2 picks, and none when there is nothing to pick from.
  std::vector<uint64_t> Some(const std::vector<uint64_t>& from, uint64_t most) {
    std::vector<uint64_t> some;
    for (uint64_t n = Below(most + 1); n > 0 && !from.empty(); --n) some.push_back(Any(from));
    return some;
  }
  // Names with ties in every order: few syllables, letters that differ only in case, letters
  // beyond ASCII (one of which folds to an ASCII letter elsewhere), wildcards, their escape
  // character and quotes.
  std::string Name() {
    // Two adjacent literals form one entry where an "e" follows a hex escape: written together,
    // the "e" would be read as another hex digit of the escape.
    static const std::vector<std::string> syllables = {"ba",
                                                       "Ko",
                                                       "ri",
                                                       "mu ",
                                                       "t\xc3\xa9",
                                                       "\xc5\xbf"
                                                       "en",
                                                       "\xe2\x84\xaa",
                                                       "_x",
                                                       "%",
                                                       "\\",
                                                       "\"q",
                                                       "SEN",
                                                       "sen",
                                                       "ab"};
    std::string name;
    for (uint64_t n = 1 + Below(3); n > 0; --n) name += Any(syllables);
    return name;
  }
  std::string Extension() {
    static const std::vector<std::string> exts = {"jpg", "JPG", "png", "txt", "", "Jpg2"};
    return Any(exts);
  }
  std::string Dump(const Json& j) { return util::DumpJson(j); }

  // --- Writes, each through the system's own path; the text says what was done.
  std::string Import() {
    static const std::vector<std::string> folders = {"", "Holiday", "holiday/Beach", "Work",
                                                     "W\xc3\xb6rk/x"};
    // Whether the import accepts the file is not checked here: a refused one is a valid step too,
    // after which both answers must still agree.
    std::string folder = Any(folders);
    std::string ext = Extension();
    // An empty extension drops the dot as well, giving a file name without any extension unless
    // the name holds one.
    std::string file = Name() + (ext.empty() ? "" : "." + ext);
    std::string path = dir_.Sub("import/" + (folder.empty() ? "" : folder + "/") + file);
    // The size falls in one of four bands, 0 to 999, 1024 to 2023, 2048 to 3047 or 3072 to 4071
    // bytes, so both empty files and equal sizes can occur.
    testing::WriteFile(path, std::string(Below(4) * 1024 + Below(1000), 'v'));
    // Only 40 different seconds, 1000000 to 1000039, so that many objects share a date and sorting
    // by date has ties to break.
    SetTime(path, 1000000 + static_cast<int64_t>(Below(40)));
    int64_t deferred = 0;
    (void)ImportFromPath_db(*db_, path, false, deferred, nullptr, import_);
    fs::remove(path);
    return "import " + folder + "/" + file;
  }
  // Builds one request that can change details, tags and trash state together, so several parts of
  // an object may change in a single write.
  std::string Update() {
    auto ids = Ids("SELECT id FROM object");
    if (ids.empty()) return Import();
    auto tags = Ids("SELECT id FROM tag");
    Json req = {{"id", Any(ids)}};
    if (OneIn(3)) {
      req["updateDetails"] = true;
      // The explicit length keeps the zero byte inside the name: 3 + 1 + 3 = 7 bytes. Without it
      // the string would end after "nul".
      req["name"] = OneIn(20) ? std::string("nul\0sen", 7) : Name();
      req["extension"] = Extension();
      req["creationDate"] = 1000000 + Below(40);
      req["url"] = "http://example.invalid/" + std::to_string(Below(10));
    }
    if (OneIn(2)) req["tagIdsAdd"] = Some(tags, 2);
    if (OneIn(3)) {
      // Picks from the tags the object has now, so that a removal usually takes something away.
      // The list may repeat a tag or be empty.
      req["tagIdsRemove"] = Some(Ids("SELECT tagId FROM objectTag WHERE objectId = " +
                                     std::to_string(req["id"].get<uint64_t>())),
                                 2);
    }
    req["createdRemove"] = OneIn(6);
    req["trash"] = OneIn(4);
    // Restore is drawn only when trash is false, so a request does not ask for both at once.
    req["restore"] = !req["trash"].get<bool>() && OneIn(4);
    (void)JsonUpdate(*db_, Dump(req));
    return "object update " + Dump(req);
  }
  std::string Delete() {
    auto ids = Ids("SELECT id FROM object");
    if (ids.empty()) return Import();
    Json req = {{"id", Any(ids)}};
    (void)JsonDelete(*db_, Dump(req));
    return "object delete " + Dump(req);
  }
  std::string Open() {
    auto ids = Ids("SELECT id FROM object");
    if (ids.empty()) return Import();
    Json objects = Json::array();
    // One or two objects under freshly drawn names, not their stored ones; the same id may be
    // listed twice.
    for (uint64_t n = 1 + Below(2); n > 0; --n)
      objects.push_back({{"id", Any(ids)}, {"name", Name()}});
    Json req = {{"Objects", objects}, {"openWith", true}};
    std::string dir;
    (void)JsonOpen(*db_, Dump(req), dir);
    return "object open " + Dump(req);
  }
  // Plays the part of a user who changes an exported copy in another program: it overwrites the
  // file and then has the change taken over.
  std::string EditExport() {
    std::vector<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Sub("export"))) {
      if (e.is_regular_file()) copies.push_back(e.path().string());
    }
    // With no copy exported yet, the step turns into an Open.
    if (copies.empty()) return Open();
    std::string copy = Any(copies);
    testing::WriteFile(copy, std::string(Below(5) * 1024 + Below(1000), 'e'));
    // The times 1000100 to 1000139 lie after every import time, which ends at 1000039, so the
    // edited copy carries a newer date than the imported file had.
    SetTime(copy, 1000100 + static_cast<int64_t>(Below(40)));
    util::Tx tx = *util::Tx::Begin(*db_);
    // The transaction is committed only when the call reports a change that was applied; otherwise
    // it goes out of scope uncommitted.
    if (ApplyIfChanged_tx(tx, copy, {.ignoreVersionWait = true})) (void)tx.Commit();
    return "edit of exported " + copy;
  }
  std::string CreateLink() {
    Json req = {{"method", "new"},
                {"type", "url"},
                {"object", {{"url", "http://example.invalid/" + Name()}}}};
    (void)JsonCreate(*db_, Dump(req));
    return "link " + Dump(req);
  }
  std::string TagChange() {
    auto tags = Ids("SELECT id FROM tag");
    Json req;
    // Without tags only case 0 can run, which keeps Any(tags) off an empty list. Cases 0 and 1
    // return by themselves; the others only fill the request and share the update call after the
    // switch.
    switch (tags.empty() ? 0 : Below(6)) {
      case 0:
        req = {{"name", Name()}};
        (void)tag::JsonCreate(*db_, Dump(req));
        return "tag create " + Dump(req);
      case 1:
        req = {{"id", Any(tags)}};
        (void)tag::JsonDelete(*db_, Dump(req));
        return "tag delete " + Dump(req);
      case 2:
        req = {{"id", Any(tags)}, {"name", Name()}};
        break;
      case 3:
        // The tags to merge are drawn from the full list, so they can include the tag itself,
        // repeat one, or be none at all.
        req = {{"id", Any(tags)}, {"tagIdsMerge", Some(tags, 2)}};
        break;
      case 4:
        req = {{"id", Any(tags)}, {"tagNamesSplitTo", {Name(), Name()}}};
        break;
      default:
        req = {{"tagIdsSelect", Some(tags, 2)}};
    }
    (void)tag::JsonUpdate(*db_, Dump(req));
    return "tag update " + Dump(req);
  }
  // Unlike most steps, which accept a refusal, these calls are expected to succeed.
  std::string CleanUps() {
    EXPECT_OK(object::PruneOpenRecords());
    EXPECT_OK(tag::DeleteUnusedTags());
    return "clean-ups";
  }
  // A change marked in a savepoint that is rolled back, inside a transaction that commits.
  std::string RolledBackSavepoint() {
    auto ids = Ids("SELECT id FROM object");
    if (ids.empty()) return Import();
    uint64_t id = Any(ids);
    // Immediate mode takes the write lock at the start, so the transaction cannot fail later on
    // turning from reader to writer.
    util::Tx tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    EXPECT_OK(tx.Exec("SAVEPOINT s"));
    // The mark is set although the rows end up unchanged: the index must then show the object as
    // it was, not the "ghost" name, the flipped trash state or the lost tags.
    index::MarkObject(tx, id);
    EXPECT_OK(tx.Exec("UPDATE object SET name = 'ghost', trashed = 1 - trashed WHERE id = ?", id));
    EXPECT_OK(tx.Exec("DELETE FROM objectTag WHERE objectId = ?", id));
    // ROLLBACK TO undoes the two changes but leaves the savepoint open; RELEASE then removes it,
    // and the commit has nothing of them left to write.
    EXPECT_OK(tx.Exec("ROLLBACK TO s"));
    EXPECT_OK(tx.Exec("RELEASE s"));
    EXPECT_OK(tx.Commit());
    return "savepoint rolled back for object " + std::to_string(id);
  }
  // A marked change whose COMMIT fails: a deferred reference check refuses it.
  std::string FailedCommit() {
    auto ids = Ids("SELECT id FROM object");
    if (ids.empty()) return Import();
    uint64_t id = Any(ids);
    util::Tx tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    // Has to run inside the transaction, since SQLite resets it at every COMMIT or ROLLBACK.
    // Without it an immediate reference would refuse the insert itself and COMMIT would not be the
    // step that fails.
    EXPECT_OK(tx.Exec("PRAGMA defer_foreign_keys = ON"));
    index::MarkObject(tx, id);
    EXPECT_OK(tx.Exec("UPDATE object SET name = 'ghost', trashed = 1 - trashed WHERE id = ?", id));
    // The open record points to an object id that does not exist, which leaves a broken reference
    // pending until the commit.
    EXPECT_OK(tx.Exec("INSERT INTO objectOpen (objectId, date) VALUES (987654321, 1)"));
    EXPECT_FALSE(tx.Commit().has_value());
    // SQLite keeps the transaction open when COMMIT fails on a deferred reference, so it must be
    // rolled back before the connection can begin another one.
    EXPECT_OK(tx.Rollback());
    return "failed commit for object " + std::to_string(id);
  }

  // The text extraction stores a text for a file object, as the background pass does.
  std::string ExtractText() {
    auto ids = Ids("SELECT id FROM object WHERE type = 'file'");
    if (ids.empty()) return Import();
    uint64_t id = Any(ids);
    std::string text;
    // Zero to five names from the same syllables the content searches use, so that searches find
    // matches; zero gives an empty text that is still stored as done.
    for (uint64_t n = Below(6); n > 0; --n) text += Name() + " ";
    auto tx = util::Tx::Begin(*db_, util::TxMode::kImmediate);
    // Name and hash are read within the transaction that stores the text, so no other writer can
    // change them in between.
    auto row = tx->QueryRow("SELECT name, hash FROM object WHERE id = ?", id);
    EXPECT_OK(WriteText_tx(*tx, id, row->Text(0), row->Text(1), text, TextState::kDone));
    EXPECT_OK(tx->Commit());
    return "text of " + std::to_string(id) + ": " + text;
  }

  // Picks one step by weight and runs it. The weights are relative and need no fixed sum, so a
  // step can be added without adjusting the others.
  std::string Write() {
    using Step = std::string (RetrieveModelTest::*)();
    static const std::vector<std::pair<int, Step>> steps = {
        {30, &RetrieveModelTest::Import},
        {25, &RetrieveModelTest::Update},
        {5, &RetrieveModelTest::Delete},
        {8, &RetrieveModelTest::Open},
        {5, &RetrieveModelTest::EditExport},
        {3, &RetrieveModelTest::CreateLink},
        {18, &RetrieveModelTest::TagChange},
        {2, &RetrieveModelTest::CleanUps},
        {2, &RetrieveModelTest::RolledBackSavepoint},
        {2, &RetrieveModelTest::FailedCommit},
        {15, &RetrieveModelTest::ExtractText},
    };
    int total = 0;
    for (const auto& s : steps) total += s.first;
    // The weights sum to 115, so pick is 0 to 114. A pick of 57 passes Import (57 - 30 = 27) and
    // Update (27 - 25 = 2), and as 2 is below 5 it runs Delete.
    int pick = static_cast<int>(Below(static_cast<uint64_t>(total)));
    for (const auto& [weight, step] : steps) {
      if (pick < weight) return (this->*step)();
      pick -= weight;
    }
    // Not reached, because pick is below the sum of all weights; it satisfies the return type.
    return "";
  }

  // Sets access and modification time to the same whole second. It is a void function of its own
  // because ASSERT_EQ returns without a value, which the steps returning a string could not do.
  static void SetTime(const std::string& path, int64_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }

  // --- Retrievals
  Json Query() {
    auto ids = Ids("SELECT id FROM object");
    // This id is 4294967301. Cut to 32 bits it would become 5, an id that may well exist, so a
    // lossy conversion would show up as a difference.
    ids.push_back((uint64_t{1} << 32) + 5);  // beyond what the index holds
    ids.push_back(999999);
    auto tags = Ids("SELECT id FROM tag");
    tags.push_back(999999);
    // Includes an order that does not exist; the directions below likewise mix letter case and a
    // word that is no direction. Both ways of answering must treat such values alike.
    static const std::vector<std::string> orders = {
        "",           "size",         "type",  "filename", "tagCount",
        "changeDate", "creationDate", "bogus", "relevance"};
    static const std::vector<std::string> contents = {
        "ba",        "ko*", "\"ba ri\"",   "sen -ab", "-ko",
        "t\xc3\xa9", "te",  "NEAR(ba ri)", "*",       "ri ba*"};
    static const std::vector<std::string> dirs = {"ASC", "desc", "Desc", "sideways", ""};
    static const std::vector<std::string> names = {"ba",
                                                   "kor",
                                                   "_",
                                                   "%",
                                                   "SEN",
                                                   "sen",
                                                   "\xc5\xbf"
                                                   "en",
                                                   "ken",
                                                   "\"q",
                                                   "mu k",
                                                   "t\xc3\xa9",
                                                   "t\xc3\x89",
                                                   "o",
                                                   "ab%",
                                                   "\\",
                                                   "%\\_",
                                                   "aB"};
    Json q = Json::object();
    // A list that is asked for can still come out empty, so a filter that is present but empty is
    // covered as well as one left out.
    if (OneIn(6)) q["objectIds"] = Some(ids, 12);
    if (OneIn(3)) q["objectIdsPinned"] = Some(ids, 3);
    if (OneIn(3)) q["tagIdsAnd"] = Some(tags, 2);
    if (OneIn(4)) q["tagIdsNot"] = Some(tags, 2);
    if (OneIn(4)) q["tagIdsOr"] = Some(tags, 3);
    for (const char* flag : {"created", "opened", "trashed", "untagged"}) {
      if (OneIn(6)) q[flag] = true;
    }
    if (OneIn(12)) q["pinned"] = true;
    if (OneIn(8)) q["justCount"] = true;
    if (OneIn(10)) q["getDetails"] = true;
    // Limit is 0 in one of five requests and -1 in one of nine of the rest, otherwise 0 to 11. The
    // tests below rely on 0 listing everything.
    q["limit"] = OneIn(5) ? 0 : OneIn(9) ? -1 : static_cast<int>(Below(12));
    // Small offsets, which can lie beyond the last match, and now and then a negative one.
    q["offset"] = OneIn(3) ? static_cast<int>(Below(10)) : OneIn(15) ? -2 : 0;
    q["orderBy"] = Any(orders);
    q["orderDir"] = Any(dirs);
    for (const char* bound : {"changeFrom", "changeTo", "creationFrom", "creationTo"}) {
      // Bounds of 1000000 to 1000159 cover both the import times and the later edit times. The
      // other value, 2 to the power 63, is one more than a signed 64-bit integer can hold.
      if (OneIn(7)) q[bound] = OneIn(8) ? uint64_t{1} << 63 : 1000000 + Below(160);
    }
    if (OneIn(3)) q["filename"] = Any(names);
    if (OneIn(6)) q["extension"] = OneIn(2) ? "jp" : "G";
    if (OneIn(3)) q["content"] = Any(contents);
    if (q.contains("content") && OneIn(2)) q["alsoFilename"] = Any(names);
    return q;
  }
  // Both ways use the same options except from_index. A failure becomes text as well, so the two
  // must also fail with the same message.
  std::string Retrieve(const std::string& payload, bool from_index) {
    RetrieveOptions options = retrieve_;
    options.from_index = from_index;
    auto answer = JsonRetrieve(*db_, payload, options);
    return answer ? *answer : "failed: " + answer.error().message;
  }
  // Random retrievals answered from the index and by the statements.
  void Compare(int queries, const std::string& after) {
    // The request is turned to text once and sent unchanged to both. The first difference ends the
    // loop; callers wrap the call in ASSERT_NO_FATAL_FAILURE, as the assertion alone would leave
    // only this function.
    for (int i = 0; i < queries; ++i) {
      std::string payload = Dump(Query());
      ASSERT_EQ(Retrieve(payload, true), Retrieve(payload, false))
          << "seed " << seed_ << ", after " << after << ", request " << payload;
    }
  }

  // Declared before db_ because members are destroyed in reverse order: the connection closes
  // while the directory object still exists.
  testing::TempDir dir_;
  std::optional<util::Db> db_;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  // How the index and the retrievals answer, and files written by the test imported at once.
  index::Options index_;
  RetrieveOptions retrieve_;
  ImportOptions import_{.quiet_seconds = 0};
};

// Each way of answering: frequencies summed per object or intersected per tag, names checked row
// by row or through the name search, pages read row by row or in one pass, objects' tag lists
// kept or given up.
struct Ways {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  uint64_t sum_per_object, few_names;
  size_t rows_one_by_one;
  uint32_t list_slots;
};

// GoogleTest finds this by its argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Ways& w, std::ostream* os) { *os << w.name; }

class RetrieveModelWays : public RetrieveModelTest, public ::testing::WithParamInterface<Ways> {
 protected:
  // The base set-up comes first; the options are then in place before the test body loads the
  // index.
  void SetUp() override {
    RetrieveModelTest::SetUp();
    index_ = {.sum_per_object = GetParam().sum_per_object,
              .few_names = GetParam().few_names,
              .list_slots = GetParam().list_slots};
    retrieve_.rows_one_by_one = GetParam().rows_one_by_one;
  }
};

// The second entry sets the three thresholds to 0 to force the other branch of each choice. The
// third leaves just 3 list slots, which a few created tags exceed.
INSTANTIATE_TEST_SUITE_P(Ways, RetrieveModelWays,
                         ::testing::Values(Ways{"AsShipped", 300000, 1000, 5000, 0xFFFF},
                                           Ways{"TheOtherWays", 0, 0, 0, 0xFFFF},
                                           Ways{"MoreTagsThanSlots", 300000, 1000, 5000, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RetrieveModelWays, EveryWriteReachesTheIndex) {
  // Gives the build something to read; later objects reach the index through the writes alone.
  for (int i = 0; i < 30; ++i) Import();
  LoadIndex();
  uint64_t steps = EnvNumber("VANDREL_MODEL_STEPS", 200);
  for (uint64_t step = 0; step < steps; ++step) {
    std::string done = Write();
    // Checked before comparing: while an index is rebuilt the statements answer, so both answers
    // would agree and hide that it had lost track. The one build counted is that of LoadIndex.
    ASSERT_EQ(index::Builds(Store()), 1u)
        << "seed " << seed_ << ": the index could not follow " << done;
    ASSERT_NO_FATAL_FAILURE(Compare(4, "step " + std::to_string(step) + ": " + done));
  }
}

// Requests while the index is being built are answered by the statements; what commits
// meanwhile reaches the index once it is built.
TEST_F(RetrieveModelTest, RequestsAndWritesDuringTheBuild) {
  for (int i = 0; i < 20; ++i) Import();
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false, go = false;
  // Holds the build at its pause until the test sets go. Since the hook blocks, Load has to return
  // before the build is done.
  index::SetBuildPause([&] {
    std::unique_lock lock(mu);
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  index::Load(Store(), index_);
  {
    // Without this wait the writes could run before the build reaches its pause and would not test
    // what is meant.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return paused; });
  }
  for (int step = 0; step < 40; ++step) {
    std::string done = Write();
    ASSERT_NO_FATAL_FAILURE(Compare(2, "during the build, " + done));
  }
  {
    std::lock_guard lock(mu);
    // Set under the lock, so the waiting build cannot miss it between testing go and going to
    // sleep.
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(index::WaitUntilReady(Store()));
  ASSERT_NO_FATAL_FAILURE(Compare(60, "the build"));
}

// Clients writing and reading at once: every answer from the index agrees with the rows of its
// own snapshot (each listed object passes the filter, comes in the order asked for, and the tag
// counts are those of the listed objects), the index never has to be built again, and in the
// end it answers as the statements do.
TEST_F(RetrieveModelTest, ClientsWritingAndReadingAtOnce) {
  for (int i = 0; i < 20; ++i) Import();
  for (int i = 0; i < 6; ++i)
    ASSERT_OK(tag::JsonCreate(*db_, R"({"name":"t)" + std::to_string(i) + "\"}"));
  LoadIndex();
  std::atomic<bool> done{false};
  auto writer = [&](uint64_t seed) {
    // Each thread opens its own connection and uses its own generator, because neither db_ nor
    // rng_ is shared between threads here.
    util::Db db = *app::DbInit();
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 150; ++i) {
      // Objects 1 to 30 and tags 1 to 8 reach beyond the 20 imports and 6 tags made at the start,
      // so some requests may name rows that do not exist; the results are ignored.
      std::string n = std::to_string(1 + rng() % 30), t = std::to_string(1 + rng() % 8);
      switch (rng() % 6) {
        case 5:
          (void)JsonDelete(db, R"({"id":)" + n + "}");
          break;
        case 0:
          (void)JsonUpdate(db, R"({"id":)" + n + R"(,"tagIdsAdd":[)" + t + "]}");
          break;
        case 1:
          (void)JsonUpdate(db, R"({"id":)" + n + R"(,"tagIdsRemove":[)" + t + "]}");
          break;
        case 2:
          (void)JsonUpdate(
              db, R"({"id":)" + n + (rng() % 2 ? R"(,"trash":true})" : R"(,"restore":true})"));
          break;
        case 3:
          (void)JsonCreate(db, R"({"method":"new","type":"url","object":{"url":"http://x/"}})");
          break;
        default:
          (void)tag::JsonUpdate(db, R"({"id":)" + t + R"(,"tagNamesSplitTo":["s)" + n + t +
                                        std::to_string(seed) + "\"]}");
      }
    }
  };
  auto reader = [&](uint64_t seed) {
    util::Db db = *app::DbInit();
    std::mt19937_64 rng(seed);
    const std::vector<std::string> orders = {"", "size", "filename", "tagCount", "type"};
    // An assertion that fails in here ends this reader only; the writers still finish and the test
    // reports the failure.
    while (!done) {
      std::string payload = R"({"limit":0,"orderBy":")" + orders[rng() % orders.size()] +
                            R"(","orderDir":"desc","tagIdsNot":[)" + std::to_string(1 + rng() % 8) +
                            "]}";
      auto answer = JsonRetrieve(db, payload);
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      Json a = *util::ParseJson(*answer);
      // Limit 0 lists every match, so the count must equal the length of the list.
      ASSERT_EQ(a["objectCount"], a["objects"].size()) << payload;
      Json not_tag = util::ParseJson(payload)->at("tagIdsNot")[0];
      // Tallies the tags of the listed objects, to be compared below with the counts in the
      // answer. An object with tags 2 and 7 adds one to each.
      std::map<uint64_t, uint64_t> counts;
      for (size_t i = 0; i < a["objects"].size(); ++i) {
        const Json& o = a["objects"][i];
        ASSERT_FALSE(o["trashed"].get<bool>()) << payload;
        for (const Json& t : o["tagIds"]) {
          ASSERT_NE(t, not_tag) << payload;
          ++counts[t.get<uint64_t>()];
        }
        if (i == 0) continue;
        const Json& p = a["objects"][i - 1];
        // With no order named, ids rise strictly even though the request says "desc". The checks
        // for size and tag count allow equal neighbours, since ties are possible there.
        if (payload.find(R"("orderBy":"")") != std::string::npos) {
          ASSERT_LT(p["id"], o["id"]) << payload;
        }
        if (payload.find(R"("size")") != std::string::npos) {
          ASSERT_GE(p["size"], o["size"]) << payload;
        }
        if (payload.find("tagCount") != std::string::npos) {
          ASSERT_GE(p["tagIds"].size(), o["tagIds"].size()) << payload;
        }
      }
      std::map<uint64_t, uint64_t> listed;
      for (const Json& t : a["tagsAvailable"]) listed[t["id"]] = t["count"];
      // Comparing whole maps catches a missing tag, an extra one and a wrong count.
      ASSERT_EQ(listed, counts) << payload;
    }
  };
  std::vector<std::thread> writers, readers;
  for (uint64_t s = 1; s <= 2; ++s) writers.emplace_back(writer, seed_ + s);
  for (uint64_t s = 3; s <= 4; ++s) readers.emplace_back(reader, seed_ + s);
  // The writers are joined before done is set, so the readers keep asking for as long as anything
  // is being written.
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(index::Builds(Store()), 1u) << "seed " << seed_;
  ASSERT_NO_FATAL_FAILURE(Compare(40, "clients writing and reading at once"));
}

// The clean-up keeps the open records of the 100 objects opened last; the opened view follows.
TEST_F(RetrieveModelTest, PruningOpenRecordsReachesTheIndex) {
  for (int i = 0; i < 105; ++i) CreateLink();
  // Inserted before the index is loaded, since a statement run directly would otherwise count as a
  // change from outside. Dates of 5000 + id are all different, so which records are the newest is
  // unambiguous.
  ASSERT_OK(db_->Exec("INSERT INTO objectOpen (objectId, date) SELECT id, 5000 + id FROM object"));
  LoadIndex();
  std::string opened = R"({"opened":true,"limit":0})";
  ASSERT_OK(object::PruneOpenRecords());
  EXPECT_EQ(Retrieve(opened, true), Retrieve(opened, false));
  // Of 105 records 5 must go. The fixed number guards against both answers being wrong in the same
  // way.
  EXPECT_EQ(util::ParseJson(Retrieve(opened, true))->at("objectCount"), 100);
}

// A change made outside the process (here: a statement that commits on its own, as another
// program's would) is noticed by the next request, which the statements answer; the index is
// built again.
TEST_F(RetrieveModelTest, AChangeFromOutsideIsNoticed) {
  for (int i = 0; i < 12; ++i) Import();
  LoadIndex();
  std::string everything = R"({"limit":0,"orderBy":"size","orderDir":"desc"})";
  // Run directly on the connection, without marking the objects for the index.
  ASSERT_OK(db_->Exec("UPDATE object SET trashed = 1 WHERE id IN (2, 5)"));
  ASSERT_OK(db_->Exec("DELETE FROM objectTag WHERE objectId = 3"));
  EXPECT_EQ(Retrieve(everything, true), Retrieve(everything, false));
  ASSERT_TRUE(index::WaitUntilReady(Store()));
  // One build from LoadIndex and one caused by the changes; both statements together cost a single
  // rebuild.
  EXPECT_EQ(index::Builds(Store()), 2u);
  ASSERT_NO_FATAL_FAILURE(Compare(30, "changes from outside"));
  // Noticed by a write of this process as well.
  ASSERT_OK(db_->Exec("UPDATE object SET trashed = 0 WHERE id = 2"));
  // No retrieval runs between the outside change and this link, so it is the write that has to
  // notice.
  CreateLink();
  ASSERT_TRUE(index::WaitUntilReady(Store()));
  EXPECT_EQ(index::Builds(Store()), 3u);
  ASSERT_NO_FATAL_FAILURE(Compare(30, "a change from outside, then a write"));
}

// A long file-name search reads the database without holding writers back: an import commits
// while one runs, and the search, whose snapshot began before the import, answers from it.
TEST_F(RetrieveModelTest, ALongNameSearchLetsWritersCommit) {
  for (int i = 0; i < 12; ++i) Import();
  // At 0 the filter goes through the name search, where the pause below is placed, rather than
  // checking names row by row.
  index_.few_names = 0;
  LoadIndex();
  std::string query = R"({"limit":0,"filename":"a","orderBy":"size","orderDir":"desc"})";
  // Taken from the statements before the import, as the answer the paused search has to give.
  std::string before = Retrieve(query, false);
  std::promise<void> paused, go;
  std::shared_future<void> going = go.get_future().share();
  std::once_flag once;
  index::SetNameSearchPause([&] {
    // The hook may run more than once, but a promise can be set only once and would throw the
    // second time. The shared future, in contrast, can be waited on repeatedly.
    std::call_once(once, [&] { paused.set_value(); });
    going.wait();
  });
  std::string during;
  // The search has a connection of its own, as the import uses db_ from another thread at the same
  // time.
  std::thread reader([&] {
    util::Db db = *app::DbInit();
    auto answer = JsonRetrieve(db, query);
    during = answer ? *answer : answer.error().message;
  });
  paused.get_future().wait();
  auto imported = std::async(std::launch::async, [&] { return Import(); });
  // A bound on a failure, not a pause: the import cannot finish while the search holds it back.
  bool committed = imported.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released even if the import did not finish in time, so that both threads can end. The
  // assertion waits until after the join, because destroying a thread not yet joined would
  // terminate the program.
  go.set_value();
  reader.join();
  index::SetNameSearchPause(nullptr);
  ASSERT_TRUE(committed) << "the import waited for the name search";
  EXPECT_EQ(during, before);
  ASSERT_NO_FATAL_FAILURE(Compare(20, "a long name search, " + imported.get()));
}

// A write whose COMMIT fails leaves the index as it was, and later writes still reach it.
TEST_F(RetrieveModelTest, AFailedCommitLeavesTheIndexAsItWas) {
  for (int i = 0; i < 20; ++i) Import();
  LoadIndex();
  std::string everything = R"({"limit":0,"getDetails":true,"orderBy":"filename","orderDir":"asc"})";
  // Answered from the index, so the check after the failed commit compares the index with its own
  // earlier state.
  std::string before = Retrieve(everything, true);
  FailedCommit();
  EXPECT_EQ(Retrieve(everything, true), before);
  EXPECT_EQ(index::Builds(Store()), 1u);
  // Two ordinary writes after the failure show that the index still takes in changes.
  Update();
  Import();
  EXPECT_EQ(Retrieve(everything, true), Retrieve(everything, false));
}

}  // namespace
}  // namespace vandrel::object
