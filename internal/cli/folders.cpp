// Folders of beds from the shell: folders (the tree), folder new, folder FOLDER with
// its verbs, and bed BED move FOLDER.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::BedServiceClient;
using tarvov1connect::FolderServiceClient;

namespace {

using Counts = std::map<std::string, int64_t, std::less<>>;

std::string bedsWord(int64_t n) { return n == 1 ? "1 bed" : fmt::format("{} beds", n); }

// The beds of the whole listing, counted by folder ("" the top).
base::Result<std::pair<v1::ListBedsResponse, Counts>> bedsByFolder(Client& c, const base::Context& ctx) {
  // The whole listing is fetched because showFolder prints the beds themselves as well as the
  // counts; list uses the counts alone.
  auto all = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::ListBeds, v1::ListBedsRequest{}));
  Counts n;
  // A folder with no beds gets no key, so counts are read through own, which turns a missing key
  // into 0. Beds with folder ids "a", "a" and "" give "a" 2 and "" 1.
  for (const auto& b : all.beds()) n[b.folder_id()] += 1;
  return std::pair{std::move(all), std::move(n)};
}

int64_t own(const Counts& n, std::string_view id) {
  // Counts beds directly in the folder; those in its subfolders are added by FolderTree::count. An
  // absent id is an ordinary case, not an error.
  auto it = n.find(id);
  return it == n.end() ? 0 : it->second;
}

std::string parentWords(const FolderTree& t, const v1::Folder& f) {
  // The top has no folder record, so its path would come out as an empty string; it needs words of
  // its own.
  return f.parent_id().empty() ? "the top" : t.path(f.parent_id());
}

base::Status list(Client& c, const base::Context& ctx) {
  auto tree = TARVO_TRY(folderTree(c, ctx));
  Counts n;
  // The bed listing is a second call to the server, made only when its numbers will be printed.
  // With JSON or without folders, n stays empty and is not read.
  if (!c.json && !tree->list->folders().empty()) n = TARVO_TRY(bedsByFolder(c, ctx)).second;
  return c.show(*tree->list, [&] {
    if (tree->list->folders().empty()) {
      c.line("No folders. Make one with tarvo folder new NAME.");
      return;
    }
    // Folders with an empty parent id are kept under "". The key is missing when no folder has
    // one, which counts as zero folders.
    auto top = tree->kids.find("");
    c.p("The top holds {} and {}.", plural(own(n, ""), "bed"),
        plural(top == tree->kids.end() ? 0 : static_cast<int64_t>(top->second.size()), "folder"));
    // The name column, in bytes, wide enough for the deepest indented name.
    size_t width = 0;
    // Names are measured in a walk of their own because the padding of the first row depends on
    // the longest. A three-letter name at depth 2 needs 3 + 4 = 7 bytes.
    tree->walk("", [&](const v1::Folder& f, int depth) { width = std::max(width, f.name().size() + 2 * depth); });
    tree->walk("", [&](const v1::Folder& f, int depth) {
      std::string name = std::string(2 * depth, ' ') + f.name();
      // The subtraction is unsigned and cannot wrap: the walk above measured the same names with
      // the same indent, so width is at least name.size().
      name.append(width - name.size(), ' ');
      std::string beds = bedsWord(own(n, f.id()));
      // The total is shown only when subfolders add something: 2 beds here and 3 below print "2
      // beds, 5 in all", while empty subfolders leave plain "2 beds".
      if (int64_t all = tree->count(f.id(), n); all != own(n, f.id())) beds += fmt::format(", {} in all", all);
      c.p("{}  {}  {}", shortId(f.id()), name, beds);
    });
  });
}

base::Status showFolder(Client& c, const base::Context& ctx, const v1::Folder& f) {
  // JSON gets the folder's record alone, before the tree or the beds are fetched.
  if (c.json) return c.show(f, [] {});
  auto tree = TARVO_TRY(folderTree(c, ctx));
  auto [beds, n] = TARVO_TRY(bedsByFolder(c, ctx));
  c.p("{}  ({})  in {}, {}", tree->path(f.id()), f.id(), parentWords(*tree, f), bedsWord(own(n, f.id())));
  bool kids = false;
  if (auto it = tree->kids.find(f.id()); it != tree->kids.end()) {
    for (const v1::Folder* k : it->second) {
      kids = true;
      c.p("  folder  {}  {}  {}", shortId(k->id()), cell(k->name(), 44), bedsWord(own(n, k->id())));
    }
  }
  for (const auto& b : beds.beds()) {
    if (b.folder_id() == f.id()) c.p("  bed     {}", bedLine(c, ctx, b));
  }
  // Both tests are needed: own sees only direct beds, so a folder holding nothing but subfolders
  // would otherwise be called empty.
  if (!kids && own(n, f.id()) == 0) c.p("  empty: tarvo bed BED move {} puts a bed in it.", shortId(f.id()));
  return base::ok();
}

base::Status folderNew(Client& c, const base::Context& ctx, const Args& a) {
  // The word "new" is itself words[0]. An unquoted name of two words makes three and is refused,
  // rather than cut to its first word.
  if (a.words.size() != 2) return base::fail("say the folder's name as one word, in quotes when it has spaces");
  // Without --in the parent id stays empty, which means the top.
  Destination in{"", "the top"};
  if (a.has("in")) in = TARVO_TRY(destination(c, ctx, a.last("in")));
  v1::CreateFolderRequest req;
  req.set_name(a.words[1]);
  req.set_parent_id(in.id);
  auto res = TARVO_TRY(call(ctx, c.folderSvc, &FolderServiceClient::CreateFolder, std::move(req)));
  // The cached tree lacks the new folder, so it is dropped and the next folderTree call fetches
  // again. A failed request has returned before this and keeps the cache.
  c.tree.reset();
  return c.show(res, [&] { c.p("Made folder {} ({}) in {}.", res.folder().name(), shortId(res.folder().id()), in.words); });
}

