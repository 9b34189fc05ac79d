/*
 * Tests the account backend from its pure helpers up to whole sign-ins, relayed calls, pushed
 * updates and the adoption and profiling listeners. Apart from the version, address and
 * credential-store tests and the profiling one, each test builds its own Backend and talks to it
 * over HTTP with identity tokens or device credentials. Many tests also reach behind the HTTP
 * surface, into the store or the Server, to set up a state or to see what a call left there. Order
 * matters inside a test: a first relayed call opens the account's engine and brings a device's
 * rows into memory, and later steps build on that.
 */
#include "internal/cloud/cloud.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <mutex>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/cloud/testbackend.h"
#include "internal/cloud/testfeed.h"
#include "internal/connect/connect.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/account.pb.h"
#include "tarvo/v1/clients.pb.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/standins/standin.h"

namespace tarvo::cloud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using base::Code;
using namespace std::chrono_literals;

const base::Context bg = base::Context::background();
const std::string kKey(32, 'k');

// Both sides must have the right form, or the answer is false whichever is larger: "1.2.3" against
// "01.2.3" fails on the leading zero of b. Parts compare as numbers, so 1.10.0 beats 1.9.9 because
// 10 > 9, where a text comparison would say the opposite. Two different suffixes of one release
// are not ordered: "-a" and "-b" fail in both directions, and only an equal suffix counts as
// reached.
TEST(Versions, AtLeast) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"1.2.3", "1.2.3-beta", true}, {"1.2.3-beta", "1.2.3", false},     {"1.2.3-a", "1.2.3-b", false},
      {"1.2.3-b", "1.2.3-a", false}, {"1.10.0", "1.9.9", true},          {"01.2.3", "0.0.1", false},
      {"1.2.3", "1.2.3", true},      {"1.2.3-rc.1", "1.2.3-rc.1", true}, {"1.2.3", "01.2.3", false},
      {"2.0.0", "10.0.0", false},    {"1.2", "1.0.0", false},            {"1.2.3-", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Addresses, AdoptionAndLoopback) {
  struct Case {
    const char* addr;
    bool adoption;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:7000", true, true},  {"[::1]:7000", true, true},     {"192.168.1.5:7000", true, false},
      {"10.1.2.3:1", true, false},     {"172.16.0.1:1", true, false},  {"172.32.0.1:1", false, false},
      {"100.100.1.1:1", true, false},  {"100.128.0.1:1", false, false}, {"[fd00::1]:1", true, false},
      {"0.0.0.0:7000", false, false},  {"[::]:7000", false, false},    {"localhost:7000", false, false},
      {"8.8.8.8:1", false, false},     {"127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adoptionAddress(c.addr), c.adoption) << c.addr;
    EXPECT_EQ(loopbackAddress(c.addr), c.loopback) << c.addr;
  }
}

TEST(Credentials, FormDigestAndExpiry) {
  testkit::TempDir dir;
  auto st = Store::Open(dir.path());
  ASSERT_TRUE(st) << st.error().text();
  // Seconds, unlike the milliseconds of the sign-in attempts. The store's clock reads this
  // variable by reference, so adding to it below moves the store's time.
  int64_t now = 1'000'000;
  (*st)->setNow([&] { return now; });
  auto cred = (*st)->MintDevice("acct", "sealed");
  ASSERT_TRUE(cred);
  EXPECT_TRUE(RE2::FullMatch(*cred, "tarvocloud_[0-9a-f]{64}_[0-9a-f]{64}")) << *cred;
  // 11 for "tarvocloud_", 64 for the device id, 1 for the underscore and 64 for the secret make
  // 140.
  EXPECT_EQ(cred->size(), 140u);
  auto p = (*st)->DeviceProof(*cred);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->account, "acct");
  EXPECT_EQ(p->proof, "sealed");

  // The secret holds no underscore, so the last one in the credential is where it begins.
  std::string secret = cred->substr(cred->rfind('_') + 1);
  // The first two rows break the form: a fourth part, and another prefix of the same ten letters,
  // so that the length stays 140. The last two keep the form and the device id but carry a wrong
  // secret, and get the second message. The uppercase row shows that the secret is compared as
  // text: the same hex value in other letters does not match.
  struct Case {
    std::string credential;
    std::string want;
  } refusals[] = {
      {*cred + "_x", "invalid cloud credential"},
      {"othercloud" + cred->substr(10), "invalid cloud credential"},
      {cred->substr(0, cred->rfind('_') + 1) + base::toUpper(secret), "cloud credential expired or invalid"},
      {cred->substr(0, cred->rfind('_') + 1) + std::string(64, '0'), "cloud credential expired or invalid"},
  };
  for (const auto& c : refusals) {
    auto got = (*st)->DeviceProof(c.credential);
    ASSERT_FALSE(got) << c.credential;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Valid up to the second before its expiry, refused in that second.
  now += kCredentialSeconds - 1;
  EXPECT_TRUE((*st)->DeviceProof(*cred));
  now += 1;
  EXPECT_FALSE((*st)->DeviceProof(*cred));

  // Only the digest of the secret is kept.
  ASSERT_TRUE((*st)->Close());
  // SQLite may leave recent pages in the -wal file until a checkpoint, so both files are searched.
  std::string db = testkit::readFile(dir / "cloud.db") + testkit::readFile(dir / "cloud.db-wal");
  EXPECT_EQ(db.find(secret), std::string::npos);
  // The digest is taken over the 64 hex characters as text. Finding it shows that the device's row
  // really is in the bytes just read; without this the search for the secret could succeed on an
  // empty file.
  EXPECT_NE(db.find(base::sha256(secret)), std::string::npos);
}

// ---- the backend on a real listener, signing in at the identity stand-in

using testing::Backend;
using testing::Reply;

// Skips the 11 characters of "tarvocloud_" and takes the 64 of the device id, which is the client
// id too. The argument must be a credential: substr throws on a string shorter than 11, an empty
// one included.
std::string idOf(const std::string& credential) { return credential.substr(11, 64); }

// A named parameter: clang 14 (scripts/threadcheck) takes no Result<auto>.
template <class T>
void expectErr(const base::Result<T>& r, Code code, std::string_view text) {
  // A failed ASSERT returns from this helper alone, before error() is asked of a successful
  // result. The calling test goes on with its next line.
  ASSERT_FALSE(r) << "wanted " << text;
  EXPECT_EQ(r.error().code(), code) << r.error().text();
  EXPECT_EQ(r.error().text(), text);
}

// Walks one attempt through its states: begun, polled too early, approved with an identity token,
// collected once, spent. The refusals in between also show that a failed try leaves the attempt
// usable, since the right secret still works after each of them.
TEST(SignIn, ApprovedAttemptHandsOutOneCredential) {
  Backend b;
  v1::BeginCloudSignInRequest begin;
  begin.set_device_name("desk");
  auto begun = b.call<v1::BeginCloudSignInResponse>("/tarvo.v1.CloudAccountService/BeginCloudSignIn", begin);
  ASSERT_TRUE(begun) << begun.error().text();
  // The path of the finishing page is one query value, so its slashes, "?" and "=" are
  // percent-encoded. The URL carries the attempt id and not the secret, which stays with the
  // device that began.
  EXPECT_EQ(begun->signin_url(), b.base() + "/auth/signin?dest=%2Fnative%2Ffinish%3Fattempt%3D" + begun->attempt_id());
  // 600'000 ms are ten minutes, counted on the backend's own clock, which a test can move forward.
  EXPECT_EQ(begun->expires_at(), b.clock().nowMs() + 600'000);

  v1::PollCloudSignInRequest poll;
  poll.set_attempt_id(begun->attempt_id());
  poll.set_secret(begun->secret());
  // The right attempt with a wrong secret, kept for a poll after the approval, when there is a
  // credential to be had.
  auto wrong = poll;
  wrong.set_secret(std::string(64, 'a'));
  // Polling before the approval is a success that says "not ready", so a waiting device can tell
  // it from an attempt that is lost.
  auto early = b.call<v1::PollCloudSignInResponse>("/tarvo.v1.CloudAccountService/PollCloudSignIn", poll);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->ready());

  v1::ApproveClientSignInRequest approve;
  approve.set_attempt_id(begun->attempt_id());
  approve.set_secret(begun->secret());
  auto approveWith = [&](const std::string& bearer) {
    return b.call<v1::ApproveClientSignInResponse>("/tarvo.v1.ClientService/ApproveClientSignIn", approve, bearer);
  };
  // The attempt id stands in the sign-in URL, so knowing it must not be enough: used as the secret
  // it is refused, even with a valid identity token.
  auto badSecret = approve;
  badSecret.set_secret(begun->attempt_id());
  expectErr(b.call<v1::ApproveClientSignInResponse>("/tarvo.v1.ClientService/ApproveClientSignIn", badSecret,
                                                    b.token("acct-ada")),
            Code::Unauthenticated, "sign-in attempt expired or invalid");
  std::string ada = b.token("acct-ada");
  ASSERT_TRUE(approveWith(ada));
  // Approval works once, even for the same person with the same token.
  expectErr(approveWith(ada), Code::AlreadyExists, "sign-in already approved");

  // A wrong secret is refused even now, and the attempt stays.
  expectErr(b.call<v1::PollCloudSignInResponse>("/tarvo.v1.CloudAccountService/PollCloudSignIn", wrong),
            Code::Unauthenticated, "sign-in attempt expired or is not valid");
  auto got = b.call<v1::PollCloudSignInResponse>("/tarvo.v1.CloudAccountService/PollCloudSignIn", poll);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ready());
  EXPECT_EQ(got->account_id(), "acct-ada");
  EXPECT_EQ(got->handle(), "ada");
  EXPECT_TRUE(RE2::FullMatch(got->token(), "tarvocloud_[0-9a-f]{64}_[0-9a-f]{64}"));
  // Collecting the credential spends the attempt. The right secret now gets the same answer as the
  // wrong one did, so a poll repeated after a lost reply means signing in again.
  expectErr(b.call<v1::PollCloudSignInResponse>("/tarvo.v1.CloudAccountService/PollCloudSignIn", poll),
            Code::Unauthenticated, "sign-in attempt expired or is not valid");

  // The credential works, and is no identity token to approve with.
  auto me = b.call<v1::GetCloudAccountResponse>("/tarvo.v1.CloudAccountService/GetCloudAccount",
                                                v1::GetCloudAccountRequest(), got->token());
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->account_id(), "acct-ada");
  EXPECT_EQ(me->handle(), "ada");
  // A device credential cannot approve another device; that takes an identity token. The answer
  // speaks of the credential although the attempt is already spent.
  expectErr(approveWith(got->token()), Code::PermissionDenied, "handed-off identity credential required");
  // The begin request left client_kind unset, which is 0 on the wire; the device is recorded as a
  // desktop.
  EXPECT_EQ(*b.store().role(idOf(got->token())), v1::CLIENT_KIND_DESKTOP);
}

