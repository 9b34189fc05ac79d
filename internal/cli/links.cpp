// tarvo:// links: made from a uid, an Onshape address or a link already, and handed to
// the program this computer opens such links with (the desktop app).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/cli/shell.h"
#include "internal/http/http.h"

extern char** environ;

namespace tarvo::cli {

namespace {

bool isUid(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

bool isPartId(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char ch : s) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '+' || ch == '-')) return false;
  }
  return true;
}

// The host is the domain or a name under it: "evilonshape.com" is not Onshape's.
bool onDomain(std::string_view host) {
  std::string h = base::toLower(host);
  return h == kOnshapeDomain || (h.size() > kOnshapeDomain.size() && h.ends_with(kOnshapeDomain) &&
                                 h[h.size() - kOnshapeDomain.size() - 1] == '.');
}

// What the opener printed, and how it ended: "" for success, else the words for it ("exit status 3").
struct Opened {
  std::string failure;
  std::string output;
};

// Runs argv with its output collected. The opener may leave the app it started
// holding the output open, so reading stops once the opener itself has ended.
Opened runOpener(const std::vector<std::string>& args) {
  Opened o;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    o.failure = base::errnoText(errno);
    return o;
  }
  base::Fd readEnd(p[0]), writeEnd(p[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    o.failure = "fork: " + base::errnoText(errno);
    return o;
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(writeEnd.get(), 1);
    ::dup2(writeEnd.get(), 2);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  writeEnd.reset();
  int status = 0;
  bool exited = false;
  char buf[4096];
  while (!exited) {
    pollfd pf{readEnd.get(), POLLIN, 0};
    if (::poll(&pf, 1, 100) > 0) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0 && o.output.size() < (1 << 16)) o.output.append(buf, static_cast<size_t>(n));
      if (n == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
      }
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  // What is already there; nothing more is waited for.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0 && o.output.size() < (1 << 16);) {
    o.output.append(buf, static_cast<size_t>(n));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && o.output.empty()) {
    o.failure = fmt::format("exec: {}: executable file not found in $PATH", base::quote(args[0]));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    o.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    o.failure = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return o;
}

}  // namespace

base::Result<std::string> Link(std::string_view text, std::string_view partId) {
  text = base::trim(text);
  std::string link;
  if (text.starts_with("tarvo://")) {
    link = text;
  } else if (std::string lower = base::toLower(text); isUid(lower)) {
    link = "tarvo://uid/" + lower;
  } else {
    auto a = base::parseUrl(text);
    if (!a || (a->scheme != "https" && a->scheme != "http") || !onDomain(a->hostname())) {
      return base::failf("not an Onshape address, a tarvo link or a uid: {}", base::quote(text));
    }
    // Anchored at the path's start; what follows the longest match is dropped.
    static const RE2 doc("(/documents/[0-9a-f]{24}(?:/[wvm]/[0-9a-f]{24})?(?:/e/[0-9a-f]{24})?)");
    std::string path;
    re2::StringPiece rest(a->rawPath.data(), a->rawPath.size());
    if (!RE2::Consume(&rest, doc, &path)) {
      return base::failf("that Onshape address names no document: {}", base::quote(text));
    }
    link = "tarvo://onshape" + path;
  }
  if (!partId.empty()) {
    if (!isPartId(partId)) {
      return base::failf("not an Onshape part id: {} (tarvo onshape parts LINK lists them)", base::quote(partId));
    }
    link += link.find('?') == std::string::npos ? "?" : "&";
    link += "part=" + http::queryEscape(partId);
  }
  return link;
}

base::Status openLink(std::string_view link) {
#ifdef __APPLE__
  const std::vector<std::string> args{"open", std::string(link)};
#else
  const std::vector<std::string> args{"xdg-open", std::string(link)};
#endif
  Opened o = runOpener(args);
  if (o.failure.empty()) return base::ok();
  // Whichever way the opener failed (none there, no program for the scheme, no
  // desktop), nothing here opens the link; its own words are of no use to a person.
  return base::failf("nothing on this computer opens tarvo:// links, so {} was not opened: install the tarvo app "
                     "here, or open the link where it is installed",
                     link);
}

base::Status linkCmd(std::FILE* out, const Args& a) {
  auto text = TARVO_TRY(a.arg(0, "what to show (an Onshape address, a tarvo link or a uid)"));
  auto link = TARVO_TRY(Link(text, a.last("part")));
  writeLine(out, link);
  return base::ok();
}

base::Status openCmd(std::FILE* out, const Args& a) {
  auto text = TARVO_TRY(a.arg(0, "what to show (an Onshape address, a tarvo link or a uid)"));
  auto link = TARVO_TRY(Link(text, a.last("part")));
  auto opened = openLink(link);
  // The link itself, to be opened elsewhere or pasted.
  if (!opened) writeLine(out, link);
  return opened;
}

}  // namespace tarvo::cli
