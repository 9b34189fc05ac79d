/*
 * Runs the slicer as a child process and turns what it leaves behind into a result. Slice and
 * ExportSTL lay out folders and arguments, command adds the environment and a lower priority, and
 * run starts the program under a keeper process and collects its output and wait status. Slice
 * then has finishRun read the slicer's own report and the sliced package, while ExportSTL looks
 * for the files it wrote. Presets are stripped of unsafe keys before they are written, so that
 * order has to stay.
 */
#include "internal/slicer/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace tarvo::slicer {

namespace fs = std::filesystem;

namespace {

// Output kept of one run: its end, where the explanation of a failure stands.
constexpr size_t maxOutput = size_t(8) << 20;

// Empty, yet it has to be installed: with its default action SIGCHLD is discarded and would not
// interrupt the keeper's ppoll.
void noteChild(int) {}

// The keeper of a run, forked from this process: it leads the run's process group,
// starts the program in it, and ends the whole group with the program, or as soon as
// this process ends, however it ends (killed too): its end of the socket to this
// process then reads as closed. The program's wait status goes back over the socket.
// Only async-signal-safe calls: this process has other threads.
[[noreturn]] void keep(int out, int life, const char* cwd, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  // dup2 makes copies without the close-on-exec flag, so 0 to 2 pass on to the slicer. Descriptor
  // 3 stays with the keeper as its line to this process and is closed by hand in the child.
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::dup2(life, 3);
  // Nothing else of this process stays open here: another run's socket held by this
  // keeper would keep that run's keeper from seeing this process end.
  if (::close_range(4, ~0U, 0) != 0) {
    rlimit rl{};
    // Without close_range each descriptor is closed singly, up to the soft limit but no further
    // than 1048576, so an unlimited setting does not make the loop endless.
    int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < (1u << 20) ? int(rl.rlim_cur) : 1 << 20;
    for (int fd = 4; fd < top; fd++) ::close(fd);
  }
  // The program's end interrupts the wait below; until then it is held back.
  struct sigaction sa {};
  sa.sa_handler = noteChild;
  ::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t onlyChild, none;
  ::sigemptyset(&none);
  ::sigemptyset(&onlyChild);
  ::sigaddset(&onlyChild, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &onlyChild, nullptr);
  const char cannot[] = "cannot start the slicer\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Our stop signals are blocked for the signal thread; the slicer must not inherit that.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(3);
    // The exit codes follow the shell: 126 when the folder cannot be entered, 127 when the program
    // does not start. An empty cwd leaves the current folder as it is.
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) _exit(126);
    ::execve(argv[0], argv, envp);
    (void)!::write(2, cannot, sizeof cannot - 1);  // nothing more to do in a failed child
    // Not exit, which would run this process's exit handlers and flush its copied stdio buffers a
    // second time.
    _exit(127);
  }
  if (pid < 0) {
    (void)!::write(2, cannot, sizeof cannot - 1);  // nothing more to do here either
    // Nothing was sent over the socket, so run falls back on the keeper's own status and reports
    // 127.
    _exit(127);
  }
  int status = 0;
  for (;;) {
    // If the program ends between this check and ppoll, the blocked SIGCHLD stays pending. ppoll
    // lifts the block and starts waiting in one step, so it returns at once with EINTR and the
    // loop comes round to collect the status.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) ::kill(0, SIGKILL);  // never so: the program is ours to wait for
    pollfd pf{3, POLLIN, 0};
    // Readable only once this process has gone: it never writes.
    if (::ppoll(&pf, 1, nullptr, &none) > 0) ::kill(0, SIGKILL);
  }
  (void)!::send(3, &status, sizeof status, MSG_NOSIGNAL);  // read once this keeper has ended
  ::kill(0, SIGKILL);  // what the program left running, and the keeper
  // The kill above takes the keeper too, so its own wait status would read as killed even after a
  // good run. That is why the program's status travels over the socket first.
  _exit(127);
}

// Only a dot after the last slash counts: "/v1.3mf/part" is no project, while "/v1/part.3MF" is
// one.
bool is3mf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return base::toLower(path.substr(dot)) == ".3mf";
}

}  // namespace