// A device name has 1 to 100 characters, and the kinds 0, 1 and 2 are taken. The cast lets the
// test send 3, a value the service has to turn down itself.
TEST(SignIn, BeginRefusals) {
  Backend b;
  auto begin = [&](std::string name, int kind) {
    v1::BeginCloudSignInRequest r;
    r.set_device_name(std::move(name));
    r.set_client_kind(static_cast<v1::ClientKind>(kind));
    return b.call<v1::BeginCloudSignInResponse>("/tarvo.v1.CloudAccountService/BeginCloudSignIn", r);
  };
  expectErr(begin(std::string(101, 'n'), 1), Code::InvalidArgument, "device name is required");
  expectErr(begin("", 1), Code::InvalidArgument, "device name is required");
  expectErr(begin("x", 3), Code::InvalidArgument, "invalid client kind");
  // The longest name that passes. It takes the first of the address's places, which is why the
  // loop below starts at 1: 1 + 9 = 10 attempts wait after it. The three refused ones above took
  // none.
  ASSERT_TRUE(begin(std::string(100, 'n'), 2));
  // One address may keep only a few attempts waiting; the place comes back once they expire.
  for (size_t i = 1; i < kMaxAttemptsPerAddress; ++i) ASSERT_TRUE(begin("x", 0)) << i;
  // The eleventh attempt from this address, one over kMaxAttemptsPerAddress. The limit of 100 for
  // the whole backend is far away, so it is the one per address that answers.
  expectErr(begin("x", 0), Code::ResourceExhausted, "sign-in is busy; try again later");
  // Exactly the lifetime of an attempt, so the ten waiting ones are past their time and give back
  // their places.
  b.clock().advance(std::chrono::minutes(10));
  EXPECT_TRUE(begin("x", 0));
}

