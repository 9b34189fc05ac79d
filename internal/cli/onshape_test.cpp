// Onshape addresses and parts on the command line, the onshape command's text, and the
// registry command, against a small Onshape and settings service in this process that
// answers what each case sets and keeps what it was asked.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/text.h"
#include "internal/cli/onshapedocs.h"
#include "internal/cli/shell.h"
#include "internal/cli/utc_test.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.onshape_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo::cli {
namespace {

using connect::Request;
using connect::Response;

// 2026-03-07 21:05:00 UTC.
constexpr int64_t kNow = 1772917500000;
// Milliseconds, the unit of kNow.
constexpr int64_t kMin = 60'000;

// The ids have 24 lowercase hex digits, the shape isOnshapeAddress accepts for a bare id.
const std::string kDoc = "0123456789abcdef01234567";
const std::string kWorkspace = "aaaaaaaaaaaaaaaaaaaaaaaa";
// A link to the workspace as a whole; a case that needs an element adds "/e/" and an id.
const std::string kLink = "https://cad.onshape.com/documents/" + kDoc + "/w/" + kWorkspace;

v1::OnshapeBranch branch(v1::BranchKind kind, std::string id, std::string name) {
  v1::OnshapeBranch b;
  b.set_kind(kind);
  b.set_id(std::move(id));
  b.set_name(std::move(name));
  return b;
}
v1::OnshapeElement element(std::string id, std::string name, v1::ElementType type) {
  v1::OnshapeElement e;
  e.set_id(std::move(id));
  e.set_name(std::move(name));
  e.set_type(type);
  return e;
}
// All three arguments are texts, so a swap would compile: the element's name comes first and the
// part's id last. The count of 1 keeps the ×N mark out of the printed line.
v1::OnshapePart part(std::string element, std::string name, std::string id) {
  v1::OnshapePart p;
  p.set_element_name(std::move(element));
  p.set_name(std::move(name));
  p.set_part_id(std::move(id));
  p.set_count(1);
  return p;
}

// Answers as each case sets; keeps every request.
struct FakeOnshape : tarvov1connect::UnimplementedOnshapeServiceHandler {
  // The handlers run on the server's side while the test waits in a call, so each one locks before
  // it reads an answer or keeps a request.
  std::mutex mu;
  v1::GetDocumentResponse doc;
  v1::ListElementsResponse elements;
  // Parts set under an element id are answered only for that element, which lets a case give two
  // studios different parts.
  std::map<std::string, std::vector<v1::OnshapePart>> parts;  // by element id
  v1::ListDocumentsResponse docs;
  v1::WarmOnshapeResponse warmed;
  // Kept in the order of arrival, so a case can check which calls were made and which came first.
  std::vector<std::string> asked;  // procedure names
  v1::ListElementsRequest elementsAsked;
  std::vector<v1::ListPartsRequest> partsAsked;
  v1::ListDocumentsRequest docsAsked;
  v1::WarmOnshapeRequest warmAsked;

  base::Result<Response<v1::GetDocumentResponse>> GetDocument(const base::Context&,
                                                              const Request<v1::GetDocumentRequest>& r) override {
    std::lock_guard g(mu);
    // The address is kept along with the procedure's name, so a case can see that the link reached
    // the service whole.
    asked.push_back("GetDocument " + r.msg.document());
    return Response<v1::GetDocumentResponse>(doc);
  }
  base::Result<Response<v1::ListElementsResponse>> ListElements(const base::Context&,
                                                                const Request<v1::ListElementsRequest>& r) override {
    std::lock_guard g(mu);
    asked.push_back("ListElements");
    elementsAsked = r.msg;
    return Response<v1::ListElementsResponse>(elements);
  }
  base::Result<Response<v1::ListPartsResponse>> ListParts(const base::Context&,
                                                          const Request<v1::ListPartsRequest>& r) override {
    std::lock_guard g(mu);
    asked.push_back("ListParts");
    partsAsked.push_back(r.msg);
    v1::ListPartsResponse res;
    // An element without an entry gets an empty one here, so a studio that a case says nothing
    // about answers with no parts rather than an error.
    for (const auto& p : parts[r.msg.element_id()]) *res.add_parts() = p;
    return Response<v1::ListPartsResponse>(std::move(res));
  }
  base::Result<Response<v1::ListDocumentsResponse>> ListDocuments(const base::Context&,
                                                                  const Request<v1::ListDocumentsRequest>& r) override {
    std::lock_guard g(mu);
    asked.push_back("ListDocuments");
    docsAsked = r.msg;
    return Response<v1::ListDocumentsResponse>(docs);
  }
  base::Result<Response<v1::WarmOnshapeResponse>> WarmOnshape(const base::Context&,
                                                              const Request<v1::WarmOnshapeRequest>& r) override {
    std::lock_guard g(mu);
    asked.push_back("WarmOnshape");
    warmAsked = r.msg;
    return Response<v1::WarmOnshapeResponse>(warmed);
  }
};

// GetSettings and CheckRegistry answer what the case put in. SetRegistry does not change the
// stored settings: a case that wants to see a new state in GetSettings has to set it itself.
struct FakeSettings : tarvov1connect::UnimplementedSettingsServiceHandler {
  std::mutex mu;
  v1::GetSettingsResponse settings;
  v1::CheckRegistryResponse checked;
  std::vector<v1::SetRegistryRequest> sets;
  std::vector<v1::CheckRegistryRequest> checks;

