// Beds with ready slices of one sliced file, written into a server's data folder
// before the server opens its store: for process tests that begin at printing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::testkit {

// One P1S bed per name, each with a finished slice of file (its estimate in seconds);
// their ids in the order of names.
inline std::vector<std::string> slicedBeds(const std::filesystem::path& data, const std::string& file,
                                           const std::vector<std::string>& names, int estimateSeconds) {
  std::filesystem::create_directories(data);
  auto opened = store::Store::Open(data.string());
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  auto& st = **opened;
  auto bg = base::Context::background();
  EXPECT_TRUE(st.db().exec(bg, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)"));
  EXPECT_TRUE(st.db().exec(bg,
                           "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                           "VALUES ('e1', 'lib', 'Box', 'Box', 1, 0, 0)"));
  EXPECT_TRUE(st.db().exec(bg,
                           "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                           "VALUES ('r1', 'e1', 1, 'abc', 1, 0, 2)"));
  std::vector<std::string> ids;
  for (const auto& name : names) {
    store::NewBed nb;
    nb.Name = name;
    store::NewBedItem it;
    it.EntryID = "e1";
    it.RevisionID = "r1";
    nb.Items = {it};
    nb.Target.emplace().set_model("P1S");
    auto id = st.CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    if (!id) continue;
    v1::Slice sl;
    sl.set_id("s-" + *id);
    sl.set_bed_id(*id);
    sl.set_state(v1::SLICE_STATE_PENDING);
    EXPECT_TRUE(st.CreateSlice(bg, sl, {}, {"k-" + *id, "slicer"}));
    v1::FinishSliceRequest fin;
    fin.set_slice_id(sl.id());
    fin.set_ok(true);
    fin.set_output_sha256(base::sha256Hex(file));
    auto* sum = fin.mutable_summary();
    sum->set_model("P1S");
    sum->set_estimate_seconds(estimateSeconds);
    auto* f = sum->add_filaments();
    f->set_material("PLA");
    f->set_color("#FF0000");
    EXPECT_TRUE(st.FinishSlice(bg, fin));
    auto b = st.Bed(bg, *id);
    EXPECT_TRUE(st.SetBedSlice(bg, *id, sl.id(), b->updated_at()));
    ids.push_back(*id);
  }
  EXPECT_TRUE(st.Close());
  return ids;
}

}  // namespace tarvo::testkit
