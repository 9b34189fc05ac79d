// The relocatable local byte store: files in the data directory's "blobs" until the
// person chooses another folder (an external disk, say). New files then go there,
// the stored ones are moved there in the background, and the store goes on working
// while that disk is unplugged: new files wait in "holding", reads look in every
// folder that may hold a file, and a file only on the missing disk is reported as
// being on it. A chosen folder is known again by its marker's id and, where its disk
// has an identity, by that identity and its place under the disk's mount point.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/base/kick.h"
#include "internal/base/log.h"
#include "internal/blob/blob.h"
#include "internal/volumes/volumes.h"

namespace tarvo::blob {

// A folder that holds (or held) the stored files.
struct Place {
  bool Own = false;      // the data directory's "blobs"; nothing else is set for it
  std::string Path;      // where it was last found
  std::string ID;        // its marker's id: 24 lower-case hex characters
  std::string Volume;    // the identity of its disk, when that has one
  std::string Rel;       // its path under that disk's mount point
  std::string Drive;     // the disk's name for people
  bool External = false;
  bool Copied = false;   // an older place whose files are all at the current one

  std::string key() const { return Own ? "own" : ID; }
  // "this computer", the external disk's name, or the folder holding the place's folder.
  std::string display() const;
};

struct Usage {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// How far the move to the current place has come.
struct Moving {
  std::vector<std::string> From;  // the older places' display names
  int64_t DoneFiles = 0, TotalFiles = 0, DoneBytes = 0, TotalBytes = 0;
  std::string WaitingFor;  // a place not connected that the move waits for
  std::string Problem;     // the last failure of the move
};

// What the storage settings show.
struct Where {
  bool Own = false;
  std::string Path;
  std::string Drive;
  bool Here = false;
  uint64_t Free = 0, Size = 0;
  Usage Waiting;
  Moving Move;
};

// A refusal of a chosen folder, worded for the person.
struct ErrChoice {
  std::string Why;
};

// A size for people: "999 bytes", "1.5 kB", "1.2 GB".
std::string Bytes(int64_t n);

class Local final : public Store, public Locator {
 public:
  // Opens the store in the data directory. vols nullptr: this computer's volumes;
  // log nullptr: a logger of its own; period 0: 2 s between look-arounds.
  static base::Result<std::shared_ptr<Local>> open(const std::filesystem::path& data,
                                                   std::shared_ptr<volumes::Volumes> vols = nullptr,
                                                   const base::Logger* log = nullptr,
                                                   std::chrono::milliseconds period = {});
  ~Local() override;

  // Called outside the lock whenever what Where reports may have changed.
  void Watch(std::function<void()> changed);
  // Looks around every period and on demand, and runs the mover, until ctx ends.
  void Run(const base::Context& ctx);

  base::Result<Opened> Open(const base::Context& ctx, std::string_view location) override;
  base::Result<std::string> Put(const base::Context& ctx, std::string_view name, int64_t size,
                                std::string_view fileName, Reader& body) override;
  Location Locate(std::string_view location) const override;
  // The current place when it is there, "holding", and the older places there.
  std::vector<std::filesystem::path> folders() const override { return readFolders(nullptr); }

  Where where() const;
  // Chooses the folder for the files (empty: back to the data directory); bytes is
  // what is stored, for the room test. A refusal is an ErrChoice.
  base::Status Choose(std::string_view folder, int64_t bytes);

  // One look-around and one move pass, for tests that drive the store step by step.
  void lookAround();
  void movePass(const base::Context& ctx);
  // The mover waits this long between passes when nothing wakes it.
  std::chrono::milliseconds moveEvery{std::chrono::seconds(30)};

 private:
  struct Found {
    std::string root;  // empty: not found
    dev_t dev = 0;
    ino_t ino = 0;
    std::string mount;
    std::string why;
    bool looked = false;
  };
  struct Config {
    Place place;
    std::vector<Place> from;
  };

  Local(std::filesystem::path data, std::shared_ptr<volumes::Volumes> vols, const base::Logger* log,
        std::chrono::milliseconds period);

  Found lookFor(const Place& p) const;
  bool stillThere(const Place& p, const Found& f) const;
  base::Status save(const Config& c) const;  // under mu_
  std::vector<std::filesystem::path> readFolders(std::string* away) const;
  void changed();
  // The mover's pieces.
  void moveHolding(const base::Context& ctx, const std::filesystem::path& target, bool targetOwn);
  bool markCopied(const std::string& targetKey, const std::string& key);
  bool stillMoving(const std::string& targetKey, const std::string& key);
  void forget(const std::string& key);
  void setProgress(const std::function<void(Moving&)>& f, bool force = true);

  const std::filesystem::path data_, blobs_, holding_;
  std::shared_ptr<volumes::Volumes> vols_;
  std::unique_ptr<base::Logger> ownLog_;
  const base::Logger* log_;
  std::chrono::milliseconds period_;

  mutable std::mutex mu_;
  Config cfg_;
  std::map<std::string, Found> found_;
  Usage waiting_;
  Moving moving_;
  std::function<void()> changed_;
  std::chrono::steady_clock::time_point lastReport_{};

  base::Kick look_, move_;
};

// The marker a chosen folder holds: its format word and its id.
inline constexpr std::string_view kMarker = "tarvo-files.json";
inline constexpr std::string_view kMarkerFormat = "tarvo-files-1";
inline constexpr std::string_view kFilesFolder = "tarvo files";

// The mark a byte folder carries: the store whose files it holds, and the start of
// that store that last wrote there. A folder is this store's to sweep only while both
// match what the store holds; a database lost, emptied, restored from an older backup
// or given another folder finds them differ.
struct StoreMark {
  std::string Store;  // the store's id, made with it
  std::string Start;  // made afresh at each start
};
inline constexpr std::string_view kStoreMark = ".tarvo-store";
inline constexpr std::string_view kStoreMarkFormat = "tarvo-store-1";
// The file a program holds a byte folder through (base::FolderLock).
inline constexpr std::string_view kFilesLock = ".tarvo-files-lock";
// None when root holds no valid mark.
std::optional<StoreMark> readStoreMark(const std::filesystem::path& root);
base::Status writeStoreMark(const std::filesystem::path& root, const StoreMark& m);

// What a sweep of a folder did.
struct Swept {
  Usage Removed;  // this store's writes cut short, and temporary files
  Usage Left;     // stored files no row names that this store did not record writing
};

// Sweeps root's fan-out folders of what a stop between the write of a file and the
// write of its row leaves, with the ".put-" files of writes cut short, last changed
// before `before` (a file changed since may be a write in flight, and stays).
// unknown gives back those of the names it is given that no row holds; a file no row
// names is removed only when its name is in ours (what this store recorded writing
// and never finished), and is otherwise left and counted.
using Unknown = std::function<base::Result<std::vector<std::string>>(std::span<const std::string> names)>;
base::Result<Swept> removeUnnamed(const base::Context& ctx, const std::filesystem::path& root,
                                  std::chrono::system_clock::time_point before, const Unknown& unknown,
                                  const std::set<std::string>& ours);

// The hashed copy of the mover: src to root/NN/name, read back and hashed before it
// counts; a file of that size there already counts as copied.
base::Status hashedCopy(const std::filesystem::path& src, const std::filesystem::path& root, std::string_view name,
                        int64_t size, bool makeParents);

}  // namespace tarvo::blob
