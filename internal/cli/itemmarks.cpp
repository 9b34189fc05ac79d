// The marks cut into a copy: the mark flags of the item command, which turn into edits
// of the item's mark fields, and the marks as the engine will cut them.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/engine/engine.h"
#include "internal/engrave/engrave.h"
#include "internal/layout/layout.h"
#include "internal/slicer/marks.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace {

// The marks of the item as read, by key ("" the uid's, "version", "codes", a text
// mark's id), asked of the engine once per command.
class Placed {
 public:
  Placed(Client& c, const base::Context& ctx, const v1::BedItem& item) : c_(c), ctx_(ctx), item_(item) {}

  base::Result<const engine::MarkAt*> find(std::string_view key) {
    if (!marks_) {
      auto got = TARVO_TRY(c_.lay->Marks(ctx_, item_));
      marks_.emplace();
      for (auto& m : got) marks_->emplace(m.ID, std::move(m));
    }
    auto it = marks_->find(key);
    return it == marks_->end() ? nullptr : &it->second;
  }

 private:
  Client& c_;
  const base::Context& ctx_;
  const v1::BedItem& item_;
  std::optional<std::map<std::string, engine::MarkAt, std::less<>>> marks_;
};

// "with" or "on", "apart", "off", in lower case exactly.
base::Result<v1::PartMarkMode> partMarkMode(std::string_view w) {
  if (w == "with" || w == "on") return v1::PART_MARK_MODE_UNSPECIFIED;
  if (w == "apart") return v1::PART_MARK_MODE_APART;
  if (w == "off") return v1::PART_MARK_MODE_OFF;
  return base::failf("takes with, apart or off, not {}", base::quote(w));
}

// "5,-2": mm along the text and mm up its letters.
base::Result<std::pair<double, double>> pair(std::string_view value, std::string_view flag) {
  auto comma = value.find(',');
  std::optional<double> d, e;
  if (comma != std::string_view::npos) {
    d = decimal(base::trim(value.substr(0, comma)));
    e = decimal(base::trim(value.substr(comma + 1)));
  }
  if (!d || !e) return base::failf("{} takes two numbers, mm along the text and mm up: 5,-2", flag);
  return std::pair{*d, *e};
}

// The height of a mark's letters in mm, as --NAME gives it, held to the engraver's bounds.
base::Result<double> letters(const Args& a, std::string_view name) {
  auto size = decimal(a.last(name));
  if (!size) return base::failf("--{} takes the height of its letters in mm", name);
  if (auto st = engrave::CheckSize(*size); !st) return base::failf("--{}: {}", name, st.error().text());
  return *size;
}

// Every value of the mark flags read and held to its bounds, before any mark is placed:
// placing needs the engraver's font, which a wrong value must not wait for.
base::Status checkMarkValues(const Args& a) {
  if (a.has("uid-code") && base::trim(a.last("uid-code")).empty()) {
    return base::fail("--uid-code takes a code of letters, digits and hyphens, or new for one tarvo gives");
  }
  for (std::string_view w : {"size", "version-size", "code-size"}) {
    if (a.has(w)) TARVO_TRY(letters(a, w));
  }
  for (std::string_view w : {"shift", "version-shift", "code-shift"}) {
    if (a.has(w)) TARVO_TRY(pair(a.last(w), fmt::format("--{}", w)));
  }
  for (const auto& words : a.all("add-text")) {
    if (auto st = engrave::CheckText(base::trim(words)); !st) return base::failf("--add-text: {}", st.error().text());
  }
  return base::ok();
}

// Moves a place d mm along its text and e mm up its letters (normal × along).
void shift(v1::MarkPlace& p, double d, double e) {
  const double ux = p.u_x(), uy = p.u_y(), uz = p.u_z();
  const double nx = p.normal_x(), ny = p.normal_y(), nz = p.normal_z();
  const double vx = ny * uz - nz * uy, vy = nz * ux - nx * uz, vz = nx * uy - ny * ux;
  p.set_x(p.x() + d * ux + e * vx);
  p.set_y(p.y() + d * uy + e * vy);
  p.set_z(p.z() + d * uz + e * vz);
}