// Matches anywhere in the name and in any letter case, so it takes more than strictly needed:
// KEYBOARD goes as well, because it contains KEY.
bool secretVariable(std::string_view name) {
  std::string up = base::toUpper(name);
  if (up.starts_with("TARVO_")) return true;
  for (std::string_view w : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY", "ACCESS_CODE", "CREDENTIAL", "COOKIE"}) {
    if (up.find(w) != std::string::npos) return true;
  }
  return false;
}

// Looks up nice by hand because the keeper starts the program with execve, which does not search
// PATH. Empty PATH entries are skipped. Where no nice is found the program runs at normal
// priority.
std::vector<std::string> lowered(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  std::string nice;
  while (!dirs.empty() && nice.empty()) {
    size_t c = dirs.find(':');
    std::string dir(dirs.substr(0, c));
    dirs = c == std::string_view::npos ? std::string_view() : dirs.substr(c + 1);
    if (dir.empty()) continue;
    std::string cand = dir + "/nice";
    if (::access(cand.c_str(), X_OK) == 0) nice = cand;
  }
  if (!nice.empty()) out = {nice, "-n", "15"};
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Builds everything before the fork, since the forked side may not allocate. The home and temp
// variables all point below home, so runs given different homes do not share settings. The working
// folder is left for the caller to set.
Child command(const Install& in, const fs::path& home, const std::vector<std::string>& args) {
  Child c;
  c.argv = lowered(in.Program, args);
  std::error_code ec;
  fs::create_directories(home / "tmp", ec);  // a failure shows in the run itself
  const std::pair<std::string, std::string> set[] = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"APPDATA", (home / "AppData" / "Roaming").string()},
      {"LOCALAPPDATA", (home / "AppData" / "Local").string()},
      {"TMPDIR", (home / "tmp").string()},
      {"TMP", (home / "tmp").string()},
      {"TEMP", (home / "tmp").string()},
  };
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (secretVariable(name)) continue;
    // An inherited variable that is set below is dropped first, or the child would see the name
    // twice.
    if (std::any_of(std::begin(set), std::end(set), [&](const auto& s) { return s.first == name; })) continue;
    c.env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) c.env.push_back(k + "=" + v);
  return c;
}

// Blocks until the program has ended and its output is closed, or until ctx ends and the group is
// killed. Standard output and standard error arrive mixed in one text. The keeper is always reaped
// before a started run returns.
Ran run(const base::Context& ctx, const Child& c) {
  Ran ran;
  // Close-on-exec from the moment of creation, so that a program started by another thread cannot
  // inherit these ends and hold the output open.
  int p[2], life[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ran.failure = fmt::format("pipe: {}", base::errnoText(errno));
    return ran;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, life) != 0) {
    ran.failure = fmt::format("socketpair: {}", base::errnoText(errno));
    ::close(p[0]);
    ::close(p[1]);
    return ran;
  }
  // The pointers borrow from c and cwd, which must stay unchanged until the fork. All allocation
  // happens before it, because another thread may hold the allocator's lock at that moment.
  std::vector<char*> argv, envp;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = c.cwd.string();
  pid_t pid = ::fork();
  if (pid < 0) {
    ran.failure = fmt::format("fork: {}", base::errnoText(errno));
    for (int fd : {p[0], p[1], life[0], life[1]}) ::close(fd);
    return ran;
  }
  if (pid == 0) keep(p[1], life[1], cwd.c_str(), argv.data(), envp.data());
  ::setpgid(pid, pid);  // also here, so that a kill before the child's own call reaches it
  ::close(p[1]);
  ::close(life[1]);
  auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
  base::DoneHook hook = ctx.onDone(killGroup);
  // Asked after the hook is in place, so a context that ends between the two steps is not missed.
  // A second kill does no harm.
  if (ctx.done()) killGroup();
  bool exited = false;
  int status = 0;
  char buf[1 << 16];
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    // The timeout lets the check on the keeper below run even when the program is silent. While
    // output keeps coming, reading goes first.
    int n = ::poll(&pf, 1, 200);
    if (n > 0) {
      ssize_t got = ::read(p[0], buf, sizeof buf);
      if (got == 0) break;
      if (got > 0) {
        ran.output.append(buf, size_t(got));
        // Drops the oldest bytes: with 8388608 held and 100 new ones, the first 100 go.
        if (ran.output.size() > maxOutput) ran.output.erase(0, ran.output.size() - maxOutput);
        continue;
      }
      if (errno != EINTR && errno != EAGAIN) break;
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // What it left running would hold the output open: the group goes with it.
      killGroup();
    }
  }
  ::close(p[0]);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Has to go before the return: a context ending later would otherwise kill whatever group bears
  // this number by then.
  hook.reset();
  killGroup();
  // How the program ended, when its keeper saw it end (not when the group was killed).
  int programStatus = 0;
  // This process has closed its copy of the other end, so a status that was never sent reads as
  // end of file and the keeper's own status stands.
  if (::read(life[0], &programStatus, sizeof programStatus) == sizeof programStatus) status = programStatus;
  ::close(life[0]);
  if (WIFEXITED(status)) {
    ran.ok = WEXITSTATUS(status) == 0;
    if (!ran.ok) ran.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // A run cut off by its time limit shows up here as "signal: killed", as the hook ends it with
    // SIGKILL.
    ran.failure = WTERMSIG(status) == SIGKILL ? "signal: killed" : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return ran;
}

