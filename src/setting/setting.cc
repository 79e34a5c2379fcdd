#include "setting/setting.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::setting {
namespace {

using app::StgType;
using util::Error;

struct RetrieveResponse {
  StgType settings;
  VANDREL_JSON_FIELDS(RetrieveResponse, settings)
};

struct UpdateRequest {
  std::string name;
  std::string value;
  VANDREL_JSON_FIELDS(UpdateRequest, name, value)
};

// The unsigned settings, each with its field in StgType.
const std::array<std::pair<const char*, uint64_t StgType::*>, 11> kUnsigned = {{
    {"hardLinks", &StgType::hardLinks},
    {"limit", &StgType::limit},
    {"openOnStart", &StgType::openOnStart},
    {"openWith", &StgType::openWith},
    {"showTagsPopular", &StgType::showTagsPopular},
    {"showTips", &StgType::showTips},
    {"showUploadsAfterDrop", &StgType::showUploadsAfterDrop},
    {"showUploadsAfterImport", &StgType::showUploadsAfterImport},
    {"updateOnStart", &StgType::updateOnStart},
    {"versions", &StgType::versions},
    {"versionWait", &StgType::versionWait},
}};

// The text settings stored as they are.
const std::array<std::pair<const char*, std::string StgType::*>, 6> kText = {{
    {"displayGrid", &StgType::displayGrid},
    {"displayList", &StgType::displayList},
    {"fileNameMethod", &StgType::fileNameMethod},
    {"fileNameTagSeparator", &StgType::fileNameTagSeparator},
    {"language", &StgType::language},
    {"appVersion", &StgType::appVersion},
}};

const std::vector<std::string> kFileNameMethods = {"tags_fileName", "fileName_tags", "fileName",
                                                   "tags"};
const std::vector<std::string> kTagOrderMethods = {"similarFirst", "differentFirst"};

uint64_t StgType::*UnsignedField(std::string_view name) {
  for (const auto& [n, field] : kUnsigned) {
    if (name == n) return field;
  }
  return nullptr;
}

// A stored unsigned value that does not parse reads as 0; one beyond the range as the maximum.
uint64_t ReadUnsigned(const std::string& value) {
  auto v = util::ParseUint64(value);
  if (v) return *v;
  bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  return digits ? std::numeric_limits<uint64_t>::max() : 0;
}

// Stores one row's value in its field; rows of unknown names are skipped.
util::Status Apply(StgType& stg, const std::string& name, const std::string& value) {
  if (auto field = UnsignedField(name)) {
    stg.*field = ReadUnsigned(value);
    return util::Ok();
  }
  for (const auto& [n, field] : kText) {
    if (name == n) {
      stg.*field = value;
      return util::Ok();
    }
  }
  if (name == "tagOrderMethod") {
    if (util::StringInSlice(value, kTagOrderMethods)) {
      stg.tagOrderMethod = value;
    } else {
      // Skipping the row keeps the store loadable; the browser falls back to its default.
      util::LogWarning(
          "application",
          fmt::format("unknown value '{}' for setting 'tagOrderMethod' skipped", value));
    }
    return util::Ok();
  }
  if (name == "objectIdsPinned") {
    VANDREL_ASSIGN_OR_RETURN(stg.objectIdsPinned, util::StringListToUInt64Array(value));
  }
  return util::Ok();
}

// A language names a caption file inside texts/, never a path.
bool ValidLanguage(const std::string& value) {
  return !value.empty() && value.find('/') == std::string::npos && value.front() != '.';
}

}  // namespace

util::Status Read(const std::string& name) {
  bool all = name == "*";
  StgType stg = all ? StgType{} : app::Stg.Get();
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  auto rows = all ? db.Query("SELECT name, value FROM setting")
                  : db.Query("SELECT name, value FROM setting WHERE name = ?", name);
  if (!rows) return rows.error();
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows->Next());
    if (!row) break;
    VANDREL_TRY(Apply(stg, rows->Text(0), rows->Text(1)));
  }
  if (all) {
    app::cfgType cfg = app::Cfg.Get();
    std::vector<std::string> names;
    for (const auto& inst : cfg.instances) names.push_back(inst.name);
    stg.instances = std::move(names);
    stg.instanceActive = cfg.instanceActive;
  }
  app::Stg.Set(std::move(stg));
  return util::Ok();
}

app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>(
      db, "SETTING RETRIEVE", payload,
      [](util::Tx&, util::EmptyRecord&) -> util::Result<RetrieveResponse> {
        return RetrieveResponse{app::Stg.Get()};
      });
}

app::HandlerResult JsonUpdate(util::Db& db, std::string_view payload, std::string& switch_to) {
  return app::HandleRequest<UpdateRequest>(
      db, "SETTING UPDATE", payload,
      [&](util::Tx& tx, UpdateRequest& req) -> util::Result<util::EmptyRecord> {
        auto invalid = [&] {
          return Error(fmt::format("invalid value '{}' for setting '{}'", req.value, req.name));
        };
        std::string stored;  // the value as it is written
        std::string target;
        if (req.name == "versions") {
          auto v = util::ParseUint64(req.value);
          stored = std::to_string(v && *v != 0 ? *v : 1);
        } else if (UnsignedField(req.name) != nullptr) {
          auto v = util::ParseUint64(req.value);
          if (!v) return v.error();
          stored = std::to_string(*v);
        } else if (req.name == "displayGrid" || req.name == "displayList" ||
                   req.name == "fileNameTagSeparator") {
          stored = req.value;
        } else if (req.name == "language") {
          if (!ValidLanguage(req.value)) return invalid();
          stored = req.value;
        } else if (req.name == "objectIdsPinned") {
          // A value that does not parse would make every later load of the store fail.
          if (!util::StringListToUInt64Array(req.value)) return invalid();
          stored = req.value;
        } else if (req.name == "fileNameMethod") {
          if (!util::StringInSlice(req.value, kFileNameMethods)) return invalid();
          stored = req.value;
        } else if (req.name == "tagOrderMethod") {
          if (!util::StringInSlice(req.value, kTagOrderMethods)) return invalid();
          stored = req.value;
        } else if (req.name == "instanceActive") {
          // Checked before anything changes: a switch to an unknown store would unload this one.
          if (auto found = app::FindInstance(req.value); !found) return found.error();
          stored = req.value;
          if (req.value != app::Cfg.Get().instanceActive) target = req.value;
        } else {
          return Error(fmt::format("unexpected setting name '{}'", req.name));
        }

        // Numbers are written in their decimal form, which the column keeps as text.
        if (auto st = tx.Exec("UPDATE setting SET value = ? WHERE name = ?", stored, req.name);
            !st) {
          return st.error();
        }
        // The re-read runs on a connection of its own and must see the new value.
        if (auto st = tx.Commit(); !st) return st.error();
        if (auto st = Read(req.name); !st) return st.error();
        switch_to = target;
        return util::EmptyRecord{};
      });
}

}  // namespace vandrel::setting
