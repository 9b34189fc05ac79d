// Part files by SHA-256 through the worker's cache, outputs stored on the server, and
// the engraving font. The cache holds only files it wrote, under their digests; it
// never reads through a link and trims only its own entries, oldest first.
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

namespace fs = std::filesystem;

namespace {

// A cached file's bytes, read without following a link and renewed as recently used;
// none when there is no such regular file.
std::optional<std::string> readCached(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kDownloadLimit) {
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  (void)::futimens(fd.get(), nullptr);  // only the cache's age order
  return out;
}

}  // namespace

base::Result<std::string> Worker::download(const base::Context& ctx, const v1::WorkFile& f) {
  downloads_.fetch_add(1);
  std::string body = TARVO_TRY(agent_.fetch(ctx, f.url(), kDownloadLimit));
  if (base::sha256Hex(body) != f.sha256()) return base::failf("{} did not arrive whole", f.name());
  return body;
}

base::Result<std::string> Worker::get(const base::Context& ctx, const v1::WorkFile& f) {
  if (!digestForm(f.sha256())) {
    return base::failf("{} comes with no proper SHA-256 ({})", f.name(), base::quote(f.sha256().substr(0, 80)));
  }
  fs::path path = dir_ / "cache" / f.sha256();
  if (auto hit = readCached(path)) return std::move(*hit);
  std::chrono::seconds wait(2);
  for (int attempt = 1;; ++attempt) {
    auto got = download(ctx, f);
    if (got) {
      if (base::writeFileAtomic(path, *got, 0644)) trimCache();
      return got;
    }
    if (ctx.done() || !agent_.transient(got.error()) || attempt == 5) return got;
    log_.warn("download: trying again", "name", f.name(), "try", attempt, "in", fmt::format("{}s", wait.count()),
              "error", got.error().text());
    TARVO_TRY(ctx.sleep(wait));
    wait *= 2;
  }
}

void Worker::trimCache(uint64_t limit) {
  struct Entry {
    fs::path path;
    uint64_t size = 0;
    struct timespec used {};
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_ / "cache", ec);
  if (ec) return;
  for (const auto& e : it) {
    // Only what the cache itself wrote: regular files named by a digest.
    if (!digestForm(e.path().filename().string())) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({e.path(), uint64_t(st.st_size), st.st_mtim});
    total += uint64_t(st.st_size);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec < b.used.tv_sec;
    return a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const auto& e : entries) {
    if (total <= limit) break;
    (void)::unlink(e.path.c_str());  // one that stays is pruned next time
    total -= e.size;
  }
}

std::pair<std::string, base::Status> Worker::put(const base::Context& ctx, const std::string& name,
                                                 const std::string& kind, const std::string& bytes) {
  std::string sha = base::sha256Hex(bytes);
  return {sha, agent_.upload(ctx, sha, name, kind, bytes)};
}

base::Result<const engrave::Font*> Worker::engraveFont() {
  base::MutexLock g(fontMu_);
  if (font_) return &*font_;
  // A failure is not kept: the next slice asks again, so a worker that started
  // while the font could not be had does not cut unmarked copies for the rest of its life.
  auto path = TARVO_TRY(opt_.font ? engrave::OwnFont(dir_ / "font", *opt_.font) : engrave::OwnFont(dir_ / "font"));
  font_ = TARVO_TRY(engrave::LoadFont(path));
  return &*font_;
}

}  // namespace tarvo::worker