// Sends requests by hand, since the gate answers in plain text with an HTTP status and not with an
// error of the RPC protocol.
TEST(Gate, RefusalsAndOpenRoutes) {
  Backend b;
  std::string cred = b.device("acct-ada", v1::CLIENT_KIND_DESKTOP);
  std::string tok = b.token("acct-ada");
  const std::string me = "/tarvo.v1.CloudAccountService/GetCloudAccount";
  // Inside this test json names a set of headers and hides the file's alias for the JSON library.
  http::Headers json;
  json.set("Content-Type", "application/json");
  // Starts from a fresh copy of the common headers on each call, so no field of one row leaks into
  // the next.
  auto with = [&](std::vector<std::pair<std::string, std::string>> fields) {
    http::Headers h = json;
    for (auto& [k, v] : fields) h.set(k, v);
    return h;
  };
  // An empty body here means that body and content type are not checked. The two Origin rows on
  // the account route carry a good credential, so only the Origin can be the reason for the 403;
  // one differs from the backend's own by a trailing slash alone. The Begin row shows the same
  // check on a route that needs no credential. In the last row the identity token is good but no
  // device stands behind it, which the relay requires.
  struct Case {
    std::string name, method, path;
    http::Headers header;
    int status;
    std::string body;
  } cases[] = {
      {"landing", "GET", "/", {}, 200, ""},
      {"other page", "GET", "/index.html", {}, 404, "404 page not found\n"},
      {"post root", "POST", "/", {}, 404, "404 page not found\n"},
      {"health", "GET", "/healthz", {}, 204, ""},
      {"post health", "POST", "/healthz", {}, 404, "404 page not found\n"},
      {"no credential", "POST", me, json, 401, "Unauthorized\n"},
      {"bad token", "POST", me, with({{"Authorization", "Bearer nonsense"}}), 401, "Unauthorized\n"},
      {"wrong origin", "POST", me, with({{"Authorization", "Bearer " + cred}, {"Origin", "http://evil.example"}}), 403,
       "origin refused\n"},
      {"origin with slash", "POST", me, with({{"Authorization", "Bearer " + cred}, {"Origin", b.base() + "/"}}), 403,
       "origin refused\n"},
      {"begin wrong origin", "POST", "/tarvo.v1.CloudAccountService/BeginCloudSignIn",
       with({{"Origin", "http://evil.example"}}), 403, "origin refused\n"},
      {"browser at relay", "POST", "/tarvo.v1.PrinterService/ListPrinters", with({{"Authorization", "Bearer " + tok}}),
       403, "registered account client required\n"},
  };
  for (auto& c : cases) {
    // The POSTs carry an empty JSON object, save the one to "/", which goes without a body.
    auto r = b.raw(c.method, c.path, c.header, c.method == "POST" && c.path != "/" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  auto landing = b.raw("GET", "/");
  EXPECT_NE(landing.body.find("<title>Tarvo</title>"), std::string::npos);
  EXPECT_NE(landing.body.find("Your printers, queue, library and connected clients."), std::string::npos);
  EXPECT_NE(landing.body.find("href=\"/auth/signin\""), std::string::npos);
  // The same credential with the backend's exact origin passes, the counterpart of the refused
  // rows above.
  auto ok = b.raw("POST", me, with({{"Authorization", "Bearer " + cred}, {"Origin", b.base()}}), "{}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header.get("Cache-Control"), "no-store");

  // A credential whose row is gone, and the identity service out of reach.
  ASSERT_TRUE(b.store().RevokeDevice(cred));
  EXPECT_EQ(b.raw("POST", me, with({{"Authorization", "Bearer " + cred}}), "{}").status, 401);
  std::string fresh = b.device("acct-ada", v1::CLIENT_KIND_DESKTOP);
  // No earlier call used this token, so no earlier check can answer for it once the identity
  // service is down.
  std::string tok2 = b.token("acct-bob");
  b.identity().mode("down");
  // An outage is reported as such and not as 401, which a client would take for a bad token and
  // sign in again.
  EXPECT_EQ(b.raw("POST", me, with({{"Authorization", "Bearer " + tok2}}), "{}").body, "Service Unavailable\n");
}

// A client's record hangs on its device: the id comes from the credential, the kind has to match
// the sign-in, and platform and architecture are fixed by the first registration. Name and version
// may change later.
TEST(Registry, RegisterListAndRefusals) {
  Backend b;
  std::string desk = b.device("acct-ada", v1::CLIENT_KIND_DESKTOP);
  std::string shed = b.device("acct-ada", v1::CLIENT_KIND_HEADLESS);
  // Takes the kind as a number and fixes the version, so each call below varies only what it is
  // about.
  auto reg = [&](const std::string& cred, int kind, std::string platform, std::string arch, std::string name = "desk") {
    v1::RegisterClientRequest r;
    r.set_kind(static_cast<v1::ClientKind>(kind));
    r.set_name(std::move(name));
    r.set_platform(std::move(platform));
    r.set_arch(std::move(arch));
    r.set_version("1.0.0");
    return b.call<v1::RegisterClientResponse>("/tarvo.v1.ClientService/RegisterClient", r, cred);
  };
  // Other names for a platform are stored in one form: "win32" becomes "windows" and "x64" becomes
  // "amd64". The later registration as windows/amd64 therefore counts as the same identity.
  auto got = reg(desk, 1, "win32", "x64");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->client().platform(), "windows");
  EXPECT_EQ(got->client().arch(), "amd64");
  EXPECT_EQ(got->client().id(), idOf(desk));
  expectErr(reg(desk, 1, "linux", "386"), Code::InvalidArgument, "invalid client registration");
  // The credential was signed in as a desktop, so it cannot register as kind 2.
  expectErr(reg(desk, 2, "windows", "amd64"), Code::InvalidArgument, "invalid client registration");
  // arm64 is a valid architecture, as the headless client's registration shows; it is refused
  // because this record already says amd64.
  expectErr(reg(desk, 1, "windows", "arm64"), Code::FailedPrecondition, "client identity cannot change");
  auto renamed = reg(desk, 1, "windows", "amd64", "study");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->client().name(), "study");
  ASSERT_TRUE(reg(shed, 2, "linux", "arm64"));
  // An identity token proves a person and no device, so there is no id to register under.
  expectErr(reg(b.token("acct-ada"), 1, "linux", "amd64"), Code::FailedPrecondition, "native device sign-in is required");

  auto list = [&](const std::string& cred) {
    return b.call<v1::ListClientsResponse>("/tarvo.v1.ClientService/ListClients", v1::ListClientsRequest(), cred);
  };
  auto all = list(desk);
  ASSERT_TRUE(all);
  // Only the two successful identities are there; the refused registrations left no record, and
  // the rename changed one in place.
  ASSERT_EQ(all->clients_size(), 2);
  // The list is ordered by id and not by time of registration. The ids differ from run to run, so
  // the test compares them with each other.
  EXPECT_LT(all->clients(0).id(), all->clients(1).id());
  expectErr(list(shed), Code::PermissionDenied, "desktop client required");

  v1::HeartbeatClientRequest hb;
  hb.set_version(std::string(101, 'v'));
  expectErr(b.call<v1::HeartbeatClientResponse>("/tarvo.v1.ClientService/HeartbeatClient", hb, shed),
            Code::InvalidArgument, "invalid heartbeat");
  // Signed in but not registered: it has a credential and a role, and no client record for a
  // heartbeat to update.
  std::string stranger = b.device("acct-ada", v1::CLIENT_KIND_HEADLESS);
  hb.set_version("1.0.1");
  expectErr(b.call<v1::HeartbeatClientResponse>("/tarvo.v1.ClientService/HeartbeatClient", hb, stranger),
            Code::FailedPrecondition, "register this client first");
}

// Follows one account's engine from the first relayed call, which creates it, to the revocation
// that ends a stream running through it.
TEST(Relay, EngineOpensBoundAndRevocationCutsStreams) {
  Backend b;
  std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  std::string shed = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS);
  auto printers = b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), desk);
  ASSERT_TRUE(printers) << printers.error().text();
  // The folder is named by the digest of the account id, so whatever characters an id holds, the
  // name is 64 hex digits.
  fs::path folder = b.dir() / "accounts" / base::sha256Hex("acct-ada");
  EXPECT_TRUE(fs::exists(folder / "tarvo.db"));
  EXPECT_TRUE(fs::exists(folder / "tmp"));
  EXPECT_EQ(b.server().engines(), 1u);
  {
    auto st = store::Store::Open(folder.string());
    // The engine has the database open; a second connection reads it.
    ASSERT_TRUE(st);
    // Opening the engine writes the account id into its database. This mark is what later lets a
    // database be refused to another account.
    EXPECT_EQ(*(*st)->GetValue(bg, "cloud.account_id"), "acct-ada");
    (void)(*st)->Close();  // a test store: nothing to keep
  }
  // A headless client is an agent there: the app's procedures are not its own.
  auto asAgent = b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), shed);
  ASSERT_FALSE(asAgent);
  EXPECT_EQ(asAgent.error().code(), Code::PermissionDenied);

  // The headless client's Watch stays open until the desktop app revokes it.
  auto hc = std::make_shared<http::Client>();
  connect::Client<v1::WatchRequest, v1::WatchResponse> watch(hc, b.base() + "/tarvo.v1.WatchService/Watch", {},
                                                             connect::StreamType::ServerStream);
  connect::Request<v1::WatchRequest> wr;
  // The stream runs on the desktop app's own credential, the one revoked below.
  wr.header.set("Authorization", "Bearer " + desk);
  auto stream = watch.callServerStream(bg, wr);
  ASSERT_TRUE(stream) << stream.error().text();
  // receive() blocks, so a second thread drains the stream and the future becomes ready when it
  // ends. The future is declared after the stream: its destructor waits for the thread, and so
  // runs before the stream the thread reads is destroyed.
  auto ended = std::async(std::launch::async, [&] {
    while ((*stream)->receive()) {
    }
    return true;
  });
  // A wait of zero only looks: the stream has not ended by itself before the revocation.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  v1::RevokeClientRequest rv;
  rv.set_client_id(idOf(desk));
  // The app revokes itself: the answer comes, then its stream ends.
  auto revoked = b.call<v1::RevokeClientResponse>("/tarvo.v1.ClientService/RevokeClient", rv, desk);
  ASSERT_TRUE(revoked) << revoked.error().text();
  // The 20 s are a bound for a slow machine; the wait returns as soon as the stream ends.
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  // Asks for the bare HTTP status: the device's credential is gone, so the gate itself refuses
  // with 401.
  EXPECT_EQ(b.raw("POST", "/tarvo.v1.PrinterService/ListPrinters",
                  [&] {
                    http::Headers h;
                    h.set("Authorization", "Bearer " + desk);
                    h.set("Content-Type", "application/json");
                    return h;
                  }(),
                  "{}")
                .status,
            401);
}