base::Status folderRename(Client& c, const base::Context& ctx, const v1::Folder& f, const Args& a) {
  if (a.words.size() != 3) return base::fail("say the folder's name as one word, in quotes when it has spaces");
  v1::RenameFolderRequest req;
  req.set_id(f.id());
  req.set_name(a.words[2]);
  auto res = TARVO_TRY(call(ctx, c.folderSvc, &FolderServiceClient::RenameFolder, std::move(req)));
  c.tree.reset();
  return c.show(res, [&] { c.p("Renamed folder {} to {}.", shortId(f.id()), res.folder().name()); });
}

base::Status folderMove(Client& c, const base::Context& ctx, const v1::Folder& f, const Args& a) {
  if (a.words.size() != 3) return base::fail("say where to: tarvo folder FOLDER move FOLDER (/ is the top)");
  auto to = TARVO_TRY(destination(c, ctx, a.words[2]));
  v1::MoveRequest req;
  req.add_folder_ids(f.id());
  req.set_to_folder_id(to.id);
  auto res = TARVO_TRY(call(ctx, c.folderSvc, &FolderServiceClient::Move, std::move(req)));
  c.tree.reset();
  return c.show(res, [&] {
    // f was read before the request, so parent_id is still the old parent; when it equals the
    // destination, the move changed nothing.
    if (f.parent_id() == to.id) {
      c.p("Folder {} is in {} already.", shortId(f.id()), to.words);
    } else {
      c.p("Moved folder {} ({}) to {}, with what it holds.", f.name(), shortId(f.id()), to.words);
    }
  });
}

base::Status folderDelete(Client& c, const base::Context& ctx, const v1::Folder& f) {
  auto tree = TARVO_TRY(folderTree(c, ctx));
  // Both texts are made before the request, while the tree still has the folder; a tree fetched
  // afterwards could not name it.
  const std::string path = tree->path(f.id()), parent = parentWords(*tree, f);
  v1::DeleteFolderRequest req;
  req.set_id(f.id());
  auto res = TARVO_TRY(call(ctx, c.folderSvc, &FolderServiceClient::DeleteFolder, std::move(req)));
  c.tree.reset();
  return c.show(res, [&] {
    c.p("Deleted folder {} ({}). What it held is in {} now; no bed was deleted.", path, shortId(f.id()), parent);
  });
}

base::Status folderQueue(Client& c, const base::Context& ctx, const v1::Folder& f, const Args& a) {
  // The count is checked before the request is built, so a bad one queues nothing.
  const int32_t count = TARVO_TRY(countFlag(a));
  const bool ready = a.flag("ready");
  v1::QueueFolderRequest req;
  req.set_folder_id(f.id());
  req.set_count(count);
  req.set_front(a.flag("front"));
  // Later is the default: only --ready turns it off.
  req.set_later(!ready);
  auto res = TARVO_TRY(call(ctx, c.folderSvc, &FolderServiceClient::QueueFolder, std::move(req)));
  c.stood.reset();
  return c.show(res, [&] {
    // Queued and skipped are reported separately, since one answer can hold both. When no print
    // was queued, the lines below still give the reason for each bed left out.
    if (!res.jobs().empty()) {
      c.p("Queued {} from {}, in name order:", plural(res.jobs_size(), "print"), f.name());
      printQueued(c, ctx, {res.jobs().begin(), res.jobs().end()}, ready);
    } else {
      c.p("Nothing in {} was queued.", f.name());
    }
    for (const auto& s : res.skipped()) c.p("Left out {} (bed {}): {}.", s.title(), shortId(s.bed_id()), s.reason());
  });
}

}  // namespace

base::Status foldersCmd(Client& c, const base::Context& ctx, const Args&) { return list(c, ctx); }

base::Status folderCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string first = TARVO_TRY(a.arg(0, "folder (or new)"));
  // Tested before any lookup, so the bare word always means the command. A folder at the top
  // called "new" is still reached as "/new" or by its id.
  if (first == "new") return folderNew(c, ctx, a);
  // Held by value, so the verbs can drop c.tree and still read the folder's old name and parent
  // afterwards.
  const v1::Folder f = TARVO_TRY(findFolder(c, ctx, first));
  if (a.words.size() == 1) return showFolder(c, ctx, f);
  const std::string& verb = a.words[1];
  if (verb == "rename") return folderRename(c, ctx, f, a);
  if (verb == "move") return folderMove(c, ctx, f, a);
  if (verb == "queue") return folderQueue(c, ctx, f, a);
  if (verb == "rm" || verb == "delete") return folderDelete(c, ctx, f);
  return base::failf("no folder command {}: tarvo help", base::quote(verb));
}

base::Status bedMove(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  if (a.words.size() != 3) return base::fail("say where to: tarvo bed BED move FOLDER (/ is the top)");
  auto to = TARVO_TRY(destination(c, ctx, a.words[2]));
  v1::MoveRequest req;
  req.add_bed_ids(bed.id());
  req.set_to_folder_id(to.id);
  auto res = TARVO_TRY(call(ctx, c.folderSvc, &FolderServiceClient::Move, std::move(req)));
  // The cached tree is kept here: it holds folders only, and moving a bed changes no folder's name
  // or parent.
  return c.show(res, [&] {
    // The answer lists the beds that were moved; an empty list is taken to mean the bed was there
    // already.
    if (!res.bed_ids().empty()) {
      c.p("Moved bed {} to {}.", shortId(bed.id()), to.words);
    } else {
      c.p("Bed {} is in {} already.", shortId(bed.id()), to.words);
    }
  });
}

}  // namespace tarvo::cli
