// The first start's seeding: parts from a folder, beds for each job, and the queue
// filled as a person would do it through the app.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/demo/seed.h"
#include "internal/layout/layout.h"
#include "internal/mesh/formats.h"
#include "internal/store/records.h"
#include "tarvo/v1/tags.pb.h"

namespace tarvo::demo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The order is the preference: seedColor takes the first entry that fits and is still unused, so
// moving one changes which colours the first jobs get.
const std::vector<std::string> kSeedColors{"#FF6A13", "#0A2989", "#00AE42", "#8E9089"};

// A part file in the seed folder is at most this big (a large 3MF project fits well).
constexpr uintmax_t kMaxPartBytes = uintmax_t{512} << 20;
// And the folder holds at most this many parts.
constexpr size_t kMaxParts = 2000;

template <class T>
connect::Request<T> req(T m) {
  return connect::Request<T>(std::move(m));
}

// Goes by the file name alone and opens nothing, so the folder walk stays cheap. The cast carries
// the store's kind over by its number, so both enumerations must number the kinds alike.
bool isPart(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.empty() || name[0] == '.') return false;
  return mesh::IsPart(static_cast<mesh::FileKind>(store::FileKindOf(name)));
}

// Asks for the bed once a second until its slice is ready, then enqueues it. One deadline of 20
// minutes covers the waiting and the calls together, and a failed slice comes back as an error
// with the server's reason.
base::Status queueSliced(const base::Context& ctx, API& api, const std::string& bedID) {
  auto [limit, cancel] = base::Context::withTimeout(ctx, 20min);
  for (;;) {
    v1::GetBedRequest g;
    g.set_id(bedID);
    auto got = TARVO_TRY(api.Beds->GetBed(limit, req(g)));
    const auto& bed = got.msg.bed();
    // While the bed is stale, neither a failed nor a ready state counts; the loop waits until the
    // flag clears.
    if (!bed.stale() && bed.slice_state() == v1::SLICE_STATE_FAILED) {
      return base::failf("slice failed: {}", bed.slice_error());
    }
    if (!bed.stale() && bed.slice_state() == v1::SLICE_STATE_READY) {
      v1::EnqueueRequest e;
      e.add_bed_ids(bedID);
      TARVO_TRY(api.Queue->Enqueue(limit, req(e)));
      return {};
    }
    if (!limit.sleep(1s)) return limit.err();
  }
}

}  // namespace