// A device has two rows, its credential and its client record, and the relay needs both in order.
// Here only the record is marked as revoked, so the credential still passes the gate and the
// answer is 403 where a dead credential gets 401.
TEST(Relay, RevokedRecordWithLiveCredentialIsRefused) {
  Backend b;
  std::string shed = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS);
  http::Headers h;
  h.set("Authorization", "Bearer " + shed);
  h.set("Content-Type", "application/json");
  // Relayed once ("connect first" comes from the engine), so its rows are in memory.
  EXPECT_EQ(b.raw("POST", "/tarvo.v1.AgentService/ReportPrinters", h, "{}").status, 400);
  auto c = b.store().client("acct-ada", idOf(shed));
  ASSERT_TRUE(c);
  c->set_revoked(true);
  // Saved straight through the store, with no revocation call to the server. The next request must
  // see it although the old record was in memory.
  ASSERT_TRUE(b.store().saveClient("acct-ada", *c));
  auto r = b.raw("POST", "/tarvo.v1.AgentService/Connect", h, "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "registered account client required\n");
}

// Each way a credential ends refuses its next relayed call at once, although its
// rows are in memory from the calls before; a credential that did not end goes on.
TEST(Relay, EndedCredentialIsRefusedAtOnceWhileItsRowsAreInMemory) {
  using Ender = std::function<void(Backend&, const std::string& cred, const std::string& other)>;
  // The four rows end the credential on different paths: through the registry by another app,
  // through the account service by itself, in the store behind the server's back, and by time
  // alone, with no write at all. otherLives says whether the second credential survives; only the
  // clock ends both.
  struct Case {
    std::string name;
    Ender end;
    bool otherLives;
  } cases[] = {
      {"revoked by another app",
       [](Backend& b, const std::string& cred, const std::string& other) {
         v1::RevokeClientRequest rv;
         rv.set_client_id(idOf(cred));
         auto r = b.call<v1::RevokeClientResponse>("/tarvo.v1.ClientService/RevokeClient", rv, other);
         ASSERT_TRUE(r) << r.error().text();
       },
       true},
      {"own credential revoked",
       [](Backend& b, const std::string& cred, const std::string&) {
         auto r = b.call<v1::RevokeCloudCredentialResponse>("/tarvo.v1.CloudAccountService/RevokeCloudCredential",
                                                            v1::RevokeCloudCredentialRequest(), cred);
         ASSERT_TRUE(r) << r.error().text();
       },
       true},
      {"device row deleted",
       [](Backend& b, const std::string& cred, const std::string&) { ASSERT_TRUE(b.store().RevokeDevice(cred)); },
       true},
      {"expired",
       [](Backend& b, const std::string&, const std::string&) {
         // The store keeps the function after this one returns, so the time is captured by value.
         // One second past the lifetime from now is beyond the expiry of both credentials, which
         // were minted earlier.
         int64_t later = b.store().nowSeconds() + kCredentialSeconds + 1;
         b.store().setNow([later] { return later; });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, because a moved clock or a revoked client would spoil the next
    // one.
    Backend b;
    std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
    std::string other = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
    auto list = [&](const std::string& cred) {
      return b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), cred);
    };
    // The first round brings the rows into memory and the second is served with them there, the
    // state in which a stale answer could show.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(list(desk));
      ASSERT_TRUE(list(other));
    }
    c.end(b, desk, other);
    auto after = list(desk);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code(), Code::Unauthenticated) << after.error().text();
    // Guards against the opposite mistake, an ending that throws out more than the credential it
    // is about.
    EXPECT_EQ(static_cast<bool>(list(other)), c.otherLives);
  }
}

