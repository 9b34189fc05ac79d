// The schema's generated bindings: every procedure routed to its own operation,
// paths as the schema names them, and the read limits of the two mounting sides.
#include <atomic>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "tarvo/v1/tarvov1connect/account.connect.h"
#include "tarvo/v1/tarvov1connect/clients.connect.h"
#include "tarvo/v1/tarvov1connect/stats.connect.h"
#include "tarvo/v1/tarvov1connect/tags.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::tarvov1connect {
namespace {

using base::Context;
using connect::Request;

// One client pointer per service that has a generated client here: 17 of the 18 in kServices, with
// WatchService left out. CALL and STREAM reach a field by pasting the service name after "s.", so
// each field must be spelled exactly like its service in the schema. The same spelling ends up in
// the recorded procedure name.
struct Stubs {
  std::shared_ptr<PrinterServiceClient> PrinterService;
  std::shared_ptr<QueueServiceClient> QueueService;
  std::shared_ptr<HistoryServiceClient> HistoryService;
  std::shared_ptr<LibraryServiceClient> LibraryService;
  std::shared_ptr<BedServiceClient> BedService;
  std::shared_ptr<FolderServiceClient> FolderService;
  std::shared_ptr<OnshapeServiceClient> OnshapeService;
  std::shared_ptr<TaskServiceClient> TaskService;
  std::shared_ptr<SliceServiceClient> SliceService;
  std::shared_ptr<SettingsServiceClient> SettingsService;
  std::shared_ptr<NotificationServiceClient> NotificationService;
  std::shared_ptr<PairServiceClient> PairService;
  std::shared_ptr<AgentServiceClient> AgentService;
  std::shared_ptr<StatsServiceClient> StatsService;
  std::shared_ptr<TagServiceClient> TagService;
  std::shared_ptr<ClientServiceClient> ClientService;
  std::shared_ptr<CloudAccountServiceClient> CloudAccountService;
};

// Builds all the stubs over one shared HTTP client and one base URL. A field missed here would
// stay a null shared_ptr, and the first CALL through it would dereference null.
Stubs makeStubs(const std::shared_ptr<http::Client>& hc, const std::string& base) {
  Stubs s;
  s.PrinterService = NewPrinterServiceClient(hc, base);
  s.QueueService = NewQueueServiceClient(hc, base);
  s.HistoryService = NewHistoryServiceClient(hc, base);
  s.LibraryService = NewLibraryServiceClient(hc, base);
  s.BedService = NewBedServiceClient(hc, base);
  s.FolderService = NewFolderServiceClient(hc, base);
  s.OnshapeService = NewOnshapeServiceClient(hc, base);
  s.TaskService = NewTaskServiceClient(hc, base);
  s.SliceService = NewSliceServiceClient(hc, base);
  s.SettingsService = NewSettingsServiceClient(hc, base);
  s.NotificationService = NewNotificationServiceClient(hc, base);
  s.PairService = NewPairServiceClient(hc, base);
  s.AgentService = NewAgentServiceClient(hc, base);
  s.StatsService = NewStatsServiceClient(hc, base);
  s.TagService = NewTagServiceClient(hc, base);
  s.ClientService = NewClientServiceClient(hc, base);
  s.CloudAccountService = NewCloudAccountServiceClient(hc, base);
  return s;
}

// Procedure (as "tarvo.v1.Service.Method") and what its call came back with.
using Outcomes = std::vector<std::pair<std::string, std::string>>;

// Gives the code name, a colon and the text, for example "unimplemented:
// tarvo.v1.TagService.ListTags is not implemented". The routing test compares this whole string,
// so changing the format means changing the expectation there too.
std::string outcome(const base::Error& e) { return fmt::format("{}: {}", base::codeName(e.code()), e.text()); }

// Expects variables named s (Stubs) and got (Outcomes) in the calling scope. The one token M
// supplies the method, the request type M##Request and the recorded name, so the three cannot
// drift apart. The request type is looked up in tarvo::v1 by method name alone, without the
// service. The do/while (0) makes the expansion a single statement that takes a semicolon.
#define CALL(S, M)                                                                     \
  do {                                                                                 \
    auto r = s.S->M(Context::background(), Request<::tarvo::v1::M##Request>());        \
    got.emplace_back("tarvo.v1." #S "." #M, r ? std::string("no error") : outcome(r.error())); \
  } while (0)

// The streaming counterpart of CALL, needing the same s and got. A failure can show up when the
// stream is opened or only after receive() has returned false, so both places are looked at. A
// false receive() with no err() is a clean end and is recorded as "no error"; a stream that yields
// anything is recorded as "a message", which the routing test would reject.
#define STREAM(S, M)                                                                   \
  do {                                                                                 \
    auto st = s.S->M(Context::background(), Request<::tarvo::v1::M##Request>());       \
    std::string what = "no error";                                                     \
    if (!st) {                                                                         \
      what = outcome(st.error());                                                      \
    } else if ((*st)->receive()) {                                                     \
      what = "a message";                                                              \
    } else if ((*st)->err()) {                                                         \
      what = outcome(*(*st)->err());                                                   \
    }                                                                                  \
    got.emplace_back("tarvo.v1." #S "." #M, what);                                     \
  } while (0)

// The services and their procedures in the schema's order.
const std::vector<std::pair<std::string, std::vector<std::string>>> kServices = {
    {"PrinterService", {"ListPrinters", "SetPlateClear", "ClearErrors", "GetCamera", "SetTray", "ReadTags", "ControlPrint", "RenamePrinter", "CheckControl", "FindPrinters", "AddPrinter", "RemovePrinter", "Jog", "Home", "SetBroken", "ListPrinterEvents", "SetPlateChanger", "LoadPlates", "ListChangerKinds", "ImportChangerKind", "UpdateChangerKind", "ListBuildPlates", "CreateBuildPlate", "UpdateBuildPlate", "RemoveBuildPlate", "SetBuildPlate"}},
    {"WatchService", {"Watch"}},
    {"QueueService", {"ListQueue", "Enqueue", "MoveJob", "CancelJob", "MarkFailed", "HandOff", "Forecast"}},
    {"HistoryService", {"ListJobs", "GetJob", "SetJobNote", "LookupUid", "SearchUids"}},
    {"LibraryService", {"ListEntries", "GetEntry", "AddUpload", "BringParts", "OpenFile", "PreviewFile", "RederiveRevision", "ListFaces", "ListEngravings", "ListSupportFaces", "RemoveEntry", "CheckPartUpdates", "ListPartBeds", "UpdatePart"}},
    {"BedService", {"ListBeds", "GetBed", "CreateBed", "SaveSets", "DeleteBed", "ResliceBed", "CopyBed", "ListBedVersions", "RestoreBedVersion", "ImportProject"}},
    {"FolderService", {"ListFolders", "CreateFolder", "RenameFolder", "Move", "DeleteFolder", "QueueFolder"}},
    {"OnshapeService", {"OnshapeStatus", "ListDocuments", "ListFolder", "GetDocument", "ListElements", "ListParts", "PartStudioView", "AssemblyView", "Thumbnail", "ImportParts", "WarmOnshape"}},
    {"TaskService", {"ListTasks"}},
    {"SliceService", {"ListPresets", "GetSlice"}},
    {"SettingsService", {"GetSettings", "GetHostUpdate", "CheckHostUpdate", "InstallHostUpdate", "SetVision", "SetReach", "SetCheckEvery", "SetViewControls", "SetOnshapeSettings", "SetRegistry", "CheckRegistry", "SetMaterialDefaults", "GetStorage", "MoveStorage", "LocateFile", "ReportTelemetry", "ListTelemetry"}},
    {"NotificationService", {"ListNotifications", "AnswerNotification", "SeeNotifications", "Attend"}},
    {"PairService", {"MakeCode", "Join", "About"}},
    {"AgentService", {"Connect", "ReportPrinters", "ReportCommand", "FinishSlice", "FinishDerive", "FinishTimelapse", "ReportExternalSettings", "FinishOnshape", "ReportFound", "FinishPreset"}},
    {"StatsService", {"GetStats"}},
    {"TagService", {"ListTags", "ChangeTags"}},
    {"ClientService", {"ApproveClientSignIn", "RegisterClient", "ListClients", "HeartbeatClient", "RequestClientUpdate", "RevokeClient"}},
    {"CloudAccountService", {"RevokeCloudCredential", "GetCloudAccount", "BeginCloudSignIn", "PollCloudSignIn"}},
};

// Every procedure through its generated client operation.
void callEvery(const Stubs& s, Outcomes& got) {
  // The list is written out by hand because the macros need literal tokens and cannot loop over
  // kServices. A new procedure needs a line here, an entry in kServices and new totals in the
  // tests; leaving it out here makes the size check in the routing test fail.
  CALL(PrinterService, ListPrinters);
  CALL(PrinterService, SetPlateClear);
  CALL(PrinterService, ClearErrors);
  CALL(PrinterService, GetCamera);
  CALL(PrinterService, SetTray);
  CALL(PrinterService, ReadTags);
  CALL(PrinterService, ControlPrint);
  CALL(PrinterService, RenamePrinter);
  CALL(PrinterService, CheckControl);
  CALL(PrinterService, FindPrinters);
  CALL(PrinterService, AddPrinter);
  CALL(PrinterService, RemovePrinter);
  CALL(PrinterService, Jog);
  CALL(PrinterService, Home);
  CALL(PrinterService, SetBroken);
  CALL(PrinterService, ListPrinterEvents);
  CALL(PrinterService, SetPlateChanger);
  CALL(PrinterService, LoadPlates);
  CALL(PrinterService, ListChangerKinds);
  CALL(PrinterService, ImportChangerKind);
  CALL(PrinterService, UpdateChangerKind);
  CALL(PrinterService, ListBuildPlates);
  CALL(PrinterService, CreateBuildPlate);
  CALL(PrinterService, UpdateBuildPlate);
  CALL(PrinterService, RemoveBuildPlate);
  CALL(PrinterService, SetBuildPlate);
  CALL(QueueService, ListQueue);
  CALL(QueueService, Enqueue);
  CALL(QueueService, MoveJob);
  CALL(QueueService, CancelJob);
  CALL(QueueService, MarkFailed);
  CALL(QueueService, HandOff);
  CALL(QueueService, Forecast);
  CALL(HistoryService, ListJobs);
  CALL(HistoryService, GetJob);
  CALL(HistoryService, SetJobNote);
  CALL(HistoryService, LookupUid);
  CALL(HistoryService, SearchUids);
  CALL(LibraryService, ListEntries);
  CALL(LibraryService, GetEntry);
  CALL(LibraryService, AddUpload);
  CALL(LibraryService, BringParts);
  CALL(LibraryService, OpenFile);
  CALL(LibraryService, PreviewFile);
  CALL(LibraryService, RederiveRevision);
  CALL(LibraryService, ListFaces);
  CALL(LibraryService, ListEngravings);
  CALL(LibraryService, ListSupportFaces);
  CALL(LibraryService, RemoveEntry);
  CALL(LibraryService, CheckPartUpdates);
  CALL(LibraryService, ListPartBeds);
  CALL(LibraryService, UpdatePart);
  CALL(BedService, ListBeds);
  CALL(BedService, GetBed);
  CALL(BedService, CreateBed);
  CALL(BedService, SaveSets);
  CALL(BedService, DeleteBed);
  CALL(BedService, ResliceBed);
  CALL(BedService, CopyBed);
  CALL(BedService, ListBedVersions);
  CALL(BedService, RestoreBedVersion);
  CALL(BedService, ImportProject);
  // FolderService has ListFolders and OnshapeService has ListFolder. The names differ by one
  // letter and use different request types, ListFoldersRequest and ListFolderRequest, so a mix-up
  // in the generated routes would show in the returned procedure name.
  CALL(FolderService, ListFolders);
  CALL(FolderService, CreateFolder);
  CALL(FolderService, RenameFolder);
  CALL(FolderService, Move);
  CALL(FolderService, DeleteFolder);
  CALL(FolderService, QueueFolder);
  CALL(OnshapeService, OnshapeStatus);
  CALL(OnshapeService, ListDocuments);
  CALL(OnshapeService, ListFolder);
  CALL(OnshapeService, GetDocument);
  CALL(OnshapeService, ListElements);
  CALL(OnshapeService, ListParts);
  CALL(OnshapeService, PartStudioView);
  CALL(OnshapeService, AssemblyView);
  CALL(OnshapeService, Thumbnail);
  CALL(OnshapeService, ImportParts);
  CALL(OnshapeService, WarmOnshape);
  CALL(TaskService, ListTasks);
  CALL(SliceService, ListPresets);
  CALL(SliceService, GetSlice);
  CALL(SettingsService, GetSettings);
  CALL(SettingsService, GetHostUpdate);
  CALL(SettingsService, CheckHostUpdate);
  CALL(SettingsService, InstallHostUpdate);
  CALL(SettingsService, SetVision);
  CALL(SettingsService, SetReach);
  CALL(SettingsService, SetCheckEvery);
  CALL(SettingsService, SetViewControls);
  CALL(SettingsService, SetOnshapeSettings);
  CALL(SettingsService, SetRegistry);
  CALL(SettingsService, CheckRegistry);
  CALL(SettingsService, SetMaterialDefaults);
  CALL(SettingsService, GetStorage);
  CALL(SettingsService, MoveStorage);
  CALL(SettingsService, LocateFile);
  CALL(SettingsService, ReportTelemetry);
  CALL(SettingsService, ListTelemetry);
  CALL(NotificationService, ListNotifications);
  CALL(NotificationService, AnswerNotification);
  CALL(NotificationService, SeeNotifications);
  CALL(NotificationService, Attend);
  CALL(PairService, MakeCode);
  CALL(PairService, Join);
  CALL(PairService, About);
  // The only STREAM line: Connect returns a stream to be read with receive(), not a single
  // response, so CALL does not fit it.
  STREAM(AgentService, Connect);
  CALL(AgentService, ReportPrinters);
  CALL(AgentService, ReportCommand);
  CALL(AgentService, FinishSlice);
  CALL(AgentService, FinishDerive);
  CALL(AgentService, FinishTimelapse);
  CALL(AgentService, ReportExternalSettings);
  CALL(AgentService, FinishOnshape);
  CALL(AgentService, ReportFound);
  CALL(AgentService, FinishPreset);
  CALL(StatsService, GetStats);
  CALL(TagService, ListTags);
  CALL(TagService, ChangeTags);
  CALL(ClientService, ApproveClientSignIn);
  CALL(ClientService, RegisterClient);
  CALL(ClientService, ListClients);
  CALL(ClientService, HeartbeatClient);
  CALL(ClientService, RequestClientUpdate);
  CALL(ClientService, RevokeClient);
  CALL(CloudAccountService, RevokeCloudCredential);
  CALL(CloudAccountService, GetCloudAccount);
  CALL(CloudAccountService, BeginCloudSignIn);
  // This is the 129th call. Watch, the 130th procedure, is added by the routing test itself.
  CALL(CloudAccountService, PollCloudSignIn);
}

// 16 * 1024 * 1024 bytes, that is 16 MiB. The limits test uses this same constant, so its sizes
// move along with the mounts.
constexpr int64_t kServerLimit = 16'777'216;

// The server's sixteen services and the account backend's two, each on its own
// limits, all unimplemented.
struct Mounted {
  // Members are destroyed in reverse order, so the server goes away before the mux it was started
  // with. Keep the mux declared first.
  http::Mux mux;
  std::unique_ptr<http::Server> server;
  // Route prefixes in mounting order, which is not the order of kServices: StatsService, for one,
  // is mounted fifth. The paths test reads the first entry and the count.
  std::vector<std::string> prefixes;

  Mounted() {
    // Takes the pair a New...Handler function returns: the route prefix and the handler serving
    // it. The prefix is recorded first, then the handler is moved into the mux.
    auto mount = [&](std::pair<std::string, http::Handler> h) {
      prefixes.push_back(h.first);
      // 64 << 20 is 67,108,864, four times kServerLimit. With that much room, a request one byte
      // over a service's own limit is still left for that service to refuse, which the limits test
      // depends on.
      mux.handle(h.first, std::move(h.second), 64 << 20);
    };
    // This local vector hides the member called server for the rest of the constructor, which is
    // why the last line has to write this->server.
    std::vector<connect::Option> server = {connect::withReadMaxBytes(kServerLimit)};
    mount(NewPrinterServiceHandler(std::make_shared<UnimplementedPrinterServiceHandler>(), server));
    mount(NewWatchServiceHandler(std::make_shared<UnimplementedWatchServiceHandler>(), server));
    mount(NewQueueServiceHandler(std::make_shared<UnimplementedQueueServiceHandler>(), server));
    mount(NewHistoryServiceHandler(std::make_shared<UnimplementedHistoryServiceHandler>(), server));
    mount(NewStatsServiceHandler(std::make_shared<UnimplementedStatsServiceHandler>(), server));
    mount(NewLibraryServiceHandler(std::make_shared<UnimplementedLibraryServiceHandler>(), server));
    mount(NewSliceServiceHandler(std::make_shared<UnimplementedSliceServiceHandler>(), server));
    mount(NewTaskServiceHandler(std::make_shared<UnimplementedTaskServiceHandler>(), server));
    mount(NewBedServiceHandler(std::make_shared<UnimplementedBedServiceHandler>(), server));
    mount(NewFolderServiceHandler(std::make_shared<UnimplementedFolderServiceHandler>(), server));
    mount(NewOnshapeServiceHandler(std::make_shared<UnimplementedOnshapeServiceHandler>(), server));
    mount(NewSettingsServiceHandler(std::make_shared<UnimplementedSettingsServiceHandler>(), server));
    mount(NewNotificationServiceHandler(std::make_shared<UnimplementedNotificationServiceHandler>(), server));
    mount(NewAgentServiceHandler(std::make_shared<UnimplementedAgentServiceHandler>(), server));
    mount(NewPairServiceHandler(std::make_shared<UnimplementedPairServiceHandler>(), server));
    mount(NewTagServiceHandler(std::make_shared<UnimplementedTagServiceHandler>(), server));
    // The two account backend services get their own, smaller limits instead of the shared
    // options: 65,536 bytes here and 4,096 for CloudAccountService. The limits test repeats both
    // numbers, so change them together.
    mount(NewClientServiceHandler(std::make_shared<UnimplementedClientServiceHandler>(),
                                  {connect::withReadMaxBytes(65'536)}));
    mount(NewCloudAccountServiceHandler(std::make_shared<UnimplementedCloudAccountServiceHandler>(),
                                        {connect::withReadMaxBytes(4'096)}));
    // Listening starts after the last mount, so no request can meet a half-filled mux. Port 0 lets
    // the system pick a free port, which keeps several Mounted instances from colliding; base()
    // reads the real one back from address().
    this->server = http::Server::listen("127.0.0.1:0", mux).value();
  }
  std::string base() const { return "http://" + server->address(); }
};

// Compares the hand-written kServices table with the descriptors compiled into the program. The
// vectors are compared element by element, so a reordered method fails just like a missing or
// renamed one.
TEST(Schema, ServicesAndMethodsInTheirOrder) {
  int procedures = 0;
  for (const auto& [service, methods] : kServices) {
    const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("tarvo.v1." + service);
    // Has to be an ASSERT: the next lines dereference the descriptor, and a service name not found
    // in the pool gives null.
    ASSERT_NE(s, nullptr) << service;
    std::vector<std::string> got;
    for (int i = 0; i < s->method_count(); ++i) got.push_back(s->method(i)->name());
    EXPECT_EQ(got, methods) << service;
    procedures += static_cast<int>(methods.size());
  }
  EXPECT_EQ(kServices.size(), 18u);
  // The table's sizes add up as 26 + 1 + 7 + 5 + 14 + 10 + 6 + 11 + 1 + 2 + 17 + 4 + 3 + 10 + 1 +
  // 2 + 6 + 4 = 130. The routing test expects the same total.
  EXPECT_EQ(procedures, 130);
}

TEST(Paths, ConstantsAndPrefixes) {
  EXPECT_EQ(TagServiceListTagsProcedure, "/tarvo.v1.TagService/ListTags");
  // Counted out: a slash, "tarvo.v1" (8), a dot, "TagService" (10), a slash and "ListTags" (8)
  // make 1 + 8 + 1 + 10 + 1 + 8 = 29.
  EXPECT_EQ(TagServiceListTagsProcedure.size(), 29u);
  EXPECT_EQ(PairServiceJoinProcedure, "/tarvo.v1.PairService/Join");
  EXPECT_EQ(NotificationServiceAnswerNotificationProcedure, "/tarvo.v1.NotificationService/AnswerNotification");
  EXPECT_EQ(OnshapeServiceListFolderProcedure, "/tarvo.v1.OnshapeService/ListFolder");
  EXPECT_EQ(FolderServiceListFoldersProcedure, "/tarvo.v1.FolderService/ListFolders");
  EXPECT_EQ(FolderServiceMoveProcedure, "/tarvo.v1.FolderService/Move");
  EXPECT_EQ(TagServiceName, "tarvo.v1.TagService");
  Mounted m;
  // PrinterService is first because Mounted mounts it first. A prefix ends in a slash and holds no
  // method name, so one mux entry covers all the procedures of a service.
  EXPECT_EQ(m.prefixes.front(), "/tarvo.v1.PrinterService/");
  EXPECT_EQ(m.prefixes.size(), 18u);
}

// Since the handlers are all unimplemented, each answer names the operation that was reached.
// Comparing that name with the one called shows a crossed route, which a bare error code would
// not.
TEST(Routes, EveryProcedureReachesItsOwnOperation) {
  Mounted m;
  // The base gets a trailing slash although the procedure paths begin with one, so the results
  // also depend on the generated constructors joining the two correctly. The plain Watch client
  // below joins by simple concatenation and therefore uses the base without the slash.
  auto stubs = makeStubs(std::make_shared<http::Client>(), m.base() + "/");
  Outcomes got;
  callEvery(stubs, got);
  // WatchService has no stub: its one procedure through a plain client.
  connect::Client<::tarvo::v1::WatchRequest, ::tarvo::v1::WatchResponse> watch(
      std::make_shared<http::Client>(), m.base() + std::string(WatchServiceWatchProcedure), {},
      connect::StreamType::ServerStream);
  // Opening the stream is expected to succeed even though the operation is unimplemented, hence
  // the direct value(). The error appears in err() once receive() has returned false, so the two
  // must be asked in that order.
  auto st = watch.callServerStream(Context::background(), Request<::tarvo::v1::WatchRequest>()).value();
  EXPECT_FALSE(st->receive());
  got.emplace_back("tarvo.v1.WatchService.Watch", st->err() ? outcome(*st->err()) : "no error");

  // 129 outcomes from callEvery plus the one for Watch. Without this check, a procedure missing
  // from the list would go unnoticed, because the loop only looks at what was recorded.
  ASSERT_EQ(got.size(), 130u);
  for (const auto& [procedure, what] : got) {
    EXPECT_EQ(what, "unimplemented: " + procedure + " is not implemented");
  }
}

// Each path starts with a mounted prefix, so the mux hands it on and the service's handler has to
// turn it down. The cases are an empty method, a trailing slash, wrong letter case, and methods
// that exist only in another service, such as Move, which belongs to FolderService and not
// QueueService.
TEST(Routes, OtherPathsUnderAPrefixAre404) {
  Mounted m;
  http::Client hc;
  for (std::string path : {"/tarvo.v1.TagService/", "/tarvo.v1.TagService/ListTags/", "/tarvo.v1.TagService/listTags",
                           "/tarvo.v1.TagService/LISTTAGS", "/tarvo.v1.TagService/ListPrinters",
                           "/tarvo.v1.FolderService/ListFolder", "/tarvo.v1.OnshapeService/ListFolders",
                           "/tarvo.v1.QueueService/Move"}) {
    http::ClientRequest r;
    // Method and content type are those of a valid call, so the path is the only reason left for a
    // refusal.
    r.method = "POST";
    r.url = m.base() + path;
    r.header.set("Content-Type", "application/proto");
    // A 404 is still a completed exchange: value() covers the transport, and the status is checked
    // separately.
    auto res = hc.send(Context::background(), r).value();
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->readAll().value(), "404 page not found\n") << path;
  }
}

// A message of exactly n bytes: one field the schema does not know, which readers skip.
std::string bytesOf(int64_t n) {
  // Starting at n - 6 allows for the 2-byte tag and a length of up to 4 bytes, which is enough for
  // payloads below 2^28 bytes. For 16,777,216 the very first candidate, 16,777,210, fits.
  for (int64_t k = n - 6; k <= n; ++k) {
    if (k < 0) continue;
    std::string out;
    // Two varints make up the header: the tag, with field number 2000 and wire type 2
    // (length-delimited), then the payload length.
    for (uint64_t v : {uint64_t{(2000 << 3) | 2}, static_cast<uint64_t>(k)}) {
      // Varint encoding: seven bits at a time, lowest first, with the high bit set on every byte
      // but the last. The tag 16,002 becomes 0x82 0x7D.
      while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
      }
      out.push_back(static_cast<char>(v));
    }
    if (static_cast<int64_t>(out.size()) + k == n) return out + std::string(static_cast<size_t>(k), 'x');
  }
  // Some sizes cannot be reached. For n = 131, a payload of 127 gives 130 bytes and one of 128
  // gives 132, because the length prefix grows by a byte in between. The caller's size assertion
  // catches an empty result.
  return {};
}

// One procedure stands for each limit set up in Mounted: the shared server options, ClientService
// and CloudAccountService.
TEST(Limits, EachMountingSidesReadLimit) {
  Mounted m;
  http::Client hc;
  struct Case {
    std::string path;
    int64_t limit;
  };
  for (const Case& k : std::vector<Case>{{std::string(TagServiceListTagsProcedure), kServerLimit},
                                         {std::string(ClientServiceRegisterClientProcedure), 65'536},
                                         {std::string(CloudAccountServiceGetCloudAccountProcedure), 4'096}}) {
    // Tests both sides of the boundary: a message of exactly the limit is accepted, one byte more
    // is refused. For CloudAccountService that means 4,096 and 4,097 bytes.
    for (int64_t size : {k.limit, k.limit + 1}) {
      http::ClientRequest r;
      r.method = "POST";
      r.url = m.base() + k.path;
      r.header.set("Content-Type", "application/proto");
      // A unary call with this content type carries the bare message with no framing around it, so
      // the body's length is the message size the limit is compared with.
      r.body = bytesOf(size);
      ASSERT_EQ(static_cast<int64_t>(r.body.size()), size);
      auto res = hc.send(Context::background(), r).value();
      // Within the limit the (unimplemented) operation answers; past it the call never reaches it.
      EXPECT_EQ(res->status, size > k.limit ? 429 : 501) << k.path << " " << size;
      auto body = res->readAll().value();
      if (size > k.limit) {
        // The text must give both numbers, for example "message size 4097 is larger than
        // configured max 4096", which shows that the service's own limit was applied and not
        // another one.
        EXPECT_NE(body.find(fmt::format("message size {} is larger than configured max {}", size, k.limit)),
                  std::string::npos)
            << body;
      }
    }
  }
}

// The two server streams, served for real.
struct Watcher final : UnimplementedWatchServiceHandler {
  // Sends three messages and returns ok, which ends the stream without an error. The ids differ so
  // that the test can check their order.
  base::Status Watch(const Context&, const Request<::tarvo::v1::WatchRequest>&,
                     connect::ServerStream<::tarvo::v1::WatchResponse>& stream) override {
    for (std::string id : {"1", "2", "3"}) {
      ::tarvo::v1::WatchResponse r;
      r.mutable_change()->set_id(id);
      TARVO_TRY(stream.send(r));
    }
    return base::ok();
  }
};

// Only Connect is overridden; the other operations keep the unimplemented answers of the base
// class.
struct Agents final : UnimplementedAgentServiceHandler {
  // The request's version selects the behaviour. With "break" the exception comes after the first
  // send, so the client should get "a" and then a broken stream; with any other value all three
  // ids go out and the stream ends normally.
  base::Status Connect(const Context&, const Request<::tarvo::v1::ConnectRequest>& req,
                       connect::ServerStream<::tarvo::v1::ConnectResponse>& stream) override {
    for (std::string id : {"a", "b", "c"}) {
      ::tarvo::v1::ConnectResponse r;
      r.set_id(id);
      TARVO_TRY(stream.send(r));
      // A server that dies mid-stream: the connection closes without the stream's end.
      if (req.msg.version() == "break") throw std::runtime_error("the server goes away");
    }
    return base::ok();
  }
};

TEST(Streams, WatchAndConnectYieldInOrderThenEnd) {
  http::Mux mux;
  // Mounted without options, unlike in Mounted, because this test is about stream order and
  // endings and not about read limits.
  auto w = NewWatchServiceHandler(std::make_shared<Watcher>());
  auto a = NewAgentServiceHandler(std::make_shared<Agents>());
  mux.handle(w.first, w.second);
  mux.handle(a.first, a.second);
  auto server = http::Server::listen("127.0.0.1:0", mux).value();
  auto hc = std::make_shared<http::Client>();
  std::string base = "http://" + server->address();

  connect::Client<::tarvo::v1::WatchRequest, ::tarvo::v1::WatchResponse> watch(
      hc, base + std::string(WatchServiceWatchProcedure), {}, connect::StreamType::ServerStream);
  auto ws = watch.callServerStream(Context::background(), Request<::tarvo::v1::WatchRequest>()).value();
  std::vector<std::string> ids;
  while (ws->receive()) ids.push_back(ws->msg().change().id());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  // receive() returns false both at a clean end and on a failure, so the empty err() is what shows
  // that the stream finished properly.
  EXPECT_FALSE(ws->err().has_value());

  auto agent = NewAgentServiceClient(hc, base + "/");
  auto cs = agent->Connect(Context::background(), Request<::tarvo::v1::ConnectRequest>()).value();
  ids.clear();
  while (cs->receive()) ids.push_back(cs->msg().id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // Reading err() in the message is fine even when it is empty on success: gtest evaluates the
  // streamed text only when the expectation fails.
  EXPECT_FALSE(cs->err().has_value()) << cs->err()->text();
  EXPECT_FALSE(cs->receive()) << "the end stays the end";

  Request<::tarvo::v1::ConnectRequest> breaking;
  breaking.msg.set_version("break");
  cs = agent->Connect(Context::background(), breaking).value();
  ids.clear();
  while (cs->receive()) ids.push_back(cs->msg().id());
  // The message sent before the break must still be delivered; the failure shows only on the
  // following receive().
  EXPECT_EQ(ids, (std::vector<std::string>{"a"}));
  // An ASSERT, because the next line dereferences err().
  ASSERT_TRUE(cs->err().has_value());
  // A connection cut before the stream's end must be reported as Unavailable, so that a caller can
  // tell it from a stream that finished after one message.
  EXPECT_EQ(cs->err()->code(), base::Code::Unavailable) << cs->err()->text();
}

}  // namespace
}  // namespace tarvo::tarvov1connect
