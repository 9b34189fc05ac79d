// Resolvers: the words a person types turned into the server's records, with one
// plain sentence when a word names nothing or more than one thing.
#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using namespace tarvov1connect;

namespace {

base::Result<const v1::ListPrintersResponse*> printersOf(Client& c, const base::Context& ctx) {
  if (!c.known) {
    auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{}));
    c.known = std::make_shared<const v1::ListPrintersResponse>(std::move(res));
  }
  return c.known.get();
}

}  // namespace

std::string_view stem(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

base::Result<v1::Entry> findPart(Client& c, const base::Context& ctx, std::string_view text) {
  // Every id starts with nothing: a blank word would name a part nobody named.
  if (base::trim(text).empty()) return base::fail("the part's name is empty: tarvo parts lists them");
  if (!c.entries) {
    auto res = TARVO_TRY(call(ctx, c.librarySvc, &LibraryServiceClient::ListEntries, v1::ListEntriesRequest{}));
    c.entries = std::make_shared<const v1::ListEntriesResponse>(std::move(res));
  }
  const std::string want = base::toLower(text);
  std::vector<const v1::Entry*> byId, byName, byPath;
  for (const auto& e : c.entries->entries()) {
    const std::string name = base::toLower(e.name());
    if (e.id().starts_with(want)) {
      byId.push_back(&e);
    } else if (name == want || stem(name) == want) {
      byName.push_back(&e);
    } else if (base::toLower(e.path()).find(want) != std::string::npos) {
      byPath.push_back(&e);
    }
  }
  for (const auto* group : {&byId, &byName, &byPath}) {
    if (group->empty()) continue;
    if (group->size() == 1) return *group->front();
    std::vector<std::string> names;
    for (const auto* e : *group) names.push_back(fmt::format("{} ({})", e->path(), shortId(e->id())));
    return base::failf("{} could be: {}", base::quote(text), fmt::join(names, ", "));
  }
  return base::fail(base::Error::typed(NoPart{std::string(text)}, fmt::format("no part matches {}", base::quote(text))));
}

std::vector<const v1::Printer*> namedAlike(const v1::ListPrintersResponse& list, std::string_view name) {
  const std::string want = base::toLower(name);
  std::vector<const v1::Printer*> out;
  for (const auto& p : list.printers()) {
    if (base::toLower(p.name()) == want) out.push_back(&p);
  }
  return out;
}

std::string serials(const std::vector<const v1::Printer*>& printers) {
  std::vector<std::string_view> ids;
  for (const auto* p : printers) ids.push_back(p->id());
  return fmt::format("{}", fmt::join(ids, ", "));
}

base::Result<v1::Printer> findPrinter(Client& c, const base::Context& ctx, std::string_view text) {
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{}));
  if (!c.known) c.known = std::make_shared<const v1::ListPrintersResponse>(res);
  // A serial names one printer, whatever the names are.
  for (const auto& p : res.printers()) {
    if (p.id() == text) return p;
  }
  // Names need not be unique: a command never picks one of two printers by itself.
  const auto named = namedAlike(res, text);
  if (named.size() > 1) {
    return base::failf("{} printers are named {} ({}): give the serial", named.size(), base::quote(text),
                       serials(named));
  }
  if (named.empty()) return base::failf("no printer {}", base::quote(text));
  return *named.front();
}

std::string printerWord(Client& c, const base::Context& ctx, const v1::Printer& p) {
  auto all = printersOf(c, ctx);
  // A name such as "-not" would be read as a flag of the command it is pasted into.
  bool shared = p.name().empty() || spellsAFlag(p.name());
  if (all) {
    shared = shared || namedAlike(**all, p.name()).size() > 1 ||
             std::any_of((*all)->printers().begin(), (*all)->printers().end(),
                         [&](const v1::Printer& o) { return o.id() != p.id() && o.id() == p.name(); });
  }
  return shellWord(shared ? p.id() : p.name());
}

base::Result<v1::Printer> printerByID(Client& c, const base::Context& ctx, std::string_view id) {
  const auto* all = TARVO_TRY(printersOf(c, ctx));
  for (const auto& p : all->printers()) {
    if (p.id() == id) return p;
  }
  return base::failf("no printer {}", base::quote(id));
}

std::map<std::string, std::string> printerNames(Client& c, const base::Context& ctx) {
  std::map<std::string, std::string> names;
  auto res = call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{});
  if (!res) return names;
  for (const auto& p : res->printers()) names[p.id()] = p.name();
  return names;
}

