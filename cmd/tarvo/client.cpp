// tarvo client: enrol this computer as a headless client of an account on the
// account backend (enroll), and run it (run).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cmd/tarvo/modes.h"
#include "internal/base/files.h"
#include "internal/base/signal.h"
#include "internal/base/text.h"
#include "internal/client/client.h"
#include "internal/cloud/store.h"
#include "internal/connect/connect.h"
#include "internal/hop/transport.h"
#include "internal/hostupdate/hostupdate.h"
#include "tarvo/v1/account.pb.h"
#include "tarvo/v1/clients.pb.h"
#include "tarvo/v1/tarvov1connect/account.cloud_account_service.connect.h"
#include "tarvo/v1/tarvov1connect/clients.client_service.connect.h"

namespace tarvo::cmd {

namespace {

namespace fs = std::filesystem;

// The makers' account backend.
constexpr std::string_view kAccountBackend = "https://cloud.tarvo.app";
// The most of standard input taken as a credential.
constexpr size_t kStdinLimit = 65536;

// An unset variable and an empty one both give "", as a std::string must not be built from the
// null that getenv returns.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The backend's calls through the naming transport, so that a backend out of reach is
// named as the shell names a server ("The account server at HOST cannot be reached
// (no such host)") and not in the HTTP client's words.
std::shared_ptr<http::Sender> signInHttp(const std::string& origin) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  auto plain = std::make_shared<http::Client>(o);  // follows no redirect: one fails the call
  return std::make_shared<hop::Transport>(std::move(plain), hop::Via{.Server = origin});
}

// Reads up to the end of input or kStdinLimit, whichever comes first. Longer input is cut without
// an error: of 70000 bytes the first 65536 are returned.
base::Result<std::string> readStdin() {
  std::string out;
  char buf[8192];
  while (out.size() < kStdinLimit) {
    // Asks for no more than the room left, so out cannot pass the limit: with 60000 bytes held,
    // the next read asks for 5536, not 8192.
    ssize_t n = ::read(0, buf, std::min(sizeof buf, kStdinLimit - out.size()));
    if (n < 0) {
      // A signal that interrupts the read before any data came is no failure, so the read is tried
      // again.
      if (errno == EINTR) continue;
      return base::fail(base::pathError("read", "/dev/stdin", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// A device credential for this client: the person approves the sign-in in a
// browser, or identityToken approves it here.
base::Result<std::string> clientSignIn(const base::Context& ctx, const std::string& server, const std::string& name,
                                       const std::string& identityToken) {
  auto cloud = tarvov1connect::NewCloudAccountServiceClient(signInHttp(server), server);
  connect::Request<v1::BeginCloudSignInRequest> begin;
  begin.msg.set_device_name(name);
  begin.msg.set_client_kind(v1::CLIENT_KIND_HEADLESS);
  auto begun = cloud->BeginCloudSignIn(ctx, begin);
  if (!begun) return base::fail(std::move(begun.error()));
  // This pair names the sign-in from here on: the approval and every poll must send the same two
  // values.
  const std::string attempt = begun->msg.attempt_id(), secret = begun->msg.secret();
  // With an identity token the attempt is approved here, through the other service. The token
  // travels in the header of this one call; the polls below carry just the attempt and its secret.
  if (!identityToken.empty()) {
    auto clients = tarvov1connect::NewClientServiceClient(signInHttp(server), server);
    connect::Request<v1::ApproveClientSignInRequest> approve;
    approve.msg.set_attempt_id(attempt);
    approve.msg.set_secret(secret);
    approve.header.set("Authorization", "Bearer " + identityToken);
    if (auto ok = clients->ApproveClientSignIn(ctx, approve); !ok) return base::fail(std::move(ok.error()));
  } else {
    std::printf("Open this address in your browser to enroll this headless client: %s\n",
                begun->msg.signin_url().c_str());
    // Standard output to a file or pipe is held in a buffer, and the loop below may wait long:
    // without the flush the address would not be seen in time to approve anything.
    std::fflush(stdout);
  }
  connect::Request<v1::PollCloudSignInRequest> poll;
  poll.msg.set_attempt_id(attempt);
  poll.msg.set_secret(secret);
  // Both ways of approving end in this loop. It has no limit of its own: it stops when the token
  // is ready, when a call fails or when ctx is cancelled.
  while (true) {
    auto polled = cloud->PollCloudSignIn(ctx, poll);
    if (!polled) return base::fail(std::move(polled.error()));
    if (polled->msg.ready()) return polled->msg.token();
    // Sleeping on ctx lets an interrupt end the wait at once; the error goes up through clientMode
    // before any configuration is saved.
    TARVO_TRY(ctx.sleep(std::chrono::seconds(2)));
  }
}

base::Status clientMode(const Args& args, base::Logger& log) {
  if (args.empty()) return base::fail("client needs enroll or run");
  // The word is compared with run and enroll only after the flags are checked, so an unknown word
  // without -data is told that -data is needed.
  const std::string& word = args[0];
  base::FlagSet flags("client " + word);
  auto& data = flags.string("data", "", "private client data directory");
  auto& server = flags.string("server", std::string(kAccountBackend), "account backend HTTPS origin");
  auto& name = flags.string("name", computerName(), "client name");
  auto& tokenStdin =
      flags.boolean("token-stdin", false, "read an identity or per-device credential from standard input");
  auto& printers = flags.string("printers", "", "existing private printer configuration file");
  auto& studio = flags.string("bambu-studio", env("TARVO_BAMBU_STUDIO"), "Bambu Studio installation");
  auto& work = flags.string("work", "", "existing slicing workspace (defaults to data/work)");
  auto& noWorker = flags.boolean("no-worker", false, "connect printers without slicing");
  TARVO_TRY(parseFlags(flags, Args(args.begin() + 1, args.end())));

  std::string origin = server;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!client::ValidServer(origin)) return base::fail(client::kNotHttps);
  if (data.empty()) return base::fail("client needs -data");
  // Before anything asks the backend: a file is no folder to keep a client in.
  if (auto file = fileForFolder(data)) return base::fail(std::move(*file));
  std::error_code ec;
  // Made absolute so that the default paths saved below, and the commands printed for the user,
  // hold from any working directory. The folder need not exist yet.
  fs::path dir = fs::absolute(data, ec);
  if (ec) return base::failf("{}: {}", data, ec.message());

  auto [ctx, stop] = base::Context::withCancel(base::signalContext(base::Context::background()));
  // Cancels the context on every way out of this function, early errors included.
  struct Stop {
    base::CancelFunc f;
    ~Stop() { f(); }
  } stopOnReturn{stop};

  if (word == "run") {
    // exists follows links and is false for one whose target is gone, so is_symlink is asked too:
    // a dangling link still counts as a configuration, here and in the enroll check below.
    if (!fs::exists(dir / client::kConfigFile, ec) && !fs::is_symlink(dir / client::kConfigFile, ec)) {
      return base::failf("no client is enrolled in {}: enroll it first with tarvo client enroll -data {}", dir.string(),
                         dir.string());
    }
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::failf("readlink /proc/self/exe: {}", ec.message());
    // A path that no longer resolves, as when the program's file was removed while it runs, is no
    // reason to stop: Executable is then left empty. Failing to read the link itself does end the
    // run.
    fs::path resolved = fs::canonical(exe, ec);
    if (ec) resolved.clear();
    client::Runtime rt;
    rt.DataDir = dir;
    rt.Version = versionText();
    rt.Logger = &log;
    // Does no more than cancel the context given to Run; nothing here starts the program again.
    rt.Restart = [stop = stop] { stop(); };
    rt.Executable = resolved.string();
    rt.CanUpdate = false;
    if (std::string host = env("TARVO_RELEASE_HOST"); !host.empty()) {
      rt.FeedURL = "https://" + host + std::string(hostupdate::kFeedPath);
    }
    return rt.Run(ctx);
  }
  if (word != "enroll") return base::fail("client needs enroll or run");

  // Asked before a credential is read or the backend called, so an existing enrolment is neither
  // overwritten nor followed by a needless sign-in.
  if (fs::exists(dir / client::kConfigFile, ec) || fs::is_symlink(dir / client::kConfigFile, ec)) {
    return base::failf(
        "this directory already has an enrolled client: run it with tarvo client run -data {}, or remove {} to "
        "enroll it again",
        dir.string(), (dir / client::kConfigFile).string());
  }
  // With -token-stdin the environment's token is not consulted, even when standard input is empty.
  // Trimming drops the newline that echo or a secrets file leaves at the end.
  std::string credential;
  if (tokenStdin) {
    credential = std::string(base::trim(TARVO_TRY(readStdin())));
  } else {
    credential = std::string(base::trim(env("TARVO_CLIENT_TOKEN")));
  }
  client::Config cfg;
  cfg.Server = origin;
  cfg.Name = name;
  cfg.PrintersFile = printers.empty() ? (dir / "printers.json").string() : printers;
  cfg.WorkDir = work.empty() ? (dir / "work").string() : work;
  cfg.BambuStudio = studio;
  cfg.Worker = !noWorker;
  // A device credential is used as it is. Anything else goes to the sign-in: an empty one leads to
  // the browser, other text is sent as an identity token, so a credential cut short of its prefix
  // is refused there.
  if (!credential.starts_with(cloud::kCredentialPrefix)) {
    credential = TARVO_TRY(clientSignIn(ctx, origin, name, credential));
  }
  cfg.Token = credential;
  // Registered before it is saved: when the backend refuses, no configuration is left behind and
  // enroll can be run again on the same directory.
  TARVO_TRY(client::Register(ctx, cfg, versionText(), false, signInHttp(origin)));
  TARVO_TRY(client::SaveConfig(dir, cfg));
  std::printf("Headless client enrolled. Install its service or run tarvo client run -data %s\n", dir.c_str());
  return {};
}

}  // namespace tarvo::cmd
