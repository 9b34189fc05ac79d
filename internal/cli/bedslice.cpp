// A bed's slices from the shell: waiting for one, saving the plate's picture, and
// saving the sliced file for one printer model (bed BED slice --out FILE).
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using namespace std::chrono_literals;
using tarvov1connect::BedServiceClient;

namespace {

// With one request a second, this makes waitSlice ask at most 120 times before it gives up.
constexpr std::chrono::seconds kSliceWait = 2min;

// A stale bed counts as slicing even when its last slice is READY, since that slice belongs to an
// earlier state of the bed. Without parts there is nothing to wait for.
bool slicing(const v1::Bed& b) {
  return !b.items().empty() && (b.stale() || b.slice_state() == v1::SLICE_STATE_PENDING ||
                                b.slice_state() == v1::SLICE_STATE_SLICING);
}

// One slice a bed has, or is to have, for one model.
struct Candidate {
  // candidates() fills these by position, so their order is part of its code.
  std::string model, sliceID, leftOut, error;
  v1::SliceState state = v1::SLICE_STATE_UNSPECIFIED;
};

// Takes the bed's variants, or, when it has none, the one slice kept on the bed itself. The result
// is never empty, so readyBedSlice has something to name in its errors.
std::vector<Candidate> candidates(const v1::Bed& bed) {
  std::vector<Candidate> out;
  for (const auto& v : bed.variants()) {
    out.push_back({v.model(), v.slice_id(), v.left_out(), v.slice_error(), v.slice_state()});
  }
  if (out.empty()) out.push_back({bed.settings().model(), bed.slice_id(), "", bed.slice_error(), bed.slice_state()});
  return out;
}

std::string modelsOf(const std::vector<Candidate>& all) {
  std::vector<std::string> models;
  for (const auto& c : all) models.push_back(c.model.empty() ? "any" : c.model);
  return fmt::format("{}", fmt::join(models, ", "));
}

}  // namespace

// Narrows the candidates to exactly one, then checks that its slice can be used. A slice id,
// matched by its start, wins over the model; with neither given, each candidate is kept, which
// works only for a bed with a single one.
base::Result<SliceChoice> readyBedSlice(const v1::Bed& bed, std::string_view model, std::string_view slice) {
  const auto all = candidates(bed);
  // These point into all, which must stay unchanged while they are used.
  std::vector<const Candidate*> kept;
  for (const auto& c : all) {
    if (!slice.empty() ? c.sliceID.starts_with(slice)
                       : model.empty() || base::toLower(c.model) == base::toLower(model)) {
      kept.push_back(&c);
    }
  }
  if (kept.empty()) {
    if (!slice.empty()) return base::failf("the bed has no slice starting {}", base::quote(slice));
    return base::failf("the bed is not sliced for {}: it is sliced for {}", model, modelsOf(all));
  }
  if (kept.size() > 1) {
    return base::failf("the bed is sliced for several models ({}): say which with --model", modelsOf(all));
  }
  const Candidate& c = *kept[0];
  // "the bed's slice" for a bed whose slice names no model.
  const std::string name = c.model.empty() ? "bed's" : c.model;
  const std::string state = word(c.state, "SLICE_STATE_");
  // Comes before the stale and state tests, so that a model the bed leaves out gets its reason and
  // not the advice to wait.
  if (!c.leftOut.empty()) return base::failf("the bed leaves out {}: {}", name, c.leftOut);
  if (bed.stale()) {
    return base::failf(
        "the bed changed since its slice was asked for, so the saved {} slice is out of date and a new one is coming "
        "({}): wait for it, or look at tarvo bed {}",
        name, state, shortId(bed.id()));
  }
  if (c.state == v1::SLICE_STATE_FAILED) return base::failf("the {} slice failed: {}", name, c.error);
  // READY alone is not enough: without an id there is nothing to fetch, and the bed falls through
  // to "not ready".
  if (c.state == v1::SLICE_STATE_READY && !c.sliceID.empty()) return SliceChoice{c.model, c.sliceID};
  return base::failf("the {} slice is not ready ({}): wait for it", name, state);
}

