// Timelapse copying: the printer's videos are noted before a print starts, so that
// the print's own video can be told apart when the server asks for it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"

namespace tarvo::agent {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Counted from when the note was written. Only noteTimelapses() sweeps by age, so an older note
// stays usable until another print is noted.
constexpr auto kNoteAge = std::chrono::hours(72);
// Runs from the first look, not from the end of the print. With a look every 20 s, that is about
// 30 looks.
constexpr auto kLookFor = std::chrono::minutes(10);
constexpr auto kLookEvery = std::chrono::seconds(20);
// Bounds the fetch from the printer alone; the upload that follows runs under the caller's
// context.
constexpr auto kCopyLimit = std::chrono::minutes(30);
// The largest video taken off a printer.
constexpr size_t kMaxVideo = size_t(4) << 30;

// What one job found on its printer: the time in Unix milliseconds, and the names of the videos
// already there, which cannot be its own.
struct Note {
  int64_t atMs = 0;
  std::vector<std::string> before;
};

// Writes UTC with exactly three decimals, the form parseRfc3339() reads back: 1500 ms becomes
// 1970-01-01T00:00:01.500Z.
std::string rfc3339(bambu::Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The reverse of rfc3339(), read as UTC; a missing fraction counts as 0 ms. Fewer than six fields
// give 0, which makes the note look decades old, so the next sweep removes it.
int64_t parseRfc3339(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) < 6) {
    return 0;
  }
  // tm counts years from 1900 and months from 0, while the text has 2024 and 1 to 12.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Lenient on purpose of use: text that is not a JSON object, such as the "" of an unreadable file,
// gives an empty map, and fields of the wrong type are skipped.
std::map<std::string, Note> decodeNotes(const std::string& bytes) {
  std::map<std::string, Note> out;
  try {
    json doc = json::parse(bytes);
    if (!doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      Note n;
      if (it->contains("at") && (*it)["at"].is_string()) n.atMs = parseRfc3339((*it)["at"].get<std::string>());
      if (it->contains("before") && (*it)["before"].is_array()) {
        for (const auto& b : (*it)["before"]) {
          if (b.is_string()) n.before.push_back(b.get<std::string>());
        }
      }
      out[it.key()] = std::move(n);
    }
  } catch (const json::exception&) {
  }
  return out;
}

std::string encodeNotes(const std::map<std::string, Note>& notes) {
  json doc = json::object();
  for (const auto& [job, n] : notes) {
    doc[job] = {{"at", rfc3339(bambu::Time(std::chrono::milliseconds(n.atMs)))}, {"before", n.before}};
  }
  return doc.dump();
}

}  // namespace

// The notes lie beside the printers file if one is set, else in the worker's directory, else in
// the temporary one. A bare file name has no parent path, so "." stands in for it.
std::string Agent::notesFile() const {
  fs::path dir;
  if (!cfg_.printersFile.empty()) {
    dir = fs::path(cfg_.printersFile).parent_path();
    if (dir.empty()) dir = ".";
  } else if (cfg_.worker && !cfg_.worker->workDir.empty()) {
    dir = cfg_.worker->workDir;
  } else {
    const char* t = std::getenv("TMPDIR");
    dir = (t && *t) ? t : "/tmp";
  }
  return (dir / "timelapse-notes.json").string();
}

// Must run before the print starts recording, or its own video would be listed as an old one. If
// the printer cannot be listed, no note is written, and lookOnce() later refuses to guess.
void Agent::noteTimelapses(Link& l, const std::string& jobID) {
  auto videos = l.printer->timelapses();
  if (!videos) {
    log_.warn("timelapse: list before the print", "printer", l.cfg.name, "error", videos.error().text());
    return;
  }
  // Held over the whole read, change and write of the file; otherwise two prints starting together
  // could lose one note. The printer was listed before, so the lock does not wait on it.
  base::MutexLock g(notesMu_);
  auto notes = decodeNotes(base::readFile(notesFile()).value_or(""));
  int64_t t = clock_->nowMs();
  // A note exactly 72 hours old (259,200,000 ms) stays; one millisecond more and it goes.
  std::erase_if(notes, [&](const auto& kv) {
    return t - kv.second.atMs > std::chrono::duration_cast<std::chrono::milliseconds>(kNoteAge).count();
  });
  Note n{t, {}};
  for (const auto& v : *videos) n.before.push_back(v.name);
  notes[jobID] = std::move(n);
  if (auto st = writePrivate(notesFile(), encodeNotes(notes)); !st) {
    log_.warn("timelapse: keep the note", "error", st.error().text());
  }
}

