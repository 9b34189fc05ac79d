/*
 * Keeps blobs in a folder that may lie on a disk that comes and goes, and falls back to a holding
 * folder on this computer when the chosen one cannot be written. found_ remembers for each place
 * the root last verified; lookAround refreshes it, and Put, Open and Locate work from that memory.
 * Choose makes a new current place, keeps the former ones as further folders to read from and
 * wakes the mover thread that Run starts. mu_ guards the configuration, found_, the counts and the
 * callback, and disks are mostly probed without it.
 */
#include "internal/blob/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/blob/walk.h"

namespace tarvo::blob {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The same prefix as Dir uses. A location does not say which folder holds the file, so it stays
// valid when the file moves from one to another.
constexpr std::string_view kDirPrefix = "dir:";
constexpr int64_t kMiB = 1 << 20;

std::string_view dirName(std::string_view location) {
  if (!location.starts_with(kDirPrefix)) return {};
  std::string_view name = location.substr(kDirPrefix.size());
  return isName(name) ? name : std::string_view{};
}

// The typed error lets a caller tell a folder that was turned down from a failure of the system.
// The text is copied before why is moved.
base::Error choice(std::string why) {
  std::string text = why;
  return base::Error::typed(ErrChoice{std::move(why)}, std::move(text));
}

// Whether path is folder or lies inside it (both absolute and plain).
bool inside(const fs::path& path, const fs::path& folder) {
  // Compares text only, without touching the disk. "/a/bc" against "/a/b" gives "../bc" and is
  // outside, where a plain prefix test would call it inside; equal paths give "." and count as
  // inside.
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty()) return false;
  std::string r = rel.string();
  return r != ".." && !r.starts_with("../");
}