base::Result<v1::Bed> findBed(Client& c, const base::Context& ctx, std::string_view text) {
  v1::GetBedRequest get;
  get.set_id(std::string(text));
  auto got = call(ctx, c.bedSvc, &BedServiceClient::GetBed, std::move(get));
  if (got) {
    c.gotBed = std::make_shared<const v1::GetBedResponse>(std::move(*got));
    return c.gotBed->bed();
  }
  // The server takes the start of an id too, and says in its own words when several
  // beds share it.
  if (got.error().code() != base::Code::NotFound) return base::fail(std::move(got.error()));
  return base::fail(
      base::Error::typed(NoBed{std::string(text)}, fmt::format("no bed starts {}: tarvo beds lists them", base::quote(text))));
}

base::Result<v1::Job> findJob(Client& c, const base::Context& ctx, std::string_view text) {
  // The server finds a print by its id or the start of one among every print, those
  // taken off the queue before they started too, and names them when several start so.
  if (!text.empty()) {
    v1::GetJobRequest get;
    get.set_id(std::string(text));
    auto got = call(ctx, c.historySvc, &HistoryServiceClient::GetJob, std::move(get));
    if (got) return got->job();
    if (got.error().code() == base::Code::NotFound) {
      return base::failf("no print starts {}: tarvo queue and tarvo history list them", base::quote(text));
    }
    return base::fail(std::move(got.error()));
  }
  // Nothing typed: the prints the lists hold, named.
  // Either list may fail alone: the prints of the other still count. When neither
  // answered, nothing was looked at, and that is said rather than that no print matched.
  auto queue = call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
  v1::ListJobsRequest recent;
  recent.set_limit(200);
  auto history = call(ctx, c.historySvc, &HistoryServiceClient::ListJobs, std::move(recent));
  if (!queue && !history) return base::fail(std::move(queue.error()));
  std::set<std::string> seen;
  std::vector<v1::Job> found;
  auto take = [&](const auto& jobs) {
    for (const auto& j : jobs) {
      if (j.id().starts_with(text) && seen.insert(j.id()).second) found.push_back(j);
    }
  };
  if (queue) take(queue->jobs());
  if (history) take(history->jobs());
  if (found.size() > 1) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < std::min<size_t>(found.size(), 5); ++i) {
      shown.push_back(shortId(found[i].id()) + " " + found[i].name());
    }
    return base::failf("{} prints start {} ({}{}): say more of the id", found.size(), base::quote(text),
                       fmt::join(shown, ", "), found.size() > shown.size() ? ", ..." : "");
  }
  if (found.size() == 1) return found.front();
  return base::failf("no print starts {}: tarvo queue and tarvo history list them", base::quote(text));
}

base::Result<std::optional<v1::Target>> target(Client& c, const base::Context& ctx, const Args& a) {
  std::vector<std::string> names;
  for (const auto& v : a.all("printer")) {
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = base::trim(rest.substr(0, comma));
      if (!piece.empty()) names.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  const std::string model = a.last("model");
  if (a.flag("any")) {
    if (!names.empty() || !model.empty()) {
      return base::fail("--any is any printer: leave out --printer and --model, or leave out --any");
    }
    v1::Target t;
    t.set_any(true);
    return std::optional<v1::Target>(std::move(t));
  }
  if (names.empty()) {
    if (model.empty()) return std::optional<v1::Target>();
    v1::Target t;
    t.set_model(model);
    return std::optional<v1::Target>(std::move(t));
  }
  if (!model.empty()) return base::fail("--printer names printers and --model a model: give one of them");
  v1::Target t;
  for (const auto& n : names) {
    auto p = TARVO_TRY(findPrinter(c, ctx, n));
    t.add_printer_ids(p.id());
  }
  return std::optional<v1::Target>(std::move(t));
}

base::Result<std::string> targetModel(Client& c, const base::Context& ctx, const std::optional<v1::Target>& t) {
  if (!t) return std::string();
  if (t->printer_ids().empty()) return t->model();
  std::string model;
  for (size_t i = 0; i < static_cast<size_t>(t->printer_ids_size()); ++i) {
    auto p = TARVO_TRY(printerByID(c, ctx, t->printer_ids(static_cast<int>(i))));
    if (i == 0) {
      model = p.model();
    } else if (p.model() != model) {
      return std::string();
    }
  }
  return model;
}

}  // namespace tarvo::cli
