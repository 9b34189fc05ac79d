// Plate changer kinds: the built-in kits and the kinds people made, kept in the
// store and in memory for the printers and the forecast to read.
#include "internal/changer/changer.h"
#include "internal/server/dispatch.h"
#include "internal/server/services.h"

namespace tarvo::server {

base::Status Dispatch::loadChangerKinds(const base::Context& ctx) {
  // A built-in kind is written only when missing: a person's edits of it stay.
  for (const auto& k : changer::Kits()) {
    v1::ChangerKind kind;
    kind.set_id(std::string(k.ID));
    kind.set_name(std::string(k.Name));
    for (auto m : k.Models) kind.add_models(std::string(m));
    kind.set_sort(k.Sort);
    kind.set_built_in(true);
    TARVO_TRY(s.st().AddChangerKind(ctx, kind));
  }
  auto all = TARVO_TRY(s.st().ChangerKinds(ctx));
  std::map<std::string, v1::ChangerKind, std::less<>> byID;
  for (auto& k : all) byID[k.id()] = std::move(k);
  std::lock_guard<std::mutex> g(s.mu());
  kinds = std::move(byID);
  return {};
}

std::optional<v1::ChangerKind> Dispatch::kind(std::string_view id) const {
  std::lock_guard<std::mutex> g(s.mu());
  auto it = kinds.find(id);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

base::Result<connect::Response<v1::ListChangerKindsResponse>> printerService::ListChangerKinds(
    const base::Context& ctx, const connect::Request<v1::ListChangerKindsRequest>&) {
  auto all = s->st().ChangerKinds(ctx);
  if (!all) return base::fail(connectErr(all.error()));
  v1::ListChangerKindsResponse out;
  for (auto& k : *all) *out.add_kinds() = std::move(k);
  return connect::Response<v1::ListChangerKindsResponse>(std::move(out));
}

}  // namespace tarvo::server
