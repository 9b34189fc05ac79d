// The engraving lines a bed item carries and the marks a copy is cut with. One rule for
// the whole system: the server puts the lines into what it asks to slice and compares
// them with what a slice cut, the worker cuts a copy's marks from its slice object, and
// the layout engine shows the marks of a bed item. Pure functions; every line and frame
// returned is a copy.
#pragma once

#include <optional>
#include <string_view>

#include "internal/marks/marks.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {

// The version and code lines of an item; either may be absent.
struct Lines {
  std::optional<v1::PartLine> Version;
  std::optional<v1::PartLine> Code;
};

// Lines only for a part the registry knows, with a mark text, and not turned off on
// the item. An item without its own mark setting cuts the line under the uid.
Lines LinesOf(const v1::BedItem* item);

// The marks of one copy of a slice object; uid empty for a copy without one.
marks::Source MarksOf(const v1::SliceObject& o, std::string_view uid);
marks::Source MarksOf(const v1::SliceWorkObject& o, std::string_view uid);

// The same marks straight from a bed item, its lines by LinesOf. No item: the uid alone.
marks::Source ItemMarks(const v1::BedItem* item, std::string_view uid);

// The frame of a place set by hand, and the place that keeps a frame.
engrave::Frame FrameOf(const v1::MarkPlace& p);
v1::MarkPlace PlaceOf(const engrave::Frame& f);

}  // namespace tarvo::slicer
