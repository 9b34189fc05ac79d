// The JSON forms of the layout records. Keys as the records name them; keys marked
// "omit" are left out when empty. An item's marks are the marks package's Source with "engrave".
#pragma once

#include <nlohmann/json.hpp>

#include "internal/engine/engine.h"

namespace tarvo::engine {

void to_json(nlohmann::json& j, const Box& b);
void from_json(const nlohmann::json& j, Box& b);
void to_json(nlohmann::json& j, const Room& r);
void from_json(const nlohmann::json& j, Room& r);
void to_json(nlohmann::json& j, const Place& p);
void from_json(const nlohmann::json& j, Place& p);
void to_json(nlohmann::json& j, const Marks& m);
void from_json(const nlohmann::json& j, Marks& m);
void to_json(nlohmann::json& j, const Item& it);
void from_json(const nlohmann::json& j, Item& it);
void to_json(nlohmann::json& j, const Bed& b);
void from_json(const nlohmann::json& j, Bed& b);
void to_json(nlohmann::json& j, const Set& s);
void from_json(const nlohmann::json& j, Set& s);
void to_json(nlohmann::json& j, const Laid& l);
void to_json(nlohmann::json& j, const Checked& c);

// A set from JSON text; an error (never an exception) for text that is not one.
base::Result<Set> parseSet(std::string_view text);

}  // namespace tarvo::engine
