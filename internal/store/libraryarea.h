// The library: entries, revisions, deriving, part checks and registry answers.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
class Entry;
class FinishDeriveRequest;
class OnshapeRef;
class PartRegistration;
class Revision;
}  // namespace tarvo::v1

namespace tarvo::store {

struct LibraryAdd;
struct PartCheck;

class LibraryArea : protected virtual Core {
 public:
  // The library.
  base::Result<std::vector<v1::Entry>> Entries(const base::Context& ctx, const EntryFilter& f);
  base::Result<v1::Entry> Entry(const base::Context& ctx, std::string_view id);
  // The entry's own fields (id, folder, path, name, kind, gone, who added it, when)
  // without its latest revision, tags or print summary, whose reading grows with the
  // entry's slices: for a caller that asks only what the entry is, once per bed.
  base::Result<v1::Entry> EntryRow(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<v1::Revision>> Revisions(const base::Context& ctx, std::string_view entryId);
  base::Result<v1::Revision> Revision(const base::Context& ctx, std::string_view id);
  base::Status RemoveEntry(const base::Context& ctx, std::string_view id);
  base::Result<LibraryAdd> AddUpload(const base::Context& ctx, std::string_view fileName, std::string_view sha256,
                                     int64_t size, std::string_view device, std::string_view path);
  base::Result<LibraryAdd> ImportOnshape(const base::Context& ctx, const v1::OnshapeRef& ref,
                                         std::string_view sha256, int64_t size,
                                         const std::map<std::string, std::string>& fields);
  base::Result<std::string> EntryByOnshapeKey(const base::Context& ctx, std::string_view key);
  base::Result<std::string> EntryIDOfRevision(const base::Context& ctx, std::string_view revisionId);
  base::Result<std::vector<DeriveWork>> PendingDerives(const base::Context& ctx, int limit);
  base::Result<std::vector<FailedDerive>> FailedDerives(const base::Context& ctx, int64_t since);
  base::Result<bool> RetryDerive(const base::Context& ctx, std::string_view revisionId);
  base::Status FinishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req);

  // Part update checks.
  base::Status PutPartCheck(const base::Context& ctx, std::string_view entryId, const std::optional<PartCheck>& check);
  base::Result<int64_t> LastPartCheck(const base::Context& ctx);
  base::Result<std::map<std::string, PartCheck>> PartChecks(const base::Context& ctx,
                                                           std::span<const std::string> entryIds);
  base::Status SetRevisionFields(const base::Context& ctx, std::string_view revisionId,
                                 const std::map<std::string, std::string>& fields);
  base::Result<std::map<std::string, int64_t>> LastPrinted(const base::Context& ctx,
                                                          std::span<const std::string> bedIds);

  // Part registry answers.
  base::Result<std::vector<RegistrationChange>> PutRegistrations(
      const base::Context& ctx, const std::map<std::string, v1::PartRegistration>& answers);
  base::Result<std::vector<v1::Revision>> RevisionsInUse(const base::Context& ctx);
  // Live beds holding the revision that are held or queued, newest first.
  base::Result<std::vector<std::string>> BedsToPrintHolding(const base::Context& ctx, std::string_view revisionId);

 private:
  base::Result<LibraryAdd> readAdd(const base::Context& ctx, const std::string& entryId,
                                   const std::string& revisionId, bool created);
};

}  // namespace tarvo::store
