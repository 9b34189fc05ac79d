// The mover: brings every stored file to the current place. A source file goes only
// after its copy at the target has been read back and hashes to its name, so a stop
// at any moment loses nothing and the next pass goes on where this one ended.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/blob/local.h"
#include "internal/blob/walk.h"

namespace tarvo::blob {

namespace fs = std::filesystem;

namespace {

// Files are hashed and copied through one buffer of this size, so memory use does not grow with
// the file.
constexpr size_t kChunk = 256 * 1024;

// The SHA-256 of a file, read whole.
base::Result<std::string> hashFile(const fs::path& p) {
  auto r = TARVO_TRY(FileReader::open(p));
  base::Sha256 h;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = TARVO_TRY(r->read(buf.data(), buf.size()));
    // Zero bytes means the end of the file. A short read is hashed as it comes and the loop goes
    // on.
    if (n == 0) break;
    h.update(std::string_view(buf.data(), n));
  }
  return h.finishHex();
}

// Whether a file at p holds exactly the bytes of name.
bool holds(const fs::path& p, std::string_view name) {
  // A file that is missing or unreadable counts as not holding the bytes, like one with another
  // hash, so hashedCopy does not take it for a finished copy.
  auto h = hashFile(p);
  return h && *h == name;
}

// On POSIX systems a file's name lives in its folder, and fsync on the file need not cover it, so
// the folder is flushed on its own.
void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename is done either way
  ::close(fd);
}

bool twoChars(const std::string& s) { return s.size() == 2; }

}  // namespace

// Each folder is listed to its end before step runs on what it held, so a step may unlink its file
// without disturbing a listing in progress. Both levels are sorted, which keeps the order the same
// from pass to pass.
base::Status walkFanOut(const base::Context& ctx, const fs::path& root, const WalkStep& step) {
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (twoChars(it->path().filename().string()) && it->is_directory(tec)) subs.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(base::pathError("open", root, ec.value()));
  }
  std::sort(subs.begin(), subs.end());
  std::optional<base::Error> first;
  for (const auto& sub : subs) {
    const std::string prefix = sub.filename().string();
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code sec;
    for (fs::directory_iterator it(sub, sec), end; !sec && it != end; it.increment(sec)) {
      std::string n = it->path().filename().string();
      // In subfolder "ab" a blob name beginning with "ab" is taken; the same file lying in "cd" is
      // passed over.
      if (isName(n) && n.starts_with(prefix)) files.emplace_back(it->path(), n);
    }
    if (sec) return base::fail(base::pathError("open", sub, sec.value()));
    std::sort(files.begin(), files.end());
    for (const auto& [path, n] : files) {
      if (ctx.done()) return ctx.err();
      struct stat st{};
      // lstat does not follow links, so a symbolic link is skipped, as is a file that went away
      // after the listing.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The walk goes on after a failed step, so one bad file does not hold back the rest; the
      // first failure is kept for the end.
      if (auto r = step(path, n, static_cast<int64_t>(st.st_size)); !r && !first) first = r.error();
    }
  }
  if (first) return base::fail(*first);
  return {};
}

// Counting goes through walkFanOut, so the totals cover the same kind of files that a move would
// visit.
Usage countFolder(const fs::path& root) {
  Usage u;
  // A count of what could be read.
  (void)walkFanOut(base::Context::background(), root, [&](const fs::path&, const std::string&, int64_t size) {
    u.Files += 1;
    u.Bytes += size;
    return base::Status{};
  });  // a folder that cannot be read counts what was counted until then
  return u;
}

void cleanFolder(const fs::path& root, bool keep) {
  std::error_code ec;
  // The hour spares the temporary file of a copy that may still be running: one last written at
  // 12:30 stays at 13:00 and can go after 13:30.
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (twoChars(it->path().filename().string()) && it->is_directory(tec)) subs.push_back(it->path());
  }
  for (const auto& sub : subs) {
    std::error_code sec;
    for (fs::directory_iterator it(sub, sec), end; !sec && it != end; it.increment(sec)) {
      std::string n = it->path().filename().string();
      std::error_code fec;
      // The bare prefix is five characters long and is left alone. last_write_time returns the
      // smallest possible time when it fails, which would pass for old, so fec is tested after it.
      if (n.size() > 5 && n.starts_with(".put-") && it->is_regular_file(fec) &&
          fs::last_write_time(it->path(), fec) < hourAgo && !fec) {
        fs::remove(it->path(), fec);
      }
    }
    ::rmdir(sub.c_str());  // only when empty
  }
  if (keep) return;
  std::vector<std::string> left;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    left.push_back(it->path().filename().string());
  }
  // What this program keeps there itself is no file of the person's.
  const auto ours = [](const std::string& n) { return n == kMarker || n == kStoreMark || n == kFilesLock; };
  // The marker must be present and nothing foreign beside it. An empty folder stays because it has
  // no marker, and a subfolder that rmdir could not remove is also in the list and keeps the root.
  if (std::find(left.begin(), left.end(), std::string(kMarker)) != left.end() && std::all_of(left.begin(), left.end(), ours)) {
    for (const auto& n : left) ::unlink((root / n).c_str());
    ::rmdir(root.c_str());
  }
}

