// The Onshape client: reads Onshape through the desktop app's connection to it
// (an HTTP endpoint on this computer that forwards "/api/" paths to Onshape's
// REST interface and answers "/status" itself). The system never holds Onshape
// credentials; every request is a GET carrying the connection's shared secret.
//
// Every failure is one error whose first words name the link that failed ("The
// Onshape agent (the app signed in to Onshape) ..." for the connection, "Onshape
// ..." for Onshape's answers), so that it can be shown to a person unchanged. A
// status other than 200 is an `Error`, found with base::as<onshape::Error>.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/http/http.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::onshape {

// The Onshape service's web origin, from which picture addresses are built, and
// the domain whose hosts serve pictures.
inline constexpr std::string_view kOrigin = "https://cad.onshape.com";
inline constexpr std::string_view kDomain = "onshape.com";

// One answer is read whole, and never more than this.
inline constexpr int64_t kMaxAnswer = int64_t{512} << 20;

// Onshape's (or the app's) refusal of a request.
struct Error {
  int status = 0;     // possibly rewritten to 401 when a 403 came while signed out
  std::string path;   // the request path up to its first "?"
  std::string login;  // the account the app is signed in as, for a 403 while signed in

  std::string text() const;
  base::Error error() const { return base::Error::typed(*this, text()); }
};

// The app's status answer.
struct Login {
  bool signedIn = false;
  std::string name;
};

// One answer as the connection gave it.
struct Answer {
  std::string body;
  std::string type;  // the Content-Type, possibly empty
};

// Volume (mm³) and area (mm²) of one part.
struct Mass {
  double volume = 0;
  double area = 0;
};
// Volumes and areas each equal within 1e-7 of the larger magnitude.
bool same(const Mass& a, const Mass& b);

// One mass-properties answer as kept.
struct Masses {
  std::map<std::string, Mass> parts;  // by part id
  std::string microversion;           // the state Onshape answered for
  bool missing = false;               // Onshape has no such part studio state
};

// The 32 mass-properties answers of lasting states added last, shared by every
// client of one agent. Order is by first insertion, not by use.
class MassCache {
 public:
  static constexpr size_t kKeys = 32;
  std::optional<Masses> get(const std::string& key) const;
  void put(const std::string& key, Masses m);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, Masses> held_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);  // oldest first
};

// The on-disk cache of answers that cannot change (a document at a version or a
// microversion): one file per key, "Dir/xx/<sha256 of the key>", holding a
// length-prefixed JSON header {"key", "kind"} and the body. No failure of the
// cache reaches a caller: a file that does not read is a miss, a store that
// cannot be made is dropped. Evictions remove only files the cache itself names
// (two hex digits, then 64), never through a link, oldest modification first,
// down to 90 % of the limit.
class Keep {
 public:
  static constexpr int64_t kDefaultMax = int64_t{20} << 30;

  // dir empty: no cache. max 0 or less: 20 GiB.
  Keep(std::string dir, int64_t max);

  const std::string& dir() const { return dir_; }
  int64_t limit() const { return max_ > 0 ? max_ : kDefaultMax; }

  std::optional<Answer> get(const std::string& key) const;
  void put(const std::string& key, const Answer& a);
  std::string file(const std::string& key) const;
  // The bytes believed stored (measured at the first store).
  int64_t size() const;

 private:
  void grew(int64_t added);
  int64_t measure() const;

  std::string dir_;
  int64_t max_;
  mutable base::Mutex mu_;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool sized_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;
};

// Whether an answer to this path can never change, so may be kept.
bool lasting(std::string_view path);

// One part of a part studio tessellated into a binary STL in millimetres.
struct Stl {
  std::string bytes;
  int dropped = 0;  // triangles left out because two corners met on the 0.0001 mm grid
};

// One body of a part studio drawn for a view.
struct StudioBody {
  v1::OnshapeBody body;
  std::string stl;  // empty when it has no mesh
};

// An assembly flattened: every distinct part source once with its count, and
// every placed part with its transform.
struct Flat {
  std::vector<v1::OnshapePart> parts;
  std::vector<v1::AssemblyOccurrence> occurrences;
};

// An assembly worth loading ahead.
struct ToWarm {
  std::string microversion;
  std::vector<v1::OnshapePart> parts;
  int studios = 0;
};

// The pieces of an Onshape link.
struct Link {
  std::string documentId;
  std::optional<v1::OnshapeBranch> branch;
  std::string elementId;
};

// Reads Onshape. Cheap to make; holds no mutable state of its own, so one client
// may run requests from several tasks at once.
class Client {
 public:
  std::string url;     // the app's connection; trailing "/" are dropped
  std::string secret;  // sent as "X-Tarvo-Secret"; never logged or shown
  // Sends the requests; when empty a shared client with a 120 s limit per call.
  // It must not follow redirects (the secret would follow them).
  std::shared_ptr<http::Sender> http;
  std::shared_ptr<const base::Logger> log;  // may be empty
  std::shared_ptr<MassCache> masses;        // may be empty
  std::shared_ptr<Keep> keep;               // may be empty
  bool background = false;                  // loads ahead: "X-Tarvo-Background: 1"

  // ---- requests ----
  base::Result<Answer> ask(const base::Context& ctx, std::string_view path, std::string_view accept) const;
  // Through the answer cache for lasting paths.
  base::Result<Answer> fetch(const base::Context& ctx, std::string_view path, std::string_view accept) const;

  // ---- the app's status ----
  v1::OnshapeStatusResponse status(const base::Context& ctx) const;
  // A long poll: the app may hold it until its sign-in state differs from signedIn.
  base::Result<Login> loginChange(const base::Context& ctx, bool signedIn) const;
  base::Result<Login> login(const base::Context& ctx) const;

