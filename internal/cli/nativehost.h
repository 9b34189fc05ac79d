// The browser extension's native messaging host: the browser starts tarvo with the
// extension's origin and exchanges framed JSON messages with it over standard input
// and output. nativehost.cpp holds the framing and the messages "hello", "open" and
// "seen"; nativeparts.cpp the Onshape messages "parts" and "bring"; nativerequest.cpp
// the decoding of a message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/nativerequest.h"
#include "internal/cli/onshapedocs.h"
#include "internal/cli/shell.h"

namespace tarvo::cli {

// The JSON forms the extension reads: a listed part, a filter of the list, a bed made.
nlohmann::json nativePart(const v1::OnshapePart& p);
nlohmann::json nativeFilter(const v1::PartFilter& f);
nlohmann::json nativeBed(const v1::Bed& b);

// The parts of the Onshape element on the page, as the server lists them.
struct NativeListing {
  OnshapePlace place;
  std::vector<v1::OnshapePart> parts;
  std::vector<v1::PartFilter> filters;
};

// The listed part a picked one means: same part id and, where both sides name them,
// the same document and element; the one of the picked configuration, else the last
// without a configuration, else the first. None when the studio has no such part.
std::optional<v1::OnshapePart> matchPicked(const std::vector<v1::OnshapePart>& listed, const NativePart& picked);
// What bring puts in for a picked part: its reference (carrying the picked
// configuration when that is neither empty nor "default" and not the taken part's),
// the most copies of the part's, the request's and 1, and oriented.
base::Result<v1::NewPart> pickedNewPart(const OnshapePlace& place, const v1::OnshapePart& taken,
                                        const NativePart& picked, int64_t requestCopies);

// Sends a progress sentence of the request being handled.
using Progress = std::function<void(const std::string&)>;

class NativeHost {
 public:
  using Dial = std::function<base::Result<std::unique_ptr<Client>>()>;
  using Lister = std::function<base::Result<NativeListing>(Client&, const base::Context&, std::string_view)>;

  NativeHost(std::string version, std::string origin, std::FILE* out, Dial dial);
  ~NativeHost();
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  // Reads and answers messages from fd, one at a time, until the input ends between
  // two messages (no error); a broken frame, a message over 64 MiB or a failed read
  // ends it with an error.
  base::Status serve(int fd);
  // One frame: the message's JSON (keys sorted), or the error answer keeping its "id"
  // when that is over 1 MiB. Nothing when it cannot be encoded; write failures are
  // not reported.
  void send(const nlohmann::json& msg);
  // Handles a request within 30 minutes and sends its answer, after its progress.
  void answer(const NativeRequest& req);
  base::Result<nlohmann::json> handle(const base::Context& ctx, const Progress& progress, const NativeRequest& req);

  base::Result<nlohmann::json> hello(const base::Context& ctx, const NativeRequest& req);
  base::Result<nlohmann::json> seen(const base::Context& ctx, const NativeRequest& req);
  base::Result<nlohmann::json> parts(const base::Context& ctx, const NativeRequest& req);
  base::Result<nlohmann::json> bring(const base::Context& ctx, const Progress& progress, const NativeRequest& req);

  // The client kept for later requests; null until one was built.
  Client* client() const { return c_.get(); }

  // What the host does outside itself, replaceable by tests: starting the desktop
  // app, the clock its waits follow, and the listing of an Onshape element.
  std::function<bool()> startApp;
  const base::Clock* clock = &base::systemClock();
  Lister list;

 private:
  void keep(std::unique_ptr<Client> c);

  std::string version_;
  std::string origin_;
  std::mutex mu_;  // one frame at a time
  std::FILE* out_;
  Dial dial_;
  std::unique_ptr<Client> c_;
  std::FILE* nowhere_ = nullptr;  // the client's output
};

// The element of an Onshape address on the page with its parts and filters.
base::Result<NativeListing> listNative(Client& c, const base::Context& ctx, std::string_view link);

// The folder "browser-extension" beside config.json, where the app keeps its copy of
// the extension.
std::filesystem::path ExtensionFolder();
// The "version" of the folder's manifest.json; empty when it cannot be read.
std::string extensionVersionIn(const std::filesystem::path& folder);
// Records in browser-extension-seen.json that this browser ran this extension now;
// the other browsers' entries stay. Failures are not reported.
void noteExtension(std::string_view origin, std::string_view version, std::string_view browser, int64_t nowMs);
// Starts the desktop app: on macOS "open -g -b" and the bundle identifier
// (TARVO_APP_BUNDLE, else the app's own); elsewhere the command in TARVO_APP_COMMAND.
// True when the command ran and succeeded; false when there is none.
bool openApp();

}  // namespace tarvo::cli
