// Plate room: how wide and deep a bed's plate is and which areas its parts keep
// off, for one printer model or for every model its target reaches; the plate the
// app draws under a bed; and the one conversion of a bed into the layout engine's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/server/server.h"

namespace tarvo::v1 {
class Bed;
class KeepOut;
class Plate;
class Target;
}  // namespace tarvo::v1

namespace tarvo::server {

// The plate changers' "bed_exclude_area" corners on the printers the target reaches
// (of the model, when one is given), when all agree; none otherwise.
std::vector<std::string> keepOut(Server& s, const v1::Target& target, std::string_view model);

// The room of one model (empty: no model) for a target.
engine::Room roomOf(Server& s, const v1::Target& target, std::string_view model);
// One room for the model, or one per model of the target, or the room of no model.
std::vector<engine::Room> rooms(Server& s, const v1::Target& target, std::string_view model);
// One room that fits all of rooms: the smallest plate and every keep-out.
engine::Room room(Server& s, const v1::Target& target, std::string_view model);

// The plate the app draws under a bed (its prime tower is filled by the completion).
v1::Plate bedPlate(Server& s, const v1::Bed& bed);
// The layout engine's bed of a stored bed; mesh ids are revision ids.
engine::Bed enginePlate(Server& s, const v1::Bed& bed);

// Where a bed's prime tower goes; none for fewer than two colours or on an engine error.
std::optional<v1::KeepOut> towerOf(Server& s, engine::Engine& e, const v1::Bed& bed);
// The refusal to slice a bed whose parts stand where its tower goes (FailedPrecondition).
base::Status towerClear(Server& s, engine::Engine& e, const v1::Bed& bed, const std::optional<v1::KeepOut>& box);
// The share of the plate the placed parts cover, into the bed's fill (a bed with a
// plate only; an engine error leaves it as it was).
void measure(Server& s, engine::Engine& e, v1::Bed& bed);

// The same on the server's own layout engine; none when it has no engine yet.
std::optional<v1::KeepOut> towerOf(Server& s, const v1::Bed& bed);
base::Status towerClear(Server& s, const v1::Bed& bed, const std::optional<v1::KeepOut>& box);

// A stored bed completed for the app: the defaults that apply to it, the settings it
// prints with, its plate with the prime tower, the share of the plate its parts
// cover, and for a bed spread over models its variants and their slices.
void completeBed(Server& s, const base::Context& ctx, v1::Bed& bed);
void completeBed(Server& s, v1::Bed& bed);

}  // namespace tarvo::server