// Trims first, so trailing line ends do not count as lines: "a\nb\nc\n" with n = 2 gives "b | c".
// Empty text gives an empty string.
std::string lastLines(std::string_view text, size_t n) {
  text = base::trim(text);
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

// Absent fields keep their defaults, and a null sliced_plates counts as an empty list, but a field
// of the wrong type makes the whole report unreadable. Parsing is told not to throw, so broken
// JSON arrives as a discarded value.
base::Result<ResultReport> readResult(const fs::path& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap(text.error(), "slicer: no result"));
  if (text->size() > (size_t(64) << 20)) return base::fail("slicer: unreadable result: the file is too large");
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto bad = [](std::string why) { return base::fail(fmt::format("slicer: unreadable result: {}", why)); };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  ResultReport r;
  if (auto it = j.find("return_code"); it != j.end()) {
    if (!it->is_number_integer()) return bad("return_code is not an integer");
    r.returnCode = it->get<int64_t>();
  }
  if (auto it = j.find("error_string"); it != j.end()) {
    if (!it->is_string()) return bad("error_string is not a text");
    r.errorString = it->get<std::string>();
  }
  if (auto it = j.find("sliced_plates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("sliced_plates is not a list");
    r.plates = *it;
  } else {
    r.plates = nlohmann::json::array();
  }
  return r;
}

// The report decides before the exit status, which is consulted only when the report cannot be
// read. A return code of 0 is still not enough: the package must exist too.
base::Result<SliceResult> finishRun(const Ran& ran, const fs::path& out, const fs::path& jobDir) {
  (void)base::writeFileAtomic(jobDir / "slicer.log", ran.output, 0644);  // the log helps; its loss does not
  auto report = readResult(out / "result.json");
  if (!report) {
    if (!ran.ok) return base::failf("slicer: {}: {}", ran.failure, lastLines(ran.output, 5));
    return base::fail(report.error());
  }
  if (report->returnCode != 0) return base::failf("slicer: {}", base::trim(report->errorString));
  SliceResult r;
  r.Path = out / "plate.gcode.3mf";
  if (!fs::exists(r.Path)) return base::failf("slicer: no output: {}", lastLines(ran.output, 5));
  // The JSON accessors throw on a missing key or a wrong type; the handler below turns that into
  // an error result.
  try {
    if (!report->plates.empty()) {
      const auto& p = report->plates.at(0);
      if (p.contains("total_predication")) {
        // Rounds to the nearest second, halves upward: 90.5 becomes 91 and 90.4 becomes 90.
        r.Seconds = int64_t(std::floor(p.at("total_predication").get<double>() + 0.5));
      }
      for (const auto& f : p.value("filaments", nlohmann::json::array())) r.Grams += f.value("total_used_g", 0.0);
      r.Warning = base::trim(p.value("warning_message", std::string()));
      for (const auto& o : p.value("objects", nlohmann::json::array())) {
        const auto& b = o.at("bbox");
        double x = b.value("x", 0.0), y = b.value("y", 0.0);
        // The report gives a corner and a size, kept here as two corners: x 10 with width 20
        // becomes 10 and 30.
        r.Objects.push_back({o.value("name", std::string()), x, y, x + b.value("width", 0.0), y + b.value("depth", 0.0)});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::failf("slicer: unreadable result: {}", e.what());
  }
  // Takes the objects gathered above, so it has to come after them.
  auto arranged = TARVO_TRY(readArrangedMeshes(r.Path, r.Objects));
  r.Arranged = std::move(arranged.meshes);
  r.Extra = arranged.extra;
  r.Used = TARVO_TRY(ReadUsedFilaments(r.Path));
  return r;
}

// Takes the job by value because it rewrites the presets in it. The job folder must exist already,
// as mkdir makes one level only.
base::Result<SliceResult> Slice(const Install& in, const base::Context& parent, SliceJob job) {
  if (job.Inputs.empty()) return base::fail("slicer: nothing to slice");
  if (job.Filaments.empty()) return base::fail("slicer: no filament to slice with");
  auto [ctx, cancel] = base::Context::withTimeout(parent, sliceLimit);
  // Cancels on every way out, including the early returns of TARVO_TRY.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  // Names that reach the command line: a ";" would split the path lists, a line end
  // would start a line of G-code.
  TARVO_TRY(plainName("plate type", job.PlateType));
  for (const auto& input : job.Inputs) TARVO_TRY(plainName("file name", input));
  TARVO_TRY(plainName("job folder", job.JobDir.string()));
  if (!job.PlateType.empty()) job.Process.put("curr_bed_type", nlohmann::json(job.PlateType));
  // Keys that run programs or choose output paths never reach the slicer, whatever
  // preset or override brought them.
  job.Machine = withoutUnsafeKeys(job.Machine);
  job.Process = withoutUnsafeKeys(job.Process);
  for (auto& f : job.Filaments) f = withoutUnsafeKeys(f);
  for (auto& [input, p] : job.Settings) p = withoutUnsafeKeys(p);
  for (auto& [input, vols] : job.PartVolumes) {
    for (auto& v : vols) v.Settings = withoutUnsafeKeys(v.Settings);
  }

  fs::path machine = job.JobDir / "machine.json", process = job.JobDir / "process.json";
  TARVO_TRY(job.Machine.Write(machine));
  TARVO_TRY(job.Process.Write(process));
  std::vector<std::string> filamentFiles;
  for (size_t i = 0; i < job.Filaments.size(); i++) {
    // Gives filament.json, filament-2.json, filament-3.json and so on; the list keeps the order of
    // job.Filaments.
    fs::path f = job.JobDir / (i == 0 ? std::string("filament.json") : fmt::format("filament-{}.json", i + 1));
    TARVO_TRY(job.Filaments[i].Write(f));
    filamentFiles.push_back(f.string());
  }
  fs::path out = job.JobDir / "out", home = job.JobDir / "home";
  for (const auto& d : {out, home}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", d, errno));
  }
  // Arranging is off for parts already placed, so that they stay where they stand. The package
  // name is the one finishRun looks for in the output folder.
  std::vector<std::string> args = {"--slice", "0", "--arrange", job.Prearranged ? "0" : "1", "--orient", "0",
                                   "--load-settings", machine.string() + ";" + process.string(), "--load-filaments",
                                   fmt::format("{}", fmt::join(filamentFiles, ";")), "--export-3mf",
                                   "plate.gcode.3mf", "--outputdir", out.string()};
  if (!job.PlateType.empty()) {
    args.push_back("--curr-bed-type");
    args.push_back(job.PlateType);
  }
  bool any3mf = std::any_of(job.Inputs.begin(), job.Inputs.end(), [](const auto& p) { return is3mf(p); });
  // One project then stands for all inputs; otherwise they go on the command line as they are. A
  // single 3MF among them is enough to need writePreparedObjects.
  if (!job.Settings.empty() || !job.PaintsOf.empty() || !job.PartVolumes.empty() || job.Prearranged || any3mf) {
    fs::path objects = job.JobDir / "objects.3mf";
    if (any3mf) {
      TARVO_TRY(writePreparedObjects(objects, job.Inputs, job.Settings, job.PaintsOf, job.PartVolumes, job.Prearranged));
    } else {
      TARVO_TRY(writeObjects(objects, job.Inputs, job.Settings, job.PaintsOf, job.PartVolumes, job.Prearranged));
    }
    args.push_back(objects.string());
  } else {
    args.insert(args.end(), job.Inputs.begin(), job.Inputs.end());
  }
  Child c = command(in, home, args);
  c.cwd = job.JobDir;
  Ran ran = run(ctx, c);
  auto r = TARVO_TRY(finishRun(ran, out, job.JobDir));
  // Refused only when the report accounts for every input: 3 inputs, 3 objects and 2 extra meshes
  // fail here. With only 2 objects the result goes back with Extra set, for the caller to judge.
  if (r.Extra > 0 && r.Objects.size() >= job.Inputs.size()) {
    return base::failf("slicer: malformed arranged file: all {} parts are on the plate, yet it holds {} more meshes",
                       job.Inputs.size(), r.Extra);
  }
  return r;
}

// Prefers the last error line and falls back on the last line of another kind. "[1] [error] bad
// mesh, path=/a" comes out as "bad mesh".
std::string problemIn(std::string_view output) {
  static const re2::RE2 tags(R"(^(\[[^\]]*\]\s*)+)");
  static const re2::RE2 assimp(R"(^Assimp: failed to load model: Assimp failed to import [^:]*: )");
  static const re2::RE2 pathTail(R"(, path=.*$)");
  std::string lastError, lastOther;
  bool anyError = false, anyOther = false;
  size_t at = 0;
  while (at <= output.size()) {
    size_t nl = output.find('\n', at);
    std::string_view raw = base::trim(output.substr(at, nl == std::string_view::npos ? nl : nl - at));
    // One past the end stops the loop. Empty output thus gives a single empty line, which is
    // skipped.
    at = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    // Has to look at the raw line, since the tag that marks an error is stripped next.
    bool isError = raw.find("[error]") != std::string_view::npos;
    std::string line(raw);
    RE2::Replace(&line, tags, "");
    line = std::string(base::trim(line));
    // As the last line wins, these would hide the cause printed before them.
    if (line.empty() || line.find("run found error") != std::string::npos ||
        line.find("Initializing StaticPrintConfigs") != std::string::npos) {
      continue;
    }
    if (isError) {
      lastError = line;
      anyError = true;
    } else {
      lastOther = line;
      anyOther = true;
    }
  }
  if (!anyError && !anyOther) return "it said nothing";
  std::string line = anyError ? lastError : lastOther;
  RE2::Replace(&line, assimp, "");
  RE2::Replace(&line, pathTail, "");
  return line;
}

// The name must be a single path component, because the program runs inside folder and gets the
// name relative to it. Whether files were written decides before the exit status does.
base::Result<std::string> ExportSTL(const Install& in, const base::Context& parent, const fs::path& folder,
                                    std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return base::failf("slicer: {} is not in {}", name, folder.string());
  }
  TARVO_TRY(plainName("file name", name));
  auto [ctx, cancel] = base::Context::withTimeout(parent, exportLimit);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  // A random name for each export, so that one never picks up the files of another in the same
  // folder.
  fs::path outDir = folder / ("export-" + base::hexEncode(base::randomBytes(6)));
  fs::path home = folder / "home";
  for (const auto& d : {outDir, home}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", d, errno));
  }
  Child c = command(in, home, {"--export-stl", "--outputdir", outDir.string(), std::string(name)});
  c.cwd = folder;
  Ran ran = run(ctx, c);
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code a missing stl folder gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(outDir / "stl", ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("obj_") && n.ends_with(".stl")) found.push_back(e.path());
  }
  if (!found.empty()) {
    // Directory order is unspecified; sorting makes the choice repeatable. Only the first file by
    // name is returned.
    std::sort(found.begin(), found.end());
    return base::readFile(found.front());
  }
  // A run that succeeded in silence but wrote no file is taken to have read a model with nothing
  // in it.
  if (!ran.ok || !base::trim(ran.output).empty()) {
    return base::failf("Bambu Studio could not read it: {}", problemIn(ran.output));
  }
  return base::fail("Bambu Studio read it and found nothing to print");
}

}  // namespace tarvo::slicer
