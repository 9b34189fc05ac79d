// Part studio and assembly views: bodies from Onshape's own tessellation, each
// with a picture, loaded once per studio state and kept for good.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/codes.h"
#include "internal/mesh/mesh.h"
#include "internal/server/agents/agents.h"
#include "internal/server/library/library.h"
#include "internal/server/onshape/onshape.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// Names one state of one studio, both among the held loads and in the store. The microversion is
// part of it, so an edited studio gets a new key and old bodies are never shown for it. An example
// is "d1/m5/e1/", where the configuration is empty.
std::string studioKey(const v1::TessellateStudioRequest& r) {
  return fmt::format("{}/{}/{}/{}", r.document_id(), r.microversion(), r.element_id(), r.configuration());
}

// What get answers when a caller's wait ends before the load is done.
base::Error late() { return base::Error(base::Code::DeadlineExceeded, "Onshape did not answer in time"); }

// Runs work(i) for i in [0, n) on at most `width` threads of their own, in order of i.
void fanOut(size_t n, int width, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  // Declared after the counter, so it is destroyed first, and a jthread joins as it is destroyed.
  // fanOut therefore returns only when the work is finished, which lets callers capture their
  // locals by reference.
  std::vector<std::jthread> crew;
  // With 3 items and a width of 8 this starts 3 threads; with no items it starts none.
  const size_t k = std::min<size_t>(n, static_cast<size_t>(width));
  crew.reserve(k);
  for (size_t t = 0; t < k; ++t) {
    crew.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread. Items are started in order
      // but may finish in any order.
      for (size_t i = next++; i < n; i = next++) work(i);
    });
  }
}

}  // namespace

// Reads "#rrggbb" in either letter case; the last value tells whether it could be read. "#1aF0ff"
// gives 26, 240, 255 and true, while any other length, a missing # or a bad digit gives zeros and
// false.
std::tuple<uint8_t, uint8_t, uint8_t, bool> hexColor(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != 7 || text[0] != '#') return {0, 0, 0, false};
  uint8_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    // For i = 1 this reads characters 3 and 4, the green pair; "F0" then becomes 15 * 16 + 0 =
    // 240.
    int hi = digit(text[1 + 2 * i]), lo = digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return {0, 0, 0, false};
    rgb[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return {rgb[0], rgb[1], rgb[2], true};
}

// One load and its outcome, shared by the held map, the task that runs it and the callers waiting
// for it. It passes from not done to done once, with either bodies or err set by then. Shared
// ownership keeps it alive for the waiters after the map has dropped it.
struct Onshape::StudioLoad {
  base::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  StudioBodies bodies GUARDED_BY(mu);
  std::optional<base::Error> err GUARDED_BY(mu);
};

Onshape::Onshape(Uses uses) : u_(uses), loads_(uses.executor) {}
// Stopped before any member is destroyed, because the loads reach back into this object.
Onshape::~Onshape() { loads_.stop(); }

std::string Onshape::onshapeAgent() const { return u_.agents.onshapeAgent(); }

base::Status Onshape::ask(const base::Context& ctx, std::string_view method, const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite& response) {
  return askOnshape(u_.library.onshape, ctx, method, request, response);
}

// Returns a copy taken under the lock, oldest key first.
std::deque<std::string> Onshape::heldStudios() const {
  base::MutexLock g(mu_);
  return order_;
}

base::Result<StudioBodies> Onshape::studio(const base::Context& ctx, const v1::TessellateStudioRequest& req) {
  std::string key = studioKey(req);
  // Key and request are captured by value, since the load can outlive the call that started it.
  return get(ctx, key, [this, key, req](const base::Context& c) { return loadStudio(c, key, req); });
}

