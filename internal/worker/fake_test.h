// An agent for worker tests: blobs in memory, answers recorded, failures on demand.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/engrave/engrave.h"
#include "internal/mesh/mesh.h"
#include "internal/testkit/testkit.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

// The program that makeWorker hands to the worker as its slicer. It is taken from the build
// folder, so the tests do not depend on an installed one.
inline const std::filesystem::path kStandIn = std::filesystem::path(TARVO_BINARY_DIR) / "bambu-studio";

// One mutex guards the scripted failures and the records, since a worker may call from other
// threads while the test looks on. Fetches and both finish calls notify cv, whatever their
// outcome; uploads do not, so a test cannot wait on cv for an upload alone.
class FakeAgent final : public Agent {
 public:
  // Mutable so that the const counters can lock it. It is not recursive: a test that waits on cv
  // while holding mu must read the vectors directly, because answered() or fetches() would lock it
  // a second time.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> served;  // url -> body
  std::map<std::string, std::string> blobs;   // sha -> body
  std::vector<std::string> uploads;            // "kind name"
  std::vector<std::string> fetched;            // urls, each try
  // Used up from the front, one for each fetch that gets that far. A fetch of blockOn returns
  // earlier and leaves the queue as it was.
  std::deque<base::Error> fetchErrors;         // the next fetches fail so
  // Shared by finishSlice and finishDerive, so whichever is called next takes the front error.
  std::deque<base::Error> finishErrors;        // the next finish calls fail so
  std::vector<v1::FinishSliceRequest> slices;
  std::vector<v1::FinishDeriveRequest> derives;
  // The two request vectors cannot show how slices and derives interleaved; this one list does.
  std::vector<std::string> order;  // "slice ID" / "derive ID" as answered
  // Set: a fetch of this url waits until its context ends.
  std::string blockOn;
  bool failUploads = false;
  std::string failUploadName;

  // Serves bytes at "/blobs/<sha>" and gives the work file.
  v1::WorkFile serve(const std::string& name, const std::string& bytes) {
    // The url comes from the digest, so serving equal bytes under two names leaves one entry and
    // two work files that share it.
    std::lock_guard<std::mutex> g(mu);
    std::string sha = base::sha256Hex(bytes);
    served["/blobs/" + sha] = bytes;
    v1::WorkFile f;
    f.set_sha256(sha);
    f.set_url("/blobs/" + sha);
    f.set_name(name);
    return f;
  }

  base::Result<std::string> fetch(const base::Context& ctx, const std::string& url, size_t limit) override {
    std::unique_lock<std::mutex> l(mu);
    // Recorded before the outcome is known, so fetches() counts refused and blocked tries too. The
    // notice goes out before any blocking, which lets a test wait until the fetch has begun and
    // then end its context.
    fetched.push_back(url);
    cv.notify_all();
    if (url == blockOn) {
      // The predicate is never true, so notices from other calls cannot end this wait.
      ctx.waitFor(l, cv, [] { return false; });
      return base::fail(ctx.cause());
    }
    if (!fetchErrors.empty()) {
      auto e = fetchErrors.front();
      fetchErrors.pop_front();
      return base::fail(e);
    }
    // The text holds ": 404 ", which transient() takes as final, so Worker::get gives up on an
    // unserved url after one try.
    auto it = served.find(url);
    if (it == served.end()) return base::fail(base::Error("agent: fetch " + url + ": 404 Not Found: gone"));
    std::string body = it->second;
    // A body over the limit is cut, not refused. Worker::download then finds that the digest does
    // not match.
    if (body.size() > limit) body.resize(limit);
    return body;
  }
  base::Status upload(const base::Context&, const std::string& sha, const std::string& name, const std::string& kind,
                      const std::string& body) override {
    std::lock_guard<std::mutex> g(mu);
    if (failUploads || (!failUploadName.empty() && name == failUploadName)) {
      return base::fail("agent: upload: 507 Insufficient Storage: full");
    }
    // A mismatch marks the test as failed but does not return, so the blob is still recorded under
    // the digest the caller gave.
    EXPECT_EQ(base::sha256Hex(body), sha);
    blobs[sha] = body;
    uploads.push_back(kind + " " + name);
    return {};
  }
  base::Status finishSlice(const base::Context&, const v1::FinishSliceRequest& r) override {
    std::lock_guard<std::mutex> g(mu);
    // A scripted failure leaves no trace in slices or order, so answered() counts just the
    // accepted calls. Waiters are still woken, to see that the error was used up.
    if (!finishErrors.empty()) {
      auto e = finishErrors.front();
      finishErrors.pop_front();
      cv.notify_all();
      return base::fail(e);
    }
    slices.push_back(r);
    order.push_back("slice " + r.slice_id());
    cv.notify_all();
    return {};
  }
  base::Status finishDerive(const base::Context&, const v1::FinishDeriveRequest& r) override {
    std::lock_guard<std::mutex> g(mu);
    if (!finishErrors.empty()) {
      auto e = finishErrors.front();
      finishErrors.pop_front();
      cv.notify_all();
      return base::fail(e);
    }
    derives.push_back(r);
    order.push_back("derive " + r.revision_id());
    cv.notify_all();
    return {};
  }
  // Refusals below 500 other than 408 and 429 are final, as the agent's are.
  bool transient(const base::Error& err) const override {
    for (const char* final : {": 404 ", ": 403 ", ": 400 "}) {
      if (err.text().find(final) != std::string::npos) return false;
    }
    return true;
  }

  size_t answered() const {
    std::lock_guard<std::mutex> g(mu);
    return slices.size() + derives.size();
  }
  size_t fetches() const {
    std::lock_guard<std::mutex> g(mu);
    return fetched.size();
  }
};

// Log lines kept for a test to look at.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger keeps a pointer to this object, so Lines must outlive every copy of it.
  base::Logger logger() {
    return base::Logger([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
  }
  bool has(std::string_view part) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

inline std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// A table on one leg: its top overhangs all round.
inline mesh::Mesh table() {
  // The leg is 4 × 4 mm and ends at z = 10, where the 20 × 20 mm top begins, so the top reaches 8
  // mm past the leg on each side. The triangles are only put together, so the touching faces stay
  // in the mesh.
  mesh::Mesh m = mesh::Box({8, 8, 0}, {12, 12, 10});
  mesh::Mesh top = mesh::Box({0, 0, 10}, {20, 20, 13});
  m.Triangles.insert(m.Triangles.end(), top.Triangles.begin(), top.Triangles.end());
  return m;
}

// A work folder whose font is the one setup placed, so no test downloads it.
inline void seedFont(const std::filesystem::path& workDir) {
  auto font = engrave::FetchFont("");
  // ASSERT leaves this function alone; the calling test runs on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(font) << font.error().text();
  std::filesystem::create_directories(workDir / "font");
  std::filesystem::copy_file(*font, workDir / "font" / font->filename(),
                             std::filesystem::copy_options::overwrite_existing);
}

inline std::unique_ptr<Worker> makeWorker(FakeAgent& a, const std::filesystem::path& dir,
                                          base::Logger log = base::Logger([](std::string_view) {}),
                                          Options o = {}) {
  // These two replace whatever the caller set in o; its other options are kept. The agent holds a
  // mutex and cannot be copied, so it must outlive the worker. A failed create marks the test as
  // failed and gives null.
  o.bambuStudio = kStandIn.string();
  o.workDir = dir.string();
  auto w = Worker::create(a, o, std::move(log));
  EXPECT_TRUE(w) << (w ? "" : w.error().text());
  return w ? std::move(*w) : nullptr;
}

}  // namespace tarvo::worker