// Sweeps files last changed before the given time. A blob is removed when unknown reports its name
// and ours contains it; one that is reported but not in ours stays on disk and is counted in Left.
// A cancelled or failed sweep returns the error without its counts, though files removed by then
// are gone.
base::Result<Swept> removeUnnamed(const base::Context& ctx, const fs::path& root,
                                  std::chrono::system_clock::time_point before, const Unknown& unknown,
                                  const std::set<std::string>& ours) {
  Swept swept;
  Usage& gone = swept.Removed;
  struct File {
    fs::path path;
    std::string name;
    int64_t size;
  };
  std::vector<File> batch;
  auto remove = [&](const fs::path& p, int64_t size) {
    if (::unlink(p.c_str()) != 0) return;  // gone already (the mover took it), or not ours to remove
    gone.Files += 1;
    gone.Bytes += size;
  };
  // Settles the collected batch with one question. When unknown fails, the error goes up before
  // any file of that batch is touched.
  auto ask = [&]() -> base::Status {
    if (batch.empty()) return {};
    std::vector<std::string> names;
    for (const auto& f : batch) names.push_back(f.name);
    auto missing = TARVO_TRY(unknown(names));
    // binary_search below needs the names in order, and unknown's answer is not relied on to be
    // sorted.
    std::sort(missing.begin(), missing.end());
    for (const auto& f : batch) {
      if (!std::binary_search(missing.begin(), missing.end(), f.name)) continue;
      if (ours.contains(f.name)) {
        remove(f.path, f.size);
      } else {
        swept.Left.Files += 1;
        swept.Left.Bytes += f.size;
      }
    }
    batch.clear();
    return {};
  };
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (twoChars(it->path().filename().string()) && it->is_directory(tec)) subs.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(base::pathError("open", root, ec.value()));
  for (const auto& sub : subs) {
    const std::string prefix = sub.filename().string();
    std::error_code sec;
    for (fs::directory_iterator it(sub, sec), end; !sec && it != end; it.increment(sec)) {
      if (ctx.done()) return base::fail(ctx.cause());
      const std::string n = it->path().filename().string();
      // Two kinds go on from here: blobs in their right subfolder, and ".put-" temporary files,
      // which have no blob name to ask about.
      const bool stored = isName(n) && n.starts_with(prefix);
      if (!stored && !n.starts_with(".put-")) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The file's seconds and nanoseconds are joined into one system_clock time, so that it can
      // be compared with before.
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // A file changed at or after the limit is left alone and counted nowhere.
      if (changed >= before) continue;
      if (!stored) {
        remove(it->path(), static_cast<int64_t>(st.st_size));
        continue;
      }
      batch.push_back({it->path(), n, static_cast<int64_t>(st.st_size)});
      // Batches run on across subfolders. With 1200 blobs to ask about, unknown gets 500, 500 and,
      // from the call after the loop, the last 200.
      if (batch.size() == 500) TARVO_TRY(ask());
    }
    if (sec) return base::fail(base::pathError("open", sub, sec.value()));
  }
  TARVO_TRY(ask());
  return swept;
}