// One job's search, carried from look to look. Each look arms the next, so looks do not overlap
// and the fields other than the timer need no lock.
struct Agent::VideoWait {
  v1::TimelapseWanted m;
  bool noted = false;  // the note is read at the first look
  std::set<std::string> ignore;
  base::SteadyTime deadline{};
  std::string prevName;
  int64_t prevSize = 0;
  base::Timer next;  // under the agent's waitsMu_
};

// The caller holds lifecycle_, which guards active_. A wait counts once in active_ however many
// looks it takes, and whoever erases it from videoWaits_ takes that count off.
void Agent::watchVideo(const v1::TimelapseWanted& m) {
  lifecycle_.assertHeld();
  auto w = std::make_shared<VideoWait>();
  w->m = m;
  {
    base::MutexLock g(waitsMu_);
    if (waitsClosed_) return;
    videoWaits_.insert(w);
  }
  ++active_;
  if (!spawn([this, w](const base::Context& c) { lookForVideo(c, w); })) {
    // Stopping: dropped, as a wait cut short by the stop is.
    base::MutexLock g(waitsMu_);
    // Done by hand because endVideoWait() locks lifecycle_, which is already held here.
    if (videoWaits_.erase(w)) --active_;
  }
}

// One look and what follows from it: an empty name arms another look, while a name (copied first)
// or an error is reported to the server and ends the wait.
void Agent::lookForVideo(const base::Context& ctx, const std::shared_ptr<VideoWait>& w) {
  auto seen = lookOnce(*w);
  if (seen && seen->empty() && lookLater(w)) return;
  if (seen && seen->empty()) return endVideoWait(w);  // run() is ending: dropped
  auto got = seen ? copyVideo(ctx, w->m, *seen) : base::Result<v1::Timelapse>(base::fail(seen.error()));
  v1::FinishTimelapseRequest req;
  req.set_job_id(w->m.job_id());
  // The server logs what became of it; here it is detail, or a host's log (agent and
  // server in one) would say everything twice.
  if (got) {
    *req.mutable_timelapse() = *got;
    log_.debug("timelapse: kept", "job", w->m.job_id(), "name", got->name(), "bytes", got->size());
  } else {
    req.set_error(got.error().text());
    log_.debug("timelapse: none kept", "job", w->m.job_id(), "why", got.error().text());
  }
  auto res = rpc_->FinishTimelapse(ctx, connect::Request<v1::FinishTimelapseRequest>(req));
  if (!res && !ctx.done()) log_.warn("timelapse: report", "job", w->m.job_id(), "error", res.error().text());
  endVideoWait(w);
}

bool Agent::lookLater(const std::shared_ptr<VideoWait>& w) {
  base::Timer fired;  // the timer that started this look goes after the lock
  base::MutexLock g(waitsMu_);
  if (waitsClosed_) return false;
  fired = std::move(w->next);
  // The wait owns this timer, so the callback holds it weakly; a shared pointer would be a cycle
  // that keeps both alive.
  w->next = clock_->after(kLookEvery, [this, weak = std::weak_ptr<VideoWait>(w)] {
    auto again = weak.lock();
    if (!again) return;
    if (!spawn([this, again](const base::Context& c) { lookForVideo(c, again); })) endVideoWait(again);
  });
  return true;
}

void Agent::endVideoWait(const std::shared_ptr<VideoWait>& w) {
  {
    base::MutexLock g(waitsMu_);
    if (!videoWaits_.erase(w)) return;  // dropped already, and counted off then
  }
  // Taken only after waitsMu_ is released: watchVideo() locks lifecycle_ first and waitsMu_
  // second, so nesting them the other way round could deadlock.
  base::MutexLock g(lifecycle_);
  --active_;
}

