#include "internal/identity/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "tools/standins/standin.h"

namespace tarvo::identity::api {
namespace {

using json = nlohmann::json;

// Parent context for the calls here. It is never cancelled itself; the test of an ended context
// cancels a child made from it.
const base::Context bg = base::Context::background();

std::shared_ptr<http::Sender> trusting(const standins::Standin& s) {
  http::ClientOptions o;
  o.caFile = s.caFile();
  o.timeout = std::chrono::seconds(10);
  return std::make_shared<http::Client>(o);
}

// Options are applied in list order, so the transport is inserted at the front and whatever the
// caller passes runs after it. The list is taken by value because it is modified here.
ClientWithResponses clientFor(const standins::Standin& s, std::vector<ClientOption> more = {}) {
  more.insert(more.begin(), withHTTPClient(trusting(s)));
  auto c = newClientWithResponses(s.url(), more);
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// The returned editor owns its copy of the token, so it can outlive the caller's string and be
// used for many calls.
RequestEditorFn bearer(std::string token) {
  return [token = std::move(token)](const base::Context&, Request& r) -> base::Status {
    r.header.set("Authorization", "Bearer " + token);
    return base::ok();
  };
}

// The requests the stand-in saw, without the control calls.
json seen(standins::Standin& s) { return s.log(); }

// Builders only, no server. The table pins two different escapings: in a path a space becomes %20
// and a slash %2F, while in a query a space becomes + and & becomes %26. A group named ".." must
// be sent as %2E%2E, since a plain ".." segment would resolve to the parent path, turning
// /p/v1/groups/.. into /p/v1/.
TEST(Api, RequestAddresses) {
  // An empty record and a null pointer are separate inputs, but both must give a URL without a
  // "?".
  SearchAccountsParams onlyLimit, all, none;
  onlyLimit.limit = 20;
  all.q = "ada lovelace&co";
  all.limit = 5;
  all.offset = 10;
  DiscordCallbackParams callback;
  callback.code = "c/1";
  callback.state = "s";
  // The requests are built while the table is initialised, so a builder that fails is only
  // reported by the loop below, under the name in `what`.
  struct Case {
    const char* what;
    base::Result<Request> req;
    std::string method, url;
  } cases[] = {
      {"no trailing slash", newWhoamiRequest("https://id.example"), "GET", "https://id.example/v1/whoami"},
      {"trailing slash", newWhoamiRequest("https://id.example/"), "GET", "https://id.example/v1/whoami"},
      {"path prefix", newRevokeTokenRequest("https://h:8443/identity/", "t1"), "DELETE",
       "https://h:8443/identity/v1/tokens/t1"},
      {"slash in a name stays in its segment", newGetGroupRequest("https://h/", "a/b c"), "GET",
       "https://h/v1/groups/a%2Fb%20c"},
      {"a parent folder is a name, not a step up", newDeleteGroupRequest("https://h/p/", ".."), "DELETE",
       "https://h/p/v1/groups/%2E%2E"},
      {"two path parameters in order", newAddMemberRequest("https://h/", "makers", "acct?1"), "PUT",
       "https://h/v1/groups/makers/members/acct%3F1"},
      {"only limit", newSearchAccountsRequest("https://h/", &onlyLimit), "GET", "https://h/v1/accounts?limit=20"},
      {"query in the record's order, escaped", newSearchAccountsRequest("https://h/", &all), "GET",
       "https://h/v1/accounts?q=ada+lovelace%26co&limit=5&offset=10"},
      {"a record with nothing set", newSearchAccountsRequest("https://h/", &none), "GET", "https://h/v1/accounts"},
      {"no record", newSearchAccountsRequest("https://h/", nullptr), "GET", "https://h/v1/accounts"},
      {"callback query", newDiscordCallbackRequest("https://h/", &callback), "GET",
       "https://h/signin/discord/callback?code=c%2F1&state=s"},
      {"a base address's query is not the operation's", newSignOutRequest("https://h/x/?a=1"), "POST",
       "https://h/x/v1/signout"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.req) << c.what << ": " << c.req.error().text();
    EXPECT_EQ(c.req->method, c.method) << c.what;
    EXPECT_EQ(c.req->url, c.url) << c.what;
  }
  // A port that is not a number is refused when the request is built, before anything could be
  // sent. The error text is compared whole, including the quoted address.
  auto bad = newWhoamiRequest("https://h:port/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(parse "https://h:port/": invalid port ":port" after host)");
}

// Bodies are compared as text rather than parsed, so key order and the absence of a key are part
// of what is checked.
TEST(Api, RequestBodies) {
  auto full = newExchangeRequest("https://h/", {.code = "c", .codeVerifier = "v", .redirectUri = "https://a/cb"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->header.get("Content-Type"), "application/json");
  EXPECT_EQ(full->body, R"({"code":"c","code_verifier":"v","redirect_uri":"https://a/cb"})");
  // codeVerifier is left unset here, and its key must vanish from the body instead of appearing as
  // null or an empty string.
  ExchangeJSONRequestBody noVerifier;
  noVerifier.code = "c";
  noVerifier.redirectUri = "r";
  auto bare = newExchangeRequest("https://h/", noVerifier);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, R"({"code":"c","redirect_uri":"r"})");
  // The length of 5 is given explicitly because the data ends in a NUL byte; building the string
  // from the literal alone would stop at 4 bytes and the test would no longer cover binary bodies.
  auto raw = newUploadAvatarRequestWithBody("https://h/", "image/png", std::string("\x89PNG\0", 5));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->method, "POST");
  EXPECT_EQ(raw->header.get("Content-Type"), "image/png");
  EXPECT_EQ(raw->body, std::string("\x89PNG\0", 5));
  // With no field set, the body is still a JSON object, not an empty string.
  auto mint = newMintTokenRequest("https://h/", MintTokenJSONRequestBody{});
  ASSERT_TRUE(mint);
  EXPECT_EQ(mint->body, "{}");
}

// The client adds the missing trailing slash to the server address and supplies a sender when no
// option sets one. Options run in order, and the first error ends construction and becomes its
// result.
TEST(Api, NewClientOptions) {
  auto c = newClient("https://id.example", {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server, "https://id.example/");
  EXPECT_NE(c->client, nullptr);
  auto refused = newClient("https://id.example", {[](Client&) -> base::Status { return base::fail("no doer today"); },
                                                  [](Client&) -> base::Status {
                                                    // ADD_FAILURE records the failure without returning,
                                                    // which a lambda that must return a Status needs.
                                                    ADD_FAILURE() << "an option after a failed one ran";
                                                    return base::ok();
                                                  }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no doer today");
}

// valid() compares exactly, including case and the difference between "_" and "-". The types can
// still hold an unlisted value, so validity is a separate question from construction.
TEST(Api, EnumerationsAreExact) {
  EXPECT_TRUE(AuditEntryAction{"add-member"}.valid());
  EXPECT_FALSE(AuditEntryAction{"Add-Member"}.valid());
  EXPECT_TRUE(IdentityProvider{"github"}.valid());
  EXPECT_FALSE(IdentityProvider{"gitlab"}.valid());
  EXPECT_TRUE(LinkedProvider{"discord"}.valid());
  EXPECT_TRUE(LinkedLinked{true}.valid());
  EXPECT_FALSE(LinkedLinked{false}.valid());
  EXPECT_TRUE(GithubFinish202JSONResponseBodyStatus{"slow_down"}.valid());
  EXPECT_FALSE(GithubFinish202JSONResponseBodyStatus{"slow-down"}.valid());
}

// Canned answers of the stand-in, read through the typed parsers.
TEST(Api, AnswersByStatusAndContentType) {
  standins::Standin id("identity");
  auto api = clientFor(id);
  // The two whoami entries are served in the order listed, as are the two github start entries, so
  // the calls below must keep that order. Entries without a content_type are still expected to be
  // decoded as JSON.
  id.control("POST", "answers",
             json::array({
                 {{"path", "/v1/whoami"}, {"status", 401}, {"content_type", "text/plain"}, {"body", "go away\n"}},
                 {{"path", "/v1/whoami"}, {"status", 401}, {"body", R"({"error":"token revoked"})"}},
                 {{"path", "/v1/signout"}, {"status", 204}, {"content_type", "application/json"}, {"body", ""}},
                 {{"path", "/signin/github/start"}, {"status", 429}, {"body", R"({"error":"slow down"})"}},
                 {{"path", "/signin/github/start"},
                  {"status", 429},
                  {"content_type", "text/plain"},
                  {"body", "later"},
                  {"headers", {{"Retry-After", "30"}}}},
                 {{"path", "/v1/groups/audit"},
                  {"status", 200},
                  {"content_type", "application/json; charset=utf-8"},
                  {"body",
                   R"({"entries":[{"action":"Add-Member","actor":"a","at":"2026-01-02T03:04:05.5+01:00","group":"g","id":9007199254740993,"extra":true}]})"}},
                 {{"path", "/v1/tokens"}, {"status", 418}, {"body", R"({"error":"a teapot"})"}},
             }));

  // An error status is still a successful call. The typed field stays empty because the content
  // type is not JSON, even though the status matches, and the raw body stays readable.
  auto plain401 = api.whoamiWithResponse(bg);
  ASSERT_TRUE(plain401) << plain401.error().text();
  EXPECT_EQ(plain401->statusCode(), 401);
  EXPECT_EQ(plain401->status(), "401 Unauthorized");
  EXPECT_EQ(plain401->contentType(), "text/plain");
  EXPECT_EQ(plain401->body, "go away\n");
  EXPECT_FALSE(plain401->json401);
  EXPECT_FALSE(plain401->json200);

  auto json401 = api.whoamiWithResponse(bg);
  ASSERT_TRUE(json401) << json401.error().text();
  ASSERT_TRUE(json401->json401);
  EXPECT_EQ(json401->json401->error, "token revoked");

  // A 204 with a JSON content type and an empty body must not be treated as a decoding failure.
  auto signedOut = api.signOutWithResponse(bg);
  ASSERT_TRUE(signedOut) << signedOut.error().text();
  EXPECT_EQ(signedOut->statusCode(), 204);
  EXPECT_FALSE(signedOut->json401);

  // headers429 depends on the status alone: it is present although no Retry-After was sent, and
  // only the value inside it is empty.
  auto noRetry = api.githubStartWithResponse(bg);
  ASSERT_TRUE(noRetry) << noRetry.error().text();
  ASSERT_TRUE(noRetry->headers429);
  EXPECT_FALSE(noRetry->headers429->retryAfter);
  ASSERT_TRUE(noRetry->json429);
  EXPECT_EQ(noRetry->json429->error, "slow down");

  auto retry = api.githubStartWithResponse(bg);
  ASSERT_TRUE(retry) << retry.error().text();
  ASSERT_TRUE(retry->headers429);
  EXPECT_EQ(retry->headers429->retryAfter, "30");
  EXPECT_FALSE(retry->json429);  // text, not JSON

  GroupAuditParams limit;
  limit.limit = 3;
  auto entries = api.groupAuditWithResponse(bg, &limit);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_TRUE(entries->json200);
  ASSERT_EQ(entries->json200->entries.size(), 1u);
  const auto& e = entries->json200->entries[0];
  EXPECT_EQ(e.action.value, "Add-Member");  // kept as sent
  EXPECT_FALSE(e.action.valid());
  // This is 2^53 + 1, which a double cannot hold; decoding through one would give
  // 9007199254740992. The match shows that the id is read as an integer.
  EXPECT_EQ(e.id, 9007199254740993);
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC, and the half second survives.
  EXPECT_EQ(base::formatRfc3339(e.at), "2026-01-02T02:04:05.5Z");
  // The entry had no account key, so the field is unset. The unknown key "extra" did not stop
  // decoding.
  EXPECT_FALSE(e.account);

  // No typed field is filled for this status, so the caller has just the status code and the raw
  // body.
  auto untyped = api.listTokensWithResponse(bg);
  ASSERT_TRUE(untyped) << untyped.error().text();
  EXPECT_EQ(untyped->statusCode(), 418);
  EXPECT_FALSE(untyped->json200);
  EXPECT_EQ(untyped->body, R"({"error":"a teapot"})");

  auto log = seen(id);
  // Seven calls were made, one for each queued answer. Index 5 is the audit call, whose limit of 3
  // must appear in the query.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[5]["path"], "/v1/groups/audit?limit=3");
}

// With a 200 status and a JSON body, a decoding failure makes the whole call an error, unlike the
// plain-text 401 in the test above, which is returned as an answer.
TEST(Api, AnswersThatDoNotDecodeAreErrors) {
  standins::Standin id("identity");
  auto api = clientFor(id);
  // `want` is the complete error text. A wrong type at the top level is reported under the field
  // name "answer", and the 120 nested arrays exceed the limit of 100 levels.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{this is not json", "identity api: the answer is not JSON"},
      {R"({"account":"a","groups":"makers"})", "json: cannot unmarshal string into field groups of type array"},
      {R"({"token":{"expires_at":"tomorrow"}})", R"(parsing time "tomorrow": not RFC 3339)"},
      {R"({"avatar":{"width":1.5}})", "json: cannot unmarshal number into field width of type int64"},
      {R"(["a"])", "json: cannot unmarshal array into field answer of type object"},
      {std::string(120, '[') + std::string(120, ']'), "JSON message nests deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    // One answer is queued right before the call that uses it, so a case never sees another case's
    // body.
    id.control("POST", "answers", json::array({{{"path", "/v1/whoami"}, {"status", 200}, {"body", c.body}}}));
    auto r = api.whoamiWithResponse(bg);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // null and missing keys are left empty, as the service's own decoder would.
  id.control("POST", "answers",
             json::array({{{"path", "/v1/whoami"}, {"status", 200}, {"body", R"({"account":null,"groups":null})"}}}));
  auto empty = api.whoamiWithResponse(bg);
  ASSERT_TRUE(empty) << empty.error().text();
  ASSERT_TRUE(empty->json200);
  EXPECT_EQ(empty->json200->account, "");
  EXPECT_TRUE(empty->json200->groups.empty());
  // The token key is missing altogether, yet the token object can be read and its expiry is simply
  // unset.
  EXPECT_FALSE(empty->json200->token.expiresAt);
}

// The operations the sign-in library relies on, and a few others, against the
// stand-in's own behaviour.
TEST(Api, OperationsAgainstTheStandin) {
  standins::Standin id("identity");
  auto api = clientFor(id);
  auto minted = id.control("POST", "mint", {{"account", "acct-ada"}, {"audience", "https://farm.example"},
                                            {"expires_in", 3600}});
  std::string token = minted["token"];
  // Editors are given per call, so a call made without this list carries no token.
  Editors as = {bearer(token)};

  auto me = api.whoamiWithResponse(bg, as);
  ASSERT_TRUE(me) << me.error().text();
  ASSERT_TRUE(me->json200) << me->body;
  // A reference into `me`, and its token id is used again for the revocation below, so `me` has to
  // stay alive until then.
  const Whoami& w = *me->json200;
  EXPECT_EQ(w.account, "acct-ada");
  EXPECT_EQ(w.handle, "ada");
  EXPECT_EQ(w.groups, std::vector<std::string>{"makers"});
  ASSERT_EQ(w.identities.size(), 1u);
  EXPECT_EQ(w.identities[0].provider.value, "github");
  EXPECT_EQ(w.identities[0].handle, "ada-gh");
  ASSERT_TRUE(w.avatar);
  EXPECT_EQ(w.avatar->width, 64);
  EXPECT_EQ(w.token.audience, "https://farm.example");
  EXPECT_EQ(w.token.id, minted["id"]);
  ASSERT_TRUE(w.token.expiresAt);
  // 3600 seconds is 60 minutes, and some time has passed since minting, so the rest is at most 60.
  // The lower bound leaves a slow run almost two minutes.
  auto left = *w.token.expiresAt - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::minutes(58));
  EXPECT_LE(left, std::chrono::minutes(60));

  // The slash in the name goes unescaped into the JSON body here, but must be escaped in the paths
  // of the member and group calls that follow.
  auto group = api.createGroupWithResponse(bg, {.description = "night shift", .name = "night/shift"}, as);
  ASSERT_TRUE(group) << group.error().text();
  ASSERT_TRUE(group->json201) << group->body;
  EXPECT_EQ(group->json201->name, "night/shift");
  auto added = api.addMemberWithResponse(bg, "night/shift", "acct-bob", as);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->statusCode(), 204);
  auto detail = api.getGroupWithResponse(bg, "night/shift", as);
  ASSERT_TRUE(detail);
  ASSERT_TRUE(detail->json200) << detail->body;
  // Only the added account is listed, so creating the group did not make acct-ada a member.
  ASSERT_EQ(detail->json200->members.size(), 1u);
  EXPECT_EQ(detail->json200->members[0].handle, "bob");
  // The name reaches the group lookup and gets its JSON 404.
  auto missing = api.getGroupWithResponse(bg, "..", as);
  ASSERT_TRUE(missing);
  ASSERT_TRUE(missing->json404) << missing->body;

  SearchAccountsParams q;
  q.q = "b";
  q.limit = 1;
  auto found = api.searchAccountsWithResponse(bg, &q, as);
  ASSERT_TRUE(found && found->json200);
  EXPECT_EQ(found->json200->total, 1);
  EXPECT_EQ(found->json200->accounts.at(0).account, "acct-bob");

  // Sent without the token editor on purpose; the log check at the end expects an empty
  // authorization for it.
  auto bad = api.exchangeWithResponse(bg, {.code = "no-such-code", .codeVerifier = "v", .redirectUri = "r"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->statusCode(), 403);
  ASSERT_TRUE(bad->json403);
  EXPECT_FALSE(bad->json201);

  // The token authorises its own revocation, so this has to come after the other calls that need
  // it. The same token then gets a 401.
  auto revoked = api.revokeTokenWithResponse(bg, w.token.id, as);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->statusCode(), 204);
  auto after = api.whoamiWithResponse(bg, as);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->statusCode(), 401);
  ASSERT_TRUE(after->json401);

  auto health = api.healthzWithResponse(bg);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok\n");

  auto log = seen(id);
  std::vector<std::string> paths;
  for (const auto& e : log) paths.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  // Paths are logged as sent, escapes included, which shows that the transport did not decode or
  // normalise them.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /v1/whoami", "POST /v1/groups", "PUT /v1/groups/night%2Fshift/members/acct-bob",
                       "GET /v1/groups/night%2Fshift", "GET /v1/groups/%2E%2E", "GET /v1/accounts?q=b&limit=1",
                       "POST /v1/exchange", "DELETE /v1/tokens/" + minted["id"].get<std::string>(),
                       "GET /v1/whoami", "GET /healthz"}));
  EXPECT_EQ(log[1]["body"], R"({"description":"night shift","name":"night/shift"})");
  EXPECT_EQ(log[0]["authorization"], "Bearer " + token);
  EXPECT_EQ(log[6]["authorization"], "");
}

TEST(Api, EditorsAndTransport) {
  standins::Standin id("identity");
  std::vector<std::string> order;
  // `order` is captured by reference and is declared before the client, so it outlives the editors
  // that write to it. `name` is copied because the parameter ends when mark returns.
  auto mark = [&order](std::string name) {
    return [&order, name](const base::Context&, Request& r) -> base::Status {
      order.push_back(name);
      r.header.add("X-Order", name);
      return base::ok();
    };
  };
  auto api = clientFor(id, {withRequestEditorFn(mark("client"))});
  auto r = api.healthzWithResponse(bg, {mark("call-1"), mark("call-2")});
  ASSERT_TRUE(r) << r.error().text();
  // Client editors run before per-call ones, which run in list order. This is compared before the
  // next calls because the client's editor would append to `order` again.
  EXPECT_EQ(order, (std::vector<std::string>{"client", "call-1", "call-2"}));

  // An editor's error is the call's, and nothing is sent.
  auto refused = api.whoamiWithResponse(
      bg, {[](const base::Context&, Request&) -> base::Status { return base::fail("no token at hand"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no token at hand");

  // A context that has ended sends nothing either.
  auto [ctx, cancel] = base::Context::withCancel(bg);
  // Cancelled before the call starts, so the call must fail without reaching the server.
  cancel();
  EXPECT_FALSE(api.whoamiWithResponse(ctx));
  EXPECT_EQ(seen(id).size(), 1u);  // the healthz alone

  // A service that closes the connection is a transport error, not an answer.
  id.mode("down");
  auto down = api.whoamiWithResponse(bg);
  ASSERT_FALSE(down);
  // Only the method and the quoted URL are looked for, since the rest of a transport error's text
  // is not pinned here.
  EXPECT_NE(down.error().text().find("GET \"" + id.url() + "/v1/whoami\""), std::string::npos) << down.error().text();
}

}  // namespace
}  // namespace tarvo::identity::api