  base::Result<Response<v1::GetSettingsResponse>> GetSettings(const base::Context&,
                                                              const Request<v1::GetSettingsRequest>&) override {
    std::lock_guard g(mu);
    return Response<v1::GetSettingsResponse>(settings);
  }
  base::Result<Response<v1::SetRegistryResponse>> SetRegistry(const base::Context&,
                                                              const Request<v1::SetRegistryRequest>& r) override {
    std::lock_guard g(mu);
    sets.push_back(r.msg);
    v1::SetRegistryResponse res;
    res.mutable_registry()->set_url(r.msg.url());
    // A key that is present but empty means removal, so the answer has a key only if one was sent
    // with something in it. Leaving the key out also answers false here, as the fake keeps no
    // earlier one.
    res.mutable_registry()->set_has_key(r.msg.has_key() && !r.msg.key().empty());
    return Response<v1::SetRegistryResponse>(std::move(res));
  }
  base::Result<Response<v1::CheckRegistryResponse>> CheckRegistry(const base::Context&,
                                                                  const Request<v1::CheckRegistryRequest>& r) override {
    std::lock_guard g(mu);
    checks.push_back(r.msg);
    return Response<v1::CheckRegistryResponse>(checked);
  }
};

// The two services on loopback, a client of them on a fake clock, and what it printed.
struct Served {
  texttest::Utc utc;
  // Declared ahead of the client, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the client.
  base::FakeClock clock{kNow};
  // Shared with the handler in the mux, so a case can set answers and read requests while the
  // server holds the same object.
  std::shared_ptr<FakeOnshape> onshape = std::make_shared<FakeOnshape>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  http::Mux mux;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<Client> c;
  base::Context ctx = base::Context::background();
  // Both are written by the memory stream the client prints to, and hold its text only once the
  // stream has been flushed or closed.
  char* buf = nullptr;
  size_t len = 0;

