/*
 * Turns a set of beds, with the items on them, into JSON and back. The JSON library picks the
 * to_json and from_json overloads by argument type, so one call on a set walks down through its
 * beds, rooms, items, places and marks. Writing leaves out several fields when they are empty or
 * zero, and reading leaves a field as it was when its key is absent, so the round trip relies on
 * the records' own defaults. Bad data raises a JSON exception at whatever depth it is met, and
 * parseSet turns that into an error result.
 */
#include "internal/engine/json.h"

namespace tarvo::engine {

using nlohmann::json;

namespace {

template <class T>
void optional(const json& j, const char* key, T& out) {
  // Throws (and so fails the read) when j is not an object.
  const auto& o = j.get_ref<const json::object_t&>();
  // A missing or null key leaves out with the value it already had, and a value that can't convert
  // throws. From {"w": 200, "h": null} only w is set.
  if (auto it = o.find(key); it != o.end() && !it->second.is_null()) it->second.get_to(out);
}

}  // namespace

void to_json(json& j, const Box& b) { j = json{{"x0", b.X0}, {"y0", b.Y0}, {"x1", b.X1}, {"y1", b.Y1}}; }
void from_json(const json& j, Box& b) {
  optional(j, "x0", b.X0), optional(j, "y0", b.Y0), optional(j, "x1", b.X1), optional(j, "y1", b.Y1);
}

void to_json(json& j, const Room& r) {
  j = json{{"w", r.W}, {"h", r.H}};
  if (r.Z != 0) j["z"] = r.Z;
  if (!r.KeepOut.empty()) j["keepOut"] = r.KeepOut;
  if (r.Several) j["several"] = true;
}
void from_json(const json& j, Room& r) {
  optional(j, "w", r.W), optional(j, "h", r.H), optional(j, "z", r.Z), optional(j, "keepOut", r.KeepOut),
      optional(j, "several", r.Several);
}

void to_json(json& j, const Place& p) { j = json{{"x", p.X}, {"y", p.Y}, {"yaw", p.Yaw}}; }
void from_json(const json& j, Place& p) { optional(j, "x", p.X), optional(j, "y", p.Y), optional(j, "yaw", p.Yaw); }

void to_json(json& j, const Marks& m) {
  marks::to_json(j, static_cast<const marks::Source&>(m));
  if (m.Engrave) j["engrave"] = true;
}
void from_json(const json& j, Marks& m) {
  auto src = marks::sourceFromJSON(j);
  // from_json has no return value, so the error travels as an exception until parseSet catches it.
  if (!src) throw json::type_error::create(302, src.error().text(), &j);
  // Assigns only the Source part, so Engrave keeps its value unless the key below sets it.
  static_cast<marks::Source&>(m) = std::move(*src);
  if (auto e = j.find("engrave"); e != j.end() && !e->is_null()) m.Engrave = e->get<bool>();
}

void to_json(json& j, const Item& it) {
  j = json{{"id", it.ID}};
  if (!it.Part.empty()) j["part"] = it.Part;
  j["mesh"] = it.Mesh;
  if (!it.Name.empty()) j["name"] = it.Name;
  if (it.Rotation) j["rotation"] = json{{"X", it.Rotation->X}, {"Y", it.Rotation->Y}, {"Z", it.Rotation->Z}, {"W", it.Rotation->W}};
  if (it.Place) j["place"] = *it.Place;
  if (!it.Color.empty()) j["color"] = it.Color;
  if (it.Marks) j["marks"] = *it.Marks;
}
void from_json(const json& j, Item& it) {
  optional(j, "id", it.ID), optional(j, "part", it.Part), optional(j, "mesh", it.Mesh), optional(j, "name", it.Name),
      optional(j, "color", it.Color);
  if (auto r = j.find("rotation"); r != j.end() && !r->is_null()) {
    // Starts from zeros so that a component left out reads as 0: {"Z": 1} gives (0, 0, 1, 0).
    mesh::Quat q{0, 0, 0, 0};
    optional(*r, "X", q.X), optional(*r, "Y", q.Y), optional(*r, "Z", q.Z), optional(*r, "W", q.W);
    it.Rotation = q;
  }
  if (auto p = j.find("place"); p != j.end() && !p->is_null()) it.Place = p->get<Place>();
  if (auto m = j.find("marks"); m != j.end() && !m->is_null()) it.Marks = std::make_shared<Marks>(m->get<Marks>());
}

void to_json(json& j, const Bed& b) {
  j = json{{"id", b.ID}};
  if (!b.Like.empty()) j["like"] = b.Like;
  j["room"] = b.Room;
  if (b.Gap != 0) j["gap"] = b.Gap;
  if (b.Brim != 0) j["brim"] = b.Brim;
  if (!b.Color.empty()) j["color"] = b.Color;
  if (b.Held) j["held"] = true;
  // Has to start as an array: a default json value is null, which is what a bed without items
  // would then write.
  json items = json::array();
  for (const auto& it : b.Items) items.push_back(*it);
  j["items"] = std::move(items);
}
void from_json(const json& j, Bed& b) {
  optional(j, "id", b.ID), optional(j, "like", b.Like), optional(j, "room", b.Room), optional(j, "gap", b.Gap),
      optional(j, "brim", b.Brim), optional(j, "color", b.Color), optional(j, "held", b.Held);
  // Reading into a used bed replaces its items instead of adding to them; a missing or non-array
  // list leaves none.
  b.Items.clear();
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const json& it : *items) b.Items.push_back(std::make_shared<Item>(it.get<Item>()));
  }
}

void to_json(json& j, const Set& s) {
  json beds = json::array();
  for (const auto& b : s.Beds) beds.push_back(*b);
  j = json{{"beds", std::move(beds)}};
}
void from_json(const json& j, Set& s) {
  s.Beds.clear();
  if (auto beds = j.find("beds"); beds != j.end() && beds->is_array()) {
    for (const json& b : *beds) s.Beds.push_back(std::make_shared<Bed>(b.get<Bed>()));
  }
}

void to_json(json& j, const Laid& l) {
  j = json{{"set", l.Set}};
  if (!l.Note.empty()) j["note"] = l.Note;
  if (l.Closer != 0) j["closer"] = l.Closer;
}

void to_json(json& j, const Checked& c) {
  // Starts as an object so that two empty lists are written as {} and not null.
  j = json::object();
  if (!c.Problems.empty()) j["problems"] = c.Problems;
  if (!c.Towers.empty()) j["towers"] = c.Towers;
}

base::Result<Set> parseSet(std::string_view text) {
  try {
    return json::parse(text).get<Set>();
  } catch (const json::exception& e) {
    return base::failf("engine: read the beds: {}", e.what());
  }
}

}  // namespace tarvo::engine