// Success means that dst holds the bytes of name, and callers unlink the source on the strength of
// it. The bytes go to a temporary file in dst's own folder, are checked, flushed, read back and
// only then renamed, so the final name does not appear on a half-written file.
base::Status hashedCopy(const fs::path& src, const fs::path& root, std::string_view name, int64_t size,
                        bool makeParents) {
  const fs::path sub = root / std::string(name.substr(0, 2));
  const fs::path dst = sub / std::string(name);
  struct stat st{};
  // A copy made before counts only when it reads back whole: a size alone says
  // nothing of a copy the disk mangled.
  if (::lstat(dst.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && holds(dst, name)) return {};
  auto in = TARVO_TRY(FileReader::open(src));
  // Plain mkdir makes just the two-character subfolder. If root itself is missing it fails, where
  // mkdirAll would create root as well.
  if (makeParents) {
    TARVO_TRY(base::mkdirAll(sub, 0755));
  } else if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", sub, errno));
  }
  auto t = TARVO_TRY(base::TempFile::create(sub, ".put-"));
  base::Sha256 h;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = TARVO_TRY(in->read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view part(buf.data(), n);
    h.update(part);
    if (!base::writeAll(t.fd(), part)) return base::fail(base::pathError("write", t.path(), errno));
  }
  // The hash was taken from the bytes as they were read, so a damaged source is caught here,
  // before anything gets the final name.
  if (h.finishHex() != name) return base::fail("its bytes do not match its hash");
  // Flushing comes before the rename, so that the new name does not reach the disk ahead of its
  // contents.
  if (::fsync(t.fd()) != 0) return base::fail(base::pathError("sync", t.path(), errno));
  TARVO_TRY(t.close());
  auto back = TARVO_TRY(hashFile(t.path()));
  if (back != name) return base::fail("the copy does not match: the disk may be failing");
  if (::rename(t.path().c_str(), dst.c_str()) != 0) {
    // errno is saved first, because the file calls inside holds may overwrite it.
    int e = errno;
    if (holds(dst, name)) return {};  // another copy got there first
    return base::fail(base::pathError("rename", t.path(), e));
  }
  t.keep();
  // The new name must be on the disk before the source can go.
  syncFolder(sub);
  return {};
}

// f runs with mu_ held and should touch nothing but the Moving it is given; changed() is called
// after the lock is released. Without force, changes at 0.0, 0.4 and 1.1 seconds give reports for
// the first and third, and the third also carries what the second changed.
void Local::setProgress(const std::function<void(Moving&)>& f, bool force) {
  bool report = false;
  {
    std::lock_guard g(mu_);
    Moving before = moving_;
    f(moving_);
    bool differs = before.DoneFiles != moving_.DoneFiles || before.TotalFiles != moving_.TotalFiles ||
                   before.DoneBytes != moving_.DoneBytes || before.TotalBytes != moving_.TotalBytes ||
                   before.WaitingFor != moving_.WaitingFor || before.Problem != moving_.Problem;
    auto now = std::chrono::steady_clock::now();
    if (differs && (force || now - lastReport_ >= std::chrono::seconds(1))) {
      lastReport_ = now;
      report = true;
    }
  }
  if (report) changed();
}

// False tells movePass to stop before it deletes anything: the current place changed while files
// were copied without the lock, the old place left the list, or the mark could not be saved.
bool Local::markCopied(const std::string& targetKey, const std::string& key) {
  std::lock_guard g(mu_);
  if (cfg_.place.key() != targetKey) return false;
  for (auto& p : cfg_.from) {
    if (p.key() != key) continue;
    p.Copied = true;
    if (auto st = save(cfg_); !st) {
      // The mark is taken back so that memory does not claim more than was saved.
      p.Copied = false;
      log_->error("storage: keep the move's progress", "error", st.error());
      return false;
    }
    return true;
  }
  return false;
}

// Asked just before the removing walk, since the settings may have changed since the pass took its
// snapshot.
bool Local::stillMoving(const std::string& targetKey, const std::string& key) {
  std::lock_guard g(mu_);
  if (cfg_.place.key() != targetKey) return false;
  return std::any_of(cfg_.from.begin(), cfg_.from.end(), [&](const Place& p) { return p.key() == key; });
}

void Local::forget(const std::string& key) {
  {
    std::lock_guard g(mu_);
    std::erase_if(cfg_.from, [&](const Place& p) { return p.key() == key; });
    // The current place keeps its entry in found_, because movePass looks up the target's root
    // there.
    if (cfg_.place.key() != key) found_.erase(key);
    if (auto st = save(cfg_); !st) log_->error("storage: keep the move's progress", "error", st.error());
    if (cfg_.from.empty()) moving_ = Moving{};
  }
  changed();
}

