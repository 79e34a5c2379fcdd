// Retrieval answers as the plain statements of a grouped tag join would: a reference made of
// those statements runs beside JsonRetrieve on a random store, for many random requests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "app/database.h"
#include "object/object.h"
#include "testing/testing.h"
#include "util/json.h"
#include "util/query_builder.h"

namespace vandrel::object {
namespace {

using util::Json;

// The field names are the payload keys: the test encodes one Request for JsonRetrieve and hands
// the same object to Reference. In Reference an empty list, an empty string, 0 or false switches a
// filter off.
struct Request {
  std::vector<uint64_t> objectIds, objectIdsPinned, tagIdsAnd, tagIdsNot, tagIdsOr;
  bool created = false, opened = false, pinned = false, trashed = false, untagged = false,
       justCount = false, getDetails = false;
  int32_t limit = 0, offset = 0;
  std::string orderBy, orderDir;
  uint64_t changeFrom = 0, changeTo = 0, creationFrom = 0, creationTo = 0;
  std::string filename, extension;
  // A field missing from this list would not reach the payload while Reference still acted on it,
  // so the two answers would differ.
  VANDREL_JSON_FIELDS(Request, objectIds, objectIdsPinned, tagIdsAnd, tagIdsNot, tagIdsOr, created,
                      opened, pinned, trashed, untagged, justCount, getDetails, limit, offset,
                      orderBy, orderDir, changeFrom, changeTo, creationFrom, creationTo, filename,
                      extension)
};

// The retrieval written with the plain statement shapes; ties are broken by the id, as the
// implementation does, so that both orders are defined.
Json Reference(util::Tx& tx, Request req) {
  // Pinned rows are read first, then the filtered page, then the count and the tag totals. objects
  // holds the rows to answer with; matched holds the ids over which tags are counted.
  Json objects = Json::array(), tags = Json::array();
  std::vector<uint64_t> matched;
  util::QueryBuilder qb;
  qb.Set("FROM", std::string("object AS o"));
  // read fetches these columns by position, so the order matters: 6 is changeDate, 7 is
  // creationDate and 10 is tagIds.
  qb.AddList("SELECT",
             {"o.id", "o.type", "o.name", "o.extension", "o.size", "o.url", "o.changeDate",
              "o.creationDate", "o.created", "o.trashed", "t.tagIds AS tagIds"});
  // The tags are grouped before the join, so an object keeps one row however many tags it has. An
  // object without tags has no row in t, and its tagIds and tagCount are NULL.
  qb.Add("JOIN",
         "LEFT JOIN ( SELECT objectId, group_concat(tagId,\",\") AS tagIds, COUNT(*) AS tagCount "
         "FROM objectTag GROUP BY objectId ) AS t ON t.objectId = o.id");
  std::string order;
  std::string dir = util::ToLowerAscii(req.orderDir) == "asc" ? "ASC" : "DESC";
  bool valid_dir =
      util::ToLowerAscii(req.orderDir) == "asc" || util::ToLowerAscii(req.orderDir) == "desc";
  std::map<std::string, std::string> keys = {{"size", "o.size"},
                                             {"type", "o.extension COLLATE NOCASE"},
                                             {"filename", "o.name COLLATE NOCASE"},
                                             {"tagCount", "t.tagCount"},
                                             {"changeDate", "o.changeDate"},
                                             {"creationDate", "o.creationDate"}};
  // An unknown key or direction leaves order empty, and the queries then sort by o.id. Sorting by
  // tagCount is dropped with untagged, where every tagCount is NULL.
  if (!req.orderBy.empty() && valid_dir && keys.count(req.orderBy) &&
      !(req.untagged && req.orderBy == "tagCount")) {
    order = keys[req.orderBy] + " " + dir + ", o.id " + dir;
  }
  // Each call appends to objects and matched, so the pinned rows stay ahead of the page.
  auto read = [&](util::QueryBuilder& b) {
    auto st = tx.Prepare(*b.GetQuery());
    EXPECT_TRUE(st.has_value()) << st.error().message;
    EXPECT_OK(st->BindValues(b.GetParaValues()));
    while (*st->Next()) {
      Json o = {{"id", st->Uint64(0)},         {"type", st->Text(1)},
                {"name", st->Text(2)},         {"extension", st->Text(3)},
                {"tagIds", Json::array()},     {"size", st->Int64(4)},
                {"url", st->Text(5)},          {"creationDate", st->Int64(7)},
                {"changeDate", st->Int64(6)},  {"created", st->Int64(8) != 0},
                {"trashed", st->Int64(9) != 0}};
      if (!st->IsNull(10)) {
        std::vector<uint64_t> ids = *util::StringListToUInt64Array(st->Text(10));
        for (uint64_t t : ids) o["tagIds"].push_back(t);
      }
      matched.push_back(st->Uint64(0));
      objects.push_back(o);
    }
  };
  // A request for trashed objects ignores its pins: they are neither read first nor kept out of
  // the page.
  std::vector<uint64_t> pinned = req.trashed ? std::vector<uint64_t>{} : req.objectIdsPinned;
  if (!req.justCount && !pinned.empty()) {
    qb.Reset("WHERE");
    qb.Add("WHERE", "o.id IN (" + util::SqlIntSeq(pinned) + ")");
    // The pins are sorted before opened can switch order to oo.date, because objectOpen is not
    // joined yet at this point.
    qb.Add("ORDER", order.empty() ? "o.id" : order);
    read(qb);
    qb.Reset("ORDER");
  }
  Json answer = {{"objects", Json::array()}, {"objectCount", 0}, {"tagsAvailable", Json::array()}};
  // With the pinned flag only the pinned rows are answered, and objectCount stays 0 whatever their
  // number.
  if (req.pinned) {
    answer["objects"] = objects;
    return answer;
  }
  qb.Reset("WHERE");
  // Pins are kept out of the main query so that they don't appear twice. This also holds for
  // justCount, where the pins were not read, so they are not counted.
  if (!pinned.empty()) qb.Add("WHERE", "o.id NOT IN (" + util::SqlIntSeq(pinned) + ")");
  if (req.opened) {
    qb.Add("JOIN", "INNER JOIN objectOpen AS oo ON oo.objectId = o.id");
    qb.Add("GROUP", "o.id");
    // Only an empty orderBy gives the latest opens first. An unknown key such as "bogus" still
    // falls back to o.id.
    if (req.orderBy.empty()) order = "oo.date DESC, o.id DESC";
  }
  if (req.created) qb.Add("WHERE", "o.created = 1");
  if (req.untagged) qb.Add("WHERE", "t.tagCount IS NULL");
  // getDetails drops this condition, so trashed and untrashed objects both match.
  if (!req.getDetails) qb.Add("WHERE", req.trashed ? "o.trashed = 1" : "o.trashed = 0");
  if (!req.objectIds.empty()) qb.Add("WHERE", "o.id IN (" + util::SqlIntSeq(req.objectIds) + ")");
  // An object must have as many matching tag rows as the list has entries. For [2,5] it needs 2
  // rows; a repeated id such as [4,4] also asks for 2 but finds one row for tag 4, so nothing
  // matches.
  if (!req.tagIdsAnd.empty()) {
    qb.Add("WHERE", "o.id IN ( SELECT objectId FROM objectTag WHERE tagId IN (" +
                        util::SqlIntSeq(req.tagIdsAnd) +
                        ") GROUP BY objectId HAVING COUNT(tagId) = " +
                        std::to_string(req.tagIdsAnd.size()) + " )");
  }
  // A single OR tag does not narrow the result, though it is still left out of tagsAvailable
  // below.
  if (req.tagIdsOr.size() >= 2) {
    qb.Add("WHERE", "o.id IN ( SELECT objectId FROM objectTag WHERE tagId IN (" +
                        util::SqlIntSeq(req.tagIdsOr) + ") GROUP BY objectId )");
  }
  if (!req.tagIdsNot.empty()) {
    qb.Add("WHERE", "o.id NOT IN ( SELECT objectId FROM objectTag WHERE tagId IN (" +
                        util::SqlIntSeq(req.tagIdsNot) + ") GROUP BY objectId )");
  }
  // The four date bounds are exclusive: an object changed exactly at changeFrom or changeTo does
  // not match.
  if (req.changeFrom) qb.Add("WHERE", fmt::format("o.changeDate > {}", req.changeFrom));
  if (req.changeTo) qb.Add("WHERE", fmt::format("o.changeDate < {}", req.changeTo));
  if (req.creationFrom) qb.Add("WHERE", fmt::format("o.creationDate > {}", req.creationFrom));
  if (req.creationTo) qb.Add("WHERE", fmt::format("o.creationDate < {}", req.creationTo));
  if (!req.filename.empty()) {
    // Wildcards in the request keep their meaning: "_" becomes "%_%" and matches any name that is
    // not empty, while "%" also matches the empty names of links.
    qb.Add("WHERE", "o.name LIKE {FILENAME}");
    qb.AddPara("{FILENAME}", "%" + req.filename + "%");
  }
  if (!req.extension.empty()) {
    qb.Add("WHERE", "o.extension LIKE {EXTENSION}");
    qb.AddPara("{EXTENSION}", "%" + req.extension + "%");
  }
  auto id_list = [&] {
    // The copy leaves qb intact for the page query. Joins and conditions stay, since the filters
    // refer to t and o; only the columns and the paging change.
    util::QueryBuilder b = qb;
    b.Reset("SELECT");
    b.Add("SELECT", "o.id");
    b.Reset("LIMIT");
    b.Reset("OFFSET");
    auto st = tx.Prepare(*b.GetQuery());
    EXPECT_OK(st->BindValues(b.GetParaValues()));
    std::vector<uint64_t> ids;
    while (*st->Next()) ids.push_back(st->Uint64(0));
    return ids;
  };
  if (req.justCount) {
    answer["objectCount"] = id_list().size();
    return answer;
  }
  qb.Set("OFFSET", req.offset);
  qb.Set("LIMIT", req.limit);
  qb.Add("ORDER", order.empty() ? "o.id" : order);
  read(qb);
  int64_t count = static_cast<int64_t>(objects.size());
  // A first page shorter than the limit already holds every match, so its size is the total.
  // Otherwise all ids are fetched, without the pins: 2 pins and 5 other matches count as 7 under
  // limit 10, but as 5 under limit 6. A limit of 0 always takes this branch.
  if (req.offset != 0 || count >= req.limit) {
    matched = id_list();
    count = static_cast<int64_t>(matched.size());
  }
  if (!matched.empty()) {
    // Tags already named in the request are not offered again as available tags.
    std::vector<uint64_t> filter = req.tagIdsAnd;
    filter.insert(filter.end(), req.tagIdsNot.begin(), req.tagIdsNot.end());
    filter.insert(filter.end(), req.tagIdsOr.begin(), req.tagIdsOr.end());
    auto st =
        tx.Prepare("SELECT tagId, COUNT(objectId) AS count FROM objectTag WHERE objectId IN (" +
                   util::SqlIntSeq(matched) + ") AND tagId NOT IN (" + util::SqlIntSeq(filter) +
                   ") GROUP BY tagId ORDER BY count DESC");
    while (*st->Next()) tags.push_back({{"id", st->Uint64(0)}, {"count", st->Uint64(1)}});
  }
  answer["objects"] = objects;
  answer["objectCount"] = count;
  answer["tagsAvailable"] = tags;
  return answer;
}

class RetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
  }
  // A failed retrieval is recorded with its payload but does not stop the test; the caller then
  // gets a null Json. The error is read only when the check fails.
  Json Retrieve(const std::string& payload) {
    auto answer = JsonRetrieve(*db_, payload, options_);
    EXPECT_TRUE(answer.has_value()) << answer.error().message << " for " << payload;
    return answer ? *util::ParseJson(*answer) : Json();
  }
  // dir_ is declared before db_, so the database handle is destroyed first.
  testing::TempDir dir_;
  std::optional<util::Db> db_;
  RetrieveOptions options_;
};

