// Tests only: the Onshape stand-in in this process, shared by a test suite, and
// small helpers around it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/onshape/onshape.h"
#include "tools/onshapestub/stub.h"

namespace tarvo::onshape {

namespace stub = onshapestub;

inline base::Context bg() { return base::Context::background(); }

// Empty text stands for success, so a test can compare one string and sees the whole wording when
// an error was not expected.
inline std::string errorOf(const base::Status& s) { return s ? "" : s.error().text(); }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

// One stub serves the whole suite. It sits in a static because gtest makes a new Fixture object
// for each test, and SetUp calls its reset so that tests start alike.
class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_ = new stub::Stub("the-secret"); }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override { s_->reset(); }

  stub::Stub& standin() const { return *s_; }
  Client client() const {
    Client c;
    c.url = s_->url();
    // Must match the secret given to the stub in SetUpTestSuite.
    c.secret = "the-secret";
    // Each call makes a new cache, so masses measured through one client are not reused by the
    // next.
    c.masses = std::make_shared<MassCache>();
    return c;
  }
  const stub::Document& brackets() const { return s_->world().doc("Brackets"); }
  const stub::Element& studio() const { return brackets().elements[0]; }
  std::string mv(int gen) const { return brackets().microversion(gen); }
  v1::OnshapeRef ref(std::string part, int gen = 1, std::string conf = "") const {
    v1::OnshapeRef r;
    r.set_document_id(brackets().id);
    r.set_element_id(studio().id);
    r.set_part_id(part);
    r.set_microversion(mv(gen));
    r.set_configuration(conf);
    return r;
  }
  stub::Body body(const std::string& part, int gen = 1, const std::string& conf = "") const {
    for (auto& b : s_->world().bodies(brackets(), studio(), gen, conf)) {
      if (b.partId == part) return b;
    }
    // Marks the test as failed but lets it go on, with an empty body.
    ADD_FAILURE() << "no part " << part;
    return {};
  }
  void fault(nlohmann::json j) { s_->fault(stub::faultFrom(j)); }

  static inline stub::Stub* s_ = nullptr;
};


}  // namespace tarvo::onshape