// A write that waits for cloud.db (another process holds it) holds up no relayed
// call whose rows are in memory: the credential check reads the clock, not the database.
TEST(Relay, CallsGoOnWhileAWriteWaitsForTheDatabase) {
  Backend b;
  std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  auto list = [&] {
    return b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), desk);
  };
  // Has to come before the lock is taken: it opens the engine and loads the rows the later calls
  // rely on.
  ASSERT_TRUE(list());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((b.dir() / "cloud.db").string().c_str(), &other), SQLITE_OK);
  // Takes SQLite's write lock at once, without waiting for a first write, so the store's next
  // write has to wait.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Waits on the file (up to the busy timeout of 5 s) with the connection held.
  auto write = std::async(std::launch::async, [&] { return static_cast<bool>(b.store().putRole("elsewhere", 1)); });
  for (int i = 0; i < 3; ++i) {
    auto r = list();
    EXPECT_TRUE(r) << r.error().text();
    // Had the call waited for the connection, the write would have given up first.
    EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "call " << i;
  }
  // Has to come within the 5 s busy timeout of the waiting write. If the calls above took longer,
  // putRole would give up and the last check would fail.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(write.get());
}

// A revocation that lands after a call's credential was checked and before the
// call is registered as in flight: the call is refused, not left open.
TEST(Relay, RevocationBetweenCheckAndTrackingRefusesTheCall) {
  Backend b;
  // Empty until the clients are made below, while the hook already runs for requests in between;
  // armed keeps it from reading them too early.
  std::string desk, admin;
  // Atomic because the hook runs on the server's threads while the test thread sets and reads
  // them.
  std::atomic<bool> armed{false}, once{false};
  b.server().setCheckedHook([&](const std::string& device) {
    // The order counts. armed comes first, since idOf would throw on a desk that is still empty.
    // The device comes next, since the revocation below is itself a request through the gate, made
    // by admin, and must pass the hook without starting another. The exchange comes last, so only
    // a matching request uses up the one shot.
    if (!armed.load() || device != idOf(desk) || once.exchange(true)) return;
    v1::RevokeClientRequest rv;
    rv.set_client_id(idOf(desk));
    // Completes inside the hook, with the desktop's request held between its check and its
    // registration, so the revocation falls into that gap on every run.
    auto done = b.call<v1::RevokeClientResponse>("/tarvo.v1.ClientService/RevokeClient", rv, admin);
    EXPECT_TRUE(done) << done.error().text();
  });
  desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  admin = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  // Relayed once, so that its rows are in memory.
  ASSERT_TRUE(b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), desk));
  // Set after both credentials are written, so a hook that sees it true sees them too.
  armed = true;
  auto hc = std::make_shared<http::Client>();
  connect::Client<v1::WatchRequest, v1::WatchResponse> watch(hc, b.base() + "/tarvo.v1.WatchService/Watch", {},
                                                             connect::StreamType::ServerStream);
  connect::Request<v1::WatchRequest> wr;
  wr.header.set("Authorization", "Bearer " + desk);
  // Had it been let through, the stream would run to this deadline.
  auto [ctx, cancel] = base::Context::withTimeout(bg, 20s);
  auto stream = watch.callServerStream(ctx, wr);
  // The refusal may come when the stream is opened or as its closing error, depending on when the
  // client reads it. Both end up in err, and a stream that closes without an error leaves it
  // empty.
  std::optional<base::Error> err = stream ? std::nullopt : std::optional(stream.error());
  if (stream) {
    while ((*stream)->receive()) {
    }
    err = (*stream)->err();
  }
  cancel();
  // Without this the test could pass or fail for reasons unrelated to the gap: it shows that the
  // revocation did run.
  ASSERT_TRUE(once.load());
  ASSERT_TRUE(err.has_value()) << "the stream ended cleanly";
  // The code tells a refusal from a stream that was let in and ran to its 20 s deadline, which
  // would end with another error.
  EXPECT_EQ(err->code(), Code::Unauthenticated) << err->text();
  auto unary = b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), desk);
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error().code(), Code::Unauthenticated);
}