// The first caller for a key starts its load, and later ones wait for that same load or get its
// finished result at once. The new entry goes into the map under mu_ before the load starts, so
// two callers cannot both start one.
base::Result<StudioBodies> Onshape::get(const base::Context& ctx, const std::string& key, Loader load) {
  std::shared_ptr<StudioLoad> l;
  bool start = false;
  {
    // Covers the bookkeeping only; loading and waiting happen without mu_, so a slow studio does
    // not hold up callers of others.
    base::MutexLock g(mu_);
    auto it = held_.find(key);
    if (it != held_.end()) {
      l = it->second;
    } else {
      l = std::make_shared<StudioLoad>();
      start = true;
      held_[key] = l;
      order_.push_back(key);
      // First held, first dropped, whether or not it was used since.
      while (order_.size() > kHeldStudios) {
        // Only the map's share goes. A load still running finishes, and those waiting on it get
        // their answer, but a later caller for the key starts anew.
        held_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  if (start) {
    auto finish = [this, key, l](base::Result<StudioBodies> got) {
      // Failures are not held. The entry is removed before done is set, so a caller who sees the
      // error and asks again starts a new load instead of meeting the old error. forget also lets
      // go of mu_ before l->mu is taken, so the two locks are never nested here.
      if (!got) forget(key, l);
      {
        base::MutexLock g(l->mu);
        if (got) {
          l->bodies = std::move(*got);
        } else {
          l->err = got.error();
        }
        l->done = true;
      }
      l->cv.notify_all();
    };
    // The load belongs to no caller: it keeps their values, not their cancellation.
    const base::Context values = base::Context::detached(ctx);
    // finish is copied into the task, not moved, because it is needed again below if the task is
    // refused.
    bool spawned = loads_.spawn([values, load = std::move(load), finish](const base::Context& group) {
      // Not a structured binding: the hook below captures the cancel.
      auto made = base::Context::withCancel(values);
      const base::Context& c = made.first;
      const base::CancelFunc cancel = made.second;
      // Ties the load to the group, so that stopping the group cancels the load's context, which
      // no caller can cancel.
      base::DoneHook stop = group.onDone([cancel] { cancel(); });
      // Covers a group that was already done by the time the hook was set.
      if (group.done()) cancel();
      auto got = load(c);
      stop.reset();
      cancel();
      finish(std::move(got));
    });
    // The waiters need an outcome even when no task runs; otherwise they would stay until their
    // own contexts ended.
    if (!spawned) finish(base::fail(base::Error(base::Code::Unavailable, "the server is stopping")));
  }
  base::UniqueLock u(l->mu);
  // Each caller waits under its own context. One that gives up leaves the load running for the
  // others, and its result stays held for the next request.
  if (!ctx.waitFor(u, l->cv, [&]() REQUIRES(l->mu) { return l->done; })) return base::fail(late());
  if (l->err) return base::fail(*l->err);
  return l->bodies;
}

void Onshape::forget(const std::string& key, const std::shared_ptr<StudioLoad>& load) {
  base::MutexLock g(mu_);
  auto it = held_.find(key);
  // The entry may have been dropped and the key loaded again since. Comparing the pointers keeps
  // an old failure from removing the newer load.
  if (it == held_.end() || it->second != load) return;
  held_.erase(it);
  // held_ and order_ must list the same keys, or the count that decides what to drop goes wrong.
  std::erase(order_, key);
}

base::Result<StudioBodies> Onshape::loadStudio(const base::Context& ctx, const std::string& key,
                                               const v1::TessellateStudioRequest& req) {
  auto out = std::make_shared<v1::TessellateStudioResponse>();
  // A body kept without a picture is not drawn again.
  if (auto kept = u_.studios.OnshapeStudio(ctx, key); kept && out->ParseFromString(*kept)) return StudioBodies(out);
  // Stored bytes that do not parse may leave fields behind, so the message is emptied before the
  // agent fills it.
  out->Clear();
  TARVO_TRY(ask(ctx, "TessellateStudio", req, *out));
  // Drawn before storing, so the stored copy carries the picture hashes and later loads need no
  // drawing.
  drawBodies(ctx, *out);
  // A failed write is only logged: the caller still gets the bodies, and they are asked for again
  // once they are no longer held in memory.
  if (auto put = u_.studios.PutOnshapeStudio(ctx, key, out->SerializeAsString()); !put) {
    u_.log.error("onshape: keep a studio", "studio", key, "error", put.error());
  }
  return StudioBodies(out);
}

void Onshape::drawBodies(const base::Context& ctx, v1::TessellateStudioResponse& bodies) {
  // These point into the message itself. That holds because no body is added or removed while the
  // drawers run.
  std::vector<v1::OnshapeBody*> todo;
  for (auto& b : *bodies.mutable_bodies()) {
    if (!b.mesh_sha256().empty() && b.thumbnail_sha256().empty()) todo.push_back(&b);
  }
  // Each drawer sets only the bodies it took.
  fanOut(todo.size(), kDrawers, [&](size_t i) {
    v1::OnshapeBody& b = *todo[i];
    auto png = drawBody(ctx, b);
    // A body that cannot be drawn keeps its mesh and goes without a picture; the rest are still
    // drawn.
    if (!png) {
      u_.log.error("onshape: draw a body", "part", b.part().name(), "error", png.error());
      return;
    }
    b.set_thumbnail_sha256(std::move(*png));
  });
}

// Reads the mesh by its hash, renders it and keeps the PNG in the library. The string returned is
// what drawBodies sets as the thumbnail's hash.
base::Result<std::string> Onshape::drawBody(const base::Context& ctx, const v1::OnshapeBody& body) {
  auto bytes = TARVO_TRY(u_.storage.readBytes(ctx, body.mesh_sha256()));
  auto m = TARVO_TRY(mesh::Load(bytes));
  auto [r, g, b, ok] = hexColor(body.color());
  // Alpha 0 leaves the colour to the renderer.
  mesh::Color color{r, g, b, static_cast<uint8_t>(ok ? 255 : 0)};
  auto png = TARVO_TRY(mesh::RenderPNG(std::span<const mesh::Mesh>(&m, 1), kPictureSize, color, {}, {}, 0, 0, 0));
  return u_.library.keep(ctx, png, "onshape", body.part().name() + ".png");
}

std::string Onshape::entryOf(const base::Context& ctx, std::string_view document, std::string_view element,
                             std::string_view part, std::string_view configuration) {
  auto id = u_.entries.EntryByOnshapeKey(ctx, fmt::format("{}/{}/{}/{}", document, element, part, configuration));
  // A failed lookup and a part without an entry look the same to callers: both give an empty
  // string.
  return id ? *id : std::string();
}

// The state a view shows: the microversion of the branch the request names.
template <class Req>
base::Result<v1::MicroversionResponse> microversionAt(Onshape& o, const base::Context& ctx, const Req& req) {
  // Checked first, so a request without a branch never reaches the agent.
  if (!req.has_branch() || req.branch().id().empty()) {
    return base::fail(base::invalid("say which branch or version to look at"));
  }
  v1::MicroversionRequest mq;
  mq.set_document_id(req.document_id());
  *mq.mutable_branch() = req.branch();
  v1::MicroversionResponse mv;
  TARVO_TRY(o.ask(ctx, "Microversion", mq, mv));
  return mv;
}

base::Result<v1::PartStudioViewResponse> Onshape::partStudioView(const base::Context& ctx,
                                                                 const v1::PartStudioViewRequest& req) {
  auto mv = TARVO_TRY(microversionAt(*this, ctx, req));
  // No configuration is set, so the studio's key ends in an empty one.
  v1::TessellateStudioRequest sq;
  sq.set_document_id(req.document_id());
  sq.set_microversion(mv.microversion());
  sq.set_element_id(req.element_id());
  auto bodies = TARVO_TRY(studio(ctx, sq));
  v1::PartStudioViewResponse out;
  out.set_microversion(mv.microversion());
  for (const auto& held : bodies->bodies()) {
    // The held bodies are shared with other callers, so each is copied before it is changed. Entry
    // ids are looked up anew for each view and never written into the held studio.
    auto* b = out.add_bodies();
    *b = held;
    const auto& p = b->part();
    if (auto id = entryOf(ctx, p.document_id(), p.element_id(), p.part_id(), p.configuration()); !id.empty()) {
      b->mutable_part()->set_entry_id(std::move(id));
    }
  }
  return out;
}

base::Result<v1::AssemblyViewResponse> Onshape::assemblyView(const base::Context& ctx,
                                                             const v1::AssemblyViewRequest& req) {
  auto mv = TARVO_TRY(microversionAt(*this, ctx, req));

  v1::AssemblyRequest aq;
  aq.set_document_id(req.document_id());
  *aq.mutable_branch() = req.branch();
  aq.set_element_id(req.element_id());
  // Pins the assembly to the state resolved above, the same one used below for parts that name
  // none.
  aq.set_microversion(mv.microversion());
  v1::AssemblyResponse assembly;
  if (auto r = ask(ctx, "Assembly", aq, assembly); !r) {
    // An agent that does not know assemblies still lists their parts.
    if (r.error().text().find("no Onshape request") == std::string::npos) return base::fail(r.error());
    v1::ListPartsRequest lq;
    lq.set_document_id(req.document_id());
    *lq.mutable_branch() = req.branch();
    lq.set_element_id(req.element_id());
    lq.set_element_type(v1::ELEMENT_TYPE_ASSEMBLY);
    v1::ListPartsResponse listed;
    TARVO_TRY(ask(ctx, "ListParts", lq, listed));
    // Drops whatever the failed ask may have left. The view then has parts but no occurrences.
    assembly.Clear();
    *assembly.mutable_parts() = std::move(*listed.mutable_parts());
  }

  // Each part's studio state, each distinct one once; the first part naming it
  // gives its request.
  std::vector<v1::TessellateStudioRequest> studios;
  // Runs parallel to the assembly's parts: entry i is the studio key of part i.
  std::vector<std::string> keyOfPart;
  std::map<std::string, size_t> seen;
  for (const auto& p : assembly.parts()) {
    v1::TessellateStudioRequest sq;
    sq.set_document_id(p.document_id());
    // A part with a state of its own is loaded at that state, the others at the assembly's.
    sq.set_microversion(p.microversion().empty() ? mv.microversion() : p.microversion());
    sq.set_element_id(p.element_id());
    sq.set_configuration(p.configuration());
    std::string key = studioKey(sq);
    // emplace succeeds only for a key not seen before. Three parts, two of them from one studio,
    // give two requests here but three entries in keyOfPart.
    if (seen.emplace(key, studios.size()).second) studios.push_back(std::move(sq));
    keyOfPart.push_back(std::move(key));
  }

  // Loaded studios' bodies by part id; a studio that fails gives none.
  base::Mutex loadedMu;
  std::map<std::string, std::map<std::string, const v1::OnshapeBody*>> loaded;
  // Owns the studios that the raw pointers in loaded point into, so they stay valid until the
  // bodies are copied below, even if the studio is dropped from held_ meanwhile.
  std::vector<StudioBodies> keep(studios.size());
  fanOut(studios.size(), kStudioLoads, [&](size_t i) {
    const auto& sq = studios[i];
    auto got = studio(ctx, sq);
    if (!got) {
      u_.log.error("onshape: draw an assembly's studio", "document", sq.document_id(), "element", sq.element_id(),
                    "error", got.error());
      return;
    }
    // Taken only after the studio has arrived, so the loads themselves run side by side.
    base::MutexLock g(loadedMu);
    keep[i] = *got;
    auto& byPart = loaded[studioKey(sq)];
    // If a part id turns up twice in a studio, emplace keeps the first body.
    for (const auto& b : (*got)->bodies()) byPart.emplace(b.part().part_id(), &b);
  });

  v1::AssemblyViewResponse out;
  out.set_microversion(mv.microversion());
  *out.mutable_occurrences() = assembly.occurrences();
  // The threads have been joined, so loaded is read without its lock. The view gets one body for
  // each part of the assembly, in the same order.
  for (int i = 0; i < assembly.parts_size(); ++i) {
    const auto& p = assembly.parts(i);
    auto* b = out.add_bodies();
    const v1::OnshapeBody* held = nullptr;
    if (auto st = loaded.find(keyOfPart[static_cast<size_t>(i)]); st != loaded.end()) {
      if (auto it = st->second.find(p.part_id()); it != st->second.end()) held = it->second;
    }
    if (held) {
      *b = *held;
    } else {
      // A part whose studio failed or had no such body is still listed, as a solid without a mesh.
      // In both cases the part's details below come from the assembly and replace those in the
      // copied body.
      b->set_kind(v1::BODY_KIND_SOLID);
    }
    *b->mutable_part() = p;
    if (auto id = entryOf(ctx, p.document_id(), p.element_id(), p.part_id(), p.configuration()); !id.empty()) {
      b->mutable_part()->set_entry_id(std::move(id));
    }
  }
  return out;
}

}  // namespace tarvo::server