// The text mark an ID word names: its whole id, or the one id it starts.
base::Result<const v1::TextMark*> textMark(const v1::BedItem& item, std::string_view word) {
  const v1::TextMark* found = nullptr;
  for (const auto& m : item.text_marks()) {
    if (m.id() == word) return &m;
    if (!word.empty() && m.id().starts_with(word)) {
      if (found) return base::failf("{} is the start of more than one text mark", base::quote(word));
      found = &m;
    }
  }
  if (found) return found;
  return base::failf("the part has no text mark {} (tarvo bed BED item ITEM marks lists them)", base::quote(word));
}

// A new text mark's id: six lower-case hexadecimal characters.
std::string newMarkID() { return base::hexEncode(base::randomBytes(3)); }

// The registry's two marks, each with its flag word, its key among the placed marks and
// its field on the item.
struct PartMarkRow {
  std::string_view word;
  std::string_view key;
  v1::PartMark* (v1::BedItem::*field)();
};
constexpr PartMarkRow kPartMarks[] = {
    {"version", "version", &v1::BedItem::mutable_version_mark},
    {"code", "codes", &v1::BedItem::mutable_code_mark},
};

base::Status partMarkFlags(Placed& placed, const Args& a, std::vector<ItemEdit>& edits) {
  for (const auto& row : kPartMarks) {
    const std::string w(row.word);
    if (a.has(w + "-mark")) {
      auto mode = partMarkMode(a.last(w + "-mark"));
      if (!mode) return base::failf("--{}-mark: {}", w, mode.error().text());
      edits.push_back([field = row.field, m = *mode](v1::BedItem& it) {
        v1::PartMark pm;
        pm.set_mode(m);
        *(it.*field)() = pm;
      });
    }
    if (!a.has(w + "-size") && !a.has(w + "-shift")) continue;
    const auto* mark = TARVO_TRY(placed.find(row.key));
    if (!mark || !mark->Place) {
      return base::failf(
          "--{0}-size and --{0}-shift move a mark of its own, and this part's {0} is not cut apart: --{0}-mark apart first",
          w);
    }
    v1::MarkPlace place = slicer::PlaceOf(*mark->Place);
    if (a.has(w + "-size")) place.set_cap_height(TARVO_TRY(letters(a, w + "-size")));
    if (a.has(w + "-shift")) {
      auto [d, e] = TARVO_TRY(pair(a.last(w + "-shift"), "--" + w + "-shift"));
      shift(place, d, e);
    }
    edits.push_back([field = row.field, place](v1::BedItem& it) {
      v1::PartMark pm;
      pm.set_mode(v1::PART_MARK_MODE_APART);
      *pm.mutable_place() = place;
      *(it.*field)() = pm;
    });
  }
  return base::ok();
}

// ID=VALUE of --text, --text-size and --text-shift; none without "=".
std::optional<std::pair<std::string, std::string>> idValue(std::string_view v) {
  auto eq = v.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(v.substr(0, eq)), std::string(v.substr(eq + 1))};
}

// What --text, --text-size and --text-shift ask, read whole before any mark is placed.
struct TextChanges {
  std::vector<std::pair<std::string, std::string>> texts;                  // id, words
  std::vector<std::pair<std::string, double>> sizes;                       // id, mm
  std::vector<std::pair<std::string, std::pair<double, double>>> shifts;  // id, mm along and up
};