// "/a/b/../c/" becomes "/a/c". A trailing slash would leave filename() empty and make equal
// folders compare as different; the root "/" is kept.
fs::path plain(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A small plain file read as JSON: a folder may be anyone's, and only such a file is
// read as one of ours.
std::optional<json> smallJson(const fs::path& p) {
  struct stat st{};
  // The type and the 64 KiB limit are tested before reading, so a pipe or a huge file under this
  // name is never opened.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) return {};
  auto text = base::readFile(p);
  if (!text || !base::checkJson(*text)) return {};
  try {
    auto j = json::parse(*text);
    if (!j.is_object()) return {};
    return j;
  } catch (const std::exception&) {
    return {};
  }
}

// A missing member or one of another type gives an empty text instead of an exception. j must be
// an object, which smallJson makes sure of.
std::string textOf(const json& j, const char* key) {
  auto v = j.value(key, json());
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The id in a folder's marker, or empty when it holds no valid marker.
std::string markerId(const fs::path& folder) {
  auto j = smallJson(folder / std::string(kMarker));
  // A missing "format" reads as null and so fails the comparison like a wrong one.
  if (!j || j->value("format", json()) != kMarkerFormat) return {};
  return textOf(*j, "id");
}

base::Status writeMarker(const fs::path& folder, const std::string& id) {
  json j;
  j["format"] = kMarkerFormat;
  j["id"] = id;
  return base::writeFileAtomic(folder / std::string(kMarker), j.dump(2) + "\n", 0644);
}

}  // namespace

std::optional<StoreMark> readStoreMark(const fs::path& root) {
  auto j = smallJson(root / std::string(kStoreMark));
  if (!j || j->value("format", json()) != kStoreMarkFormat) return {};
  StoreMark m{textOf(*j, "store"), textOf(*j, "start")};
  // A mark without a store id is no mark, whereas an empty start is let through.
  if (m.Store.empty()) return {};
  return m;
}

base::Status writeStoreMark(const fs::path& root, const StoreMark& m) {
  json j;
  j["format"] = kStoreMarkFormat;
  j["store"] = m.Store;
  j["start"] = m.Start;
  return base::writeFileAtomic(root / std::string(kStoreMark), j.dump(2) + "\n", 0600);
}

namespace {

// Members that are false or empty are left out, and placeFrom reads an absent member as just that.
// A new field has to be added to both.
json placeJson(const Place& p) {
  json j = json::object();
  if (p.Own) j["own"] = true;
  if (!p.Path.empty()) j["path"] = p.Path;
  if (!p.ID.empty()) j["id"] = p.ID;
  if (!p.Volume.empty()) j["volume"] = p.Volume;
  if (!p.Rel.empty()) j["rel"] = p.Rel;
  if (!p.Drive.empty()) j["drive"] = p.Drive;
  if (p.External) j["external"] = true;
  if (p.Copied) j["copied"] = true;
  return j;
}

// Throws on a member of the wrong type; the caller turns that into the parse failure.
Place placeFrom(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a place is not an object");
  Place p;
  auto text = [&](const char* k) { return j.contains(k) ? j.at(k).get<std::string>() : std::string(); };
  auto flag = [&](const char* k) { return j.contains(k) ? j.at(k).get<bool>() : false; };
  p.Own = flag("own");
  p.Path = text("path");
  p.ID = text("id");
  p.Volume = text("volume");
  p.Rel = text("rel");
  p.Drive = text("drive");
  p.External = flag("external");
  p.Copied = flag("copied");
  // An empty id must not get in: markerId answers empty for a folder without a marker, so lookFor
  // would accept any such folder as this place.
  if (!p.Own && p.ID.empty()) throw std::runtime_error("a place has neither own nor id");
  return p;
}

}  // namespace

std::string Place::display() const {
  if (Own) return "this computer";
  if (External && !Drive.empty()) return Drive;
  // Path ends in the folder that holds the files, so its parent has the name a user knows:
  // "/data/models/x" shows as "models".
  return fs::path(Path).parent_path().filename().string();
}

// Counts in steps of 1000: 1500000 becomes 1500 with i at 0, then 1.5 with i at 1, which prints
// "1.5 MB". From 1000 up the loop runs at least once, so i is a valid index.
std::string Bytes(int64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  double v = static_cast<double>(n);
  static constexpr char kUnits[] = "kMGTPE";
  int i = -1;
  while (v >= 1000 && i < 5) {
    v /= 1000;
    ++i;
  }
  return fmt::format("{:.1f} {}B", v, kUnits[i]);
}

Local::Local(fs::path data, std::shared_ptr<volumes::Volumes> vols, const base::Logger* log,
             std::chrono::milliseconds period)
    : data_(std::move(data)),
      blobs_(data_ / "blobs"),
      holding_(data_ / "holding"),
      vols_(vols ? std::move(vols) : std::make_shared<volumes::System>()),
      period_(period.count() > 0 ? period : std::chrono::seconds(2)) {
  if (log) {
    log_ = log;
  } else {
    ownLog_ = std::make_unique<base::Logger>();
    log_ = ownLog_.get();
  }
  // Without a storage.json this default stands, and files go to the blobs folder.
  cfg_.place.Own = true;
}

Local::~Local() = default;

base::Result<std::shared_ptr<Local>> Local::open(const fs::path& data, std::shared_ptr<volumes::Volumes> vols,
                                                 const base::Logger* log, std::chrono::milliseconds period) {
  std::error_code ec;
  fs::path abs = plain(fs::absolute(data, ec));
  if (ec) return base::failf("blob: {}: {}", data.string(), ec.message());
  std::shared_ptr<Local> l(new Local(abs, std::move(vols), log, period));
  TARVO_TRY(base::mkdirAll(l->blobs_, 0700));
  fs::path cfgPath = abs / "storage.json";
  auto text = base::readFile(cfgPath);
  // No file means nothing was chosen yet. Any other failure must stop the start, or the store
  // would run on defaults and a later save would overwrite the chosen place.
  if (!text && !base::is(text.error(), base::ErrNotExist)) return base::fail(text.error());
  if (text) {
    try {
      if (auto bad = base::checkJson(*text); !bad) throw std::runtime_error(bad.error().text());
      auto j = json::parse(*text);
      if (!j.is_object() || !j.contains("place")) throw std::runtime_error("no place");
      l->cfg_.place = placeFrom(j.at("place"));
      if (j.contains("from")) {
        for (const auto& f : j.at("from")) l->cfg_.from.push_back(placeFrom(f));
      }
    } catch (const std::exception& e) {
      return base::failf("blob: {}: {}", cfgPath.string(), e.what());
    }
  }
  // Files held back in an earlier run are counted again, before lookAround, which uses the count
  // to decide whether to wake the mover.
  l->waiting_ = countFolder(l->holding_);
  // The first look happens before anyone gets the object, so found_ is filled in for the first Put
  // or Open.
  l->lookAround();
  return l;
}

void Local::Watch(std::function<void()> changed) {
  std::lock_guard g(mu_);
  changed_ = std::move(changed);
}

// The callback is copied under the lock and run outside it, so it may call back into this object,
// for instance where(), without a deadlock. Callers must not hold mu_.
void Local::changed() {
  std::function<void()> f;
  {
    std::lock_guard g(mu_);
    f = changed_;
  }
  if (f) f();
}

// Takes no lock itself; lookAround and Choose call it while they hold mu_.
base::Status Local::save(const Config& c) const {
  json j;
  j["place"] = placeJson(c.place);
  if (!c.from.empty()) {
    json from = json::array();
    for (const auto& p : c.from) from.push_back(placeJson(p));
    j["from"] = from;
  }
  return base::writeFileAtomic(data_ / "storage.json", j.dump(2) + "\n", 0600);
}

// The full search for a place. It fills in root only when all checks pass, so an empty root means
// not available, with the reason in why.
Local::Found Local::lookFor(const Place& p) const {
  Found f;
  f.looked = true;
  fs::path candidate;
  if (p.Own) {
    // Only the own folder is created when missing. A chosen one is not, as its absence usually
    // means that its disk is away.
    if (auto made = base::mkdirAll(blobs_, 0700); !made) {
      f.why = made.error().text();
      return f;
    }
    candidate = blobs_;
  } else if (!p.Volume.empty()) {
    // Found by the disk's id and not by the old path: with Rel "models/x" and the disk now at
    // "/media/b", the candidate is "/media/b/models/x".
    auto mount = vols_->Find(p.Volume);
    if (!mount) {
      f.why = "not connected";
      return f;
    }
    f.mount = *mount;
    candidate = plain(fs::path(*mount) / p.Rel);
  } else {
    candidate = p.Path;
  }
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    f.why = p.Own ? base::pathError("stat", candidate, errno).text() : "its folder is not there";
    return f;
  }
  if (!p.Own) {
    // A path alone proves nothing, since another folder may stand there now; the id in the marker
    // has to match the one saved.
    if (markerId(candidate) != p.ID) {
      f.why = "the folder there is not this tarvo's";
      return f;
    }
    if (!p.Volume.empty()) {
      // A copy of the folder carries the same marker, so the disk it lies on is compared too,
      // ignoring the case of the ids.
      auto v = vols_->Of(candidate);
      if (!v || base::toLower(v->ID) != base::toLower(p.Volume)) {
        f.why = "the folder there is on another disk";
        return f;
      }
    }
  }
  f.root = candidate.string();
  // Device and inode let stillThere and Put recognise this very folder later without a full
  // search.
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

bool Local::stillThere(const Place& p, const Found& f) const {
  if (f.root.empty()) return false;
  if (!p.Volume.empty()) {
    auto mount = vols_->Find(p.Volume);
    // The disk is back under another mount point, so the remembered root is stale and a full
    // search is needed.
    if (!mount || *mount != f.mount) return false;
  }
  struct stat st{};
  if (::stat(f.root.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return false;
  return p.Own || markerId(f.root) == p.ID;
}

// Works in three steps: copy the places under the lock, probe the disks without it, then apply the
// results under it again. A slow disk thus does not hold up Put or Open while it is probed.
void Local::lookAround() {
  std::vector<Place> places;
  std::map<std::string, Found> known;
  {
    std::lock_guard g(mu_);
    places.push_back(cfg_.place);
    places.insert(places.end(), cfg_.from.begin(), cfg_.from.end());
    known = found_;
  }
  std::map<std::string, Found> now;
  for (const auto& p : places) {
    auto it = known.find(p.key());
    if (it != known.end() && it->second.looked && stillThere(p, it->second)) {
      now[p.key()] = it->second;
    } else {
      now[p.key()] = lookFor(p);
    }
  }
  bool anyChanged = false, pathChanged = false, wake = false;
  {
    std::lock_guard g(mu_);
    auto apply = [&](Place& p) {
      auto it = now.find(p.key());
      if (it == now.end()) return;  // chosen while this look-around ran: the next one looks
      Found& old = found_[p.key()];
      const Found& nf = it->second;
      bool was = !old.root.empty(), is = !nf.root.empty();
      // The first look at a place always counts as a change. A place absent at that look is
      // logged, but one present is not, as "connected again" would be untrue.
      bool changedHere = !old.looked || was != is;
      if (!is && changedHere) log_->info("storage: not connected", "where", p.display(), "why", nf.why);
      if (is && old.looked && !was) log_->info("storage: connected again", "where", p.display(), "folder", nf.root);
      anyChanged = anyChanged || changedHere;
      old = nf;
      // The disk came back at another mount point. Path is updated and saved, because display()
      // and where() show it.
      if (!p.Own && is && nf.root != p.Path) {
        p.Path = nf.root;
        pathChanged = true;
      }
    };
    apply(cfg_.place);
    for (auto& p : cfg_.from) apply(p);
    if (pathChanged) {
      // A failed save is only logged: the new path is already in use in memory, and the disk's id
      // still finds the folder after a restart.
      if (auto st = save(cfg_); !st) log_->error("storage: keep where the folder is", "error", st.error());
    }
    bool curFound = !found_[cfg_.place.key()].root.empty();
    // The mover is woken only when there is a folder to move into and something to move: held
    // files or former places.
    wake = (anyChanged || pathChanged) && curFound && (waiting_.Files > 0 || !cfg_.from.empty());
  }
  if (wake) move_.kick();
  // Called after the lock is released, because changed() takes mu_ itself.
  if (anyChanged || pathChanged) changed();
}

void Local::Run(const base::Context& ctx) {
  // Moving has its own thread, so that a long copy does not stop the look-around. A std::jthread
  // joins when it is destroyed, so Run returns only after the mover has ended too.
  std::jthread mover([this, ctx] {
    while (!ctx.done()) {
      movePass(ctx);
      (void)move_.waitFor(ctx, moveEvery);  // woken or timed out, it moves again
    }
  });
  while (!ctx.done()) {
    (void)look_.waitFor(ctx, period_);  // woken or timed out, it looks again
    // The wait also ends on cancellation, and then no further look is wanted.
    if (ctx.done()) break;
    lookAround();
  }
}

base::Result<std::string> Local::Put(const base::Context&, std::string_view name, int64_t size, std::string_view,
                                     Reader& body) {
  std::string root;
  bool parents = false;
  dev_t dev = 0;
  ino_t ino = 0;
  {
    std::lock_guard g(mu_);
    const Found& f = found_[cfg_.place.key()];
    root = f.root;
    parents = cfg_.place.Own;
    dev = f.dev;
    ino = f.ino;
  }
  // The disk may have gone since the last look, leaving another folder at the same path; a changed
  // device or inode shows that, and one fresh look settles where to write. The own folder skips
  // this, as writeFanOut can create it again.
  if (!root.empty() && !parents) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
      lookAround();
      std::lock_guard g(mu_);
      root = found_[cfg_.place.key()].root;
      parents = cfg_.place.Own;
    }
  }
  if (!root.empty()) {
    auto w = writeFanOut(root, name, body, parents);
    if (w) return std::string(kDirPrefix) + std::string(name);
    // Asks for an early look, so that later calls do not keep trying a folder that has gone.
    look_.kick();
    // The failed write may have used up part of the body. Without going back to the start, the
    // holding folder would get a cut-off file under the full hash, so the write error is returned
    // instead.
    if (!body.rewind()) return base::fail(w.error());
    log_->info("storage: the folder went while writing; keeping the file on this computer", "sha", name, "error",
               w.error());
  }
  TARVO_TRY(writeFanOut(holding_, name, body, true));
  {
    std::lock_guard g(mu_);
    waiting_.Files += 1;
    waiting_.Bytes += size;
  }
  changed();
  return std::string(kDirPrefix) + std::string(name);
}

// The order is the search order: the current place, the holding folder, then the former places.
// away receives the first place that is not connected, so the current one is named before the
// others.
std::vector<fs::path> Local::readFolders(std::string* away) const {
  std::vector<fs::path> out;
  std::lock_guard g(mu_);
  auto rootOf = [&](const Place& p) {
    auto it = found_.find(p.key());
    return it == found_.end() ? std::string() : it->second.root;
  };
  auto note = [&](const Place& p) {
    if (away && away->empty()) *away = p.display();
  };
  if (std::string r = rootOf(cfg_.place); !r.empty()) {
    out.emplace_back(r);
  } else {
    note(cfg_.place);
  }
  // Listed even when it does not exist; opening a file in it then simply finds nothing.
  out.push_back(holding_);
  for (const auto& p : cfg_.from) {
    if (std::string r = rootOf(p); !r.empty()) {
      out.emplace_back(r);
    } else {
      note(p);
    }
  }
  return out;
}

base::Result<Opened> Local::Open(const base::Context&, std::string_view location) {
  std::string_view name = dirName(location);
  if (name.empty()) return base::failf("blob: {} is not a directory location", base::quote(location));
  std::string away;
  for (const auto& folder : readFolders(&away)) {
    auto f = FileReader::open(fanOutPath(folder, name));
    if (f) {
      Opened o;
      o.body = std::move(*f);
      return o;
    }
    // Only a missing file sends the search on. Any other failure ends it, so that a file which
    // exists but cannot be read is not reported as gone.
    if (!base::is(f.error(), base::ErrNotExist)) return base::fail(f.error());
  }
  // The file may lie on a place that was not searched, so it is reported as away and not as
  // missing.
  if (!away.empty()) return base::fail(awayError(away));
  return base::fail(base::wrap(base::ErrNotExist, "blob: {}", name));
}

Location Local::Locate(std::string_view location) const {
  Location l;
  std::string_view name = dirName(location);
  if (name.empty()) {
    l.Missing = true;
    return l;
  }
  std::string away;
  for (const auto& folder : readFolders(&away)) {
    fs::path p = fanOutPath(folder, name);
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      l.Path = p.string();
      return l;
    }
  }
  // Unlike Dir::Locate, this leaves Path empty, as there are several folders where the file could
  // have been.
  l.Missing = true;
  l.Away = away;
  return l;
}

