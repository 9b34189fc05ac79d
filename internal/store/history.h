// The history's statement, shown to the store's tests as well as run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/beds.h"
#include "internal/store/sql.h"

namespace tarvo::store {

// The history's statement for a filter. Its arguments point into the filter and
// into the texts below, so it is neither copied nor moved.
struct HistoryQuery {
  // byTextIndex: the text is looked up in the index of the searched texts first
  // (a text of three characters or more).
  HistoryQuery(const JobFilter& f, bool byTextIndex);
  HistoryQuery(const HistoryQuery&) = delete;
  HistoryQuery& operator=(const HistoryQuery&) = delete;

  int limit = 0;
  std::string pattern, phrase;
  std::string sql;
  std::vector<Arg> args;
};
// Whether the history's text is looked up in the index of the searched texts:
// when it is long enough for the index and matches few prints. A text that
// matches many is found soon enough among the newest prints.
base::Result<bool> historyTextIndexed(const base::Context& ctx, Queryer& q, std::string_view text);

}  // namespace tarvo::store
