// The registry command (where the part registry is, setting it, switching it off and
// asking it now), the words for what it said of a part, and the lines cut under a
// copy's uid, as the item listings and the engraving places show them.
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/namedfile.h"
#include "internal/cli/shell.h"
#include "internal/slicer/marks.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo::cli {

std::string registryWords(const v1::PartRegistration* r) {
  if (!r) return "the part registry has not been asked";
  switch (r->state()) {
    case v1::REGISTRY_STATE_UNKNOWN:
      return "not in the part registry";
    case v1::REGISTRY_STATE_CHANGED:
      return r->name() + ": this state is no registered version; the newest is " + r->newest_mark();
    case v1::REGISTRY_STATE_KNOWN: {
      std::string out(base::trim(r->version_mark() + " " + r->code_mark()));
      if (!r->variant().empty()) out += " (" + r->variant() + ")";
      if (r->behind()) out += ", " + r->newest_mark() + " is newer";
      return out;
    }
    default:
      return "the part registry has not been asked";
  }
}

std::string stackedText(const v1::BedItem& item) {
  std::vector<std::string> lines;
  auto cut = slicer::LinesOf(&item);
  for (const auto* l : {&cut.Version, &cut.Code}) {
    if (*l && (*l)->mode() == v1::PART_MARK_MODE_UNSPECIFIED) lines.push_back((*l)->text());
  }
  if (!item.engrave_text().empty()) lines.push_back(item.engrave_text());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tarvo::cli

namespace tarvo::cli {

using tarvov1connect::SettingsServiceClient;

namespace {

// A key is a line of some tens of characters.
constexpr size_t kKeyFileMax = size_t{64} << 10;

// Where the registry is and how asking it went; every form of the command ends with it.
void registryText(const Client& c, const v1::RegistrySettings* r) {
  if (!r || r->url().empty()) {
    c.line("No part registry is set: tarvo registry set URL --key-file F");
    return;
  }
  c.p("Asks {}, with {}.", r->url(), r->has_key() ? "a key" : "no key");
  if (r->answered_at() > 0) c.p("  answered {}", c.ago(r->answered_at()));
  if (!r->error().empty()) c.p("  last time: {}", r->error());
}

base::Status showRegistry(const Client& c, const v1::SetRegistryResponse& res) {
  return c.show(res, [&] { registryText(c, res.has_registry() ? &res.registry() : nullptr); });
}

}  // namespace

base::Status registryCmd(Client& c, const base::Context& ctx, const Args& a) {
  // Its own stub: the token alone, no who-added and no following of long calls.
  auto svc = settingsSvc(c);
  if (a.words.empty()) {
    auto res = TARVO_TRY(call(ctx, svc, &SettingsServiceClient::GetSettings, v1::GetSettingsRequest{}));
    return c.show(res.registry(), [&] { registryText(c, res.has_registry() ? &res.registry() : nullptr); });
  }
  const std::string& verb = a.words[0];
  if (verb == "off") {
    v1::SetRegistryRequest req;
    req.set_key("");  // present and empty: the stored key goes too
    return showRegistry(c, TARVO_TRY(call(ctx, svc, &SettingsServiceClient::SetRegistry, std::move(req))));
  }
  if (verb == "set") {
    v1::SetRegistryRequest req;
    req.set_url(std::string(base::trim(TARVO_TRY(a.arg(1, "URL")))));
    // Sent empty, it would turn the registry off: that is tarvo registry off.
    if (req.url().empty()) return base::fail("say the registry's address: tarvo registry set URL (tarvo registry off stops asking it)");
    if (a.has("key-file")) {
      // A key file usually ends with a line feed that is no part of the key.
      const std::string file = a.last("key-file");
      auto key = namedFile(file, kKeyFileMax);
      if (!key) return base::fail(base::wrapText(key.error(), "--key-file"));
      // An empty file is a key gone astray, not a wish to remove the stored one.
      if (base::trim(*key).empty()) {
        return base::failf("--key-file {} is empty: put the registry's key in it, or leave --key-file out to keep "
                           "the key the server has (tarvo registry off removes it)",
                           file);
      }
      req.set_key(std::string(base::trim(*key)));
    }
    return showRegistry(c, TARVO_TRY(call(ctx, svc, &SettingsServiceClient::SetRegistry, std::move(req))));
  }
  if (verb == "check") {
    v1::CheckRegistryRequest req;
    if (a.words.size() > 1) req.set_entry_id(TARVO_TRY(findPart(c, ctx, a.words[1])).id());
    auto res = TARVO_TRY(call(ctx, svc, &SettingsServiceClient::CheckRegistry, std::move(req)));
    return c.show(res, [&] {
      c.p("Asked about {} states of parts; it knows {} of them as versions.", res.asked(), res.known());
      registryText(c, res.has_registry() ? &res.registry() : nullptr);
    });
  }
  return base::failf("tarvo registry takes set, off or check, not {}", base::quote(verb));
}

}  // namespace tarvo::cli