  Served() {
    // The loop variable is a copy of each pair, so moving the handler out of it takes nothing the
    // list still needs.
    for (auto h : {tarvov1connect::NewOnshapeServiceHandler(onshape), tarvov1connect::NewSettingsServiceHandler(settings)}) {
      mux.handle(h.first, std::move(h.second));
    }
    // Port 0 lets the system pick a free one, so tests can run side by side; the client's address
    // is read from the server afterwards.
    auto s = http::Server::listen("127.0.0.1:0", mux);
    // A constructor cannot use ASSERT_TRUE, which returns from the function it stands in, so a
    // failed listen is only reported here.
    EXPECT_TRUE(s) << s.error().text();
    server = std::move(*s);
    const std::string url = "http://" + server->address();
    c = clientOf(Connection{url, "secret-token", hop::Via{false, true, url}}, "test", "");
    // With the clock fixed at kNow, a text such as the age of a document comes out the same on
    // every run.
    c->clock = &clock;
    c->out = open_memstream(&buf, &len);

    // A document with a workspace, two branches named main, and a version.
    auto& d = onshape->doc;
    d.mutable_document()->set_id(kDoc);
    d.mutable_document()->set_name("Machine");
    d.mutable_document()->set_default_workspace_id(kWorkspace);
    *d.add_branches() = branch(v1::BRANCH_KIND_WORKSPACE, kWorkspace, "Main");
    *d.add_branches() = branch(v1::BRANCH_KIND_VERSION, "v1", "main");
    *d.add_branches() = branch(v1::BRANCH_KIND_VERSION, "v2", "V2");
    // One element of each sort: two part studios, an assembly and one without a type. A choice
    // that names no element must come down to Pieces and Sizes.
    for (auto e : {element("e1", "Pieces", v1::ELEMENT_TYPE_PART_STUDIO), element("e2", "Machine", v1::ELEMENT_TYPE_ASSEMBLY),
                   element("e3", "Drawing", v1::ELEMENT_TYPE_UNSPECIFIED), element("e4", "Sizes", v1::ELEMENT_TYPE_PART_STUDIO)}) {
      *onshape->elements.add_elements() = e;
    }
  }
  // The order matters: the server stops before anything it might use goes away, and the stream is
  // closed before its buffer is freed, since closing still writes to the buffer. The buffer of
  // open_memstream belongs to the caller, hence the free.
  ~Served() {
    server->shutdown();
    std::fclose(c->out);
    std::free(buf);
  }
  // Gives what was printed since the last call, so several commands in one test can each be
  // checked alone.
  std::string text() {
    return texttest::takeText(*c, buf, len);
  }
  // Empties the list as it hands it over, so the next check sees only the calls made after this
  // one.
  std::vector<std::string> asked() {
    std::lock_guard g(onshape->mu);
    auto out = onshape->asked;
    onshape->asked.clear();
    return out;
  }
};

std::vector<std::string> names(const std::vector<v1::OnshapeElement>& els) {
  std::vector<std::string> out;
  for (const auto& e : els) out.push_back(e.name());
  return out;
}

// The word decides whether an argument is taken for Onshape or for something else, so both near
// misses and plain file names are tried. An id one digit short or in capitals is none.
TEST(IsOnshapeAddress, AddressesAndBareIdsButNotOtherShapes) {
  const struct {
    std::string word;
    bool is;
  } cases[] = {
      {kDoc, true},
      {" " + kDoc + "\n", true},  // trimmed
      {kLink, true},
      {kLink + "/e/bbbbbbbbbbbbbbbbbbbbbbbb", true},
      {"https://cad.onshape.com/documents/" + kDoc, true},
      {"/documents/" + kDoc, false},  // read by the link parser, but a path on this computer
      {"0123456789ABCDEF01234567", false},  // not an Onshape id
      {"0123456789abcdef0123456", false},
      {"bracket.stl", false},
      {"https://example.com/bracket.stl", false},
      {"", false},
  };
  // The quotes make blanks and line feeds in a failing word visible.
  for (const auto& k : cases) EXPECT_EQ(isOnshapeAddress(k.word), k.is) << base::quote(k.word);
}

// The list is built to collide: one id in two studios, one name on two ids, and a part named like
// another part's id.
TEST(PickOnshapePart, IdsBeforeNamesAndAmbiguityNamed) {
  const std::vector<v1::OnshapePart> parts = {
      part("Pieces", "Bracket", "JHD"), part("Sizes", "Bracket", "JHD"), part("Pieces", "Ball", "JLD"),
      part("Pieces", "Ball", "JMD"),    part("Pieces", "Block", "JND"),  part("Pieces", "JND", "JXD"),
  };
  // A case has one of three outcomes: a part, an error for words that fit more than one part, or
  // neither of them when nothing fits.
  const struct {
    std::string words;
    std::string id, err;  // id "" and err "": none
  } cases[] = {
      {"JMD", "JMD", ""},
      {"bLoCk", "JND", ""},
      {"JND", "JND", ""},  // an id comes before a name
      {"jnd", "JXD", ""},  // ids are exact: the name in any case
      {"JHD", "", "\"JHD\" is 2 parts (Pieces [JHD], Sizes [JHD]): name one by its Onshape part id, or its part studio "
                  "with --element"},
      {"ball", "", "\"ball\" is 2 parts (Pieces [JLD], Pieces [JMD]): name one by its Onshape part id, or its part "
                   "studio with --element"},
      {"Wheel", "", ""},
  };
  for (const auto& k : cases) {
    // The result holds an optional: ambiguity is an error, while no match is a success without a
    // part, which leaves the words for the caller to deal with.
    auto got = pickOnshapePart(parts, k.words);
    if (!k.err.empty()) {
      ASSERT_FALSE(got) << k.words;
      EXPECT_EQ(got.error().text(), k.err);
      continue;
    }
    ASSERT_TRUE(got) << k.words << ": " << got.error().text();
    // For a case without a match this compares two empty texts, so finding some part by mistake
    // fails it.
    EXPECT_EQ(got->has_value() ? (*got)->part_id() : "", k.id) << k.words;
  }
}

// A part without a microversion is pinned by the branch of the place. One with its own
// microversion takes nothing from the branch: the pinned part is asked for at version v2 but must
// come out with its own v7 and m7.
TEST(OnshapeRef, TheBranchStateOrThePartsOwnMicroversion) {
  OnshapePlace ws;
  ws.document.set_id(kDoc);
  ws.document.set_name("Machine");
  ws.branch = branch(v1::BRANCH_KIND_WORKSPACE, kWorkspace, "Main");
  // Same document, other branch, so any difference between the two places comes from the kind of
  // branch.
  OnshapePlace ver = ws;
  ver.branch = branch(v1::BRANCH_KIND_VERSION, "v2", "V2");

  v1::OnshapePart plain = part("Pieces", "Wheel", "JCD");
  plain.set_element_id("e1");
  plain.set_configuration("List_size=M");
  v1::OnshapePart own = plain;  // listed from an assembly: its document's state is known
  own.set_document_id(kDoc);
  own.set_microversion("m1");
  // Only the document is set, with no microversion. The branch at hand says nothing about another
  // document's state, so this one has to be refused.
  v1::OnshapePart derived = part("Pieces", "Bracket", "JHD");
  derived.set_document_id("ffffffffffffffffffffffff");
  derived.set_document_name("Brackets");
  v1::OnshapePart pinned = derived;
  pinned.set_microversion("m7");
  pinned.set_version_id("v7");

  // The place and the part are references to the locals above, which have to stay alive and
  // unchanged while the cases run.
  const struct {
    std::string name;
    const OnshapePlace& place;
    const v1::OnshapePart& part;
    std::string document, workspace, version, versionName, microversion, err;
  } cases[] = {
      {"at a workspace", ws, plain, "Machine", kWorkspace, "", "", "", ""},
      {"at a version", ver, plain, "Machine", "", "v2", "V2", "", ""},
      {"its own microversion", ws, own, "Machine", "", "", "", "m1", ""},
      {"another document at a microversion", ver, pinned, "Brackets", "", "v7", "", "m7", ""},
      {"another document, no microversion", ws, derived, "", "", "", "", "",
       "Bracket comes from another document, whose version is not known"},
  };
  for (const auto& k : cases) {
    auto got = onshapeRef(k.place, k.part);
    if (!k.err.empty()) {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().text(), k.err) << k.name;
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().text();
    EXPECT_EQ(got->document_name(), k.document) << k.name;
    // A part that names no document belongs to the one of the place.
    EXPECT_EQ(got->document_id(), k.part.document_id().empty() ? kDoc : k.part.document_id()) << k.name;
    EXPECT_EQ(got->workspace_id(), k.workspace) << k.name;
    // The workspace's name must come and go with its id, so a reference pinned otherwise carries
    // neither.
    EXPECT_EQ(got->workspace_name(), k.workspace.empty() ? "" : "Main") << k.name;
    EXPECT_EQ(got->version_id(), k.version) << k.name;
    EXPECT_EQ(got->version_name(), k.versionName) << k.name;
    EXPECT_EQ(got->microversion(), k.microversion) << k.name;
    EXPECT_EQ(got->part_id(), k.part.part_id()) << k.name;
    EXPECT_EQ(got->part_name(), k.part.name()) << k.name;
    EXPECT_EQ(got->element_id(), k.part.element_id()) << k.name;
    EXPECT_EQ(got->configuration(), k.part.configuration()) << k.name;
  }
}

// Covers who wins when several choices are given: a flag comes before the link, and the link
// before the default workspace or the full set of part studios.
TEST(OpenDocument, TheBranchAndTheElementsChosen) {
  // The fields linkedBranch and linkedElement are what the fake service reports for the link, not
  // what the link's text says; branch and elements are what openDocument should pick.
  const struct {
    std::string name;
    std::vector<std::string> flags;
    std::string linkedBranch, linkedElement, defaultWorkspace = kWorkspace;
    std::string branch;
    std::vector<std::string> elements;
    std::string err;
  } cases[] = {
      {"the default workspace, every part studio", {}, "", "", kWorkspace, kWorkspace, {"Pieces", "Sizes"}, ""},
      {"what the link names", {}, "v2", "e2", kWorkspace, "v2", {"Machine"}, ""},
      {"--branch over the link, any case, the later of two", {"--branch", "MAIN"}, "v2", "", kWorkspace, "v1",
       {"Pieces", "Sizes"}, ""},
      {"--element by name in any case over the link", {"--element", "pIECES"}, "", "e2", kWorkspace, kWorkspace,
       {"Pieces"}, ""},
      {"--element by its exact id names an assembly", {"--element", "e2"}, "", "", kWorkspace, kWorkspace, {"Machine"}, ""},
      {"an id is exact", {"--element", "E2"}, "", "", kWorkspace, "", {}, "no part studio or assembly matches"},
      {"no such branch", {"--branch", "V3"}, "", "", kWorkspace, "", {}, "no branch or version \"V3\""},
      {"nothing to read", {}, "", "", "cccccccccccccccccccccccc", "", {}, "the document has no branch to read"},
  };
  for (const auto& k : cases) {
    // A fresh service for each case, because the case changes the document and a linked branch
    // left over would steer the next one.
    Served s;
    auto& d = s.onshape->doc;
    d.mutable_document()->set_default_workspace_id(k.defaultWorkspace);
    // An empty linkedBranch equals no branch's id, so the field stays unset, as for a link that
    // names none. "MAIN" fits both the workspace Main and version v1, and the case expects v1, the
    // later in the list.
    for (const auto& b : d.branches()) {
      if (b.id() == k.linkedBranch) *d.mutable_linked_branch() = b;
    }
    d.set_linked_element_id(k.linkedElement);
    // Parsed the way a typed command is, so the flags reach openDocument through the real parser.
    std::vector<std::string> words{"parts", kLink};
    words.insert(words.end(), k.flags.begin(), k.flags.end());
    auto got = openDocument(*s.c, s.ctx, kLink, parse(words));
    if (!k.err.empty()) {
      // Three errors are expected: an element id in the wrong case, a branch that does not exist,
      // and a default workspace that is not among the branches while the link names none either.
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().text(), k.err) << k.name;
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().text();
    EXPECT_EQ(got->branch.id(), k.branch) << k.name;
    // The order counts as well: the elements come back as the service listed them.
    EXPECT_EQ(names(got->elements), k.elements) << k.name;
    // The elements are listed at the branch chosen.
    EXPECT_EQ(s.onshape->elementsAsked.document_id(), kDoc) << k.name;
    EXPECT_EQ(s.onshape->elementsAsked.branch().id(), k.branch) << k.name;
    // Exactly these two calls, in this order: the branch is known only from the document, and the
    // elements are asked for at that branch.
    EXPECT_EQ(s.asked(), (std::vector<std::string>{"GetDocument " + kLink, "ListElements"})) << k.name;
  }

  // What is no address is refused before anything is asked.
  Served s;
  auto got = openDocument(*s.c, s.ctx, "bracket", parse({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "\"bracket\" is not an Onshape link or document id");
  EXPECT_TRUE(s.asked().empty());
}

// One service can serve all the cases because none of them is meant to reach it, which the checks
// after the loop confirm.
TEST(OnshapeCommand, TheWordsItTakes) {
  Served s;
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{}, "onshape docs or parts"},
      {{"frob"}, "no onshape command \"frob\""},
      {{"Docs"}, "no onshape command \"Docs\""},
      {{"parts"}, "say which document (a link or an id)"},
      {{"warm"}, "say which document (a link or an id)"},
      {{"parts", "bracket.stl"}, "\"bracket.stl\" is not an Onshape link or document id"},
  };
  for (const auto& k : cases) {
    auto st = onshapeCmd(*s.c, s.ctx, parse(k.words));
    ASSERT_FALSE(st) << fmt::format("{}", fmt::join(k.words, " "));
    EXPECT_EQ(st.error().text(), k.err);
  }
  // Every refusal comes before the first request, and its words travel in the returned error, not
  // in the printed output.
  EXPECT_TRUE(s.asked().empty());
  EXPECT_EQ(s.text(), "");
}

TEST(OnshapeCommand, PartsOfEveryStudioAsOneAnswer) {
  Served s;
  // The element name is left empty on purpose: the printed line must then show the name of the
  // studio that was asked, Pieces. The rod has a name of its own, which must stay.
  v1::OnshapePart wheel = part("", "Wheel", "JCD");
  wheel.set_count(3);
  // The id is longer than what is shown: the line has only its first eight characters, 0a1b2c3d.
  wheel.set_entry_id("0a1b2c3d4e5f60718293a4b5");
  v1::OnshapePart rod = part("Rods (derived)", "Rod", "JTD");
  s.onshape->parts["e1"] = {part("", "Plate", "JAD"), wheel};
  s.onshape->parts["e4"] = {rod};

  ASSERT_TRUE(onshapeCmd(*s.c, s.ctx, parse({"parts", kLink})));
  EXPECT_EQ(s.text(),
            "Machine, Main\n"
            "  Pieces                       Plate  [JAD]\n"
            "  Pieces                       Wheel ×3  [JCD]  (in the library: 0a1b2c3d)\n"
            "  Rods (derived)               Rod  [JTD]\n"
            "Put parts on a bed: tarvo bed new " + kLink + " --part NAME|ID [--part NAME|ID]...\n");
  // Two requests for four elements: the assembly and the element without a type are not read
  // unless they are named.
  ASSERT_EQ(s.onshape->partsAsked.size(), 2u);
  for (const auto& r : s.onshape->partsAsked) {
    EXPECT_EQ(r.document_id(), kDoc);
    EXPECT_EQ(r.branch().id(), kWorkspace);
    EXPECT_EQ(r.element_type(), v1::ELEMENT_TYPE_PART_STUDIO);
    // The listing command leaves this request field unset.
    EXPECT_FALSE(r.copies());
  }

  // --json: one ListPartsResponse holding the parts of both studios.
  s.c->json = true;
  ASSERT_TRUE(onshapeCmd(*s.c, s.ctx, parse({"parts", kLink})));
  v1::ListPartsResponse shown;
  ASSERT_TRUE(wire::fromJson(s.text(), shown));
  // Two parts from Pieces and one from Sizes, joined in the order of the elements, so the last one
  // is the rod.
  ASSERT_EQ(shown.parts_size(), 3);
  // The filled-in name has to be in the JSON too, not only in the text.
  EXPECT_EQ(shown.parts(0).element_name(), "Pieces");
  EXPECT_EQ(shown.parts(2).part_id(), "JTD");
  EXPECT_EQ(shown.filters_size(), 0);

  // A document without parts has no hint to put them on a bed.
  s.c->json = false;
  // With no entries left the fake answers every element with an empty list.
  s.onshape->parts.clear();
  // Also shows that a bare id works as the address and that an element is found by name in any
  // case; "machine" is the assembly here.
  ASSERT_TRUE(onshapeCmd(*s.c, s.ctx, parse({"parts", kDoc, "--element", "machine"})));
  EXPECT_EQ(s.text(), "Machine, Main\n");
  // The earlier requests are still in the list, so only the last one belongs to this command.
  EXPECT_EQ(s.onshape->partsAsked.back().element_type(), v1::ELEMENT_TYPE_ASSEMBLY);
}

TEST(OnshapeCommand, DocumentsAndLoadingAhead) {
  Served s;
  auto* d = s.onshape->docs.add_documents();
  d->set_id(kDoc);
  d->set_name("Machine");
  // Five minutes before the fake clock, that is 5 × 60,000 = 300,000 ms.
  d->set_modified_at(kNow - 5 * kMin);
  ASSERT_TRUE(onshapeCmd(*s.c, s.ctx, parse({"docs", "machine", "parts"})));
  EXPECT_EQ(s.onshape->docsAsked.query(), "machine parts");
  // The expected line is built with the same pad and ago helpers the command's output relies on,
  // so this checks the layout of the line and not the wording of an age.
  EXPECT_EQ(s.text(), kDoc + "  " + pad("Machine", 50) + "  changed " + ago(kNow - 5 * kMin, kNow) + "\n");

  // The lines to print come from the service; the command only indents them.
  s.onshape->warmed.add_said("Pieces (part studio) at Main: its parts");
  s.onshape->warmed.add_said("Sizes (part studio) at Main: its parts");
  ASSERT_TRUE(onshapeCmd(*s.c, s.ctx, parse({"warm", kLink, "--no-exports", "--branch", "v2"})));
  EXPECT_EQ(s.text(),
            "Loading ahead in Machine, behind anything else asked of Onshape:\n"
            "  Pieces (part studio) at Main: its parts\n"
            "  Sizes (part studio) at Main: its parts\n"
            "Opened in tarvo once it is done, it comes at once. tarvo's top bar shows it while it loads.\n");
  const auto& w = s.onshape->warmAsked;
  EXPECT_EQ(w.document_id(), kDoc);
  EXPECT_EQ(w.branch().id(), "v2");
  // Neither the link nor a flag names an element, so both part studios are sent, and the assembly
  // is not.
  EXPECT_EQ(w.elements_size(), 2);
  EXPECT_TRUE(w.no_exports());
  // A flag that was not typed has to arrive as false.
  EXPECT_FALSE(w.all());
}

// The settings are filled in step by step, from no registry to one that answered and then failed,
// and the text must grow with them.
TEST(RegistryCommand, WhereTheRegistryIsAndHowAskingWent) {
  Served s;
  // Runs the command with no words and takes what it printed. It returns a value, so it cannot use
  // ASSERT_TRUE, which returns nothing.
  auto text = [&] {
    EXPECT_TRUE(registryCmd(*s.c, s.ctx, parse({})));
    return s.text();
  };
  EXPECT_EQ(text(), "No part registry is set: tarvo registry set URL --key-file F\n");
  // Points into the fake's answer, so each change below shows in the next call. No request is
  // under way while the test changes it.
  auto* r = s.settings->settings.mutable_registry();
  r->set_url("https://parts.example/ask");
  EXPECT_EQ(text(), "Asks https://parts.example/ask, with no key.\n");
  r->set_has_key(true);
  r->set_answered_at(kNow - 5 * kMin);
  r->set_error("the registry answered 500");
  EXPECT_EQ(text(), "Asks https://parts.example/ask, with a key.\n  answered " + ago(kNow - 5 * kMin, kNow) +
                        "\n  last time: the registry answered 500\n");

  // A check of one part sends its library id.
  auto entries = std::make_shared<v1::ListEntriesResponse>();
  auto* e = entries->add_entries();
  e->set_id("e1000000000000000000000a");
  e->set_name("bracket.stl");
  e->set_path("Parts/bracket.stl");
  // There is no library service in this process, so the client gets its list of entries directly
  // and can find "bracket" in it.
  s.c->entries = entries;
  s.settings->checked.set_asked(3);
  s.settings->checked.set_known(2);
  *s.settings->checked.mutable_registry() = *r;
  // The state is copied from above and then stripped of its error and time, so only one line about
  // the registry is expected after the counts.
  s.settings->checked.mutable_registry()->clear_error();
  s.settings->checked.mutable_registry()->clear_answered_at();
  ASSERT_TRUE(registryCmd(*s.c, s.ctx, parse({"check", "bracket"})));
  EXPECT_EQ(s.text(),
            "Asked about 3 states of parts; it knows 2 of them as versions.\n"
            "Asks https://parts.example/ask, with a key.\n");
  ASSERT_EQ(s.settings->checks.size(), 1u);
  EXPECT_EQ(s.settings->checks[0].entry_id(), "e1000000000000000000000a");
  ASSERT_TRUE(registryCmd(*s.c, s.ctx, parse({"check"})));
  // Without a part the id is empty; the earlier check is still the first in the list, hence
  // back().
  EXPECT_EQ(s.settings->checks.back().entry_id(), "");

  const struct {
    std::vector<std::string> words;
    std::string err;
  } refused[] = {
      {{"set"}, "say which URL"},
      {{"on"}, "tarvo registry takes set, off or check, not \"on\""},
  };
  for (const auto& k : refused) {
    auto st = registryCmd(*s.c, s.ctx, parse(k.words));
    ASSERT_FALSE(st) << k.words[0];
    EXPECT_EQ(st.error().text(), k.err);
  }
  // Neither the missing URL nor the unknown word may change what the server has stored.
  EXPECT_TRUE(s.settings->sets.empty());
}

// Follows the key from the file to the request: blanks around it go, a file without a key stops
// the command, and the key itself must not show up in any output.
TEST(RegistryCommand, TheKeyFileAndOff) {
  testkit::TempDir dir;
  const std::string key = "rk-5c1e7d0a9b3f";
  const struct {
    std::string name;
    std::optional<std::string> file;  // none: no --key-file
    std::optional<std::string> sent;  // none: no key sent, the stored one stays
  } cases[] = {
      {"a key and its line feed", key + "\n", key},
      {"blanks at both ends", " \t" + key + " \r\n", key},
      {"no key file keeps the stored key", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    // A fresh service for each case, so the request checked is the first and only one.
    Served s;
    std::vector<std::string> words{"set", "https://parts.example/ask"};
    if (k.file) {
      // The cases share one file name, and each case with a key writes its content over the last.
      testkit::writeFile(dir / "key", *k.file);
      words.insert(words.end(), {"--key-file", (dir / "key").string()});
    }
    ASSERT_TRUE(registryCmd(*s.c, s.ctx, parse(words))) << k.name;
    ASSERT_EQ(s.settings->sets.size(), 1u) << k.name;
    const auto& sent = s.settings->sets[0];
    EXPECT_EQ(sent.url(), "https://parts.example/ask") << k.name;
    // Whether the field is present is checked apart from its value, since the two say different
    // things: absent keeps the stored key, empty removes it.
    EXPECT_EQ(sent.has_key(), k.sent.has_value()) << k.name;
    if (k.sent) {
      EXPECT_EQ(sent.key(), *k.sent) << k.name;
    }
    const std::string out = s.text();
    // Cut off before "a key" or "no key", as that part differs between the cases.
    EXPECT_TRUE(out.starts_with("Asks https://parts.example/ask, with ")) << out;
    // The printed text may say that there is a key, but never which one.
    EXPECT_EQ(out.find(key), std::string::npos) << k.name;
  }

  // A key file that cannot be read, or holds no key (an empty file is a key gone
  // astray, not a wish to remove the stored one), ends it; nothing is sent.
  const std::string none = (dir / "none").string(), blank = (dir / "blank").string();
  testkit::writeFile(blank, " \n\t\n");
  const std::string emptyWords =
      " is empty: put the registry's key in it, or leave --key-file out to keep the key the server has (tarvo "
      "registry off removes it)";
  // Three ways for a file to give no key: it is missing, it holds only blanks, or it is a folder.
  // Each has words of its own that name the path.
  const std::pair<std::string, std::string> unread[] = {
      {none, "--key-file: there is no file " + none},
      {blank, "--key-file " + blank + emptyWords},
      {dir.path().string(), "--key-file: " + dir.path().string() + " is a folder, not a file"},
  };
  for (const auto& [file, err] : unread) {
    Served refused;
    auto st = registryCmd(*refused.c, refused.ctx, parse({"set", "https://parts.example/ask", "--key-file", file}));
    ASSERT_FALSE(st) << file;
    EXPECT_EQ(st.error().text(), err);
    // The error has to come before the request: if the URL went out first, the registry would be
    // changed although the command failed.
    EXPECT_TRUE(refused.settings->sets.empty()) << file;
  }
  Served s;

  // Off: no address, and the key present and empty so that it goes too.
  ASSERT_TRUE(registryCmd(*s.c, s.ctx, parse({"off"})));
  ASSERT_EQ(s.settings->sets.size(), 1u);
  EXPECT_EQ(s.settings->sets[0].url(), "");
  // Presence is the point here: an absent key would leave the stored one in place, as in the case
  // without a key file.
  EXPECT_TRUE(s.settings->sets[0].has_key());
  EXPECT_EQ(s.settings->sets[0].key(), "");
  // The fake answers with the empty URL it was sent, so the text is the same as for a registry
  // that was never set.
  EXPECT_EQ(s.text(), "No part registry is set: tarvo registry set URL --key-file F\n");

  // --json: the answer's settings, never the key.
  s.c->json = true;
  // Written anew, because the loop left the key with blanks around it in this file.
  testkit::writeFile(dir / "key", key + "\n");
  ASSERT_TRUE(registryCmd(*s.c, s.ctx, parse({"set", "https://parts.example/ask", "--key-file", (dir / "key").string()})));
  v1::SetRegistryResponse shown;
  const std::string out = s.text();
  // The whole output has to parse as one message, so a line of text printed next to the JSON would
  // fail here.
  ASSERT_TRUE(wire::fromJson(out, shown)) << out;
  EXPECT_TRUE(shown.registry().has_key());
  // Searches the raw output rather than the parsed message, so a key in any field or stray line
  // would be found.
  EXPECT_EQ(out.find(key), std::string::npos);
}

}  // namespace
}  // namespace tarvo::cli
