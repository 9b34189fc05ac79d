// The layout client: how the shell client and the demo change beds in their own
// process. It reads a bed's whole set from the bed service, runs one layout engine
// operation here, turns the engine's answer back into beds and saves the set at the
// version it read, reading and running the change again when another writer got there
// first. Meshes come from the server's byte route, checked against their hash.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/engrave/engrave.h"
#include "internal/http/http.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::layout {

// The bytes of a mesh by its SHA-256 (lower-case hex).
using Fetch = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view sha256)>;

// Reads meshes from the server's byte route at base (trailing "/" removed) with a bearer
// token. Bytes whose SHA-256 is not the one asked for are refused.
Fetch Blobs(std::string base, std::string token, std::shared_ptr<http::Sender> client);

// Mesh files are at most this big (the mesh readers' own limit is far beyond what a plate holds).
inline constexpr size_t maxMeshBytes = size_t{2} << 30;

// A save refused because the set changed is read and run again, this many times in all.
inline constexpr int maxAttempts = 4;

// What a changing operation gives.
struct Result {
  std::optional<v1::Bed> Bed;  // the bed the operation was about, as saved
  std::vector<v1::Bed> Made;   // beds the engine opened for what did not fit
  std::vector<v1::Bed> Beds;   // every bed the save returned
  std::vector<std::string> Added;
  std::string Note;
  double Closer = 0;
};

class Client {
 public:
  using Beds = std::shared_ptr<const tarvov1connect::BedServiceClient>;
  using Library = std::shared_ptr<const tarvov1connect::LibraryServiceClient>;
  // An edit of a set's beds (deep copies), saved when it succeeds.
  using EditFn = std::function<base::Status(std::vector<v1::Bed>& beds)>;

  Client(Beds beds, Library library, Fetch fetch);

  // Makes a bed, then puts the parts on it; the bed goes again when that fails.
  base::Result<Result> Create(const base::Context& ctx, const v1::CreateBedRequest& req,
                              const std::vector<v1::NewPart>& parts);
  base::Result<Result> Add(const base::Context& ctx, std::string_view bedID, const std::vector<v1::NewPart>& parts);
  base::Result<Result> Arrange(const base::Context& ctx, std::string_view bedID, const std::vector<std::string>& ids,
                               bool byPart, bool allHeld);
  base::Result<Result> Orient(const base::Context& ctx, std::string_view bedID, const std::vector<std::string>& ids);
  base::Result<Result> Move(const base::Context& ctx, std::string_view bedID, const std::vector<std::string>& ids,
                            std::string_view toBed, const std::vector<v1::Placement>& places);
  base::Result<Result> Edit(const base::Context& ctx, std::string_view bedID, std::string_view description,
                            const EditFn& edit);
  // What is wrong with the placed parts of one bed as it would stand: item id to the
  // engine's words ("is off the plate", "is on bracket", ...); none for a sound bed, or
  // for one read without its plate.
  base::Result<std::map<std::string, std::string>> Problems(const base::Context& ctx, const v1::Bed& bed);
  // Where the item's marks would be cut.
  base::Result<std::vector<engine::MarkAt>> Marks(const base::Context& ctx, const v1::BedItem& item);

  // Where the engraving font comes from: the build's own into the user's cache folder
  // unless set before the first mark is asked for (tests).
  void fontFrom(std::filesystem::path folder, engrave::FontSource src);

  // The engine's mesh source: the bytes of a hash, read by the name the library gave them.
  base::Result<mesh::Mesh> mesh(const std::string& hash);

 private:
  struct Set {
    std::string group;
    int32_t version = 0;
    std::vector<v1::Bed> beds;
  };
  struct Changed {
    std::vector<v1::Bed> beds;
    std::string note;
    double closer = 0;
  };
  using Change = std::function<base::Result<Changed>(std::vector<v1::Bed> beds)>;
  using Op = std::function<base::Result<engine::Laid>(engine::Engine& e, const engine::Set& set)>;

  engine::Engine& on(const base::Context& ctx);
  void know(const std::string& hash, const std::string& name);
  base::Result<std::vector<Set>> read(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Result<Result> save(const base::Context& ctx, std::string_view bedID, std::string_view secondID,
                            std::string_view description, const Change& change);
  base::Result<Result> changeTo(const base::Context& ctx, std::string_view bedID, std::string_view secondID,
                                std::string_view description, const Op& op, const std::vector<v1::BedItem>& newItems);
  base::Status meshesOf(const base::Context& ctx, std::vector<v1::Bed>& beds);
  // The engine with the engraving font, fetched once per client (the caller fills the
  // item's mesh hash first).
  base::Result<engine::Engine*> marking(const base::Context& ctx);
  base::Result<std::vector<v1::TextMark>> placeTexts(const base::Context& ctx, const v1::BedItem& item);

  Beds beds_;
  Library library_;
  Fetch fetch_;

  std::mutex mu_;  // guards kinds_ and ctx_
  std::map<std::string, std::string> kinds_;
  base::Context ctx_ = base::Context::background();

  std::filesystem::path fontFolder_;
  std::optional<engrave::FontSource> fontSource_;
  std::once_flag fontOnce_;
  std::optional<base::Error> fontErr_;

  std::unique_ptr<engine::Engine> engine_;
};

// The engine's beds of a set's beds, and an item as the engine sees it.
engine::Set engineSet(const std::vector<v1::Bed>& beds);
engine::Item engineItem(const v1::BedItem& item);
// The engine's beds back as beds to save: copies of those read (or new ones like the
// bed the engine names), their items in the engine's order with its places and turns.
std::vector<v1::Bed> back(const engine::Set& laid, const std::vector<v1::Bed>& read,
                          const std::vector<v1::BedItem>& newItems);

}  // namespace tarvo::layout