// Each file is copied, checked and unlinked in turn. One that fails stays in holding_, where a
// later call finds it again.
void Local::moveHolding(const base::Context& ctx, const fs::path& target, bool targetOwn) {
  auto st = walkFanOut(ctx, holding_, [&](const fs::path& file, const std::string& name, int64_t size) -> base::Status {
    if (auto c = hashedCopy(file, target, name, size, targetOwn); !c) {
      return base::fail(base::wrap(c.error(), "{}", name.substr(0, 12)));
    }
    if (::unlink(file.c_str()) != 0) return base::fail(base::pathError("remove", file, errno));
    return {};
  });
  // A cancelled walk also ends in an error, but that is no failure worth logging.
  if (!st && !ctx.done()) log_->info("storage: moving what waited", "error", st.error());
  cleanFolder(holding_, true);
  // Counted again from the disk, so files that failed to move are still included.
  Usage u = countFolder(holding_);
  {
    std::lock_guard g(mu_);
    waiting_ = u;
  }
  changed();
}

// Works in two walks for each old place: the first copies everything and saves the Copied mark,
// the second checks each copy again and removes its source. No source in an old place is removed
// until a whole copying walk has succeeded.
void Local::movePass(const base::Context& ctx) {
  Place cur;
  std::string target;
  std::vector<std::pair<Place, std::string>> olders;
  int64_t waitingFiles = 0;
  {
    // The settings are copied under the lock, and the long file work then runs without it. An
    // empty root stands for a place that has not been found.
    std::lock_guard g(mu_);
    cur = cfg_.place;
    target = found_[cur.key()].root;
    for (const auto& p : cfg_.from) olders.emplace_back(p, found_[p.key()].root);
    waitingFiles = waiting_.Files;
  }
  if (target.empty()) {
    if (!olders.empty()) setProgress([&](Moving& m) { m.WaitingFor = cur.display(); });
    return;
  }
  if (waitingFiles > 0) moveHolding(ctx, target, cur.Own);
  if (olders.empty()) return;

  Usage total;
  for (const auto& [p, root] : olders) {
    // Places already marked Copied are left out: if A is marked and B holds 10 files, the total is
    // 10.
    if (root.empty() || p.Copied) continue;
    Usage u = countFolder(root);
    total.Files += u.Files;
    total.Bytes += u.Bytes;
  }
  setProgress([&](Moving& m) { m = Moving{{}, 0, total.Files, 0, total.Bytes, "", ""}; });

  for (const auto& [p, root] : olders) {
    if (ctx.done()) return;
    if (root.empty()) {
      setProgress([&, d = p.display()](Moving& m) { m.WaitingFor = d; });
      continue;
    }
    if (!p.Copied) {
      // The first file is reported at once, even within a second of the reset above; later ones
      // follow the one-second limit.
      bool firstFile = true;
      auto st = walkFanOut(ctx, root, [&](const fs::path& file, const std::string& name, int64_t size) -> base::Status {
        if (auto c = hashedCopy(file, target, name, size, cur.Own); !c) {
          return base::fail(base::wrap(c.error(), "{}", name.substr(0, 12)));
        }
        setProgress(
            [&](Moving& m) {
              m.DoneFiles += 1;
              m.DoneBytes += size;
            },
            firstFile);
        firstFile = false;
        return {};
      });
      // Cancellation is checked before st, so that a stop is not shown as a problem with the
      // place.
      if (ctx.done()) return;
      if (!st) {
        setProgress([&](Moving& m) { m.Problem = st.error().text(); });
        log_->info("storage: moving files", "from", root, "to", target, "error", st.error());
        // The place stays unmarked and the next one gets its turn. A later pass walks it again,
        // and copies that are already whole are recognised by their hash.
        continue;
      }
      if (!markCopied(cur.key(), p.key())) return;
    }
    // A place marked in an earlier pass comes straight here, without the first walk.
    if (!stillMoving(cur.key(), p.key())) return;
    auto st = walkFanOut(ctx, root, [&](const fs::path& file, const std::string& name, int64_t size) -> base::Status {
      // Usually this finds the copy in place and just hashes it again. It also copies files that
      // reached the old place after the first walk.
      if (auto c = hashedCopy(file, target, name, size, cur.Own); !c) {
        return base::fail(base::wrap(c.error(), "{}", name.substr(0, 12)));
      }
      if (::unlink(file.c_str()) != 0) return base::fail(base::pathError("remove", file, errno));
      return {};
    });
    if (ctx.done()) return;
    if (!st) {
      setProgress([&](Moving& m) { m.Problem = st.error().text(); });
      log_->info("storage: removing moved files", "from", root, "error", st.error());
      continue;
    }
    cleanFolder(root, p.Own);
    log_->info("storage: moved", "from", root, "to", target);
    // Comes last: after a stop before this point the place is still listed as Copied, so the next
    // pass repeats the removing walk and finishes.
    forget(p.key());
  }
}

}  // namespace tarvo::blob