// Walks the whole folder first and uploads afterwards, so a folder with too many parts is refused
// before anything is stored. An error in the second loop leaves the files before it on the server.
base::Result<Jobs> readJobs(const base::Context& ctx, API& api, const fs::path& folder) {
  Jobs jobs;
  std::error_code ec;
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return base::fail(base::pathError("open", folder, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(base::pathError("walk", folder, ec.value()));
    if (it->is_regular_file(ec) && isPart(it->path())) files.push_back(it->path());
    if (files.size() > kMaxParts) return base::failf("demo: {} holds more than {} parts", folder.string(), kMaxParts);
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; this
  // check tells a broken walk from a finished one.
  if (ec) return base::fail(base::pathError("walk", folder, ec.value()));
  // Directory iteration has no defined order. Sorting gives the same upload order, and the same
  // order of parts within a job, on every run.
  std::sort(files.begin(), files.end());
  // A path with a trailing slash has an empty filename: "/x/Workshop/" takes its name from the
  // parent path "/x/Workshop", giving "Workshop".
  const std::string own = folder.filename().empty() ? folder.parent_path().filename().string()
                                                     : folder.filename().string();
  for (const auto& f : files) {
    if (ctx.done()) return base::fail(ctx.err().error());
    const fs::path rel = fs::relative(f, folder);
    // "Beta/deep/down/b.stl" has four path components and belongs to job "Beta"; "loose.stl" has
    // one and goes to the job with the empty name.
    const std::string job = std::distance(rel.begin(), rel.end()) > 1 ? rel.begin()->string() : "";
    // Checked before the file is read into memory. file_size returns the largest uintmax_t when it
    // fails, so a file whose size cannot be had is refused here too.
    if (fs::file_size(f, ec) > kMaxPartBytes) return base::failf("demo: {} is too big for a part", f.string());
    auto bytes = TARVO_TRY(base::readFile(f));
    const std::string name = f.filename().string();
    const std::string sha = TARVO_TRY(api.Put(ctx, name, bytes));
    v1::NewPart part;
    auto* file = part.mutable_file();
    file->set_name(name);
    file->set_sha256(sha);
    file->set_size(static_cast<int64_t>(bytes.size()));
    file->set_device("workshop");
    file->set_path("/Users/Shared/" + own + "/" + rel.generic_string());
    int copies = 1;
    // The mesh is loaded only to measure it. A file that does not load here is still taken as a
    // part, with one copy.
    if (auto m = mesh::LoadNamed(name, bytes)) {
      auto [lo, hi] = m->Bounds();
      double largest = std::max({hi.X - lo.X, hi.Y - lo.Y, hi.Z - lo.Z});
      // The longest side decides: 59.9 gives two copies, exactly 60 gives one. An extent of minus
      // infinity would pass the comparison, so isfinite is what keeps it at one copy.
      if (std::isfinite(largest) && largest < 60) copies = 2;
    }
    part.set_copies(copies);
    part.set_orient(true);
    // This test must come before the operator[] below, which creates the entry; the other way
    // round no job name would ever be recorded.
    if (!jobs.parts.contains(job)) jobs.names.push_back(job);
    jobs.parts[job].push_back(std::move(part));
  }
  if (jobs.names.empty()) return base::failf("demo: {} holds no parts tarvo takes", folder.string());
  std::sort(jobs.names.begin(), jobs.names.end(),
            [](const std::string& a, const std::string& b) { return base::toLower(a) < base::toLower(b); });
  return jobs;
}

// Asks every half second until each printer of the fleet is listed under its serial as online. A
// printer missing from the list counts as offline.
base::Status printersOnline(const base::Context& ctx, API& api, const Printers& fleet, Duration limit) {
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  for (;;) {
    auto list = TARVO_TRY(api.Printers->ListPrinters(c, req(v1::ListPrintersRequest{})));
    bool all = true;
    for (const auto& p : fleet.all()) {
      bool on = false;
      for (const auto& q : list.msg.printers()) {
        if (q.id() == p->spec().Serial && q.online()) on = true;
      }
      all = all && on;
    }
    if (all) return {};
    if (!c.sleep(500ms)) {
      // The caller's own cancellation is passed on as it is; only the time limit running out is
      // reported as printers that never connected.
      if (ctx.done()) return ctx.err();
      return base::fail(base::wrap(c.err().error(), "demo: the printers never connected"));
    }
  }
}

// A colour fits when every printer of the model holds it as PLA, so whichever of them takes the
// bed can print it. With A and B fitting and A used, B is returned; with both used, A again; with
// none fitting, an empty string.
std::string seedColor(const Printers& fleet, std::string_view model, const std::vector<std::string>& used) {
  std::vector<std::string> fitting;
  for (const auto& c : kSeedColors) {
    // A model no printer of the fleet has fits no colour.
    bool fits = fleet.all().end() != std::find_if(fleet.all().begin(), fleet.all().end(),
                                                  [&](const auto& p) { return p->spec().Model == model; });
    for (const auto& p : fleet.all()) {
      if (p->spec().Model != model) continue;
      bool holds = false;
      for (const auto& t : p->spec().Trays) {
        if (t.material == "PLA" && base::toUpper(t.color) == base::toUpper(c)) holds = true;
      }
      fits = fits && holds;
    }
    if (fits) fitting.push_back(c);
  }
  for (const auto& c : fitting) {
    if (std::find(used.begin(), used.end(), c) == used.end()) return c;
  }
  return fitting.empty() ? std::string() : fitting.front();
}

// The order matters: parts are stored and printers online before plates are marked clear, and
// plates are clear before beds are made and queued. A single existing bed, whoever made it, is
// enough to skip all of it.
base::Status Seed(const base::Context& ctx, API& api, const fs::path& folder, Printers& fleet,
                  const base::Logger& log) {
  v1::ListBedsRequest one;
  one.set_limit(1);
  auto beds = TARVO_TRY(api.Beds->ListBeds(ctx, req(one)));
  if (beds.msg.beds_size() > 0) {
    log.info("demo: tarvo has beds already; not seeding it again");
    return {};
  }
  auto jobs = TARVO_TRY(readJobs(ctx, api, folder));
  // Online, not merely listed: a camera frame is only had from a printer that is online.
  TARVO_TRY(printersOnline(ctx, api, fleet));
  for (const auto& p : fleet.all()) {
    // A printer that has only just connected may not send its first frames in
    // time on a busy computer: try again, and clear the plate without a picture
    // rather than give up the whole demo over one.
    std::string frame;
    for (int tries = 1;; ++tries) {
      auto got = frameOf(ctx, api, p->spec().Serial);
      if (got) {
        frame = *got;
        break;
      }
      // Cancellation is looked at before the count of tries, so it ends the seeding instead of
      // passing for a missing picture.
      if (ctx.done()) return ctx.err();
      if (tries == 3) {
        log.warn("demo: marking the plate clear without a picture", "printer", p->spec().Name, "error", got.error());
        break;
      }
    }
    v1::SetPlateClearRequest clear;
    clear.set_printer_id(p->spec().Serial);
    clear.set_clear(true);
    clear.set_note("An empty plate.");
    clear.set_frame_sha256(frame);
    TARVO_TRY(api.Printers->SetPlateClear(ctx, req(clear)));
  }
  const auto models = fleet.Models();
  std::vector<std::string> used;
  const std::string own = base::toLower(folder.filename().empty() ? folder.parent_path().filename().string()
                                                                  : folder.filename().string());
  for (size_t i = 0; i < jobs.names.size(); ++i) {
    const std::string& name = jobs.names[i];
    // Jobs take the models in turn: with two models, the third job gets the first model again.
    const std::string& model = models[i % models.size()];
    const std::string color = seedColor(fleet, model, used);
    // Used colours are remembered across models, so jobs differ in colour as long as an unused one
    // fits.
    used.push_back(color);
    std::vector<std::string> tags{own};
    if (!name.empty()) tags.push_back(name);
    v1::CreateBedRequest create;
    create.set_name(name);
    create.mutable_target()->set_model(model);
    create.mutable_settings()->set_model(model);
    create.mutable_settings()->set_color(color);
    for (const auto& t : tags) create.add_tags(t);
    auto made = api.Layout->Create(ctx, create, jobs.parts[name]);
    if (!made) return base::fail(base::wrap(made.error(), "demo: beds for {}", base::quote(name)));
    // The reply can name a bed in more than one of its three fields. They are merged by id, so a
    // bed is not queued twice.
    std::vector<v1::Bed> all;
    if (made->Bed) all.push_back(*made->Bed);
    for (const auto& b : made->Beds) {
      if (std::none_of(all.begin(), all.end(), [&](const v1::Bed& x) { return x.id() == b.id(); })) all.push_back(b);
    }
    for (const auto& b : made->Made) {
      if (std::none_of(all.begin(), all.end(), [&](const v1::Bed& x) { return x.id() == b.id(); })) all.push_back(b);
    }
    v1::ChangeTagsRequest tagReq;
    std::vector<std::string> entries;
    for (const auto& b : all) {
      for (const auto& it : b.items()) {
        // Items can share an entry id, within a bed or across beds; each id goes into the tag
        // request once.
        if (!it.entry_id().empty() && std::find(entries.begin(), entries.end(), it.entry_id()) == entries.end()) {
          entries.push_back(it.entry_id());
        }
      }
    }
    if (!entries.empty()) {
      for (const auto& e : entries) tagReq.add_entry_ids(e);
      for (const auto& t : tags) tagReq.add_add(t);
      auto tagged = api.Tags->ChangeTags(ctx, req(tagReq));
      if (!tagged) return base::fail(base::wrap(tagged.error(), "demo: tags for {}", base::quote(name)));
    }
    // The last of several jobs keeps its beds out of the queue: of three jobs the third is held,
    // while a lone job is queued.
    const bool held = jobs.names.size() > 1 && i + 1 == jobs.names.size();
    if (!held) {
      for (const auto& b : all) {
        // Waits for this bed before going on to the next. A bed that fails to slice or runs out of
        // time is logged and passed over; only the caller's cancellation stops the seeding.
        if (auto q = queueSliced(ctx, api, b.id()); !q) {
          if (ctx.done()) return ctx.err();
          log.info("demo: a bed was not queued", "bed", b.id(), "reason", q.error());
        }
      }
    }
    log.info("demo: beds made", "job", name, "model", model, "color", color, "beds", all.size(), "held", held);
  }
  return {};
}

}  // namespace tarvo::demo
