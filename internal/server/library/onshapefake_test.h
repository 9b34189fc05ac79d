// Onshape as the agent would answer the part checks' questions: documents with
// one workspace each, their part studios' states and part masses now, at the
// states parts were taken in, and in their versions. Counts the questions.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/codes.h"
#include "internal/server/library/onshapeask.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server::testing {

// Each method name has its own branch in ask, and a test sets docs, taken and failing directly to
// shape the answers. The mutex is not recursive, so a test that holds mu while changing them must
// let go before it calls ask, asked, askedAll or forget.
class FakeOnshape : public OnshapeAsk {
 public:
  struct Studio {
    std::string microversion;                     // the element's state now
    std::map<std::string, v1::PartMass> parts;    // part id → its masses now
  };
  struct Document {
    std::map<std::string, Studio> studios;  // element id → the studio in the workspace now
    int64_t modifiedAt = 0;
    std::vector<v1::OnshapeBranch> versions;
    // version id → element id → part id → masses in that version
    std::map<std::string, std::map<std::string, std::map<std::string, v1::PartMass>>> inVersion;
  };

  static v1::PartMass mass(double volume, double area) {
    v1::PartMass m;
    m.set_volume(volume);
    m.set_area(area);
    return m;
  }

  // Under the lock: tests change the world between checks.
  std::mutex mu;
  std::map<std::string, Document> docs;
  // Document microversion → element id → (element state, part masses) then.
  std::map<std::string, std::map<std::string, Studio>> taken;
  std::map<std::string, int> calls;
  std::map<std::string, std::string> failing;  // method → the agent's sentence

  // Looking up a method that was not asked yet adds it with a count of zero, which leaves the sum
  // in askedAll the same.
  int asked(const std::string& method) {
    std::lock_guard g(mu);
    return calls[method];
  }
  int askedAll() {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& [_, c] : calls) n += c;
    return n;
  }
  // Clears the counts alone: documents, past states and failures stay, so a test can count just
  // the questions of its next check.
  void forget() {
    std::lock_guard g(mu);
    calls.clear();
  }

  // The casts below are unchecked, so request and response must be the message types that belong
  // to method; a wrong pair is undefined behaviour.
  base::Status ask(const base::Context&, std::string_view method, const google::protobuf::MessageLite& request,
                   google::protobuf::MessageLite& response) override {
    std::lock_guard g(mu);
    std::string m(method);
    // Counted before failures are looked at, so a question that fails still counts.
    ++calls[m];
    if (auto f = failing.find(m); f != failing.end()) return base::fail(base::Error(base::Code::FailedPrecondition, f->second));
    if (m == "ElementStates") {
      const auto& req = static_cast<const v1::ElementStatesRequest&>(request);
      auto& res = static_cast<v1::ElementStatesResponse&>(response);
      const std::map<std::string, Studio>* studios = nullptr;
      // A microversion is looked up in taken alone, whatever the document id says; if it is absent
      // there, the question fails and does not fall back to the workspace.
      if (!req.microversion().empty()) {
        if (auto t = taken.find(req.microversion()); t != taken.end()) studios = &t->second;
      } else if (auto d = docs.find(req.document_id()); d != docs.end()) {
        studios = &d->second.studios;
      }
      if (!studios) return base::fail(base::Error(base::Code::FailedPrecondition, "no such document"));
      for (const auto& [id, st] : *studios) {
        auto* e = res.add_elements();
        e->set_element_id(id);
        e->set_microversion(st.microversion);
      }
      return base::ok();
    }
    if (m == "MassProperties") {
      const auto& req = static_cast<const v1::MassPropertiesRequest&>(request);
      auto& res = static_cast<v1::MassPropertiesResponse&>(response);
      const std::map<std::string, v1::PartMass>* parts = nullptr;
      auto d = docs.find(req.document_id());
      // A version wins over a microversion given along with it, and the workspace as it is now
      // answers only when neither is asked for.
      if (req.branch().kind() == v1::BRANCH_KIND_VERSION) {
        if (d != docs.end()) {
          auto v = d->second.inVersion.find(req.branch().id());
          if (v != d->second.inVersion.end()) {
            if (auto e = v->second.find(req.element_id()); e != v->second.end()) parts = &e->second;
          }
        }
      } else if (!req.microversion().empty()) {
        if (auto t = taken.find(req.microversion()); t != taken.end()) {
          if (auto e = t->second.find(req.element_id()); e != t->second.end()) parts = &e->second.parts;
        }
      } else if (d != docs.end()) {
        if (auto e = d->second.studios.find(req.element_id()); e != d->second.studios.end()) {
          parts = &e->second.parts;
          // Set on the workspace path alone: answers about a version or a past state do not fill
          // in the microversion.
          res.set_microversion(e->second.microversion);
        }
      }
      // Not found is a successful answer marked missing, unlike ElementStates, which fails. A
      // studio that exists with no parts is not missing: it answers with an empty map.
      if (!parts) {
        res.set_missing(true);
        return base::ok();
      }
      for (const auto& [id, mass] : *parts) (*res.mutable_parts())[id] = mass;
      return base::ok();
    }
    if (m == "DocumentVersions") {
      const auto& req = static_cast<const v1::DocumentVersionsRequest&>(request);
      auto& res = static_cast<v1::DocumentVersionsResponse&>(response);
      // An unknown document gets an empty list and no error.
      if (auto d = docs.find(req.document_id()); d != docs.end()) {
        for (const auto& v : d->second.versions) *res.add_versions() = v;
      }
      return base::ok();
    }
    if (m == "WorkspaceInfo") {
      const auto& req = static_cast<const v1::WorkspaceInfoRequest&>(request);
      auto& res = static_cast<v1::WorkspaceInfoResponse&>(response);
      if (auto d = docs.find(req.document_id()); d != docs.end()) res.set_modified_at(d->second.modifiedAt);
      return base::ok();
    }
    return base::fail(base::Error(base::Code::FailedPrecondition, "no Onshape request " + m));
  }
};

}  // namespace tarvo::server::testing