// Asks for the bed once a second until it is no longer slicing. That also ends on a failed slice,
// so the caller has to look at what came back.
base::Result<v1::GetBedResponse> waitSlice(Client& c, const base::Context& ctx, v1::GetBedResponse res) {
  const base::Clock& clock = ctx.clock();
  const auto start = clock.steadyNow();
  auto tick = start;
  while (slicing(res.bed())) {
    tick += 1s;
    if (tick - start > kSliceWait) {
      return base::failf("bed {} is still slicing after {}: ask again in a moment", shortId(res.bed().id()),
                         base::duration(kSliceWait));
    }
    // Sleeps up to the next tick and not for a full second: after a GetBed of 0.3 s it waits 0.7
    // s, so slow answers do not stretch the time limit.
    TARVO_TRY(ctx.sleep(tick - clock.steadyNow()));
    v1::GetBedRequest get;
    get.set_id(res.bed().id());
    res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::GetBed, std::move(get)));
  }
  return res;
}

// Without --picture this is a courtesy: a bed being sliced, --json, a missing picture or a failed
// save gives an empty path. With --picture the same lack of a picture, or a failed save, is an
// error.
base::Result<std::string> bedPicture(Client& c, const base::Context& ctx, const Args& a, const v1::GetBedResponse& res) {
  const bool asked = a.has("picture");
  const v1::Bed& bed = res.bed();
  if (!asked && (c.json || slicing(bed))) return std::string();
  if (res.has_slice() && !res.slice().thumbnail_sha256().empty()) {
    // Only a first value for the variable; both branches below replace it.
    base::Result<int64_t> saved = base::fail("no path");
    std::string path = a.last("picture");
    if (path.empty()) {
      auto where = picturePath("bed-" + shortId(bed.id()) + ".png");
      if (where) path = where->string();
      saved = where ? fetch(c, ctx, res.slice().thumbnail_sha256(), path) : base::fail(std::move(where.error()));
    } else {
      saved = fetch(c, ctx, res.slice().thumbnail_sha256(), path);
    }
    if (saved) return path;
    if (asked) return base::fail(base::wrap(std::move(saved.error()), "saving the picture"));
    return std::string();
  }
  if (!asked) return std::string();
  std::string why = sliceWord(bed);
  return base::failf("bed {} has no picture yet: {}", shortId(bed.id()), why.empty() ? "it has not been sliced" : why);
}

base::Status exportSlice(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  const std::string out = a.last("out");
  if (out.empty()) return base::fail("say where to save it: tarvo bed BED slice --out FILE");
  // The target is checked before the slice is chosen or fetched, so a bad path costs no call.
  TARVO_TRY(fileFlag(out, "out"));
  const SliceChoice chosen = TARVO_TRY(readyBedSlice(bed, a.last("model"), a.last("slice")));
  v1::GetSliceResponse res;
  // The slice GetBed gave with the bed is not asked for again; --json shows the
  // slice's sources as well, which only GetSlice gives.
  if (!c.json && c.gotBed && c.gotBed->bed().id() == bed.id() && c.gotBed->slice().id() == chosen.sliceID) {
    *res.mutable_slice() = c.gotBed->slice();
  } else {
    v1::GetSliceRequest get;
    get.set_id(chosen.sliceID);
    res = TARVO_TRY(call(ctx, c.sliceSvc, &tarvov1connect::SliceServiceClient::GetSlice, std::move(get)));
  }
  const std::string& sha = res.slice().output_sha256();
  // A slice may be there without an output file, and then there is no hash to fetch by.
  if (sha.empty()) return base::failf("slice {} has no file saved", shortId(chosen.sliceID));
  const int64_t bytes = TARVO_TRY(fetch(c, ctx, sha, out));
  // The path goes through jsonString because these extra values are written as JSON; the byte
  // count is a number and needs no quotes.
  return showPlus(c, res, {{"file", jsonString(out)}, {"bytes", std::to_string(bytes)}}, [&] {
    c.p("Saved the {} slice of bed {} ({} bytes, sha256 {}) to {}.", chosen.model.empty() ? "bed's" : chosen.model,
        shortId(bed.id()), bytes, sha, out);
  });
}

}  // namespace tarvo::cli
