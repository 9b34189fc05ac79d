// The browser extension's native messaging host: framing, the answer of each request,
// and the messages "hello", "open" and "seen".
#include "internal/cli/nativehost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/onshape/onshape.h"
#include "tarvo/v1/tarvov1connect/tarvo.onshape_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.queue_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

// Serves a browser extension over a pair of streams: serve reads frames of a four-byte length and
// a JSON body, answer passes each request to handle, and send frames the reply the same way.
// Requests are taken one after another, so a slow one holds up those behind it. They share the
// client in c_, dialed when first needed and replaced by each hello that can dial. The output
// stream carries frames alone, so the client's printing and the standard output of started
// commands go to /dev/null.
extern char** environ;

namespace tarvo::cli {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads all of n bytes through a buffer of 4096 bytes; the number read before the
// input ended (n when it did not).
class FrameReader {
 public:
  // The descriptor is borrowed and is not closed here.
  explicit FrameReader(int fd) : fd_(fd) {}

  // One read may bring in more than was asked for, such as a header with its small body, and the
  // rest waits in buf_ for the next call. So a stream needs one FrameReader for its whole life; a
  // second would miss what the first holds.
  base::Result<size_t> readFull(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (at_ < end_) {
        const size_t take = std::min(n - got, end_ - at_);
        std::memcpy(dst + got, buf_ + at_, take);
        at_ += take;
        got += take;
        continue;
      }
      // A large message goes straight into its place, as the buffer would only copy it.
      const bool direct = n - got >= sizeof buf_;
      // With 10000 bytes wanted and 100 buffered, the 100 are copied and 9900 are asked for in
      // place. If 6000 of them arrive, the remaining 3900 are fewer than 4096 and go through the
      // buffer.
      char* into = direct ? dst + got : buf_;
      const size_t want = direct ? n - got : sizeof buf_;
      ssize_t r = ::read(fd_, into, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::failf("read the browser's messages: {}", base::errnoText(errno));
      // The input's end is no error here: the short count lets serve tell an end between messages
      // from one inside a message.
      if (r == 0) return got;
      if (direct) {
        got += static_cast<size_t>(r);
      } else {
        // The buffer was used up before this read, so refilling it from the start loses nothing.
        at_ = 0;
        end_ = static_cast<size_t>(r);
      }
    }
    return got;
  }