base::Result<TextChanges> readTextFlags(const Args& a) {
  TextChanges out;
  for (const auto& v : a.all("text")) {
    auto kv = idValue(v);
    if (!kv) return base::fail("--text takes ID=WORDS");
    std::string words(base::trim(kv->second));
    if (auto st = engrave::CheckText(words); !st) return base::failf("--text: {}", st.error().text());
    out.texts.emplace_back(kv->first, std::move(words));
  }
  for (const auto& v : a.all("text-size")) {
    auto kv = idValue(v);
    std::optional<double> size;
    if (kv) size = decimal(kv->second);
    if (!size) return base::fail("--text-size takes ID=MM, the height of its letters");
    if (auto st = engrave::CheckSize(*size); !st) return base::failf("--text-size: {}", st.error().text());
    out.sizes.emplace_back(kv->first, *size);
  }
  for (const auto& v : a.all("text-shift")) {
    auto kv = idValue(v);
    if (!kv) return base::fail("--text-shift takes ID=DX,DY");
    out.shifts.emplace_back(kv->first, TARVO_TRY(pair(kv->second, "--text-shift")));
  }
  return out;
}

// The text marks changed by id: one copy per mark named, every flag on it changing that copy.
base::Status textFlags(Placed& placed, const v1::BedItem& item, const TextChanges& asked,
                       std::vector<ItemEdit>& edits) {
  std::vector<std::shared_ptr<v1::TextMark>> copies;
  auto copyOf = [&](std::string_view word) -> base::Result<v1::TextMark*> {
    const auto* m = TARVO_TRY(textMark(item, word));
    for (auto& c : copies) {
      if (c->id() == m->id()) return c.get();
    }
    auto copy = std::make_shared<v1::TextMark>(*m);
    const auto* at = TARVO_TRY(placed.find(m->id()));
    if (at && at->Place) *copy->mutable_place() = slicer::PlaceOf(*at->Place);
    copies.push_back(copy);
    return copy.get();
  };
  for (const auto& [id, words] : asked.texts) TARVO_TRY(copyOf(id))->set_text(words);
  for (const auto& [id, size] : asked.sizes) {
    auto* m = TARVO_TRY(copyOf(id));
    if (!m->has_place()) return base::failf("the text {} has no place on the part to size: it fits no face", shortId(m->id()));
    m->mutable_place()->set_cap_height(size);
  }
  for (const auto& [id, by] : asked.shifts) {
    auto* m = TARVO_TRY(copyOf(id));
    if (!m->has_place()) return base::failf("the text {} has no place on the part to move: it fits no face", shortId(m->id()));
    shift(*m->mutable_place(), by.first, by.second);
  }
  for (const auto& copy : copies) {
    edits.push_back([mark = *copy](v1::BedItem& it) {
      for (auto& m : *it.mutable_text_marks()) {
        if (m.id() == mark.id()) m = mark;
      }
    });
  }
  return base::ok();
}

nlohmann::ordered_json triple(double x, double y, double z) { return nlohmann::ordered_json::array({x, y, z}); }

std::string oneLine(std::string text) {
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, " / ");
  return text;
}

}  // namespace