// Revoking its own credential also marks the client's record as revoked, so the registry does not
// go on listing a live client whose credential is dead. The revoking call itself still gets its
// answer.
TEST(Credentials, RevokeOwnCredentialEndsOtherCalls) {
  Backend b;
  std::string shed = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS);
  auto done = b.call<v1::RevokeCloudCredentialResponse>("/tarvo.v1.CloudAccountService/RevokeCloudCredential",
                                                        v1::RevokeCloudCredentialRequest(), shed);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(b.store().client("acct-ada", idOf(shed))->revoked());
  auto after = b.call<v1::GetCloudAccountResponse>("/tarvo.v1.CloudAccountService/GetCloudAccount",
                                                   v1::GetCloudAccountRequest(), shed);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), Code::Unauthenticated);
}

// ---- pushed updates, against a real web server

std::string manifest(std::string version, std::string sha = std::string(64, 'A'), std::string file = "tarvo.tar.gz") {
  // Each key is kind, platform and architecture joined by "-", and each points at the same file.
  // The default digest is in uppercase on purpose, so that a test can see it come out in
  // lowercase.
  json files;
  for (auto key : {"desktop-linux-amd64", "headless-linux-amd64", "desktop-windows-amd64"}) {
    files[key] = {{"file", file}, {"sha256", sha}};
  }
  return json{{"version", version}, {"files", files}}.dump();
}

// The desktop app pushes a release to its account's clients, repeats the push, and then one client
// reports its progress by heartbeat. The operation id ties these together: it makes the repeat
// harmless and tells which push a report is about.
TEST(Updates, PushedOnceByOperationAndMovedByHeartbeats) {
  Backend b;
  testing::Feed feed;
  http::ClientOptions o;
  // The feed is served over https, so the client has to be given the feed's own authority to trust
  // it.
  o.caFile = feed.caFile();
  auto client = std::make_shared<http::Client>(o);
  b.server().setFeed(feed.url(), client);
  feed.publish(manifest("1.1.0"));
  std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  std::string shed = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS);
  // Registered as not taking updates, so a push to the whole account must leave it out.
  std::string fixed = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS, "1.0.0", false);
  // Already at the release to be pushed, so there is nothing for it to install.
  std::string current = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS, "1.1.0");

  // No ids means the account's clients that take updates, and no version means whatever release
  // the feed publishes.
  auto push = [&](std::string op, std::vector<std::string> ids = {}, std::string version = {}) {
    v1::RequestClientUpdateRequest r;
    r.set_operation_id(std::move(op));
    r.set_version(std::move(version));
    for (auto& id : ids) r.add_client_ids(id);
    return b.call<v1::RequestClientUpdateResponse>("/tarvo.v1.ClientService/RequestClientUpdate", r, desk);
  };
  auto first = push("op-1");
  ASSERT_TRUE(first) << first.error().text();
  // The app itself and the headless clients that take updates; the current one is already there.
  ASSERT_EQ(first->clients_size(), 3);
  std::map<std::string, v1::AccountClient> by;
  for (const auto& c : first->clients()) by[c.id()] = c;
  // Checked with contains, since operator[] would insert an empty record for a missing id.
  EXPECT_FALSE(by.contains(idOf(fixed)));
  const auto& u = by[idOf(shed)].update();
  EXPECT_EQ(u.state(), v1::CLIENT_UPDATE_STATE_PENDING);
  EXPECT_EQ(u.version(), "1.1.0");
  // The manifest gives a bare file name; the URL is built from it in the folder of the feed
  // itself.
  EXPECT_EQ(u.artifact_url(), feed.origin() + "/updates/tarvo.tar.gz");
  EXPECT_EQ(u.sha256(), std::string(64, 'a'));
  EXPECT_EQ(by[idOf(current)].update().state(), v1::CLIENT_UPDATE_STATE_SUCCEEDED);
  // One read served the three clients of the push.
  EXPECT_EQ(feed.reads(), 1);

  // The same id with the same arguments gives back the first answer byte for byte, without asking
  // the feed, so a caller that lost the reply can simply repeat the request.
  auto again = push("op-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SerializeAsString(), first->SerializeAsString());
  EXPECT_EQ(feed.reads(), 1);
  // The same id with other arguments is another request, and answering it with the old result
  // would mislead the caller.
  expectErr(push("op-1", {idOf(shed)}), Code::FailedPrecondition, "operation ID already used");
  // One unknown id fails the whole push. The check after it shows that the known client was not
  // moved to op-2 on the way.
  expectErr(push("op-2", {idOf(shed), std::string(64, 'f')}), Code::NotFound, "client not found");
  EXPECT_EQ(b.store().client("acct-ada", idOf(shed))->update().operation_id(), "op-1");
  expectErr(push(""), Code::InvalidArgument, "an update operation ID is required");
  // The feed publishes 1.1.0 only, so 1.2.0 is well formed but cannot be had; "v1" in the next
  // line fails on its form and gets another message.
  expectErr(push("op-3", {}, "1.2.0"), Code::FailedPrecondition, "requested release is not the published release");
  expectErr(push("op-3", {}, "v1"), Code::FailedPrecondition, "invalid release version");

  // Heartbeats move the state: a reached version wins over any report.
  auto beat = [&](std::string version, v1::ClientUpdateState st, std::string op) {
    v1::HeartbeatClientRequest h;
    h.set_version(std::move(version));
    h.set_update_state(st);
    h.set_update_operation_id(std::move(op));
    h.set_update_error(st == v1::CLIENT_UPDATE_STATE_FAILED ? "disk full" : "");
    auto r = b.call<v1::HeartbeatClientResponse>("/tarvo.v1.ClientService/HeartbeatClient", h, shed);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->client().update() : v1::ClientUpdate();
  };
  EXPECT_EQ(beat("1.0.0", v1::CLIENT_UPDATE_STATE_PENDING, "op-1").state(), v1::CLIENT_UPDATE_STATE_PENDING);
  // The report names another operation, a leftover of an older push perhaps, and must not move
  // this one: the state stays PENDING.
  EXPECT_EQ(beat("1.0.0", v1::CLIENT_UPDATE_STATE_WAITING, "other").state(), v1::CLIENT_UPDATE_STATE_PENDING);
  EXPECT_EQ(beat("1.0.0", v1::CLIENT_UPDATE_STATE_WAITING, "op-1").state(), v1::CLIENT_UPDATE_STATE_WAITING);
  auto failed = beat("1.0.0", v1::CLIENT_UPDATE_STATE_FAILED, "op-1");
  EXPECT_EQ(failed.state(), v1::CLIENT_UPDATE_STATE_FAILED);
  EXPECT_EQ(failed.error(), "disk full");
  // The client reports a failure but runs 1.1.0, the version asked for. The version decides: the
  // update has succeeded, and the "disk full" of the report before is cleared.
  auto done = beat("1.1.0", v1::CLIENT_UPDATE_STATE_FAILED, "op-1");
  EXPECT_EQ(done.state(), v1::CLIENT_UPDATE_STATE_SUCCEEDED);
  EXPECT_EQ(done.error(), "");
}

