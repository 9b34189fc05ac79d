// The implementing values of the server's 16 services: small records holding the
// Server. Procedures whose owners are not built yet answer Unimplemented.
#pragma once

#include <memory>

#include "internal/connect/connect.h"
#include "internal/server/beds/beds.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvov1connect/stats.connect.h"
#include "tarvo/v1/tarvov1connect/tags.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::server {

// Notes failed and slow calls of every service (streams too).
std::shared_ptr<connect::Interceptor> telemetryInterceptor(Server& s);

#define TARVO_SERVICE(name, base)                          \
  struct name : tarvov1connect::base {                     \
    explicit name(Server* srv) : s(srv) {}                 \
    Server* s;                                             \
  };

TARVO_SERVICE(onshapeService, UnimplementedOnshapeServiceHandler)

#undef TARVO_SERVICE

#define TARVO_UNARY(Proc) \
  base::Result<connect::Response<v1::Proc##Response>> Proc(const base::Context& ctx, \
                                                         const connect::Request<v1::Proc##Request>& req) override;

struct agentService : tarvov1connect::UnimplementedAgentServiceHandler {
  explicit agentService(Server* srv) : s(srv) {}
  base::Status Connect(const base::Context& ctx, const connect::Request<v1::ConnectRequest>& req,
                       connect::ServerStream<v1::ConnectResponse>& stream) override;
  TARVO_UNARY(ReportPrinters)
  TARVO_UNARY(ReportCommand)
  TARVO_UNARY(ReportExternalSettings)
  TARVO_UNARY(ReportFound)
  TARVO_UNARY(FinishSlice)   // results.cpp
  TARVO_UNARY(FinishDerive)  // results.cpp
  TARVO_UNARY(FinishTimelapse)  // pictures.cpp
  TARVO_UNARY(FinishPreset)     // changers.cpp
  Server* s;
};

struct sliceService : tarvov1connect::UnimplementedSliceServiceHandler {
  explicit sliceService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListPresets)  // results.cpp
  TARVO_UNARY(GetSlice)     // results.cpp
  Server* s;
};

struct printerService : tarvov1connect::UnimplementedPrinterServiceHandler {
  explicit printerService(Server* srv) : s(srv) {}
  TARVO_UNARY(FindPrinters)
  TARVO_UNARY(AddPrinter)
  TARVO_UNARY(RemovePrinter)
  // Print control and the event log (printerctl.cpp).
  TARVO_UNARY(ListPrinters)
  TARVO_UNARY(RenamePrinter)
  TARVO_UNARY(SetPlateClear)
  TARVO_UNARY(ClearErrors)
  TARVO_UNARY(ControlPrint)
  TARVO_UNARY(CheckControl)
  TARVO_UNARY(Jog)
  TARVO_UNARY(Home)
  TARVO_UNARY(SetBroken)
  TARVO_UNARY(ListPrinterEvents)
  TARVO_UNARY(GetCamera)  // pictures.cpp
  // Trays set by hand (trays.cpp).
  TARVO_UNARY(SetTray)
  // Build plates (plates.cpp).
  TARVO_UNARY(ListBuildPlates)
  TARVO_UNARY(CreateBuildPlate)
  TARVO_UNARY(UpdateBuildPlate)
  TARVO_UNARY(RemoveBuildPlate)
  TARVO_UNARY(SetBuildPlate)
  // Tag reads (tagreads.cpp).
  TARVO_UNARY(ReadTags)
  // Plate changer kinds and the printers' changers (changers.cpp).
  TARVO_UNARY(ListChangerKinds)
  TARVO_UNARY(UpdateChangerKind)
  TARVO_UNARY(ImportChangerKind)
  TARVO_UNARY(SetPlateChanger)
  TARVO_UNARY(LoadPlates)
  Server* s;
};

// The queue (queue.cpp; the forecast forecast.cpp).
struct queueService : tarvov1connect::UnimplementedQueueServiceHandler {
  explicit queueService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListQueue)
  TARVO_UNARY(Enqueue)
  TARVO_UNARY(MoveJob)
  TARVO_UNARY(CancelJob)
  TARVO_UNARY(MarkFailed)
  TARVO_UNARY(HandOff)
  TARVO_UNARY(Forecast)
  Server* s;
};

struct historyService : tarvov1connect::UnimplementedHistoryServiceHandler {
  explicit historyService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListJobs)
  TARVO_UNARY(GetJob)
  TARVO_UNARY(SetJobNote)
  TARVO_UNARY(SearchUids)
  TARVO_UNARY(LookupUid)
  Server* s;
};

struct statsService : tarvov1connect::UnimplementedStatsServiceHandler {
  explicit statsService(Server* srv) : s(srv) {}
  TARVO_UNARY(GetStats)
  Server* s;
};

