// Tags on beds and library parts: what is in use, and putting tags on and off.
#include "internal/base/codes.h"
#include "internal/server/server.h"
#include "internal/server/tagservice.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "tarvo/v1/tags.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;

// Publishes the beds' and parts' changes; tags never make a bed due a slice, so
// the main loop is not kicked.
void tagsChanged(Server& srv, const std::vector<std::string>& beds, const std::vector<std::string>& entries) {
  // Runs only after the store has taken the change. The ids are the ones the request named, so a
  // bed or part whose tags came out the same is announced as well.
  for (const auto& id : beds) srv.publishChange(v1::TOPIC_BEDS, id);
  for (const auto& id : entries) srv.publishChange(v1::TOPIC_LIBRARY, id);
}

// Appends to out without clearing it; ListTags calls it once for each half of the pair the store
// answers with.
void fill(google::protobuf::RepeatedPtrField<v1::TagUse>* out, const std::vector<store::TagUse>& uses) {
  for (const auto& u : uses) {
    auto* t = out->Add();
    t->set_tag(u.Tag);
    t->set_beds(u.Beds);
    t->set_parts(u.Parts);
  }
}

}  // namespace

// Turns a refusal by CleanTags into an invalid-request error that carries the store's own wording.
base::Result<std::vector<std::string>> cleanTagsOf(const std::vector<std::string>& tags) {
  auto clean = store::CleanTags(tags);
  if (!clean) return base::fail(invalid(clean.error().text()));
  return clean;
}

base::Result<connect::Response<v1::ListTagsResponse>> tagService::ListTags(
    const base::Context& ctx, const connect::Request<v1::ListTagsRequest>&) {
  auto uses = s->st().Tags(ctx);
  if (!uses) return base::fail(connectErr(uses.error()));
  connect::Response<v1::ListTagsResponse> res;
  fill(res.msg.mutable_tags(), uses->first);
  fill(res.msg.mutable_added_by(), uses->second);
  return res;
}

base::Result<connect::Response<v1::ChangeTagsResponse>> tagService::ChangeTags(
    const base::Context& ctx, const connect::Request<v1::ChangeTagsRequest>& req) {
  const auto& m = req.msg;
  // One of the two lists is enough, here and in the next check: a request may name just parts, or
  // just take tags off.
  if (m.bed_ids().empty() && m.entry_ids().empty()) return base::fail(invalid("say which beds or parts to tag"));
  if (m.add().empty() && m.remove().empty()) return base::fail(invalid("say which tags to put on or take off"));
  // Both lists are cleaned before the store is asked to change anything, so a bad tag in remove
  // also stops the adding.
  auto add = TARVO_TRY(cleanTagsOf({m.add().begin(), m.add().end()}));
  auto remove = TARVO_TRY(cleanTagsOf({m.remove().begin(), m.remove().end()}));
  std::vector<std::string> beds(m.bed_ids().begin(), m.bed_ids().end());
  std::vector<std::string> entries(m.entry_ids().begin(), m.entry_ids().end());
  auto tagged = s->st().ChangeTags(ctx, beds, entries, add, remove);
  if (!tagged) {
    // BadTag is the caller's mistake and keeps its text; other failures go through connectErr.
    if (base::as<store::BadTag>(tagged.error())) return base::fail(invalid(tagged.error().text()));
    return base::fail(connectErr(tagged.error()));
  }
  tagsChanged(*s, beds, entries);
  connect::Response<v1::ChangeTagsResponse> res;
  // An id the store gave no tags for still gets an item, with an empty list. Items follow the
  // request's order, beds first, and an id sent twice is answered twice.
  auto answer = [&](const std::string& id) {
    auto* t = res.msg.add_tagged();
    t->set_id(id);
    if (auto it = tagged->find(id); it != tagged->end()) {
      for (const auto& tag : it->second) t->add_tags(tag);
    }
  };
  for (const auto& id : beds) answer(id);
  for (const auto& id : entries) answer(id);
  return res;
}

}  // namespace tarvo::server
