// Encoding, decoding, hashing and canonical JSON of the biggest messages we move around.
#include <benchmark/benchmark.h>

#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::wire {
namespace {

// Builds one printer, one bed and one slice job in memory and times encode, decode, hash, toJson
// and fromJson on each. main registers the schema first, then registerAll makes a message once,
// works out its binary and JSON forms and hands them to closures, so the timed loops hold just the
// call under test. Contents come from constants and loop counters, which keeps runs comparable.
constexpr int kPaintedTriangles = 10000;  // per item: a part painted all over

v1::Printer printer() {
  v1::Printer p;
  p.set_id("01P00A000000001");
  p.set_name("Bench left");
  p.set_model("X1C");
  p.set_status(v1::PRINTER_STATUS_PRINTING);
  p.set_online(true);
  p.set_updated_at(1765700000000);
  p.set_nozzle("0.4 mm hardened steel");
  auto* t = p.mutable_temperatures();
  t->set_nozzle(219.5), t->set_nozzle_target(220), t->set_bed(55), t->set_bed_target(55);
  auto* c = p.mutable_current();
  c->set_name("bed 12 plate 1"), c->set_job_id("ab12cd34ef56"), c->set_percent(42), c->set_layer(80);
  for (int i = 0; i < 16; ++i) {
    auto* tray = p.add_trays();
    tray->set_index(i);
    tray->set_material("PLA");
    tray->set_color("#1A2B3C");
    tray->set_filament("PLA Basic");
    tray->set_remaining_percent(80 - i);
    tray->set_filament_id("GFA00");
    tray->set_color_name("Jade White");
    tray->set_nozzle_min(190), tray->set_nozzle_max(230);
    tray->set_source(v1::TRAY_SOURCE_TAG);
    tray->set_confirmed_at(1765700000000 - i);
  }
  return p;
}

// The seed shifts both lists so that items differ: seed 2 gives triangles 14, 17, 20 and so on,
// and blocked 2, 13, 24. With 11000 numbers per call, these lists outweigh the rest of an item.
void paint(v1::SupportPaint* sp, int seed) {
  sp->set_below_mm(0.2);
  for (int i = 0; i < kPaintedTriangles; ++i) sp->add_triangles(seed * 7 + i * 3);
  for (int i = 0; i < kPaintedTriangles / 10; ++i) sp->add_blocked(seed + i * 11);
}

v1::Bed bed() {
  v1::Bed b;
  b.set_id("bed000000001");
  b.set_name("brackets");
  b.set_state(v1::BED_STATE_HELD);
  b.mutable_settings()->set_model("X1C");
  for (int i = 0; i < 200; ++i) {
    auto* it = b.add_items();
    // Counting from 100000 keeps the ids equally long, item100000 to item100199.
    it->set_id("item" + std::to_string(100000 + i));
    // Twenty entries are shared by 200 items: items 0, 20 and 40 all get entry0 and rev0.
    it->set_entry_id("entry" + std::to_string(i % 20));
    it->set_revision_id("rev" + std::to_string(i % 20));
    it->set_name("bracket " + std::to_string(i));
    // Cycles through the letters a to f, so the text stays 64 valid hex digits.
    it->set_thumbnail_sha256(std::string(64, 'a' + i % 6));
    it->mutable_rotation()->set_w(0.7071), it->mutable_rotation()->set_z(0.7071);
    it->mutable_placement()->set_x(10 + i), it->mutable_placement()->set_y(20 + i);
    it->set_uid("U" + std::to_string(i));
    (*it->mutable_overrides())["wall_loops"] = "3";
    (*it->mutable_overrides())["sparse_infill_density"] = "20%";
    paint(it->mutable_support_paint(), i);
  }
  return b;
}

v1::SliceWork sliceWork() {
  v1::SliceWork w;
  w.set_slice_id("slice0000001");
  w.set_name("brackets");
  w.mutable_settings()->set_model("X1C");
  for (int i = 0; i < 200; ++i) {
    auto* o = w.add_objects();
    o->mutable_file()->set_sha256(std::string(64, 'b'));
    o->mutable_file()->set_url("/blobs/" + std::string(64, 'b'));
    o->set_item_id("item" + std::to_string(100000 + i));
    o->add_uids("U" + std::to_string(i));
    o->mutable_rotation()->set_w(1);
    o->mutable_placement()->set_x(10 + i);
    (*o->mutable_overrides())["wall_loops"] = "3";
    paint(o->mutable_support_paint(), i);
  }
  return w;
}

template <class T>
void registerAll(const char* name, T (*make)()) {
  static std::vector<std::shared_ptr<const T>> keep;
  auto m = std::make_shared<const T>(make());
  keep.push_back(m);
  auto bytes = std::make_shared<const std::string>(encode(*m).value());
  auto json = std::make_shared<const std::string>(toJson(*m).value());
  // The closures run from RunSpecifiedBenchmarks, long after registerAll has returned, so they
  // hold the shared pointers by value; capturing by reference would leave them dangling.
  benchmark::RegisterBenchmark((std::string(name) + "/encode").c_str(), [m, bytes](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(encode(*m));
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes->size()));
  });
  benchmark::RegisterBenchmark((std::string(name) + "/decode").c_str(), [bytes](benchmark::State& s) {
    // One message serves all iterations. decode clears it first, so the loop measures parsing into
    // an already used object.
    T out;
    for (auto _ : s) benchmark::DoNotOptimize(decode(*bytes, out));
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes->size()));
  });
  benchmark::RegisterBenchmark((std::string(name) + "/hash").c_str(), [m, bytes](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(hash(*m));
    // The rate counts the encoded bytes that go into the hash, not the 64 characters that come
    // out.
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes->size()));
  });
  benchmark::RegisterBenchmark((std::string(name) + "/json").c_str(), [m, json](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(toJson(*m));
    // Counted in JSON bytes, so this rate can't be set directly against the binary ones.
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(json->size()));
  });
  benchmark::RegisterBenchmark((std::string(name) + "/json-read").c_str(), [json](benchmark::State& s) {
    T out;
    for (auto _ : s) benchmark::DoNotOptimize(fromJson(*json, out));
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(json->size()));
  });
  // Goes to stderr to stay out of the report on stdout.
  std::fprintf(stderr, "%s: %zu binary bytes, %zu JSON bytes\n", name, bytes->size(), json->size());
}

}  // namespace
}  // namespace tarvo::wire

int main(int argc, char** argv) {
  using namespace tarvo::wire;
  // Must precede the registerAll calls, which already build and encode messages.
  registerSchema();
  registerAll("Printer16Trays", &printer);
  registerAll("Bed200Items", &bed);
  registerAll("SliceWork200Objects", &sliceWork);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