struct pairService : tarvov1connect::UnimplementedPairServiceHandler {  // pair.cpp
  explicit pairService(Server* srv) : s(srv) {}
  TARVO_UNARY(MakeCode)
  TARVO_UNARY(Join)
  TARVO_UNARY(About)
  Server* s;
};

// The inbox as the apps see it (notify.cpp).
struct notificationService : tarvov1connect::UnimplementedNotificationServiceHandler {
  explicit notificationService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListNotifications)
  TARVO_UNARY(AnswerNotification)
  TARVO_UNARY(SeeNotifications)
  TARVO_UNARY(Attend)
  Server* s;
};

struct taskService : tarvov1connect::UnimplementedTaskServiceHandler {
  explicit taskService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListTasks)
  Server* s;
};

#undef TARVO_UNARY

struct watchService : tarvov1connect::UnimplementedWatchServiceHandler {
  explicit watchService(Server* srv) : s(srv) {}
  base::Status Watch(const base::Context& ctx, const connect::Request<v1::WatchRequest>& req,
                     connect::ServerStream<v1::WatchResponse>& stream) override;
  Server* s;
};

#define TARVO_SETTINGS(Proc) \
  base::Result<connect::Response<v1::Proc##Response>> Proc(const base::Context& ctx, \
                                                         const connect::Request<v1::Proc##Request>& req) override;

struct settingsService : tarvov1connect::UnimplementedSettingsServiceHandler {
  explicit settingsService(Server* srv) : s(srv) {}
  base::Result<connect::Response<v1::ReportTelemetryResponse>> ReportTelemetry(
      const base::Context& ctx, const connect::Request<v1::ReportTelemetryRequest>& req) override;
  base::Result<connect::Response<v1::ListTelemetryResponse>> ListTelemetry(
      const base::Context& ctx, const connect::Request<v1::ListTelemetryRequest>& req) override;
  base::Result<connect::Response<v1::SetMaterialDefaultsResponse>> SetMaterialDefaults(
      const base::Context& ctx, const connect::Request<v1::SetMaterialDefaultsRequest>& req) override;  // materials.cpp
  // settings.cpp
  TARVO_SETTINGS(GetSettings)
  TARVO_SETTINGS(SetVision)
  TARVO_SETTINGS(SetReach)
  TARVO_SETTINGS(SetCheckEvery)
  TARVO_SETTINGS(SetViewControls)
  TARVO_SETTINGS(GetHostUpdate)
  TARVO_SETTINGS(CheckHostUpdate)
  TARVO_SETTINGS(InstallHostUpdate)
  // storage.cpp
  TARVO_SETTINGS(GetStorage)
  TARVO_SETTINGS(MoveStorage)
  TARVO_SETTINGS(LocateFile)
  Server* s;
};

#undef TARVO_SETTINGS

// ---- The library's and the tags' services: small records holding the Server, each
// procedure calling the library feature (library.h).
#define TARVO_LIBRARY_UNARY(Proc)                                                    \
  base::Result<connect::Response<v1::Proc##Response>> Proc(const base::Context& ctx, \
                                                         const connect::Request<v1::Proc##Request>& req) override;

struct libraryService : tarvov1connect::UnimplementedLibraryServiceHandler {
  explicit libraryService(Server* srv) : s(srv) {}
  Server* s;

  // library.cpp
  TARVO_LIBRARY_UNARY(ListEntries)
  TARVO_LIBRARY_UNARY(GetEntry)
  base::Result<connect::Response<v1::AddUploadResponse>> AddUpload(
      const base::Context& ctx, const connect::Request<v1::AddUploadRequest>& req) override;
  TARVO_LIBRARY_UNARY(RederiveRevision)
  TARVO_LIBRARY_UNARY(RemoveEntry)
  // libraryparts.cpp
  TARVO_LIBRARY_UNARY(BringParts)
  // libraryopen.cpp
  TARVO_LIBRARY_UNARY(OpenFile)
  TARVO_LIBRARY_UNARY(PreviewFile)
  // libraryviews.cpp
  TARVO_LIBRARY_UNARY(ListFaces)
  TARVO_LIBRARY_UNARY(ListEngravings)
  TARVO_LIBRARY_UNARY(ListSupportFaces)
};

// tags.cpp
struct tagService : tarvov1connect::UnimplementedTagServiceHandler {
  explicit tagService(Server* srv) : s(srv) {}
  Server* s;

  TARVO_LIBRARY_UNARY(ListTags)
  TARVO_LIBRARY_UNARY(ChangeTags)
};

#undef TARVO_LIBRARY_UNARY

// The store's cleaning of tags, its refusal as InvalidArgument; for the bed code.
base::Result<std::vector<std::string>> cleanTagsOf(const std::vector<std::string>& tags);

}  // namespace tarvo::server