Where Local::where() const {
  Where w;
  {
    std::lock_guard g(mu_);
    const Place& p = cfg_.place;
    auto it = found_.find(p.key());
    std::string root = it == found_.end() ? std::string() : it->second.root;
    w.Own = p.Own;
    w.Here = !root.empty();
    // A chosen folder that is not connected still shows its last known path.
    w.Path = p.Own ? blobs_.string() : (w.Here ? root : p.Path);
    w.Drive = p.External ? p.Drive : std::string();
    w.Waiting = waiting_;
    if (!cfg_.from.empty()) {
      w.Move = moving_;
      w.Move.From.clear();
      for (const auto& f : cfg_.from) w.Move.From.push_back(f.display());
    }
  }
  // The free space is asked for after the lock is released, since this may have to wait for a
  // disk.
  if (w.Here) {
    if (auto sp = vols_->SpaceOf(w.Path)) {
      w.Free = sp->Free;
      w.Size = sp->Size;
    }
  }
  return w;
}

base::Status Local::Choose(std::string_view folder, int64_t bytes) {
  Place np;
  if (folder.empty()) {
    np.Own = true;
  } else {
    std::error_code ec;
    fs::path abs = plain(fs::absolute(fs::path(folder), ec));
    if (ec) return base::failf("blob: {}: {}", folder, ec.message());
    // Refuses the data folder itself as well as anything below it.
    if (inside(abs, data_)) {
      return base::fail(
          choice("That folder holds tarvo's own data. Choose another, or keep the files on this computer."));
    }
    {
      std::lock_guard g(mu_);
      for (const auto& [key, f] : found_) {
        if (f.root.empty()) continue;
        // A folder below a known root is refused, but the root itself passes and is recognised by
        // its marker further down.
        if (inside(abs, f.root) && abs != fs::path(f.root)) {
          return base::fail(choice("That folder is inside where tarvo keeps its files now."));
        }
      }
    }
    if (auto sp = vols_->SpaceOf(abs)) {
      // A tenth of the files' size, between 16 MiB and 1 GiB: 100 MiB of files need 16 MiB more, 1
      // GiB about 102 MiB more, and 100 GiB 1 GiB more. When the free space cannot be read, this
      // check is skipped.
      int64_t margin = std::clamp<int64_t>(bytes / 10, 16 * kMiB, 1024 * kMiB);
      if (static_cast<long double>(sp->Free) < static_cast<long double>(bytes) + margin) {
        return base::fail(choice(fmt::format("That disk has {} free: tarvo's files take {}, and need room to grow.",
                                             Bytes(static_cast<int64_t>(std::min<uint64_t>(sp->Free, INT64_MAX))),
                                             Bytes(bytes))));
      }
    }
    struct stat st{};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail(choice("That folder is not there."));
    fs::path placeDir;
    std::string id = markerId(abs);
    // A marked folder is taken with the id it has, whether the user picks it or its parent.
    // Nothing is created on disk before this point.
    if (!id.empty()) {
      placeDir = abs;
    } else if (id = markerId(abs / std::string(kFilesFolder)); !id.empty()) {
      placeDir = abs / std::string(kFilesFolder);
    } else {
      placeDir = abs / std::string(kFilesFolder);
      if (::mkdir(placeDir.c_str(), 0755) != 0) {
        // Kept at once, because later calls may overwrite errno.
        int e = errno;
        if (e != EEXIST) {
          return base::fail(
              choice("tarvo cannot write in that folder: " + base::pathError("mkdir", placeDir, e).text()));
        }
        std::error_code dec;
        // An empty folder of that name is accepted, such as one left when an earlier attempt
        // failed before writing its marker. Anything in it may belong to someone else.
        if (!fs::is_directory(placeDir, dec) || !fs::is_empty(placeDir, dec) || dec) {
          return base::fail(choice(
              fmt::format("A folder named {} is there already, and is not tarvo's.", base::quote(kFilesFolder))));
        }
      }
      id = base::hexEncode(base::randomBytes(12));
      if (auto w = writeMarker(placeDir, id); !w) {
        return base::fail(choice("tarvo cannot write in that folder: " + w.error().text()));
      }
    }
    np.Path = placeDir.string();
    np.ID = id;
    np.Drive = abs.filename().string();
    if (auto v = vols_->Of(placeDir)) {
      if (!v->Name.empty()) np.Drive = v->Name;
      np.External = v->External;
      if (!v->ID.empty()) {
        std::string rel = placeDir.lexically_relative(v->Mount).string();
        // Only a path below the mount point can be rebuilt from disk id and relative path.
        // Otherwise Volume stays empty and lookFor uses Path alone.
        if (!rel.empty() && !rel.starts_with("..")) {
          np.Volume = v->ID;
          np.Rel = rel;
        }
      }
    }
  }
  {
    std::lock_guard g(mu_);
    if (np.key() == cfg_.place.key()) return {};
    Config old = cfg_;
    std::vector<Place> from;
    // The new place is dropped from the former ones: going back from B to A leaves A current and
    // only B in the list. Copied is cleared, as the files now have another destination.
    auto keep = [&](Place p) {
      if (p.key() == np.key()) return;
      p.Copied = false;
      from.push_back(std::move(p));
    };
    keep(cfg_.place);
    for (const auto& p : cfg_.from) keep(p);
    cfg_.place = np;
    cfg_.from = std::move(from);
    moving_ = Moving{};
    if (auto st = save(cfg_); !st) {
      // The old configuration is put back, so that memory and storage.json agree after a failed
      // save.
      cfg_ = std::move(old);
      return st;
    }
  }
  log_->info("storage: files go to a new folder", "folder", np.Path, "own", np.Own);
  // Until this look fills in found_ for the new place, a Put finds no root and uses the holding
  // folder.
  lookAround();
  move_.kick();
  changed();
  return {};
}

}  // namespace tarvo::blob
