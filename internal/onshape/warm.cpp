// Loading part studios and assemblies ahead: the same requests as listing,
// drawing and importing their parts, made in the background so that the answers
// wait in the answer cache. The loads' own results are thrown away.

#include <set>

#include <fmt/format.h>

#include "internal/onshape/internal.h"

namespace tarvo::onshape {

using base::Result;

namespace {

// One part's failure ends here, so the others still load. Without a logger it passes silently.
void logWarm(const Client& c, std::string_view what, std::string_view part, const base::Error& err) {
  if (c.log) c.log->info("onshape: loading ahead, one part failed", "what", what, "part", part, "error", err);
}

// A part that names its own microversion is keyed by it, any other by the caller's. Parts of one
// studio in the same configuration therefore share a key, which is what the counting and the
// drawing of studios rest on.
std::string studioKey(const v1::OnshapePart& p, std::string_view microversion) {
  return fmt::format("{}/{}/{}?{}", p.document_id(), p.microversion().empty() ? microversion : p.microversion(),
                     p.element_id(), p.configuration());
}

}  // namespace

base::Status Client::warmPart(const base::Context& ctx, const v1::OnshapeRef& ref) const {
  // A failed stl or partMass ends this part at once. elementAt cannot, since it answers a failure
  // with empty fields and not with an error.
  TARVO_TRY(stl(ctx, ref));
  (void)elementAt(ctx, ref.document_id(), ref.microversion(), ref.element_id());  // asked so that it is kept
  TARVO_TRY(partMass(ctx, ref));
  return base::ok();
}

base::Status Client::warmStudio(const base::Context& ctx, std::string_view documentId, const v1::OnshapeBranch& branch,
                                std::string_view elementId, bool exports) const {
  // The branch is resolved to one microversion first. The drawing and the exports both use it, so
  // they speak of the same state even if a workspace is edited during the load.
  std::string mv = TARVO_TRY(microversion(ctx, documentId, branch));
  auto listed = TARVO_TRY(parts(ctx, documentId, branch, elementId, v1::ELEMENT_TYPE_PART_STUDIO, true));
  for (const auto& p : listed) {
    if (auto t = thumbnail(ctx, p.thumbnail()); !t) logWarm(*this, "picture", p.name(), t.error());
    // Picture failures are only logged, so the context is asked after each one; otherwise a
    // cancelled load would go on through all the remaining parts.
    TARVO_TRY(ctx.err());
  }
  TARVO_TRY(studio(ctx, documentId, mv, elementId, ""));
  if (!exports) return base::ok();
  for (const auto& p : listed) {
    v1::OnshapeRef ref;
    ref.set_document_id(std::string(documentId));
    ref.set_element_id(std::string(elementId));
    ref.set_part_id(p.part_id());
    ref.set_microversion(mv);
    ref.set_configuration(p.configuration());
    if (auto st = warmPart(ctx, ref); !st) logWarm(*this, "export", p.name(), st.error());
    TARVO_TRY(ctx.err());
  }
  return base::ok();
}

Result<ToWarm> Client::assemblyToWarm(const base::Context& ctx, std::string_view documentId,
                                      const v1::OnshapeBranch& branch, std::string_view elementId, bool all) const {
  std::string mv = TARVO_TRY(microversion(ctx, documentId, branch));
  auto flat = TARVO_TRY(assemblyAt(ctx, documentId, mv, elementId, ""));
  std::set<std::string> studios;
  // The set keeps one key per studio, microversion and configuration: 40 copies of one part add 40
  // to the parts but 1 to the studios.
  for (const auto& p : flat.parts) studios.insert(studioKey(p, mv));
  int parts = static_cast<int>(flat.parts.size()), count = static_cast<int>(studios.size());
  // The limits themselves still pass: 150 parts from 25 studios are loaded, 151 parts or 26
  // studios are refused unless all is set. The numbers are repeated for the message below, so
  // change both places together.
  if (!all && (parts > 150 || count > 25)) {
    return base::failf(
        "it uses {} parts from {} part studios, more than is worth loading ahead ({} parts, {} studios): load the "
        "part studios that changed instead, or say all",
        parts, count, 150, 25);
  }
  // The parts are moved out only after both counts were taken from them.
  return ToWarm{mv, std::move(flat.parts), count};
}

base::Status Client::warmAssembly(const base::Context& ctx, std::string_view microversion,
                                  const std::vector<v1::OnshapePart>& parts, bool exports) const {
  for (const auto& p : parts) {
    if (auto t = thumbnail(ctx, p.thumbnail()); !t) logWarm(*this, "picture", p.name(), t.error());
    TARVO_TRY(ctx.err());
  }
  std::set<std::string> drawn;
  for (const auto& p : parts) {
    // A studio already in the set is skipped, so it is drawn once however many parts use it. The
    // key goes in before the request, so a studio that failed is not tried again for its next
    // part.
    if (!drawn.insert(studioKey(p, microversion)).second) continue;
    std::string mv = p.microversion().empty() ? std::string(microversion) : p.microversion();
    if (auto s = studio(ctx, p.document_id(), mv, p.element_id(), p.configuration()); !s) {
      logWarm(*this, "studio", p.name(), s.error());
    }
    TARVO_TRY(ctx.err());
  }
  if (!exports) return base::ok();
  for (const auto& p : parts) {
    // Standard content has had its picture and its studio loaded above; only the export is left
    // out.
    if (p.standard_content()) continue;
    v1::OnshapeRef ref;
    ref.set_document_id(p.document_id());
    ref.set_element_id(p.element_id());
    ref.set_part_id(p.part_id());
    ref.set_microversion(p.microversion().empty() ? std::string(microversion) : p.microversion());
    ref.set_configuration(p.configuration());
    if (auto st = warmPart(ctx, ref); !st) logWarm(*this, "export", p.name(), st.error());
    TARVO_TRY(ctx.err());
  }
  return base::ok();
}

}  // namespace tarvo::onshape