// A store with unique sizes and dates, names from a few syllables, some tags, trash and opens.
void FillRandomStore(util::Db& db, std::mt19937& rng, int objects, int tags) {
  // Some syllables carry LIKE wildcards, mixed case and a two-byte character, so that name
  // searches meet them in the stored data too.
  const char* syllables[] = {"ba", "ko", "ri", "mu", "te", "Sa", "_x", "ab%", "t\xc3\xa9"};
  const char* extensions[] = {"jpg", "JPG", "png", "txt", "pdf", ""};
  // The tag and object inserts give no ids, while the dependent rows use t and i, so this needs a
  // fresh store that numbers both from 1.
  std::string sql = "BEGIN;";
  for (int t = 1; t <= tags; ++t) sql += fmt::format("INSERT INTO tag (name) VALUES ('t{}');", t);
  for (int i = 1; i <= objects; ++i) {
    std::string name;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) name += syllables[rng() % 9];
    bool link = rng() % 7 == 0;
    // The moduli are primes larger than the object count, which keeps sizes and dates unique: i =
    // 1 gives size 7919, i = 2 gives 15838 - 10007 = 5831. With 32-bit int, i * 1299709 overflows
    // above 1652 objects. The bools are written as true and false, which SQLite reads as 1 and 0.
    sql += fmt::format(
        "INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES ('{}','{}','{}',{},'','{}',{},{},{},{});",
        link ? "url" : "file", link ? "" : name, link ? "" : extensions[rng() % 6],
        (i * 7919) % 10007, link ? "http://x/" + std::to_string(i) : "",
        1000 + (i * 104729) % 100003, 5000 + (i * 1299709) % 100019, rng() % 3 == 0,
        rng() % 5 == 0);
    sql += fmt::format("INSERT INTO objectEvent VALUES ({},1,'CREATED',{});", i, i);
    for (int t = 1; t <= tags; ++t) {
      if (rng() % 4 == 0) sql += fmt::format("INSERT INTO objectTag VALUES ({},{});", i, t);
    }
    if (rng() % 6 == 0)
      sql += fmt::format("INSERT INTO objectOpen VALUES ({},{});", i, 900000 + i * 37 % 1000);
  }
  // A failure here returns from this helper only; the calling test runs on.
  ASSERT_OK(db.ExecScript(sql + "COMMIT;"));
}

