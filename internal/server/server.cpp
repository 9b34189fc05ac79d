#include "internal/server/server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/longcall/longcall.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

const store::Token* principal(const base::Context& ctx) { return ctx.value<store::Token>(kPrincipalKey); }

std::string callerName(const base::Context& ctx) {
  const store::Token* tok = principal(ctx);
  return tok ? tok->Name : std::string();
}

base::Error connectErr(base::Error err) {
  if (err.hasCode()) return err;
  if (base::is(err, store::ErrNotFound)) return base::notFound(err.text());
  if (store::diskFull(err)) return base::Error(base::Code::ResourceExhausted, std::string(kDiskFull));
  return base::Error(base::Code::Internal, err.text());
}

std::optional<base::Error> connectErr(std::optional<base::Error> err) {
  if (!err) return std::nullopt;
  return connectErr(std::move(*err));
}

std::string message(const base::Error& err) { return err.text(); }

std::string newId() { return base::hexEncode(base::randomBytes(6)); }

base::Result<std::string> onlyStarting(std::string_view noun, std::string_view typed, const std::vector<std::string>& ids) {
  if (ids.empty()) return base::fail(base::notFound(fmt::format("no {} starts {}", noun, base::quote(typed))));
  if (ids.size() == 1) return ids.front();
  std::vector<std::string> some;
  for (size_t i = 0; i < ids.size() && i < 5; ++i) some.push_back(ids[i].substr(0, 8));
  return base::fail(base::invalid(fmt::format("{} {}s start {} ({}{}): say more of the id", ids.size(), noun,
                                              base::quote(typed), fmt::join(some, ", "),
                                              ids.size() > some.size() ? ", ..." : "")));
}

std::optional<v1::Printer> Server::printer(std::string_view id) const { return live_->printer(id); }

std::vector<v1::Printer> Server::printerList() const { return live_->printerList(); }

std::shared_lock<base::RWLock> WorkGate::holdForWork() {
  // Never waits: a pass that finds an installation under way skips its new work.
  std::shared_lock<base::RWLock> hold(lifecycle_, std::try_to_lock);
  if (hold.owns_lock() && manager_ && manager_->Installing()) hold.unlock();
  return hold;
}

void Server::makeLongCalls() {
  longCalls_ = std::make_unique<longcall::Calls>();
  longCalls_->who = [](const base::Context& c) {
    const store::Token* t = principal(c);
    return t ? t->Name : std::string();
  };
  longCalls_->Patience = std::chrono::seconds(60);
  longCalls_->Keep = std::chrono::minutes(10);
  longCalls_->Limit = std::chrono::minutes(10);
  longCalls_->clock = clock_;
  longCalls_->executor = executor_;
}

}  // namespace tarvo::server
