// tarvo tags and the tag verb: the tags in use and the who-added texts, and tags put
// on a bed or a part or taken off. The server checks the tags themselves.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tags.pb.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tags.tag_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::TagServiceClient;

namespace {

void printUses(const Client& c, const google::protobuf::RepeatedPtrField<v1::TagUse>& uses) {
  for (const auto& u : uses) c.p("{} {}", cell(u.tag(), 32), tagCounts(u));
}

}  // namespace

// A count of zero is left out, so one bed and three parts give "1 bed, 3 parts", two beds and no
// part give "2 beds", and a tag with neither gives an empty string.
std::string tagCounts(const v1::TagUse& use) {
  std::vector<std::string> counts;
  if (use.beds() == 1) counts.emplace_back("1 bed");
  if (use.beds() > 1) counts.push_back(fmt::format("{} beds", use.beds()));
  if (use.parts() == 1) counts.emplace_back("1 part");
  if (use.parts() > 1) counts.push_back(fmt::format("{} parts", use.parts()));
  return fmt::format("{}", fmt::join(counts, ", "));
}

void printTags(const Client& c, const v1::ListTagsResponse& res) {
  // There is no return after this message: an empty list prints no rows below, and the who-added
  // texts can still follow when there are some.
  if (res.tags().empty()) {
    c.line("No tags yet. Put one on with tarvo bed BED tag add TAG or tarvo part PART tag add TAG.");
  }
  printUses(c, res.tags());
  if (!res.added_by().empty()) {
    c.line("");
    c.line("Added by (tarvo beds --by WHO, tarvo parts --by WHO):");
    printUses(c, res.added_by());
  }
}

base::Status tagsCmd(Client& c, const base::Context& ctx, const Args&) {
  auto res = TARVO_TRY(call(ctx, c.tagSvc, &TagServiceClient::ListTags, v1::ListTagsRequest{}));
  return c.show(res, [&] { printTags(c, res); });
}

// Serves beds and parts alike: the bed argument only decides which list of the request the id goes
// in. The first word is the verb and the rest are tags. had must hold the tags from before the
// call, since it is what the answer is measured against.
base::Status tagVerb(Client& c, const base::Context& ctx, bool bed, const std::string& id, std::string_view title,
                     std::span<const std::string> words, const std::vector<std::string>& had) {
  // A verb without a tag is refused here too, so the request always names at least one tag.
  if (words.size() < 2 || (words[0] != "add" && words[0] != "remove")) {
    return base::fail("say what to do with the tags: add TAG... or remove TAG... (tarvo tags lists those in use)");
  }
  v1::ChangeTagsRequest req;
  (bed ? req.mutable_bed_ids() : req.mutable_entry_ids())->Add(std::string(id));
  auto* tags = words[0] == "add" ? req.mutable_add() : req.mutable_remove();
  for (const auto& w : words.subspan(1)) tags->Add(std::string(w));
  auto res = TARVO_TRY(call(ctx, c.tagSvc, &TagServiceClient::ChangeTags, std::move(req)));
  // A removal can only leave fewer: as many as before, none it named was on.
  const int now = res.tagged().empty() ? 0 : res.tagged(0).tags_size();
  // With two tags before, a removal that leaves two is an error and one that leaves one is a
  // success, even if only some of the named tags were on. With no tags before, 0 >= 0 makes any
  // removal an error. This comes before c.show, so a removal that did nothing fails however the
  // answer would be shown.
  if (words[0] == "remove" && now >= static_cast<int>(had.size())) {
    const auto named = words.subspan(1);
    std::vector<std::string> quoted;
    for (const auto& w : named) quoted.push_back(base::quote(w));
    const std::string what = named.size() == 1 ? "no tag " + quoted[0] : fmt::format("none of the tags {}", fmt::join(quoted, ", "));
    if (had.empty()) return base::failf("{} has {}: it has no tags", title, what);
    return base::failf("{} has {}: its tags are {}", title, what, fmt::join(had, ", "));
  }
  return c.show(res, [&] {
    if (res.tagged().empty() || res.tagged(0).tags().empty()) {
      c.p("{} has no tags.", title);
    } else {
      c.p("{} is tagged {}.", title, fmt::join(res.tagged(0).tags(), ", "));
    }
  });
}

base::Status bedTag(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  // The words are the bed's, "tag", then the verb and the tags.
  std::span<const std::string> words(a.words);
  // With two words or fewer the span is empty, and tagVerb answers with its own message on what to
  // say. subspan(2) on a shorter list would be undefined behaviour.
  return tagVerb(c, ctx, true, bed.id(), bed.title(), words.size() > 2 ? words.subspan(2) : words.subspan(words.size()),
                 {bed.tags().begin(), bed.tags().end()});
}

}  // namespace tarvo::cli
