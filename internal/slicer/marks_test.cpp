/*
 * Checks how bed items and slice objects become the marks cut into a part. Small builders make the
 * protobuf inputs, and frame, line and shown flatten a result into one string, so a single
 * comparison covers text, mode and place. The expected strings of LinesOf, MarksOf and ItemMarks
 * share the same place notation, in which a dash stands for an absent place.
 */
#include "internal/slicer/marks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "tarvo/v1/registry.pb.h"

namespace tarvo::slicer {
namespace {

// Callers vary x and the cap height alone, so place(7, 5) prints as (7 2 3 u 1 0 0 n 0 0 1 cap 5);
// components left unset read as zero.
v1::MarkPlace place(double x, double cap) {
  v1::MarkPlace p;
  p.set_x(x);
  p.set_y(2);
  p.set_z(3);
  p.set_u_x(1);
  p.set_normal_z(1);
  p.set_cap_height(cap);
  return p;
}

// Every field written out, so that a difference shows as text.
std::string frame(const std::optional<engrave::Frame>& f) {
  if (!f) return "-";
  return fmt::format("({} {} {} u {} {} {} n {} {} {} cap {})", f->Origin.X, f->Origin.Y, f->Origin.Z, f->U.X, f->U.Y,
                     f->U.Z, f->Normal.X, f->Normal.Y, f->Normal.Z, f->CapHeight);
}
std::string line(const marks::Line& l) {
  return fmt::format("{}|{}|{}", l.Text, l.Apart ? "apart" : "stacked", frame(l.Place));
}
std::string shown(const marks::Source& s) {
  std::string out = fmt::format("uid={} text={} place={} choice={} depth={} version={} codes={}", s.Uid, s.Text,
                                frame(s.Place), s.Choice, s.Depth, line(s.Version), line(s.Codes));
  for (const auto& t : s.TextMarks) out += fmt::format(" mark={}:{}:{}", t.ID, t.Text, frame(t.Place));
  return out;
}
std::string shown(const std::optional<v1::PartLine>& l) {
  if (!l) return "none";
  // The mode prints as its enum number, 0 when unset and 1 for apart. has_place is asked first
  // because a protobuf getter returns a default message for an unset field, which would hide that
  // the place is missing.
  return fmt::format("{}|{}|{}", l->text(), static_cast<int>(l->mode()),
                     l->has_place() ? frame(FrameOf(l->place())) : "-");
}

// Both texts are stored whatever the state is, so a case that expects none for a changed or
// unknown part shows that the state holds the lines back.
v1::BedItem registered(v1::RegistryState state, std::string version, std::string codes) {
  v1::BedItem it;
  it.mutable_registration()->set_state(state);
  it.mutable_registration()->set_version_mark(std::move(version));
  it.mutable_registration()->set_code_mark(std::move(codes));
  return it;
}

// Version and code are decided separately: a line needs a known part, a text that is not empty and
// a mode other than off.
TEST(LinesOf, OnlyAKnownPartsMarkTextsInTheItemsModes) {
  const v1::PartMarkMode apart = v1::PART_MARK_MODE_APART, off = v1::PART_MARK_MODE_OFF;
  struct Case {
    std::string name;
    std::function<v1::BedItem()> item;
    std::string version, code;
  } cases[] = {
      {"no registration", [] { return v1::BedItem(); }, "none", "none"},
      {"unknown part", [] { return registered(v1::REGISTRY_STATE_UNKNOWN, "v3", "A1"); }, "none", "none"},
      {"changed part", [] { return registered(v1::REGISTRY_STATE_CHANGED, "v3", "A1"); }, "none", "none"},
      {"unspecified state", [] { return registered(v1::REGISTRY_STATE_UNSPECIFIED, "v3", "A1"); }, "none", "none"},
      {"known, no codes text", [] { return registered(v1::REGISTRY_STATE_KNOWN, "v3", ""); }, "v3|0|-", "none"},
      {"known, neither text", [] { return registered(v1::REGISTRY_STATE_KNOWN, "", ""); }, "none", "none"},
      {"no setting on the item cuts under the uid", [] { return registered(v1::REGISTRY_STATE_KNOWN, "v3", "A1"); },
       "v3|0|-", "A1|0|-"},
      {"apart with its own place, and off",
       [&] {
         auto it = registered(v1::REGISTRY_STATE_KNOWN, "v3", "A1");
         // Off wins over both the registry text v3 and the place set below, so the version comes
         // out as none.
         it.mutable_version_mark()->set_mode(off);
         *it.mutable_version_mark()->mutable_place() = place(9, 4);
         it.mutable_code_mark()->set_mode(apart);
         *it.mutable_code_mark()->mutable_place() = place(7, 5);
         return it;
       },
       "none", "A1|1|(7 2 3 u 1 0 0 n 0 0 1 cap 5)"},
      {"a place without a mode stays under the uid's mode",
       [] {
         // Setting a place creates the version setting but leaves its mode at zero, so v3 prints
         // with mode 0 and its place.
         auto it = registered(v1::REGISTRY_STATE_KNOWN, "v3", "A1");
         *it.mutable_version_mark()->mutable_place() = place(1, 3);
         return it;
       },
       "v3|0|(1 2 3 u 1 0 0 n 0 0 1 cap 3)", "A1|0|-"},
      {"a setting without a registry text gives nothing",
       [&] {
         auto it = registered(v1::REGISTRY_STATE_KNOWN, "", "A1");
         it.mutable_version_mark()->set_mode(apart);
         return it;
       },
       "none", "A1|0|-"},
  };
  for (const auto& c : cases) {
    auto it = c.item();
    auto l = LinesOf(&it);
    EXPECT_EQ(shown(l.Version), c.version) << c.name;
    EXPECT_EQ(shown(l.Code), c.code) << c.name;
  }
  // A null item is accepted and gives neither line.
  auto none = LinesOf(nullptr);
  EXPECT_FALSE(none.Version || none.Code);
}

// A slice work object with every marked field set, and the same on a slice object.
template <class O>
O fullObject() {
  // Both message types share these setter names, which is what lets one template fill them. The
  // code line has no mode or place and the second text mark has no place, so the expected string
  // also covers defaults: codes=A1|stacked|- and mark=t2:LOOSE:-.
  O o;
  o.set_engrave_text("left");
  *o.mutable_engrave_place() = place(1, 4);
  o.set_engrave_choice(2);
  o.set_engrave_depth(0.6);
  o.mutable_version_line()->set_text("v3");
  o.mutable_version_line()->set_mode(v1::PART_MARK_MODE_APART);
  *o.mutable_version_line()->mutable_place() = place(5, 3);
  o.mutable_code_line()->set_text("A1");
  auto* t = o.add_text_marks();
  t->set_id("t1");
  t->set_text("HELLO");
  *t->mutable_place() = place(8, 6);
  t = o.add_text_marks();
  t->set_id("t2");
  t->set_text("LOOSE");
  return o;
}

TEST(MarksOf, EveryFieldOfBothSliceObjectsIntoTheSource) {
  const std::string full =
      "uid=ab12cd text=left place=(1 2 3 u 1 0 0 n 0 0 1 cap 4) choice=2 depth=0.6 "
      "version=v3|apart|(5 2 3 u 1 0 0 n 0 0 1 cap 3) codes=A1|stacked|- "
      "mark=t1:HELLO:(8 2 3 u 1 0 0 n 0 0 1 cap 6) mark=t2:LOOSE:-";
  // One string serves both types, so a field handled for one and forgotten for the other fails
  // here.
  EXPECT_EQ(shown(MarksOf(fullObject<v1::SliceWorkObject>(), "ab12cd")), full);
  EXPECT_EQ(shown(MarksOf(fullObject<v1::SliceObject>(), "ab12cd")), full);

  // No lines are empty lines; a copy without a uid has none; an unspecified mode stacks.
  v1::SliceWorkObject bare;
  bare.mutable_version_line()->set_text("v9");
  EXPECT_EQ(shown(MarksOf(bare, "")), "uid= text= place=- choice=0 depth=0 version=v9|stacked|- codes=|stacked|-");
  EXPECT_TRUE(MarksOf(bare, "").Any()) << "a version text alone is something to cut";
  EXPECT_FALSE(MarksOf(v1::SliceWorkObject(), "").Any());
}

TEST(ItemMarks, TheItemsFieldsWithItsLinesByTheOneRule) {
  struct Case {
    std::string name;
    std::function<v1::BedItem()> item;
    std::string want;
  } cases[] = {
      {"a known part's lines, apart and stacked",
       [] {
         auto it = registered(v1::REGISTRY_STATE_KNOWN, "v3", "A1");
         it.set_engrave_text("left");
         *it.mutable_engrave_place() = place(1, 4);
         it.set_engrave_choice(2);
         it.set_engrave_depth(0.6);
         it.mutable_version_mark()->set_mode(v1::PART_MARK_MODE_APART);
         *it.mutable_version_mark()->mutable_place() = place(5, 3);
         auto* t = it.add_text_marks();
         t->set_id("t1");
         t->set_text("HELLO");
         return it;
       },
       "uid=ab12cd text=left place=(1 2 3 u 1 0 0 n 0 0 1 cap 4) choice=2 depth=0.6 "
       "version=v3|apart|(5 2 3 u 1 0 0 n 0 0 1 cap 3) codes=A1|stacked|- mark=t1:HELLO:-"},
      // The item's settings say how a line would be cut, not that there is one.
      {"an unknown part's settings cut nothing",
       [] {
         // Because the state is unknown, v3, A1, the apart mode and the place are dropped, and
         // both lines print as empty and stacked.
         auto it = registered(v1::REGISTRY_STATE_UNKNOWN, "v3", "A1");
         it.mutable_version_mark()->set_mode(v1::PART_MARK_MODE_APART);
         *it.mutable_version_mark()->mutable_place() = place(5, 3);
         return it;
       },
       "uid=ab12cd text= place=- choice=0 depth=0 version=|stacked|- codes=|stacked|-"},
  };
  for (const auto& c : cases) {
    auto it = c.item();
    EXPECT_EQ(shown(ItemMarks(&it, "ab12cd")), c.want) << c.name;
  }
  // A null item still gives a source that carries the uid, with the other fields at their
  // defaults.
  EXPECT_EQ(shown(ItemMarks(nullptr, "ab12cd")),
            "uid=ab12cd text= place=- choice=0 depth=0 version=|stacked|- codes=|stacked|-");
}

}  // namespace
}  // namespace tarvo::slicer
