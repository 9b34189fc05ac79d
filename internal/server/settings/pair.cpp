// Joining by code: a person asks for a code on a computer that uses the server and
// types it on the joining one, which gets an app token of its own.
#include <algorithm>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/server/pairservice.h"
#include "internal/server/server.h"
#include "internal/server/settings/settings.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// The key that remembers which token a join made under a name.
std::string joinedKey(std::string_view name) { return "joined." + std::string(name); }

// A uniform draw from 0 to 999999 of the secure random source.
uint32_t sixDigits() {
  for (;;) {
    std::string b = base::randomBytes(4);
    uint32_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    // Draws above the last whole block of a million would favour small codes.
    constexpr uint32_t kLimit = 4'294'000'000u;  // 4294 * 1000000
    if (v < kLimit) return v % 1'000'000;
  }
}

}  // namespace

void Settings::prune(int64_t now) {
  std::erase_if(codes_, [&](const auto& c) { return c.second <= now; });
  while (!wrong_.empty() && wrong_.front() <= now - kWrongWindowMs) wrong_.pop_front();
}

base::Result<Settings::Code> Settings::makeCode(int64_t now) {
  base::MutexLock g(pairMu_);
  prune(now);
  while (static_cast<int>(codes_.size()) >= kMaxCodes) {
    auto first = std::min_element(codes_.begin(), codes_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    codes_.erase(first);
  }
  std::string code;
  do {
    code = fmt::format("{:06d}", sixDigits());
  } while (codes_.contains(code));
  codes_[code] = now + kCodeLifeMs;
  return Code{code, now + kCodeLifeMs};
}

base::Status Settings::take(std::string_view typed, int64_t now) {
  base::MutexLock g(pairMu_);
  prune(now);
  if (static_cast<int>(wrong_.size()) >= kMaxWrong) {
    return base::fail(base::Error(base::Code::ResourceExhausted, std::string(kTooManyCodes)));
  }
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Every live code is compared, each in time that depends only on the lengths, so
  // the time of a refusal tells nothing of how close a guess came.
  const std::string* match = nullptr;
  for (const auto& [code, expires] : codes_) {
    bool eq = base::constantTimeEqual(code, digits);
    if (eq) match = &code;
  }
  if (match) {
    codes_.erase(*match);
    return {};
  }
  wrong_.push_back(now);
  if (static_cast<int>(wrong_.size()) < kMaxWrong) {
    return base::fail(base::Error(base::Code::PermissionDenied, std::string(kWrongCode)));
  }
  codes_.clear();
  return base::fail(base::Error(base::Code::ResourceExhausted, std::string(kTooManyCodes)));
}

std::string Settings::joinName(std::string_view name) const {
  std::string low = base::toLower(base::trim(name));
  std::string out;
  bool junk = false;
  for (char c : low) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      if (junk) out += '-';
      junk = false;
      out += c;
    } else {
      junk = true;
    }
  }
  if (junk) out += '-';
  auto trimDashes = [](std::string s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  out = trimDashes(out);
  if (out.size() > 40) out = trimDashes(out.substr(0, 40));
  if (out.empty()) out = "computer";
  if (out == u_.config.Name) out += "-2";
  return out;
}

base::Result<std::string> Settings::joinToken(const base::Context& ctx, const std::string& base) {
  // Held for the whole choice of a name and its mint, as a registration is: two
  // computers joining at one moment would otherwise choose the same name.
  base::MutexLock g(joinMu_);
  auto tokens = TARVO_TRY(u_.values.Tokens(ctx));
  auto holder = [&](const std::string& n) -> const store::Token* {
    for (const auto& t : tokens) {
      if (t.Name == n) return &t;
    }
    return nullptr;
  };
  // The first name that is free or holds a token an earlier join made under it.
  std::string name;
  for (int i = 1; i <= 100 && name.empty(); ++i) {
    std::string n = i == 1 ? base : fmt::format("{}-{}", base, i);
    const store::Token* t = holder(n);
    if (!t) {
      name = n;
      break;
    }
    auto made = TARVO_TRY(u_.values.FindValue(ctx, joinedKey(n)));
    if (made && *made == t->ID) {
      if (auto r = u_.values.RevokeToken(ctx, n); !r && !base::is(r.error(), store::ErrNotFound)) {
        return base::fail(r.error());
      }
      name = n;
    }
  }
  if (name.empty()) return base::failf("pair: no free token name beside {}", base::quote(base));
  auto text = TARVO_TRY(u_.values.MintToken(ctx, name, "app"));
  auto after = TARVO_TRY(u_.values.Tokens(ctx));
  for (const auto& t : after) {
    if (t.Name == name) TARVO_TRY(u_.values.PutValue(ctx, joinedKey(name), t.ID));
  }
  return text;
}