base::Status markFlags(Client& c, const base::Context& ctx, const v1::BedItem& item, const Args& a,
                       std::vector<ItemEdit>& edits) {
  TARVO_TRY(checkMarkValues(a));
  const TextChanges texts = TARVO_TRY(readTextFlags(a));
  Placed placed(c, ctx, item);
  if (a.has("uid-code")) {
    std::string code = base::toLower(base::trim(a.last("uid-code")));
    if (code == "new") code.clear();
    edits.push_back([code](v1::BedItem& it) {
      it.set_uid(code);
      it.set_uid_custom(!code.empty());
    });
  }
  if (a.has("uid-text")) {
    edits.push_back([line = std::string(base::trim(a.last("uid-text")))](v1::BedItem& it) { it.set_engrave_text(line); });
  }
  if (a.flag("best-place")) {
    edits.push_back([](v1::BedItem& it) {
      it.set_engrave_choice(0);
      it.clear_engrave_place();
    });
  }
  TARVO_TRY(partMarkFlags(placed, a, edits));
  for (const auto& words : a.all("add-text")) {
    v1::TextMark m;
    m.set_id(newMarkID());
    m.set_text(std::string(base::trim(words)));
    edits.push_back([m](v1::BedItem& it) { *it.add_text_marks() = m; });
  }
  for (const auto& word : listFlag(a, "drop-text")) {
    const auto* m = TARVO_TRY(textMark(item, word));
    edits.push_back([id = m->id()](v1::BedItem& it) {
      auto* list = it.mutable_text_marks();
      list->erase(std::remove_if(list->begin(), list->end(), [&](const v1::TextMark& t) { return t.id() == id; }),
                  list->end());
    });
  }
  if (a.has("size") || a.has("shift")) {
    if (!item.engrave()) return base::fail("--size and --shift are for the uid's mark, and its uid is off");
    const auto* mark = TARVO_TRY(placed.find(""));
    if (!mark || !mark->Place) return base::fail("the uid's mark has no place on the part to size or move: it fits no face");
    v1::MarkPlace place = slicer::PlaceOf(*mark->Place);
    if (a.has("size")) place.set_cap_height(TARVO_TRY(letters(a, "size")));
    if (a.has("shift")) {
      auto [d, e] = TARVO_TRY(pair(a.last("shift"), "--shift"));
      shift(place, d, e);
    }
    edits.push_back([place](v1::BedItem& it) { *it.mutable_engrave_place() = place; });
  }
  return textFlags(placed, item, texts, edits);
}

base::Status showMarks(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item) {
  auto marks = TARVO_TRY(c.lay->Marks(ctx, item));
  // Where the marks would go says nothing of the slice the bed has now: one that could
  // not cut the uid is said beside it.
  bool uncut = false;
  if (!c.json && !item.uid().empty()) uncut = TARVO_TRY(uncutUids(c, ctx, bed)).contains(item.uid());
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& m : marks) {
    nlohmann::ordered_json r;
    if (!m.ID.empty()) r["id"] = m.ID;
    r["uid"] = m.Uid;
    r["text"] = m.Text;
    if (!m.Face.empty()) r["face"] = m.Face;
    engrave::Frame f = m.Place.value_or(engrave::Frame{});
    r["corner_mm"] = triple(f.Origin.X, f.Origin.Y, f.Origin.Z);
    r["along"] = triple(f.U.X, f.U.Y, f.U.Z);
    r["facing"] = triple(f.Normal.X, f.Normal.Y, f.Normal.Z);
    if (f.CapHeight != 0) r["letters_mm"] = f.CapHeight;
    if (m.Width != 0) r["width_mm"] = m.Width;
    if (m.Height != 0) r["height_mm"] = m.Height;
    if (!m.Problem.empty()) r["problem"] = m.Problem;
    records.push_back(std::move(r));
  }
  return c.showRecord(records, [&] {
    if (marks.empty()) {
      c.p("{} has no mark: its uid is off and it has no text.", item.name());
      return;
    }
    for (const auto& m : marks) {
      const std::string label = m.ID.empty() || m.Uid ? std::string("uid") : "text " + shortId(m.ID);
      const std::string text = base::quote(oneLine(m.Text));
      if (!m.Problem.empty()) {
        c.p("{} {}  NOT CUT: {}", pad(label, 9), text, m.Problem);
      } else if (m.Place) {
        const auto& f = *m.Place;
        c.p("{} {}  {}, letters {:.1f} mm, box {:.1f} x {:.1f} mm, corner ({:.2f}, {:.2f}, {:.2f}) of the part as it was "
            "drawn, text along ({:+.2f}, {:+.2f}, {:+.2f})",
            pad(label, 9), text, m.Face, f.CapHeight, m.Width, m.Height, f.Origin.X, f.Origin.Y, f.Origin.Z, f.U.X,
            f.U.Y, f.U.Z);
      } else {
        c.p("{} {}  no place", pad(label, 9), text);
      }
      if (uncut && label == "uid") {
        c.p("{} not cut in the bed's slice: tarvo bed {} says why", pad("", 9), shortId(bed.id()));
      }
    }
  });
}

}  // namespace tarvo::cli
