/*
 * Collects the parts of a SELECT statement and joins them into text with one clause per line. Add,
 * Set and Reset pick the part by keyword, and AddPara stores values by placeholder name. GetQuery
 * then replaces placeholders in the WHERE terms with "?" and lists their values in the same order,
 * ready for binding. The collected parts stay unchanged, so a builder can be altered and assembled
 * again.
 */
#include "util/query_builder.h"

#include <fmt/format.h>

#include "util/log.h"

namespace vandrel::util {
namespace {

std::string JoinTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

void QueryBuilder::Add(std::string_view component, std::string value) {
  if (component == "SELECT") {
    cSelect.push_back(std::move(value));
  } else if (component == "JOIN") {
    cJoin.push_back(std::move(value));
  } else if (component == "WHERE") {
    cWhere.push_back(std::move(value));
  } else if (component == "GROUP") {
    cGroup.push_back(std::move(value));
  } else if (component == "ORDER") {
    cOrder.push_back(std::move(value));
  }
}

void QueryBuilder::AddList(std::string_view component, const std::vector<std::string>& values) {
  for (const auto& v : values) Add(component, v);
}

// The name must equal the text cut out of the WHERE term, braces included: "{FILENAME}", not
// "FILENAME".
void QueryBuilder::AddPara(const std::string& name, SqlValue value) {
  if (!cParas) cParas.emplace();
  (*cParas)[name] = std::move(value);
}

void QueryBuilder::Set(std::string_view component, std::string value) {
  if (component == "FROM") cFrom = std::move(value);
}

void QueryBuilder::Set(std::string_view component, int32_t value) {
  if (component == "LIMIT") {
    cLimit = value;
  } else if (component == "OFFSET") {
    cOffset = value;
  }
}

void QueryBuilder::Reset(std::string_view component) {
  if (component == "SELECT") {
    cSelect.clear();
  } else if (component == "JOIN") {
    cJoin.clear();
  } else if (component == "WHERE") {
    cWhere.clear();
    // A term added again after this needs its value registered again, or GetQuery fails.
    cParas.emplace();
  } else if (component == "GROUP") {
    cGroup.clear();
  } else if (component == "ORDER") {
    cOrder.clear();
  } else if (component == "LIMIT") {
    cLimit = 0;
  } else if (component == "OFFSET") {
    cOffset = 0;
  }
}

Result<std::string> QueryBuilder::GetQuery() {
  // Starting empty keeps repeated calls from piling up values. After a failed call the list holds
  // just the values of the terms before the failing one.
  cParasOrdered.clear();
  std::string q = "SELECT " + JoinTexts(cSelect, ", ") + "\n";
  q += "FROM " + cFrom + "\n";
  for (const auto& j : cJoin) q += j + "\n";
  for (size_t i = 0; i < cWhere.size(); ++i) {
    // Works on a copy, so cWhere keeps its placeholders for the next call.
    std::string term = cWhere[i];
    // The placeholder runs from the first "{" to the last "}" of the term.
    size_t open = term.find('{');
    size_t close = open == std::string::npos ? std::string::npos : term.rfind('}');
    if (close != std::string::npos && close > open) {
      // One term can carry one placeholder: "{A} OR {B}" is looked up as a single name, even if
      // {A} and {B} are both registered.
      std::string name = term.substr(open, close - open + 1);
      const SqlValue* value = nullptr;
      if (cParas) {
        if (auto it = cParas->find(name); it != cParas->end()) value = &it->second;
      }
      if (value == nullptr) {
        std::string msg = "placeholder " + name + " not properly registered for query helper";
        // Besides returning the error, this posts to exitChan, which asks the process to quit.
        LogFatalError("database", msg);
        return Error(msg);
      }
      term.replace(open, name.size(), "?");
      cParasOrdered.push_back(*value);
    }
    q += (i == 0 ? "WHERE " : "AND ") + term + "\n";
  }
  if (!cGroup.empty()) q += "GROUP BY " + JoinTexts(cGroup, ", ") + "\n";
  if (!cOrder.empty()) q += "ORDER BY " + JoinTexts(cOrder, ", ") + "\n";
  // Zero means unset for both. If either is set, both are printed: offset 30 alone gives "LIMIT 0
  // OFFSET 30".
  if (cLimit != 0 || cOffset != 0) q += fmt::format("LIMIT {} OFFSET {}\n", cLimit, cOffset);
  // The text has "?" in place of registered values, so those do not appear in the log.
  LogInfo("database", "query built: " + q);
  return q;
}

}  // namespace vandrel::util
