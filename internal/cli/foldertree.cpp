// The folders of the server as one tree for the life of a command: FOLDER words
// resolved by id, name or path, paths and the order folders are listed in.
#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/natural/natural.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

namespace {

// Cuts a typed path into names, dropping slashes at both ends and spaces around each piece:
// "/Parts / Lids/" gives "Parts" and "Lids". An empty piece in the middle is kept, so "A//B" gives
// three.
std::vector<std::string> segments(std::string_view word) {
  while (word.starts_with("/")) word.remove_prefix(1);
  while (word.ends_with("/")) word.remove_suffix(1);
  std::vector<std::string> out;
  for (;;) {
    auto slash = word.find('/');
    // Without a slash, substr takes all that remains. The last piece is added before the loop
    // ends, so the result has at least one element, even for "/".
    out.emplace_back(base::trim(word.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    word.remove_prefix(slash + 1);
  }
  return out;
}

// At most the first five folders, each as its path and short id.
std::string listed(const FolderTree& t, const std::vector<const v1::Folder*>& fs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < fs.size() && i < 5; ++i) out.push_back(t.path(fs[i]->id()) + " " + shortId(fs[i]->id()));
  return fmt::format("{}", fmt::join(out, ", "));
}

}  // namespace

// byID and kids point into the message that list owns, so list must stay in place for as long as
// the tree is used.
FolderTree::FolderTree(std::shared_ptr<const v1::ListFoldersResponse> all) : list(std::move(all)) {
  for (const auto& f : list->folders()) {
    byID[f.id()] = &f;
    kids[f.parent_id()].push_back(&f);
  }
  for (auto& [parent, children] : kids) {
    // Sorting once here gives walk, and everything built on it, the same order. Names that compare
    // equal keep the server's order.
    std::stable_sort(children.begin(), children.end(), [](const v1::Folder* a, const v1::Folder* b) {
      return natural::Compare(a->name(), b->name()) < 0;
    });
  }
}

void FolderTree::walk(std::string_view from, const std::function<void(const v1::Folder&, int)>& visit) const {
  std::set<std::string, std::less<>> seen;
  std::function<void(std::string_view, int)> go = [&](std::string_view parent, int depth) {
    auto it = kids.find(parent);
    if (it == kids.end()) return;
    for (const v1::Folder* f : it->second) {
      // Each folder is visited once at most, so parent ids that form a loop cannot make the
      // recursion endless.
      if (!seen.insert(f->id()).second) continue;
      visit(*f, depth);
      // Children follow their folder directly, one level deeper, which is what lets a caller print
      // an indented tree in a single pass.
      go(f->id(), depth + 1);
    }
  };
  go(from, 0);
}

std::vector<const v1::Folder*> FolderTree::ordered() const {
  std::vector<const v1::Folder*> out;
  // The walk starts at the top, so a folder whose chain of parents does not lead there is left
  // out.
  walk("", [&](const v1::Folder& f, int) { out.push_back(byID.at(f.id())); });
  return out;
}

int64_t FolderTree::count(std::string_view id, const std::map<std::string, int64_t, std::less<>>& beds) const {
  auto of = [&](std::string_view fid) {
    auto it = beds.find(fid);
    return it == beds.end() ? int64_t{0} : it->second;
  };
  // The walk starts with the children, so the folder's own beds are added first: 2 here, 3 in a
  // child and 1 in a grandchild make 6.
  int64_t n = of(id);
  walk(id, [&](const v1::Folder& f, int) { n += of(f.id()); });
  return n;
}

namespace {

// The names from the top down to the folder.
std::vector<std::string> namesOf(const FolderTree& t, std::string_view id) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  std::string at(id);
  while (!at.empty()) {
    auto it = t.byID.find(at);
    // The climb ends at the top, at an id not in the list, or at a folder already passed. An
    // unknown starting id therefore gives no names and an empty path.
    if (it == t.byID.end() || !seen.insert(at).second) break;
    names.push_back(it->second->name());
    at = it->second->parent_id();
  }
  // The climb collects the folder first and the top last; a path reads the other way.
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace

std::string FolderTree::path(std::string_view id) const { return fmt::format("{}", fmt::join(namesOf(*this, id), "/")); }

base::Result<const v1::Folder*> FolderTree::find(std::string_view word) const {
  if (word.empty()) return base::fail("say which folder");
  // A full id wins over any name, and also finds a folder that ordered leaves out.
  if (auto it = byID.find(word); it != byID.end()) return it->second;
  const auto all = ordered();

  // Noted from the word itself, since segments removes the leading slash.
  const bool rooted = word.starts_with("/");
  const auto want = segments(word);
  const std::string whole = base::toLower(word);
  std::vector<const v1::Folder*> named;
  for (const v1::Folder* f : all) {
    // The word is first compared whole, so a folder whose own name contains a slash can be found.
    // The continue keeps it from being added twice.
    if (base::toLower(f->name()) == whole) {
      named.push_back(f);
      continue;
    }
    auto have = namesOf(*this, f->id());
    if (have.size() < want.size() || (rooted && have.size() != want.size())) continue;
    bool same = true;
    for (size_t i = 0; i < want.size() && same; ++i) {
      // Compares the end of the folder's path: for Parts/Small/Lids and "small/lids" the offset is
      // 3 - 2 = 1, so Small and Lids are compared and match. "/small/lids" was passed over above,
      // as 3 and 2 differ.
      same = base::toLower(have[have.size() - want.size() + i]) == base::toLower(want[i]);
    }
    if (same) named.push_back(f);
  }
  if (named.size() == 1) return named[0];
  if (named.size() > 1) {
    return base::failf("{} folders are named {} ({}): say a path from the top (/{}) or the start of an id", named.size(),
                       base::quote(word), listed(*this, named), path(named[0]->id()));
  }
  std::vector<const v1::Folder*> started;
  for (const v1::Folder* f : all) {
    // Reached only when no name or path matched, so a name beats the start of an id. Unlike names,
    // ids are compared with case.
    if (f->id().starts_with(word)) started.push_back(f);
  }
  if (started.size() == 1) return started[0];
  if (started.size() > 1) {
    return base::failf("{} folders start {} ({}): say more of the id", started.size(), base::quote(word),
                       listed(*this, started));
  }
  return base::failf("no folder is named or starts {}: tarvo folders lists them", base::quote(word));
}

base::Result<std::shared_ptr<const FolderTree>> folderTree(Client& c, const base::Context& ctx) {
  if (!c.tree) {
    auto res =
        TARVO_TRY(call(ctx, c.folderSvc, &tarvov1connect::FolderServiceClient::ListFolders, v1::ListFoldersRequest{}));
    c.tree = std::make_shared<const FolderTree>(std::make_shared<const v1::ListFoldersResponse>(std::move(res)));
  }
  // The caller shares ownership, so a tree in hand stays valid after c.tree is reset.
  return c.tree;
}

base::Result<v1::Folder> findFolder(Client& c, const base::Context& ctx, std::string_view word) {
  auto tree = TARVO_TRY(folderTree(c, ctx));
  const v1::Folder* f = TARVO_TRY(tree->find(word));
  return *f;
}

base::Result<Destination> destination(Client& c, const base::Context& ctx, std::string_view word) {
  // The top has no record to find, so it is answered without fetching the tree; requests name it
  // by an empty id.
  if (word == "/") return Destination{"", "the top"};
  auto tree = TARVO_TRY(folderTree(c, ctx));
  const v1::Folder* f = TARVO_TRY(tree->find(word));
  return Destination{f->id(), tree->path(f->id())};
}

std::string folderWord(Client& c, const base::Context& ctx, std::string_view id) {
  // The result is tested by hand, not with TARVO_TRY, because this function returns plain text and
  // has no way to pass on an error.
  auto tree = folderTree(c, ctx);
  // Only words: without the tree the short id stands in for the path.
  if (!tree || !(*tree)->byID.contains(id)) return shortId(id);
  return fmt::format("{} ({})", (*tree)->path(id), shortId(id));
}

}  // namespace tarvo::cli