// A client waiting to install drains in its engine: one that opens later reads it,
// and a heartbeat or a new push that moves the state tells the open engine.
TEST(Updates, WaitingClientsDrainInTheirEngine) {
  Backend b;
  testing::Feed feed;
  http::ClientOptions o;
  o.caFile = feed.caFile();
  b.server().setFeed(feed.url(), std::make_shared<http::Client>(o));
  feed.publish(manifest("1.1.0"));
  std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  std::string shed = b.client("acct-ada", v1::CLIENT_KIND_HEADLESS);
  std::string id = idOf(shed);
  // Left waiting by an earlier run of the backend.
  auto rec = b.store().client("acct-ada", id);
  ASSERT_TRUE(rec);
  // Written straight into the store, as no push has been made yet; op-0 is then replaced by the
  // first push below.
  rec->mutable_update()->set_operation_id("op-0");
  rec->mutable_update()->set_version("1.1.0");
  rec->mutable_update()->set_state(v1::CLIENT_UPDATE_STATE_WAITING);
  ASSERT_TRUE(b.store().saveClient("acct-ada", *rec));
  // No relayed call has been made, so the engine is not open and there is no answer, which is not
  // the same as false.
  EXPECT_EQ(b.server().draining("acct-ada", id), std::nullopt);
  // The desktop app's call opens the engine, which picks up the headless client's waiting state
  // from its record.
  ASSERT_TRUE(b.call<v1::ListPrintersResponse>("/tarvo.v1.PrinterService/ListPrinters", v1::ListPrintersRequest(), desk));
  EXPECT_EQ(b.server().draining("acct-ada", id), true);

  auto push = [&](std::string op) {
    v1::RequestClientUpdateRequest r;
    r.set_operation_id(std::move(op));
    r.add_client_ids(id);
    auto got = b.call<v1::RequestClientUpdateResponse>("/tarvo.v1.ClientService/RequestClientUpdate", r, desk);
    EXPECT_TRUE(got) << got.error().text();
  };
  auto beat = [&](std::string version, v1::ClientUpdateState st, std::string op) {
    v1::HeartbeatClientRequest h;
    h.set_version(std::move(version));
    h.set_update_state(st);
    h.set_update_operation_id(std::move(op));
    auto got = b.call<v1::HeartbeatClientResponse>("/tarvo.v1.ClientService/HeartbeatClient", h, shed);
    EXPECT_TRUE(got) << got.error().text();
  };
  // The steps build on each other. The push replaces op-0 and puts the client back to pending,
  // which ends the draining; WAITING and INSTALLING for op-1 hold it; reaching 1.1.0 completes the
  // update and releases the client, although the report still says INSTALLING.
  struct Step {
    std::string what;
    std::function<void()> act;
    bool draining;
  } steps[] = {
      {"a new push", [&] { push("op-1"); }, false},
      {"waiting for it", [&] { beat("1.0.0", v1::CLIENT_UPDATE_STATE_WAITING, "op-1"); }, true},
      {"installing", [&] { beat("1.0.0", v1::CLIENT_UPDATE_STATE_INSTALLING, "op-1"); }, true},
      {"the release reached", [&] { beat("1.1.0", v1::CLIENT_UPDATE_STATE_INSTALLING, "op-1"); }, false},
  };
  for (auto& st : steps) {
    st.act();
    // The engine's answer is optional, and an empty one does not equal false, so the rows that
    // expect false also require the engine to be open.
    EXPECT_EQ(b.server().draining("acct-ada", id), st.draining) << st.what;
  }
}

TEST(Updates, FeedAndArtifactChecks) {
  Backend b;
  testing::Feed feed;
  http::ClientOptions o;
  o.caFile = feed.caFile();
  auto client = std::make_shared<http::Client>(o);
  std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
  // Gives each case a new operation id, so none can be answered from an earlier one.
  int n = 0;
  // The cases follow the order of the work: the feed's address, fetching it, the release it names,
  // then the file for this client. The file names with a slash, ".." or "?" would change the path
  // or query of the URL they are joined to, so a manifest could point outside the feed's folder.
  // The digest must be 64 hex digits: 62 are too few, and "g" is no hex digit.
  struct Case {
    std::string name;
    std::string url;
    std::string manifest;
    std::string want;
  } cases[] = {
      {"http feed", "http://127.0.0.1:1/updates/client-updates.json", manifest("1.1.0"), "invalid configured release feed"},
      {"user in feed", "https://u@127.0.0.1:1/x", manifest("1.1.0"), "invalid configured release feed"},
      {"redirect", feed.origin() + "/moved.json", manifest("1.1.0"), "release feed unavailable"},
      {"missing", feed.origin() + "/updates/none.json", manifest("1.1.0"), "release feed unavailable"},
      {"garbled", feed.url(), "{", "requested release is not the published release"},
      {"bad version", feed.url(), manifest("1.1"), "requested release is not the published release"},
      {"short digest", feed.url(), manifest("1.1.0", std::string(62, 'a')), "release has no verified artifact for client"},
      {"not hex", feed.url(), manifest("1.1.0", std::string(64, 'g')), "release has no verified artifact for client"},
      {"slash in file", feed.url(), manifest("1.1.0", std::string(64, 'a'), "../x"),
       "release has no verified artifact for client"},
      {"dot dot", feed.url(), manifest("1.1.0", std::string(64, 'a'), ".."), "release has no verified artifact for client"},
      {"query in file", feed.url(), manifest("1.1.0", std::string(64, 'a'), "x?y"),
       "release has no verified artifact for client"},
      {"no file for platform", feed.url(), json{{"version", "1.1.0"}, {"files", json::object()}}.dump(),
       "release has no verified artifact for client"},
  };
  for (const auto& c : cases) {
    // Both the address and the published content change with each case, since either may be what
    // is wrong.
    b.server().setFeed(c.url, client);
    feed.publish(c.manifest);
    v1::RequestClientUpdateRequest r;
    r.set_operation_id("op-" + std::to_string(++n));
    auto got = b.call<v1::RequestClientUpdateResponse>("/tarvo.v1.ClientService/RequestClientUpdate", r, desk);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), Code::FailedPrecondition) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // Nothing was kept by the failures: the record has no update.
  EXPECT_FALSE(b.store().client("acct-ada", idOf(desk))->has_update());
}

