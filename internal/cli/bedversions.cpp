// The versions of a bed's set: bed BED history, undo and back N. A going back is a new
// version itself, so undo again goes further back.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::BedServiceClient;

namespace {

base::Result<v1::ListBedVersionsResponse> versionsOf(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  v1::ListBedVersionsRequest req;
  req.set_group_id(bed.group_id());
  return call(ctx, c.bedSvc, &BedServiceClient::ListBedVersions, std::move(req));
}

base::Status restoreVersion(Client& c, const base::Context& ctx, const v1::ListBedVersionsResponse& read,
                            const v1::Bed& bed, int32_t number) {
  v1::RestoreBedVersionRequest req;
  req.set_group_id(bed.group_id());
  req.set_number(number);
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::RestoreBedVersion, std::move(req)));
  return c.show(res, [&] {
    if (!res.note().empty()) {
      c.line(res.note());
      return;
    }
    std::string when;
    for (const auto& v : read.versions()) {
      if (v.number() == number) when = " (" + dayClock(v.at(), c.clock->nowMs()) + ")";
    }
    c.p("Went back to version {}{}; that is version {} now. The set has {}:", number, when, res.version(),
        res.beds_size());
    for (const auto& b : res.beds()) c.line("  " + bedLine(c, ctx, b));
  });
}

}  // namespace

base::Status bedHistory(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  auto res = TARVO_TRY(versionsOf(c, ctx, bed));
  return c.show(res, [&] {
    const std::string id = shortId(bed.id());
    if (res.versions().empty()) {
      c.p("No versions of the set bed {} is in yet.", id);
      return;
    }
    c.p("Versions of the set bed {} is in, newest first (tarvo bed {} back N goes to one):", id, id);
    for (const auto& v : res.versions()) {
      c.p("  {:3}  {}  {}  {}{}", v.number(), pad(dayClock(v.at(), c.clock->nowMs()), 16), pad(v.by(), 10), v.what(),
          v.number() == res.current() ? "  <- the beds are as this has them" : "");
    }
  });
}

base::Status bedUndo(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  auto read = TARVO_TRY(versionsOf(c, ctx, bed));
  for (const auto& v : read.versions()) {
    if (v.number() == read.current() - 1) return restoreVersion(c, ctx, read, bed, v.number());
  }
  return base::failf(
      "nothing to undo: the beds are as version {} has them, and no version is kept before it (tarvo bed {} history)",
      read.current(), shortId(bed.id()));
}

base::Status bedBack(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  if (a.words.size() != 3) return base::fail("say which version: tarvo bed BED back N (tarvo bed BED history lists them)");
  const std::string& w = a.words[2];
  bool digits = !w.empty() && w.size() <= 9;
  for (char ch : w) digits = digits && ch >= '0' && ch <= '9';
  auto n = digits ? base::parseInt(w) : base::Result<int64_t>(base::fail("not a number"));
  if (!n || *n < 1) {
    return base::failf("{} is not a version number: tarvo bed {} history lists them", base::quote(w), shortId(bed.id()));
  }
  auto read = TARVO_TRY(versionsOf(c, ctx, bed));
  return restoreVersion(c, ctx, read, bed, static_cast<int32_t>(*n));
}

}  // namespace tarvo::cli