  // ---- documents, folders, elements, parts and pictures ----
  base::Result<std::vector<v1::OnshapeDocument>> documents(const base::Context& ctx, std::string_view search) const;
  struct FolderView {
    std::vector<v1::OnshapeFolder> path;  // outermost first, the folder itself last
    std::vector<v1::OnshapeFolder> folders;
    std::vector<v1::OnshapeDocument> documents;
  };
  base::Result<FolderView> folder(const base::Context& ctx, std::string_view folderId) const;
  base::Result<v1::OnshapeDocument> document(const base::Context& ctx, std::string_view documentId) const;
  // The workspaces, then the versions newest first ("Start" left out).
  base::Result<std::vector<v1::OnshapeBranch>> branches(const base::Context& ctx, std::string_view documentId) const;
  base::Result<std::vector<v1::OnshapeElement>> elements(const base::Context& ctx, std::string_view documentId,
                                                         const v1::OnshapeBranch& branch) const;
  base::Result<std::vector<v1::OnshapePart>> parts(const base::Context& ctx, std::string_view documentId,
                                                   const v1::OnshapeBranch& branch, std::string_view elementId,
                                                   v1::ElementType type, bool copies) const;
  base::Result<std::string> microversion(const base::Context& ctx, std::string_view documentId,
                                         const v1::OnshapeBranch& branch) const;
  // A picture's bytes; only https addresses under the Onshape domain's "/api/".
  base::Result<std::string> thumbnail(const base::Context& ctx, std::string_view address) const;

  // ---- tessellation ----
  base::Result<Stl> stl(const base::Context& ctx, const v1::OnshapeRef& ref) const;
  base::Result<std::vector<StudioBody>> studio(const base::Context& ctx, std::string_view documentId,
                                               std::string_view microversion, std::string_view elementId,
                                               std::string_view configuration) const;

  // ---- element states, versions and masses ----
  base::Result<std::vector<v1::ElementState>> elementStates(const base::Context& ctx, std::string_view documentId,
                                                            const v1::OnshapeBranch* branch,
                                                            std::string_view microversion) const;
  // Never fails: without an answer only the element id is set.
  v1::ElementState elementAt(const base::Context& ctx, std::string_view documentId, std::string_view microversion,
                             std::string_view elementId) const;
  base::Result<std::vector<v1::OnshapeBranch>> versions(const base::Context& ctx, std::string_view documentId) const;
  base::Result<v1::OnshapeBranch> version(const base::Context& ctx, std::string_view documentId,
                                          std::string_view versionId) const;
  base::Result<int64_t> workspaceModified(const base::Context& ctx, std::string_view documentId,
                                          std::string_view workspaceId) const;
  base::Result<Masses> massProperties(const base::Context& ctx, std::string_view documentId,
                                      const v1::OnshapeBranch* branch, std::string_view microversion,
                                      std::string_view elementId, std::string_view configuration) const;
  struct PartMassAnswer {
    bool found = false;
    Mass mass;
  };
  base::Result<PartMassAnswer> partMass(const base::Context& ctx, const v1::OnshapeRef& ref) const;

  // ---- assemblies ----
  base::Result<Flat> assemblyAt(const base::Context& ctx, std::string_view documentId, std::string_view microversion,
                                std::string_view elementId, std::string_view configuration) const;
  base::Result<Flat> assembly(const base::Context& ctx, std::string_view documentId, const v1::OnshapeBranch& branch,
                              std::string_view elementId) const;

  // ---- loading ahead ----
  base::Status warmStudio(const base::Context& ctx, std::string_view documentId, const v1::OnshapeBranch& branch,
                          std::string_view elementId, bool exports) const;
  base::Result<ToWarm> assemblyToWarm(const base::Context& ctx, std::string_view documentId,
                                      const v1::OnshapeBranch& branch, std::string_view elementId, bool all) const;
  base::Status warmAssembly(const base::Context& ctx, std::string_view microversion,
                            const std::vector<v1::OnshapePart>& parts, bool exports) const;

  // ---- used inside the package ----
  // Pieces of the requests above, public for the package's own files and tests.
  std::map<std::string, Mass> massTable(const base::Context& ctx, std::string_view base,
                                        std::string_view configuration) const;
  base::Result<Masses> massesAt(const base::Context& ctx, std::string_view path, std::string_view configuration) const;
  void markCopies(const base::Context& ctx, std::string_view base, std::vector<v1::OnshapePart>& parts,
                  const std::map<std::string, Mass>& masses) const;
  base::Status warmPart(const base::Context& ctx, const v1::OnshapeRef& ref) const;
};

// An Onshape id: exactly 24 characters of 0-9 and a-f.
base::Status check(std::string_view id);
// "w/" or "v/" and the branch's id.
base::Result<std::string> wv(const v1::OnshapeBranch* branch);
// An RFC 3339 time in milliseconds since the epoch; 0 when it does not read.
int64_t millis(std::string_view text);
// A document id, or any text holding a "/documents/" address; nullopt when it is neither.
std::optional<Link> parseLink(std::string_view text);

// What the agent shares among every client it makes.
struct Shared {
  std::shared_ptr<MassCache> masses = std::make_shared<MassCache>();
  std::shared_ptr<Keep> keep;  // empty without a cache folder
};
// keepDir empty: no answer cache; keepMax 0 or less: 20 GiB.
Shared share(const std::string& keepDir, int64_t keepMax);
// A client of the app's connection at url with its secret.
Client makeClient(std::string url, std::string secret, const Shared& shared,
                  std::shared_ptr<const base::Logger> log = nullptr, bool background = false);

}  // namespace tarvo::onshape