// Call without lifecycle_ held, since it is locked at the end.
void Agent::dropVideoWaits() {
  std::set<std::shared_ptr<VideoWait>> all;
  {
    base::MutexLock g(waitsMu_);
    waitsClosed_ = true;
    // Emptying the set makes a later endVideoWait() find nothing, so these waits are counted off
    // once, below.
    all.swap(videoWaits_);
  }
  // No look arms a timer once closed; a timer firing now is waited for.
  for (const auto& w : all) {
    base::Timer t;
    {
      base::MutexLock g(waitsMu_);
      t = std::move(w->next);
    }
    // Outside the lock, because a callback in progress may need waitsMu_ in endVideoWait().
    t.reset();
  }
  base::MutexLock g(lifecycle_);
  active_ -= static_cast<int>(all.size());
}

// A name means a finished video, an empty string means look again later, and an error ends the
// search.
base::Result<std::string> Agent::lookOnce(VideoWait& w) {
  const v1::TimelapseWanted& m = w.m;
  auto l = printer(m.printer_id());
  if (!l) return base::fail("this agent does not hold that printer");
  if (!w.noted) {
    std::optional<Note> note;
    {
      base::MutexLock g(notesMu_);
      auto notes = decodeNotes(base::readFile(notesFile()).value_or(""));
      if (auto it = notes.find(m.job_id()); it != notes.end()) {
        note = it->second;
        // The note is used up at the first look; later looks work from the copy in w.
        notes.erase(it);
        if (auto saved = writePrivate(notesFile(), encodeNotes(notes)); !saved) {
          log_.warn("timelapse: forget the note", "job", m.job_id(), "error", saved.error().text());
        }
      }
    }
    if (!note) {
      return base::fail("its printer's videos were not noted when it started, so its own cannot be told apart");
    }
    w.ignore = std::set<std::string>(note->before.begin(), note->before.end());
    w.deadline = steadyNow() + kLookFor;
    w.noted = true;
  } else if (steadyNow() >= w.deadline) {
    if (!w.prevName.empty()) return base::failf("{} kept growing for {}", w.prevName, base::duration(kLookFor));
    return base::fail(
        "the printer recorded no video of it (timelapse may be off on the printer, or its storage card full)");
  }
  // A new video that has stopped growing between two looks.
  if (auto videos = l->printer->timelapses()) {
    std::string best;
    int64_t bestSize = 0;
    for (const auto& v : *videos) {
      if (w.ignore.contains(v.name)) continue;
      // Of several new videos, the last in string order of the names is followed.
      if (best.empty() || v.name > best) {
        best = v.name;
        bestSize = v.size;
      }
    }
    // Sizes of 5, 8 and 8 MB in three looks return the name at the third. An empty file is never
    // taken, however long it stays the same.
    if (!best.empty() && best == w.prevName && bestSize == w.prevSize && bestSize > 0) return best;
    w.prevName = best;
    w.prevSize = bestSize;
  }
  return std::string();
}

base::Result<v1::Timelapse> Agent::copyVideo(const base::Context& ctx, const v1::TimelapseWanted& m,
                                             const std::string& name) {
  // Looked up afresh, as the printer may have been removed since the look that found the video.
  auto l = printer(m.printer_id());
  if (!l) return base::fail("this agent does not hold that printer");
  // The copy goes through memory: the upload sends one body.
  std::string bytes;
  base::Sha256 digest;
  auto [c, cancel] = base::Context::withTimeout(ctx, kCopyLimit);
  auto st = l->printer->fetchTimelapse(c, name, [&](std::string_view chunk) {
    // Checked before appending, so the buffer never passes kMaxVideo; false tells the fetch to
    // stop.
    if (bytes.size() + chunk.size() > kMaxVideo) return false;
    bytes.append(chunk);
    digest.update(chunk);
    return true;
  });
  cancel();
  TARVO_TRY(st);
  std::string sha = digest.finishHex();
  TARVO_TRY(upload(ctx, sha, name, "timelapse", bytes));
  v1::Timelapse out;
  out.set_sha256(sha);
  out.set_name(name);
  out.set_size(static_cast<int64_t>(bytes.size()));
  out.set_printer_path("/timelapse/" + name);
  return out;
}

}  // namespace tarvo::agent
