/*
 * Checks how errors behave once they are wrapped, chained and returned. The first tests build
 * small chains and ask them for text, identity, code, typed payload and details; the last ones
 * cover Result and TARVO_TRY through the helpers in tryfixture. Two sentinels with equal text are
 * shared by the chain tests, so a match on text alone would show up as a failure.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

const Error ErrGone = Error::sentinel("store: not found");
const Error ErrOther = Error::sentinel("store: not found");  // same text, another identity

struct Refused {
  std::string why;
};

TEST(Error, WrapKeepsCauseTextCodeAndIdentity) {
  Error e = wrap(wrap(ErrGone, "store: apply {}", "003_x.sql"), "server: restore");
  EXPECT_EQ(e.text(), "server: restore: store: apply 003_x.sql: store: not found");
  EXPECT_TRUE(is(e, ErrGone));
  EXPECT_FALSE(is(e, ErrOther));
  // No link here has a code, so code() falls back to Unknown. Only hasCode() tells this apart from
  // an error that was given Code::Unknown.
  EXPECT_EQ(e.code(), Code::Unknown);
  EXPECT_FALSE(e.hasCode());

  Error coded = wrap(Error(Code::NotFound, "no such printer"), "agent");
  EXPECT_TRUE(coded.hasCode());
  EXPECT_EQ(coded.code(), Code::NotFound);
  // An outer code wins over an inner one.
  Error outer = wrap(Error(Code::NotFound, "x"), "y").withCode(Code::Internal);
  EXPECT_EQ(outer.code(), Code::Internal);
  EXPECT_EQ(fmt::format("{}", coded), "agent: no such printer");
}

TEST(Error, IsNeedsASentinel) {
  Error plain("store: not found");
  // False even against itself: sameKind first needs a non-null kind_, so two errors without an
  // identity do not match through equal null pointers.
  EXPECT_FALSE(is(plain, plain));
  EXPECT_FALSE(is(plain, ErrGone));
  EXPECT_TRUE(is(ErrGone, ErrGone));
  Error copy = ErrGone;  // copies keep the identity
  EXPECT_TRUE(is(copy, ErrGone));
}

TEST(Error, AsFindsTypedErrorAnywhereInChain) {
  Error typed = Error::typed(Refused{"too big"}, "the part does not fit: make it smaller");
  // The chain has three links, and the payload is on the last: "layout failed", then the "engine"
  // wrapper, then typed. withCause leaves the outer text alone, unlike wrap.
  Error chain = withCause(Error("layout failed"), wrap(typed, "engine"));
  EXPECT_EQ(chain.text(), "layout failed");
  // The pointer leads into the shared payload, so it is good only while some error holding that
  // payload lives.
  const Refused* r = as<Refused>(chain);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->why, "too big");
  EXPECT_EQ(as<int>(chain), nullptr);
  EXPECT_EQ(as<Refused>(Error("plain")), nullptr);
}

TEST(Error, WithCauseKeepsAnExistingCause) {
  // The chain becomes a -> ErrGone -> b. Neither of the first two has a code, so Aborted is found
  // at the end.
  Error e = withCause(withCause(Error("a"), ErrGone), Error(Code::Aborted, "b"));
  EXPECT_TRUE(is(e, ErrGone));
  EXPECT_EQ(e.code(), Code::Aborted);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "store: not found");
}

TEST(Error, DetailsOutermostFirst) {
  Error inner = Error(Code::Unavailable, "inner").addDetail({"tarvo.v1.StillWorking", "\x08\x01"});
  Error e = wrap(inner, "outer").addDetail({"tarvo.v1.Other", ""});
  // wrap copies no details into the outer error; they are gathered here by walking to the cause.
  auto d = e.details();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].type, "tarvo.v1.Other");
  EXPECT_EQ(d[1].type, "tarvo.v1.StillWorking");
  EXPECT_EQ(d[1].value, "\x08\x01");
}

TEST(Error, CodeNames) {
  const std::pair<Code, std::string_view> cases[] = {
      {Code::Canceled, "canceled"},
      {Code::Unknown, "unknown"},
      {Code::InvalidArgument, "invalid_argument"},
      {Code::DeadlineExceeded, "deadline_exceeded"},
      {Code::NotFound, "not_found"},
      {Code::AlreadyExists, "already_exists"},
      {Code::PermissionDenied, "permission_denied"},
      {Code::ResourceExhausted, "resource_exhausted"},
      {Code::FailedPrecondition, "failed_precondition"},
      {Code::Aborted, "aborted"},
      {Code::OutOfRange, "out_of_range"},
      {Code::Unimplemented, "unimplemented"},
      {Code::Internal, "internal"},
      {Code::Unavailable, "unavailable"},
      {Code::DataLoss, "data_loss"},
      {Code::Unauthenticated, "unauthenticated"},
  };
  for (auto [code, name] : cases) {
    EXPECT_EQ(codeName(code), name);
    EXPECT_EQ(codeFromName(name), code) << name;
  }
  // The search by name starts at index 1, so "ok" is refused although codeName(Code::OK) gives it.
  EXPECT_EQ(codeFromName("ok"), std::nullopt);
  EXPECT_EQ(codeFromName("NotFound"), std::nullopt);
  EXPECT_EQ(codeFromName(""), std::nullopt);
}

TEST(Error, ResultShorthands) {
  auto f = [](int n) -> Result<int> {
    if (n < 0) return failf(Code::InvalidArgument, "bad number {}", n);
    return n * 2;
  };
  EXPECT_EQ(f(2).value(), 4);
  auto r = f(-1);
  // ASSERT stops the test here, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad number -1");
  EXPECT_EQ(r.error().code(), Code::InvalidArgument);
}

}  // namespace
}  // namespace tarvo::base

namespace tryfixture {
using tarvo::base::Result;
using tarvo::base::Status;
// These helpers live outside tarvo::base, so they compile only while TARVO_TRY spells out its
// names in full.
Result<std::string> word(bool good) {
  if (!good) return tarvo::base::fail("no word");
  return std::string("word");
}
Status check(bool good) {
  if (!good) return tarvo::base::fail("bad check");
  return {};
}
Result<size_t> both(bool w, bool c, int* reached) {
  auto text = TARVO_TRY(word(w));
  TARVO_TRY(check(c));
  // Counts only the runs that got past both early returns.
  ++*reached;
  return text.size();
}
// A TARVO_TRY inside a lambda inside another TARVO_TRY's expression (a transaction's body).
Status inside(bool good) {
  auto run = [](auto body) -> Status { return body(); };
  // The inner TARVO_TRY returns from the lambda alone. run hands that Status back, and the outer
  // one then returns it from inside().
  TARVO_TRY(run([&]() -> Status {
    TARVO_TRY(check(good));
    return {};
  }));
  return {};
}
}  // namespace tryfixture

TEST(Error, TryNestsInsideALambda) {
  EXPECT_TRUE(tryfixture::inside(true).has_value());
  auto r = tryfixture::inside(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bad check");
}

TEST(Error, TryReturnsTheFirstErrorAndGivesValues) {
  struct Case {
    bool w, c;
    const char* err;  // nullptr: success
  } cases[] = {{true, true, nullptr}, {false, true, "no word"}, {true, false, "bad check"}, {false, false, "no word"}};
  // With both flags false the error is "no word", since word() fails before check() is called.
  for (const auto& c : cases) {
    int reached = 0;
    auto r = tryfixture::both(c.w, c.c, &reached);
    if (!c.err) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 4u);
      EXPECT_EQ(reached, 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_EQ(reached, 0);
    }
  }
}