base::Result<std::string> Settings::id(const base::Context& ctx) {
  base::MutexLock g(idMu_);
  if (!tarvoID_.empty()) return tarvoID_;
  auto v = TARVO_TRY(u_.values.GetValue(ctx, "tarvo_id"));
  if (v.empty()) {
    v = base::hexEncode(base::randomBytes(6));
    TARVO_TRY(u_.values.PutValue(ctx, "tarvo_id", v));
  }
  tarvoID_ = v;
  return v;
}

discover::About Settings::discovery() {
  return [this] {
    auto i = id(base::Context::background());
    return discover::AboutInfo{u_.config.Name, i ? *i : std::string(), u_.config.Version, u_.config.Port};
  };
}

base::Result<connect::Response<v1::MakeCodeResponse>> pairService::MakeCode(
    const base::Context& ctx, const connect::Request<v1::MakeCodeRequest>&) {
  // A code no other computer could use, with addresses it could not reach, helps no one.
  if (s->config().LoopbackOnly) {
    return base::fail(
        base::precondition("this tarvo listens on this computer alone, where no other computer can reach it: "
                           "start it on every network to join others to it (tarvo host without -listen, "
                           "with port 7850 free)"));
  }
  auto code = s->settings().makeCode(s->clock().nowMs());
  if (!code) return base::fail(connectErr(code.error()));
  const store::Token* tok = principal(ctx);
  s->log().info("a code to join with", "by", tok ? tok->Name : std::string());
  v1::MakeCodeResponse out;
  out.set_code(code->code);
  out.set_expires_at_ms(code->expiresAt);
  for (const auto& a : discover::Addresses(s->config().Port)) out.add_addresses(a);
  out.set_name(s->config().Name);
  return connect::Response<v1::MakeCodeResponse>(std::move(out));
}

base::Result<connect::Response<v1::JoinResponse>> pairService::Join(const base::Context& ctx,
                                                                    const connect::Request<v1::JoinRequest>& req) {
  if (auto took = s->settings().take(req.msg.code(), s->clock().nowMs()); !took) {
    if (auto v = s->settings().refusals.admit("a code to join with was refused"); v.write) {
      if (v.held > 0) {
        s->log().warn("a code to join with was refused", "from", req.peer.addr, "error", took.error(), "suppressed",
                      v.held);
      } else {
        s->log().warn("a code to join with was refused", "from", req.peer.addr, "error", took.error());
      }
    }
    return base::fail(took.error());
  }
  std::string name = s->settings().joinName(req.msg.name());
  auto text = s->settings().joinToken(ctx, name);
  if (!text) return base::fail(connectErr(text.error()));
  s->log().info("a computer joined", "name", name, "from", req.peer.addr);
  v1::JoinResponse out;
  out.set_token(*text);
  out.set_name(s->config().Name);
  return connect::Response<v1::JoinResponse>(std::move(out));
}

base::Result<connect::Response<v1::AboutResponse>> pairService::About(const base::Context& ctx,
                                                                      const connect::Request<v1::AboutRequest>&) {
  auto id = s->settings().id(ctx);
  if (!id) return base::fail(connectErr(id.error()));
  v1::AboutResponse out;
  out.set_name(s->config().Name);
  out.set_version(s->config().Version);
  out.set_id(*id);
  return connect::Response<v1::AboutResponse>(std::move(out));
}

}  // namespace tarvo::server
