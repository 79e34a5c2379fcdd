// Assembles one SELECT statement from separately collected clauses, turning one named
// placeholder per WHERE term ("{NAME}") into a positional parameter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/database.h"
#include "util/result.h"

namespace vandrel::util {

class QueryBuilder {
 public:
  // Appends value to "SELECT", "JOIN", "WHERE", "GROUP" or "ORDER"; other keywords do nothing.
  void Add(std::string_view component, std::string value);
  void AddList(std::string_view component, const std::vector<std::string>& values);
  // Registers value under name (braces included), replacing an earlier value.
  void AddPara(const std::string& name, SqlValue value);
  // "FROM" takes text.
  void Set(std::string_view component, std::string value);
  // "LIMIT" and "OFFSET" take integers.
  void Set(std::string_view component, int32_t value);
  // Empties a clause; "WHERE" also drops every registered parameter.
  void Reset(std::string_view component);
  // Assembles the statement and the parameter list for it. A placeholder that is not
  // registered is a fatal error; the statement is then refused.
  Result<std::string> GetQuery();
  // The values to bind to the statement that GetQuery returned last.
  const std::vector<SqlValue>& GetParaValues() const { return cParasOrdered; }

 private:
  std::vector<std::string> cSelect;
  std::string cFrom;
  std::vector<std::string> cJoin;
  std::vector<std::string> cWhere;
  std::vector<std::string> cGroup;
  std::vector<std::string> cOrder;
  int32_t cLimit = 0;
  int32_t cOffset = 0;
  std::optional<std::map<std::string, SqlValue>> cParas;
  std::vector<SqlValue> cParasOrdered;
};

}  // namespace vandrel::util