 private:
  int fd_;
  char buf_[4096];
  // The bytes from at_ up to end_ are read but not yet handed out.
  size_t at_ = 0, end_ = 0;
};

// The words of TARVO_APP_COMMAND: a JSON list of words, or words between blanks.
std::vector<std::string> appCommand() {
  const char* v = std::getenv("TARVO_APP_COMMAND");
  std::vector<std::string> words;
  if (!v) return words;
  std::string_view text = base::trim(v);
  if (text.starts_with("[")) {
    // Without exceptions, text that does not parse gives a discarded value, which is no array and
    // so yields no command.
    json j = json::parse(text, nullptr, false);
    if (!j.is_array()) return {};
    for (const auto& w : j) {
      // One word that is no string drops the whole command, rather than running it with an
      // argument missing.
      if (!w.is_string()) return {};
      words.push_back(w.get<std::string>());
    }
    return words;
  }
  for (size_t at = 0; at < text.size();) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    // The last word has no blank after it, and min turns npos into the text's length. "open  -g"
    // gives the ranges 0 to 4 and 6 to 8. Quotes mean nothing here, so a path with blanks needs
    // the JSON form.
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Runs a command without a shell and waits for it. Its standard input and output are
// /dev/null: standard output is the browser's channel, which no other program may
// write into. A command still running after 2 s is the app itself, or one starting
// it: it counts as started and is left running.
bool runQuietly(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return false;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    // A command that ends in time counts as started only with exit status 0; an end by a signal
    // counts as failure.
    if (w == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (w < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return true;
    ::usleep(20'000);
  }
}

}  // namespace

NativeHost::NativeHost(std::string version, std::string origin, std::FILE* out, Dial dial)
    : startApp(openApp), list(listNative), version_(std::move(version)), origin_(std::move(origin)), out_(out),
      dial_(std::move(dial)) {}

// The client prints to nowhere_, so it must go before that stream is closed.
NativeHost::~NativeHost() {
  c_.reset();
  if (nowhere_) std::fclose(nowhere_);
}

void NativeHost::keep(std::unique_ptr<Client> c) {
  // Whatever a command function prints must never reach the browser's channel.
  if (!nowhere_) nowhere_ = std::fopen("/dev/null", "we");
  // Set before the client is stored, so no request can use it while it still prints elsewhere.
  c->out = nowhere_;
  c->json = true;
  c_ = std::move(c);
}

// Returns ok only when the input ends between messages. A body that cannot be decoded is answered
// and reading goes on, since the next frame's start is still known; a cut frame or too great a
// length ends the loop.
base::Status NativeHost::serve(int fd) {
  FrameReader in(fd);
  for (;;) {
    unsigned char head[4];
    const size_t got = TARVO_TRY(in.readFull(reinterpret_cast<char*>(head), sizeof head));
    if (got == 0) return base::ok();
    if (got < sizeof head) return base::fail("unexpected EOF");
    // The lowest byte comes first: 05 01 00 00 is 5 + 256 = 261. The bytes are unsigned, so one
    // above 127 is not widened as a negative number.
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    // Checked before the body is allocated, so a wild length costs no memory.
    if (n > kNativeMaxIn) return base::failf("a message of {} bytes is more than the browser sends", n);
    std::string body(n, '\0');
    if (TARVO_TRY(in.readFull(body.data(), n)) < n) return base::fail("unexpected EOF");
    auto req = decodeRequest(body);
    std::string().swap(body);  // the request holds what it needs of it
    if (!req) {
      // No id can be given back, as it would have come from the request that failed to decode.
      send(json{{"ok", false}, {"error", "a message tarvo cannot read: " + req.error().text()}});
      continue;
    }
    answer(*req);
  }
}

void NativeHost::send(const json& msg) {
  std::string bytes;
  try {
    bytes = msg.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return;
  }
  if (bytes.size() > kNativeMaxOut) {
    json instead{{"ok", false}, {"error", "tarvo's answer is more than the browser takes (1 MB)"}};
    // The id is kept so that the extension can match the refusal to its request.
    instead["id"] = msg.contains("id") ? msg["id"] : json();
    bytes = instead.dump(-1, ' ', false, json::error_handler_t::replace);
    // An id too long to be told back goes too: the browser drops a host that
    // sends it more than it takes, and then every later answer is lost as well.
    if (bytes.size() > kNativeMaxOut) {
      instead.erase("id");
      bytes = instead.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  const unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  // Held over header, body and flush, so that frames sent from two threads cannot mix. Without the
  // flush a reply could sit in the stream's buffer while the browser waits.
  std::lock_guard lock(mu_);
  std::fwrite(head, 1, sizeof head, out_);
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
}

// Each request gets one closing reply carrying "ok" and its id. Progress messages sent before it
// carry the id but no "ok", which tells the two apart.
void NativeHost::answer(const NativeRequest& req) {
  auto [ctx, cancel] =
      base::Context::withTimeout(base::Context::withClock(base::Context::background(), *clock), std::chrono::minutes(30));
  // Captures by reference, so it must not be called after this function returns.
  const Progress progress = [&](const std::string& text) { send(json{{"id", req.id}, {"progress", text}}); };
  auto res = handle(ctx, progress, req);
  cancel();
  if (!res) {
    send(json{{"id", req.id}, {"ok", false}, {"error", res.error().text()}});
    return;
  }
  (*res)["id"] = req.id;
  (*res)["ok"] = true;
  send(*res);
}

base::Result<json> NativeHost::handle(const base::Context& ctx, const Progress& progress, const NativeRequest& req) {
  // Comes before the dialing below, because hello reports a server it cannot reach as part of its
  // answer and not as an error.
  if (req.type == "hello") return hello(ctx, req);
  // A failed dial leaves c_ empty, so the next request tries again.
  if (!c_) keep(TARVO_TRY(dial_()));
  if (req.type == "open") {
    // Link checks the text first, so only what it accepts or builds is handed to the system's
    // opener.
    auto link = TARVO_TRY(Link(req.link, ""));
    TARVO_TRY(openLink(link));
    return json::object();
  }
  if (req.type == "seen") return seen(ctx, req);
  if (req.type == "parts") return parts(ctx, req);
  if (req.type == "bring") return bring(ctx, progress, req);
  return base::failf("no message {}: this is tarvo {}, and the extension may be newer", base::quote(req.type),
                     version_);
}

// A missing or silent server still gives a successful result, with "connected" false and the
// reason in "why". The extension is noted before any dialing, so it is recorded even then.
base::Result<json> NativeHost::hello(const base::Context& ctx, const NativeRequest& req) {
  const fs::path folder = ExtensionFolder();
  json res{{"tarvo", version_}, {"protocol", 1}, {"folder", folder.string()}};
  if (std::string kept = extensionVersionIn(folder); !kept.empty()) res["kept"] = kept;
  noteExtension(origin_, req.extension, req.browser, clock->nowMs());

  auto c = dial_();
  // The order matters: the app is started only when dialing failed and the request asks for it,
  // and waiting is worthwhile only if the start succeeded.
  if (!c && req.open && startApp && startApp()) {
    // The app writes its configuration once it is up; ask again until it has.
    const auto until = clock->steadyAfter(std::chrono::seconds(30));
    // Tries about every 300 ms for up to 30 s. If that runs out, c holds the last failure, which
    // becomes "why".
    while (!c && !ctx.done()) {
      if (!ctx.sleep(std::chrono::milliseconds(300))) break;
      if (clock->steadyNow() > until) break;
      c = dial_();
    }
  }
  if (!c) {
    res["connected"] = false;
    res["why"] = c.error().text();
    return res;
  }
  keep(std::move(*c));
  // A client in hand does not show that the server answers, so a call is made to find out. Its own
  // limit of 10 s keeps hello from using up the request's 30 minutes.
  auto [qctx, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(10));
  auto q = call(qctx, c_->queueSvc, &tarvov1connect::QueueServiceClient::ListQueue, v1::ListQueueRequest{});
  cancel();
  if (!q) {
    // The client stays in c_ even so, and later requests use it without dialing again.
    res["connected"] = false;
    res["why"] = q.error().text();
  } else {
    res["connected"] = true;
  }
  return res;
}

// Goes only as far as the settings allow: a link without an element gives "parts" false, normal
// eagerness gives true and stops there, and only the eager setting goes on to warm the document.
base::Result<json> NativeHost::seen(const base::Context& ctx, const NativeRequest& req) {
  json res{{"said", json::array()}, {"parts", false}};
  auto link = onshape::parseLink(req.link);
  if (!link || link->elementId.empty()) return res;
  auto settings = TARVO_TRY(
      call(ctx, settingsSvc(*c_), &tarvov1connect::SettingsServiceClient::GetSettings, v1::GetSettingsRequest{}));
  const auto eager = settings.onshape().eagerness();
  // The two accepted values are named, so an unset or unknown one counts as not wanting parts.
  if (eager != v1::ONSHAPE_EAGERNESS_NORMAL && eager != v1::ONSHAPE_EAGERNESS_EAGER) return res;
  res["parts"] = true;
  if (eager != v1::ONSHAPE_EAGERNESS_EAGER) return res;

  Args a;
  a.flags["element"] = {link->elementId};
  auto place = TARVO_TRY(openDocument(*c_, ctx, req.link, a));
  v1::WarmOnshapeRequest warm;
  warm.set_document_id(place.document.id());
  *warm.mutable_branch() = place.branch;
  for (const auto& e : place.elements) {
    if (e.type() == v1::ELEMENT_TYPE_PART_STUDIO) *warm.add_elements() = e;
  }
  // Elements other than part studios were left out above; with none remaining, the warming call is
  // not made.
  if (warm.elements().empty()) return res;
  warm.set_no_exports(true);
  auto warmed = TARVO_TRY(call(ctx, c_->onshapeSvc, &tarvov1connect::OnshapeServiceClient::WarmOnshape, warm));
  for (const auto& line : warmed.said()) res["said"].push_back(line);
  return res;
}

fs::path ExtensionFolder() { return appConfigDir() / "browser-extension"; }

// A manifest that is absent, unreadable, malformed or without a string version gives "", which
// hello takes as no kept copy.
std::string extensionVersionIn(const fs::path& folder) {
  auto bytes = base::readFile(folder / "manifest.json");
  if (!bytes) return "";
  json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return "";
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return "";
  return v->get<std::string>();
}

// Keeps one entry per browser name and replaces it at each hello. Nothing is reported on failure,
// and the former file stays as it was, because the new text goes to a temporary file that is
// renamed over it only when complete.
void noteExtension(std::string_view origin, std::string_view version, std::string_view browser, int64_t nowMs) {
  const fs::path file = appConfigDir() / "browser-extension-seen.json";
  // Before the app has run there is no folder to write in: make it private, as the
  // app's folder is made everywhere. A failure shows as the write's.
  (void)base::mkdirAll(file.parent_path(), 0700);
  json seen = json::object();
  if (auto bytes = base::readFile(file)) {
    json j = json::parse(*bytes, nullptr, false);
    // Anything but an object is dropped and the record starts afresh.
    if (j.is_object()) seen = std::move(j);
  }
  std::string_view name = base::trim(browser);
  // The name comes from the message, so it is cut to 40 bytes before it becomes a key.
  const std::string key(base::truncateBytes(name.empty() ? std::string_view("a browser") : name, 40));
  seen[key] = json{{"origin", origin}, {"version", base::truncateBytes(version, 20)}, {"at", nowMs}};
  std::string bytes;
  try {
    bytes = seen.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return;
  }
  // In the same folder as its target, since rename cannot cross file systems.
  const fs::path tmp = file.string() + ".tmp";
  // O_TRUNC reuses a file left by an interrupted run, and O_NOFOLLOW refuses a symbolic link in
  // its place. The mode given here applies only to a newly created file, which is why it is set
  // again below.
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  ::fchmod(fd.get(), 0600);
  if (!base::writeAll(fd.get(), bytes)) {
    ::unlink(tmp.c_str());
    return;
  }
  // Synced before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  fd.reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

bool openApp() {
#ifdef __APPLE__
  const char* bundle = std::getenv("TARVO_APP_BUNDLE");
  // The -g flag keeps the app in the background and -b finds it by bundle id. An empty variable
  // counts as unset.
  return runQuietly({"open", "-g", "-b", bundle && *bundle ? bundle : "app.tarvo.Tarvo"});
#else
  // With TARVO_APP_COMMAND unset the list is empty and runQuietly gives false, so hello does not
  // wait for an app.
  return runQuietly(appCommand());
#endif
}

base::Status nativeHost(const std::string& version, const std::string& origin, std::FILE* out) {
  NativeHost host(version, origin, out, [] { return dial(); });
  // Reads the descriptor directly, so nothing may read stdin through stdio before this, or
  // buffered bytes would be lost to it.
  return host.serve(STDIN_FILENO);
}

}  // namespace tarvo::cli