// Returns 0 to most ids between 1 and max. Repeats are possible and wanted, since a request may
// name an id twice.
std::vector<uint64_t> RandomIds(std::mt19937& rng, int max, int most) {
  std::vector<uint64_t> ids;
  for (int k = 0, n = static_cast<int>(rng() % (most + 1)); k < n; ++k)
    ids.push_back(1 + rng() % max);
  return ids;
}

class RetrieveEquivalenceTest : public RetrieveTest,
                                public ::testing::WithParamInterface<size_t> {};

TEST_P(RetrieveEquivalenceTest, AnswersAsThePlainStatementsDo) {
  options_.literal_ids = GetParam();
  // The fixed seed makes failures repeatable and gives both parameter values the same store and
  // requests.
  std::mt19937 rng(7);
  const int kObjects = 160, kTags = 10;
  FillRandomStore(*db_, rng, kObjects, kTags);
  const char* orders[] = {"",         "size",       "type",         "filename",
                          "tagCount", "changeDate", "creationDate", "bogus"};
  const char* dirs[] = {"ASC", "desc", "Desc", "sideways", ""};
  // "t\xc3\xa9" is two characters in three bytes: too short for the trigram index.
  const char* names[] = {"", "ba", "kor", "_", "%", "ab%", "SA", "bako", "t\xc3\xa9"};
  for (int round = 0; round < 600; ++round) {
    Request req;
    // True about once in one_in draws. A list whose flag is set can still come out empty, as
    // RandomIds may return no ids.
    auto flag = [&](int one_in) { return rng() % one_in == 0; };
    req.objectIds = flag(6) ? RandomIds(rng, kObjects, 30) : std::vector<uint64_t>{};
    req.objectIdsPinned = flag(3) ? RandomIds(rng, kObjects, 4) : std::vector<uint64_t>{};
    req.tagIdsAnd = flag(3) ? RandomIds(rng, kTags, 3) : std::vector<uint64_t>{};
    req.tagIdsNot = flag(4) ? RandomIds(rng, kTags, 2) : std::vector<uint64_t>{};
    req.tagIdsOr = flag(4) ? RandomIds(rng, kTags, 3) : std::vector<uint64_t>{};
    req.created = flag(5);
    req.opened = flag(6);
    req.pinned = flag(12);
    req.trashed = flag(5);
    req.untagged = flag(8);
    req.justCount = flag(8);
    req.getDetails = flag(10);
    req.limit = static_cast<int32_t>(rng() % 4 == 0 ? 0 : rng() % 40);
    req.offset = static_cast<int32_t>(flag(3) ? rng() % 30 : 0);
    req.orderBy = orders[rng() % 8];
    req.orderDir = dirs[rng() % 5];
    // The bounds are drawn from the range of the stored change dates, so they usually split the
    // store; the creation bounds below do the same.
    req.changeFrom = flag(6) ? 5000 + rng() % 100019 : 0;
    req.changeTo = flag(6) ? 5000 + rng() % 100019 : 0;
    req.creationFrom = flag(6) ? 1000 + rng() % 100003 : 0;
    req.creationTo = flag(6) ? 1000 + rng() % 100003 : 0;
    req.filename = flag(3) ? names[rng() % 9] : "";
    // "jp" finds jpg and JPG; "G" finds png as well, because LIKE ignores ASCII case.
    req.extension = flag(6) ? (flag(2) ? "jp" : "G") : "";
    std::string payload = *util::EncodeJson(req);

    Json got = Retrieve(payload);
    util::Tx tx = *util::Tx::Begin(*db_);
    Json want = Reference(tx, req);
    // Reference builds no events, so they are removed before the objects are compared.
    for (auto& o : got["objects"]) o.erase("events");
    // Tags of equal frequency come in no defined order: compare them as sets.
    auto sorted = [](Json tags) {
      std::vector<std::pair<uint64_t, uint64_t>> v;
      for (const auto& t : tags) v.emplace_back(t["id"], t["count"]);
      std::sort(v.begin(), v.end());
      return v;
    };
    // Arrays compare element by element, so this checks the row order and the order of tagIds as
    // well as the contents.
    ASSERT_EQ(got["objects"], want["objects"]) << payload;
    ASSERT_EQ(got["objectCount"], want["objectCount"]) << payload;
    ASSERT_EQ(sorted(got["tagsAvailable"]), sorted(want["tagsAvailable"])) << payload;
    // The sorted comparison hides the order, so the falling counts are checked here. Starting at 1
    // skips lists with fewer than two tags.
    for (size_t i = 1; i < got["tagsAvailable"].size(); ++i) {
      ASSERT_GE(got["tagsAvailable"][i - 1]["count"], got["tagsAvailable"][i]["count"]) << payload;
    }
  }
}

