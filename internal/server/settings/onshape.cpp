// The Onshape settings: how much the server asks Onshape of its own accord, and
// whether parts changed in Onshape come in by themselves.
#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/server/settings/settings.h"
#include "internal/server/settingsservice.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// Stores the two settings under keys that Library defines, and asks the library for their current
// values, so writer and reader agree on the names. A change is checked, written field by field,
// and answered with the settings as the library then gives them.
constexpr std::string_view kEagernessKey = Library::kEagernessKey;
constexpr std::string_view kAutoUpdateKey = Library::kAutoUpdateKey;

}  // namespace

v1::OnshapeEagerness Settings::onshapeEagerness(const base::Context& ctx) {
  return static_cast<v1::OnshapeEagerness>(u_.library.onshapeEagerness(ctx));
}

v1::OnshapeSettings Settings::onshapeSettings(const base::Context& ctx) {
  v1::OnshapeSettings out;
  out.set_auto_update(u_.library.onshapeAutoUpdate(ctx));
  out.set_eagerness(onshapeEagerness(ctx));
  return out;
}

base::Result<connect::Response<v1::SetOnshapeSettingsResponse>> settingsService::SetOnshapeSettings(
    const base::Context& ctx, const connect::Request<v1::SetOnshapeSettingsRequest>& req) {
  const auto& m = req.msg;
  const int level = static_cast<int>(m.eagerness());
  // The unspecified level means leave the eagerness alone. Other numbers are checked first, since
  // a proto3 enum can carry one it doesn't define; such a level is refused before either setting
  // is written.
  if (level != v1::ONSHAPE_EAGERNESS_UNSPECIFIED) {
    if (!v1::OnshapeEagerness_IsValid(level)) return base::fail(base::invalid(fmt::format("no such eagerness {}", level)));
    if (auto r = s->st().PutValue(ctx, kEagernessKey, std::to_string(level)); !r) {
      return base::fail(connectErr(r.error()));
    }
    s->log().info("settings: how much tarvo asks Onshape of its own accord", "eagerness",
                  v1::OnshapeEagerness_Name(m.eagerness()));
  }
  // Presence decides, not the value: an explicit false is stored as "0", while a field left out
  // keeps what was stored.
  if (m.has_auto_update()) {
    if (auto r = s->st().PutValue(ctx, kAutoUpdateKey, m.auto_update() ? "1" : "0"); !r) {
      return base::fail(connectErr(r.error()));
    }
    s->log().info("settings: parts changed in Onshape come in by themselves", "on", m.auto_update());
  }
  // Asked for after the writes, so a request that sets neither field changes nothing and simply
  // gets the current settings.
  v1::SetOnshapeSettingsResponse out;
  *out.mutable_onshape() = s->settings().onshapeSettings(ctx);
  return connect::Response<v1::SetOnshapeSettingsResponse>(std::move(out));
}

}  // namespace tarvo::server
