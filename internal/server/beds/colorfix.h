// Colour mending: a bed or part that asks for a colour of another material than
// the bed's filament (after a change of the colour table, or a restore) is moved
// to the same colour of its own filament line, or to no colour at all.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/filament/filament.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
class Store;
}

namespace tarvo::server {

// One mend: the bed, the part (empty for the bed's own colour), before and after.
struct colorFix {
  std::string bed, part;
  std::string from, fromCode;
  std::string to, toCode;
};

// Mends the colours of a set in place; the mends in the order made.
std::vector<colorFix> mendSet(const filament::Table& table, v1::BedGroupState& set);

// One line of words for a mend.
std::string fixWords(const filament::Table& table, const std::map<std::string, std::string>& titles,
                     const v1::BedGroupState& set, const colorFix& fix);

// The titles of a set's live beds by id; empty when the store fails.
std::map<std::string, std::string> bedTitles(const base::Context& ctx, store::Store& st, std::string_view group);

// What mending would do to every set, one line per mend; nothing is saved.
base::Result<std::vector<std::string>> CheckColors(const base::Context& ctx, store::Store& st);

}  // namespace tarvo::server