// ---- adoption and profiles

TEST(Adoption, ServesTheOldServerBehindTheFilter) {
  testkit::TempDir old;
  std::string appToken;
  {
    auto st = store::Store::Open(old.path().string());
    ASSERT_TRUE(st);
    // Minted in the old server's database before the backend opens it, so the 200 below shows that
    // an existing app keeps working with the token it has.
    appToken = *(*st)->MintToken(bg, "desk", "app");
    (void)(*st)->Close();  // a test store: nothing to keep
  }
  Backend b("acct-ada", old.path());
  base::Logger quiet([](std::string_view) {});
  // An unspecified address, a name where an IP literal is needed, and a missing account. They
  // share one message, which names both conditions.
  struct Refusal {
    std::string addr, account;
  } refusals[] = {{"0.0.0.0:1", "acct-ada"}, {"localhost:1", "acct-ada"}, {"127.0.0.1:1", ""}};
  for (const auto& r : refusals) {
    auto got = serveAdoption(bg, b.server(), r.addr, r.account, quiet);
    ASSERT_FALSE(got) << r.addr;
    EXPECT_EQ(got.error().text(), "adoption listener requires a fixed account and private IP address");
  }
  // Chosen beforehand because serveAdoption returns only the function that stops it and not the
  // address it listens on.
  int port = testkit::freePort();
  auto [stop, cancel] = base::Context::withCancel(bg);
  auto stopFn = serveAdoption(stop, b.server(), "127.0.0.1:" + std::to_string(port), "acct-ada", quiet);
  ASSERT_TRUE(stopFn) << stopFn.error().text();
  auto hc = std::make_shared<http::Client>();
  // Gives the status and body, or status 0 when the request did not get through, which matches
  // none of the expected values.
  auto post = [&](std::string path) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.header.set("Authorization", "Bearer " + appToken);
    req.header.set("Content-Type", "application/json");
    req.body = "{}";
    auto res = hc->send(bg, std::move(req));
    EXPECT_TRUE(res);
    return res ? std::pair{(*res)->status, (*res)->readAll(1 << 20).value_or("")} : std::pair{0, std::string()};
  };
  // The token is good for this server, so the 410 comes from the filter ahead of it. The last path
  // names no particular method: the whole service is closed.
  for (auto path : {"/tarvo.v1.PairService/Join", "/tarvo.v1.SettingsService/CheckHostUpdate",
                    "/tarvo.v1.AccountService/Anything"}) {
    auto [status, body] = post(path);
    EXPECT_EQ(status, 410) << path;
    EXPECT_EQ(body, "sign in to the account service\n") << path;
  }
  EXPECT_EQ(post("/tarvo.v1.PrinterService/ListPrinters").first, 200);
  (*stopFn)();
  cancel();
  auto st = store::Store::Open(old.path().string());
  ASSERT_TRUE(st);
  // Adopting the folder marked its database, which had no owner before, as belonging to this
  // account.
  EXPECT_EQ(*(*st)->GetValue(bg, "cloud.account_id"), "acct-ada");
  (void)(*st)->Close();  // a test store: nothing to keep
}

TEST(Adoption, DatabaseOfAnotherAccountIsRefused) {
  testkit::TempDir old;
  {
    auto st = store::Store::Open(old.path().string());
    ASSERT_TRUE(st);
    // The mark an engine leaves when it opens a database, here with another account's id.
    ASSERT_TRUE((*st)->PutValue(bg, "cloud.account_id", "acct-bob"));
    (void)(*st)->Close();  // a test store: nothing to keep
  }
  Backend b("acct-ada", old.path());
  auto h = b.server().LegacyHandler(bg, "acct-ada");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "database belongs to another account");
  // An empty folder is refused and not filled with a new database, so a mistyped path shows up as
  // an error and does not pass for a server that lost its data.
  testkit::TempDir empty;
  Backend none("acct-ada", empty.path());
  auto missing = none.server().LegacyHandler(bg, "acct-ada");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "adoption requires an existing database");
}

TEST(Profiles, OnlyOnLoopback) {
  std::string lines;
  // The logger may be called from the listener's threads as well as from this one.
  std::mutex mu;
  base::Logger log([&](std::string_view l) {
    std::lock_guard g(mu);
    lines += l;
  });
  // A refusal gives a null pointer and a log line. The private address in the next line is refused
  // too, although the adoption listener would accept it.
  EXPECT_EQ(Profiles::serve("0.0.0.0:0", log), nullptr);
  EXPECT_EQ(Profiles::serve("192.168.1.5:0", log), nullptr);
  EXPECT_NE(lines.find("msg=\"profiles not served\" at=0.0.0.0:0"), std::string::npos) << lines;
  auto p = Profiles::serve("127.0.0.1:0", log);
  ASSERT_NE(p, nullptr);
  http::Client hc;
  http::ClientRequest req;
  // The listener was given port 0, so the system chose the port and address() tells which.
  req.url = "http://" + p->address() + "/debug/pprof/";
  auto res = hc.send(bg, std::move(req));
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->status, 200);
}

}  // namespace
}  // namespace tarvo::cloud