// Id sets written into the statements, and id sets tested through the id-set function.
INSTANTIATE_TEST_SUITE_P(IdSets, RetrieveEquivalenceTest, ::testing::Values(2000, 0));

TEST_F(RetrieveTest, EmptyStoreAnswersWithEmptyLists) {
  // Comparing the text rather than Json values also fixes the key order.
  EXPECT_EQ(util::DumpJson(Retrieve("{}")), R"({"objects":[],"objectCount":0,"tagsAvailable":[]})");
}

TEST_F(RetrieveTest, IdsOfEveryWidthAreFoundThroughTheIdSet) {
  options_.literal_ids = 0;
  // The last two ids don't fit in 32 bits: cut to that width they would become 5 and 1, and match
  // no object here.
  const uint64_t ids[] = {7, (uint64_t{1} << 32) + 5, (uint64_t{1} << 40) + 1};
  std::string sql = "BEGIN; INSERT INTO tag (id, name) VALUES (3, 'big');";
  for (uint64_t id : ids) {
    sql += fmt::format(
        "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,created,"
        "trashed) VALUES ({0},'file','n{0}','txt',1,'','',{0},{0},0,0);"
        "INSERT INTO objectTag VALUES ({0},3);",
        id);
  }
  ASSERT_OK(db_->ExecScript(sql + "COMMIT;"));
  // Each creation date equals its id, so skipping one row in ascending order leaves the middle id.
  Json got = Retrieve(R"({"limit":1,"offset":1,"orderBy":"creationDate","orderDir":"asc"})");
  ASSERT_EQ(got["objects"].size(), 1u);
  EXPECT_EQ(got["objects"][0]["id"], ids[1]);
  // The page holds one row, but the count and the tag total cover all three objects, so every id
  // must survive the id set.
  EXPECT_EQ(got["objectCount"], 3);
  EXPECT_EQ(util::DumpJson(got["tagsAvailable"]), R"([{"id":3,"count":3}])");
}

}  // namespace
}  // namespace vandrel::object
