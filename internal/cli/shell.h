// The shell client's frame: everything the command families share. A command is
// one handler in a family's file (printers.cpp, beds.cpp, ...) and one row of the
// command table in cli.cpp; docs/cli.md says how to add one.
//
// What lives where:
//   args.cpp        the parsed command line (Args) and its value readers
//   output.cpp      show, p, ago, minutes, word, plural, pad, shortId, picturePath
//   connection.cpp  which server and token (connection), the client (dial), headers
//   find.cpp        resolvers: findPart, findPrinter, printerByID, findBed, findJob, target
//   files.cpp       part files sent once (partFile, sendFile, hasBlob)
//   bedwords.cpp    bedLine, bedHead, where, sliceWord, estimate
//   standing.cpp    where each bed stands in the queue (standingOf, standingWord, ...)
//   links.cpp       tarvo:// links (Link, openLink)
//   join.cpp        find, join and code
//   printers.cpp    the printers command, markWord, changeWord, changerState, tray words
//   printerctl.cpp  camera, clear, stop/pause/resume, tray, filaments, read-tags, check
//   motion.cpp      home, jog, broken/mended, log (parseWhen), look-every
//   buildplates.cpp buildplates (list, add, edit, remove) and buildplate PRINTER
//   changer.cpp     changer PRINTER, changer kinds, changer import, changer kind
//   colors.cpp      the filament colour table of one command, colorOf, colorWord
//   registry.cpp    the registry command, registryWords, stackedText
//   parts.cpp       parts, parts check, part PART and its verbs, onshape auto and eagerness
//   onshape.cpp     the onshape command (docs, parts, warm)
//   onshapedocs.cpp Onshape addresses read into documents, parts and references
//   nativehost.cpp  the browser extension's native messaging host
//   foldertree.cpp  the folder tree of one command, findFolder, destination, folderWord
//   beds.cpp        beds and bed BED (the verb table, copy, delete, reslice), the full view
//   bednew.cpp      bed new and bed BED add (newParts, printMade)
//   bedimport.cpp   beds import
//   bedset.cpp      bed BED set (applySettings, supportsWord)
//   bedslice.cpp    slices, pictures and slice --out (waitSlice, bedPicture, readyBedSlice)
//   bedfeeds.cpp    the feeds block of the full view
//   bedversions.cpp bed BED history, undo and back
//   beditems.cpp    naming and listing bed items; the item, remove, arrange and orient verbs
//   itemmarks.cpp   the mark flags of an item and its marks as they will be cut
//   faces.cpp       the faces a part lies on (faces, listFaces, faceRotation)
//   engrave.cpp     the places a uid can be cut (listEngravings, depthFlag)
//   supports.cpp    support faces, support paint and its words, the support angle
//   folders.cpp     folders, folder FOLDER ... and bed BED move
//   queue.cpp       queue, queue move, cancel, fail, bed BED queue (printQueued)
//   forecast.cpp    the text of queue forecast
//   history.cpp     history, job and uid
//   presets.cpp     presets and defaults
//   stats.cpp       stats (printStats, sumStats, median)
//   tasks.cpp       tasks and telemetry (taskNote, tookWord)
//   tags.cpp        tags and the tag verb of beds and parts (tagVerb, tagCounts)
//
// Generated protobuf types are only declared here: a family's .cpp includes
// "tarvo/v1/tarvo.pb.h" itself, so that a schema edit rebuilds the families, not
// every unit that includes this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json_fwd.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/cli.h"
#include "internal/connect/connect.h"
#include "internal/hop/hop.h"

namespace tarvo::v1 {
class AddUploadRequest;
class Bed;
class BedItem;
class BuildPlateOn;
class ClearErrorsResponse;
class ControlPrintResponse;
class Entry;
class FeedPlan;
class FindPrintersResponse;
class Folder;
class ForecastResponse;
class GetBedResponse;
class GetJobResponse;
class GetStatsResponse;
class Job;
class ListEngravingsRequest;
class ListEntriesResponse;
class ListFacesRequest;
class ListFoldersResponse;
class ListJobsResponse;
class ListPresetsResponse;
class ListPrintersResponse;
class ListSupportFacesRequest;
class LookupUidResponse;
class MaterialDefaults;
class ListTagsResponse;
class ListTasksResponse;
class ListTelemetryResponse;
class PartBed;
class PartRegistration;
class Placement;
class PlateChanger;
class PlateMark;
class Printer;
class PrinterStats;
class Revision;
class Rotation;
class SliceReview;
class SliceSettings;
class SupportPaint;
class TagUse;
class Target;
class Task;
class Tray;
}  // namespace tarvo::v1

namespace tarvo::tarvov1connect {
class BedServiceClient;
class FolderServiceClient;
class HistoryServiceClient;
class LibraryServiceClient;
class OnshapeServiceClient;
class PairServiceClient;
class PrinterServiceClient;
class QueueServiceClient;
class SettingsServiceClient;
class SliceServiceClient;
class StatsServiceClient;
class TagServiceClient;
class TaskServiceClient;
}  // namespace tarvo::tarvov1connect

namespace tarvo::http {
class Sender;
class ClientResponse;
struct ClientRequest;
}
namespace tarvo::layout {
class Client;
struct Result;
}
namespace tarvo::filament {
class Table;
}

namespace tarvo::cli {

// ---- The command line (args.cpp) ----

// The 24 flags that never take the next word as their value.
bool isBoolFlag(std::string_view name);

// What --x on|off says, and whether it was given at all.
struct OnOff {
  bool on = false;
  bool given = false;
};
// What --brim says: on or off, and a size in mm (0 for none).
struct Brim {
  bool on = false;
  double mm = 0;
};

// The words after the command word: positional words and flags. A flag given several
// times keeps every value; the single-valued readers take the last one.
struct Args {
  std::string command;             // the command word itself ("printers", "stop", ...)
  std::vector<std::string> words;  // positional words, in order
  std::map<std::string, std::vector<std::string>, std::less<>> flags;  // name without "--"
  std::vector<std::string> given;  // the flags' names in the order first given
  bool help = false;               // -h or --help was given: the command's help, nothing run
  size_t typed = SIZE_MAX;         // words from this one on came after "--": taken as typed

  bool has(std::string_view name) const;
  // The last value ("" when absent, and for a boolean flag given bare).
  std::string last(std::string_view name) const;
  // Every value, in the order given (empty when absent).
  const std::vector<std::string>& all(std::string_view name) const;

  // The readers. Their errors name the flag with its "--".
  // true when given with "", "1", "on", "yes" or "true" (any case); absent is false.
  bool flag(std::string_view name) const;
  // on/yes/true or off/no/false, else "--NAME is on or off" (also for a bare flag).
  base::Result<OnOff> onOff(std::string_view name) const;
  // --brim: on, off, or a size above 0 in mm ("5", "5mm", "5 mm"), else
  // "--brim is on, off, or a size in mm (a brim round the parts that long)".
  base::Result<Brim> brim() const;
  // A whole number with an optional sign; 0 when absent; else "--NAME takes a number".
  base::Result<int64_t> number(std::string_view name) const;
  // A count from least to most, read before anything is sized by it: "--NAME takes a
  // number from L to M" for a word that is none, "--NAME is at least L" and "--NAME is
  // at most M" (then ": why", when given) past either end, digits too many for any
  // number included; least when absent.
  base::Result<int64_t> count(std::string_view name, int64_t least, int64_t most, std::string_view why = {}) const;
  // Positional word i, else "say which NOUN".
  base::Result<std::string> arg(size_t i, std::string_view noun) const;
  // The same flags with the first n positional words dropped (for sub-words such as
  // "printers add": the handler of "add" sees the words after it).
  Args after(size_t n) const;
};

// A finite decimal number, the whole text as typed (blanks are not trimmed); none for
// anything else, "nan" and "inf" included.
std::optional<double> decimal(std::string_view text);

// Splits the words after the command word: "--name=value"; "--name value" unless the
// name is a boolean flag; "-x" and every other word are positional (checkTakes refuses
// "-json", which spells a flag). -h and --help anywhere set help; "--" alone ends the
// flags: every word after it is positional as typed.
Args parse(const std::vector<std::string>& words);
// Refuses a word or a flag's value that is not UTF-8 text, saying which: nothing that
// is not text is sent as a name or a note.
base::Status checkText(const Args& a);
// The lines of the usage text about the command line's command (cli.cpp): the
// entries of its row of the table, else those of its command word; "tarvo help
// lists them" for a word that is no command.
base::Result<std::string> helpOf(const Args& a);

// Refuses what the command line's command does not take (takes.cpp), before anything
// runs: a word that spells one of its flags with one dash ("-json"; "-0.5" and
// "-Drafts" are words), then the first flag it does not take, each named with the
// flag it resembles when there is one ("tarvo printers has no flag -json: it has
// --json; tarvo help lists what it takes"), then a word past those it takes ("tarvo
// clear PRINTER has no word \"not\": ..."). Every command takes --json. A command
// word it does not know, or one missing the words its sub-commands begin with,
// passes: the command refuses that itself.
base::Status checkTakes(const Args& a);

// One row of what the commands take: a command line as usage writes it (the command
// word, then sub-words; a word in capitals stands for any word), the words that may
// follow it ("PRINTER AXIS MM", "[PRINTER]", "PART..." for any number, "*" where the
// command refuses a word it does not know itself), and its flags besides --json.
struct Takes {
  std::string_view synopsis;
  std::string_view words;
  std::string_view flags;
};
std::span<const Takes> takesTable();
// The row the command line reads by ("bed BED item"), or none (takes.cpp).
const Takes* takesOf(const Args& a);
// Whether checkTakes would read the word, given as a word, as a flag with one dash of
// some command ("-not", "-json=x"): a name that does cannot be pasted as itself.
bool spellsAFlag(std::string_view word);

// ---- The client of one command (connection.cpp) ----

struct Standing;    // standing.cpp
class ServerTime;   // connection.cpp: the server's time, read off its answers
struct FolderTree;  // the folder tree, read once per command (folders)
struct ColorTable;  // the filament colours from the slicer's presets (colors)

// The one record every command works with. Building it contacts no server; the
// caches are filled on first use and never refreshed within the command.
class Client {
 public:
  std::string server;  // base address, trailing "/" removed
  std::string token;   // a secret: never printed, logged or put into an error
  hop::Via via;        // how the server is reached: names the link in failures
  std::string device;  // this computer's name, sent with uploads
  std::shared_ptr<http::Sender> http;  // 10-minute limit, over the link-naming transport
  std::FILE* out = stdout;
  bool json = false;  // --json: show prints the schema's canonical JSON
  // Now, as times are worded against it ("5 min ago", "not heard from lately", "the
  // last 24h"): the server's (clientOf sets serverTime here), so that the shell agrees
  // with the server it talks to, whose clock may not be this computer's.
  const base::Clock* clock = &base::systemClock();
  std::shared_ptr<ServerTime> serverTime;  // also the first sender under http

  // Service stubs: bearer, then Tarvo-By, then the long-call follower.
  std::shared_ptr<tarvov1connect::PrinterServiceClient> printersSvc;
  std::shared_ptr<tarvov1connect::QueueServiceClient> queueSvc;
  std::shared_ptr<tarvov1connect::HistoryServiceClient> historySvc;
  std::shared_ptr<tarvov1connect::StatsServiceClient> statsSvc;
  std::shared_ptr<tarvov1connect::LibraryServiceClient> librarySvc;
  std::shared_ptr<tarvov1connect::SliceServiceClient> sliceSvc;
  std::shared_ptr<tarvov1connect::TaskServiceClient> taskSvc;
  std::shared_ptr<tarvov1connect::BedServiceClient> bedSvc;
  std::shared_ptr<tarvov1connect::FolderServiceClient> folderSvc;
  std::shared_ptr<tarvov1connect::OnshapeServiceClient> onshapeSvc;
  std::shared_ptr<tarvov1connect::TagServiceClient> tagSvc;
  // The layout client (beds changed in this process), on bedSvc and librarySvc.
  std::shared_ptr<layout::Client> lay;

  // Caches of one command.
  std::shared_ptr<const v1::ListPrintersResponse> known;  // printerByID
  std::shared_ptr<const v1::ListEntriesResponse> entries;  // findPart
  std::shared_ptr<const v1::GetBedResponse> gotBed;        // findBed: the bed read whole, with its slice
  std::shared_ptr<const Standing> stood;                   // standingOf; dropped after a move or a queueing
  std::shared_ptr<const FolderTree> tree;
  std::shared_ptr<const ColorTable> colors;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // With --json the message as canonical JSON (two-blank indent) and a line end;
  // otherwise text() prints the command's own form.
  base::Status show(const google::protobuf::Message& m, const std::function<void()>& text) const;
  // One line of text: the formatted text, shown by visible, and a line end.
  template <class... A>
  void p(fmt::format_string<A...> f, A&&... args) const {
    line(fmt::format(f, std::forward<A>(args)...));
  }
  void line(std::string_view text) const;
  // One line of JSON as it is (it escapes what it must itself).
  void jsonLine(std::string_view json) const;
  // ago of a time, against the client's clock.
  std::string ago(int64_t ms) const;
  // The clock's now, for a command that must say a time before it has had an answer
  // (stats, telemetry): with no answer read yet, the server is asked for its time
  // first (PairService.About); a server that does not say leaves this computer's.
  int64_t serverNow(const base::Context& ctx);
  // With --json, a record of the client's own (not a schema message) with two blanks of
  // indent, keys in the order built, whole numbers without a decimal point.
  base::Status showRecord(const nlohmann::ordered_json& record, const std::function<void()>& text) const;
};

// Calls one procedure of a stub and gives its message:
//   auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{}));
template <class Svc, class Req, class Res>
base::Result<Res> call(const base::Context& ctx, const std::shared_ptr<Svc>& svc,
                       base::Result<connect::Response<Res>> (Svc::*method)(const base::Context&,
                                                                           const connect::Request<Req>&) const,
                       Req req) {
  auto res = ((*svc).*method)(ctx, connect::Request<Req>(std::move(req)));
  if (!res) return base::fail(std::move(res.error()));
  return std::move(res->msg);
}

// How a command reaches its server.
struct Connection {
  std::string server;
  std::string token;  // a secret
  hop::Via via;
};

// The desktop app's configuration folder: $XDG_CONFIG_HOME/tarvo (~/.config/tarvo
// when unset) on Linux, ~/Library/Application Support/tarvo on macOS.
std::filesystem::path appConfigDir();
// "config.json" in it.
std::filesystem::path appConfigPath();
// The JSON object of the app's config.json at path: none when there is no file (or
// none this user may read); refused as what it is when it is a symbolic link, no
// regular file or over 1 MiB; "PATH: why" when its text is no JSON object.
base::Result<std::optional<nlohmann::json>> readAppConfig(const std::filesystem::path& path);
// The environment first, then the app's bridge, then the app's own server; each
// refusal is one of the sentences a person sees after "tarvo:".
base::Result<Connection> connection(const std::filesystem::path& configPath, std::string_view envServer,
                                    std::string_view envToken);
// The client of this process: the connection from the environment and the app's
// files, its stubs and its layout client. Contacts no server.
base::Result<std::unique_ptr<Client>> dial();
// A client on a connection already chosen (dial's second half; tests and dialData).
std::unique_ptr<Client> clientOf(const Connection& conn, std::string device, std::string by);
// Puts the server-time reader over the client's http and makes it the client's clock
// (clientOf does; a client built otherwise calls it once its http is set).
void keepServerTime(Client& c);

// "Authorization: Bearer TOKEN" on every unary call; streams pass unchanged.
std::shared_ptr<connect::Interceptor> bearer(std::string token);
// "Tarvo-By: BY" on every unary call when by is not empty; streams pass unchanged.
std::shared_ptr<connect::Interceptor> byHeader(std::string by);
// A request to one of the server's byte routes (/blobs/...) through the client: a
// server out of reach and a refused token (401, 403) fail as a procedure's failure
// does, the sentence with its code ("The tarvo server at ... cannot be reached
// (...)", Unavailable; "The tarvo server refused this computer's token (401): ...",
// Unauthenticated); every other answer is returned as it came.
base::Result<std::unique_ptr<http::ClientResponse>> sendBytes(Client& c, const base::Context& ctx,
                                                             http::ClientRequest req);

// The app's "device" from config.json when set, else thisComputer().
std::string deviceName();
// The host name up to its first ".", in lower case; "computer" when there is none.
std::string thisComputer();

// Stubs made on the spot with the bearer alone (no Tarvo-By, not followed).
std::shared_ptr<tarvov1connect::SettingsServiceClient> settingsSvc(const Client& c);
std::shared_ptr<tarvov1connect::PairServiceClient> pairSvc(const Client& c);


// ---- Output (output.cpp) ----

// A line of text, as visible (cli.h) shows it, and a line end: every text line the shell
// client prints goes through here (Client::line and the commands that need no server).
void writeLine(std::FILE* out, std::string_view text);
// A line of JSON and a line end, as it is.
void writeJsonLine(std::FILE* out, std::string_view json);

// "never", "just now", "N min ago", "N h ago" (under 48 hours), else the local date ("Mar 7").
std::string ago(int64_t ms, int64_t nowMs);
// Seconds as "?", "N min" or "Nh MMm", rounded up to whole minutes.
std::string minutes(int64_t seconds);
// A span of milliseconds to the nearest minute, halves away from zero: "45 min", "2 h",
// "1 h 35 min".
std::string hoursMinutes(int64_t ms);
// An enum value's name without prefix, "_" as blanks, lower case; the number when undeclared.
std::string word(const google::protobuf::EnumDescriptor* d, int value, std::string_view prefix);
template <class E>
  requires std::is_enum_v<E>
std::string word(E value, std::string_view prefix) {
  return word(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value), prefix);
}
// "1 part", "no parts", "3 parts".
std::string plural(int64_t n, std::string_view word);
// TMPDIR (else /tmp) / "tarvo" / name; the folder is made 0700 for this user alone, and
// a link or another user's folder in its place is refused.
base::Result<std::filesystem::path> picturePath(std::string_view name);
// The first 8 characters of an id.
std::string shortId(std::string_view id);
// A word of a command the shell suggests, quoted for a POSIX shell when it needs it:
// "Birch" as it is, "Bench P1S" as 'Bench P1S', "it's" as 'it'\''s'.
std::string shellWord(std::string_view word);
// The columns a text takes on the terminal as writeLine shows it: its escapes as
// written ("\x1b" four), combining marks none, wide characters two.
size_t columns(std::string_view s);
// What %-Ns and %Ns write: blanks to width columns on the right (left), never cut.
std::string pad(std::string_view s, size_t width);
std::string padLeft(std::string_view s, size_t width);
// A name in a table's column: padded to width columns, or cut to them with "…" as its
// last, so that a long name never pushes the columns after it (--json keeps it whole).
std::string cell(std::string_view s, size_t width);
// A time in local time as "Mar 7 9:05 pm" (seconds: "Mar 7 9:05:04 pm").
std::string clockTime(int64_t ms, bool seconds = false);
// A time on the 12-hour clock in local time: "9:05 am", "12:40 pm".
std::string clock12(int64_t ms);
// clock12, prefixed by the month and day ("Mar 7, 9:05 am") when its local date is not
// that of nowMs.
std::string dayClock(int64_t ms, int64_t nowMs);
// Whether two times fall on the same local calendar day.
bool sameDay(int64_t a, int64_t b);
// "Mon" to "Sun" of a time, in local time.
std::string weekday(int64_t ms);

// Like Client::show, but with --json and at least one extra key the message's JSON
// object gets the extra keys beside its own fields (a field of the same name is
// replaced) and is printed with its keys sorted, two blanks of indent. Each extra value
// is JSON text ("\"/tmp/a.png\"", "42").
base::Status showPlus(const Client& c, const google::protobuf::Message& m,
                      const std::map<std::string, std::string>& extra, const std::function<void()>& text);
// A text as a JSON string, for showPlus.
std::string jsonString(std::string_view s);

// ---- Resolvers (find.cpp) ----

// findPart's not-found error, told apart with base::as<NoPart>: "no part matches %q".
struct NoPart {
  std::string text;
};

// A name without its extension: the text before its last ".", when that "." comes
// after the last "/"; the whole name otherwise.
std::string_view stem(std::string_view name);
// A library part by the start of its id, its name (with or without its extension) or
// a piece of its path, in that order of preference; the list is read once per command.
base::Result<v1::Entry> findPart(Client& c, const base::Context& ctx, std::string_view text);
// A printer by its exact id, else by its name (any case). A name that several
// printers share is refused with their serials: "2 printers are named \"Sim 1\"
// (01P..., 03W...): give the serial".
base::Result<v1::Printer> findPrinter(Client& c, const base::Context& ctx, std::string_view text);
// The printers of a list whose name is name in any case, in the list's order.
std::vector<const v1::Printer*> namedAlike(const v1::ListPrintersResponse& list, std::string_view name);
// Their ids joined by ", ".
std::string serials(const std::vector<const v1::Printer*>& printers);
// The word that names the printer in a command line the shell suggests, quoted for
// a shell: its name, or its serial when the name names another printer too (which
// the commands refuse), when it spells a flag (spellsAFlag), or when it has none.
std::string printerWord(Client& c, const base::Context& ctx, const v1::Printer& p);
// A printer by its exact id, from the list read once per command.
base::Result<v1::Printer> printerByID(Client& c, const base::Context& ctx, std::string_view id);
// findBed's not-found error, told apart with base::as<NoBed>: "no bed starts %q".
struct NoBed {
  std::string text;
};
// A bed by its whole id or the start of one.
base::Result<v1::Bed> findBed(Client& c, const base::Context& ctx, std::string_view text);
// A print of the queue or of the last 200 of the history by the start of its id.
base::Result<v1::Job> findJob(Client& c, const base::Context& ctx, std::string_view text);
// Where to print from --any, --printer (repeatable, comma lists) and --model; none
// when no flag asks for anything.
base::Result<std::optional<v1::Target>> target(Client& c, const base::Context& ctx, const Args& a);
// The model a target implies: its model, or the one model of all its printers, else "".
base::Result<std::string> targetModel(Client& c, const base::Context& ctx, const std::optional<v1::Target>& t);
// Printer id to name; empty when the printers cannot be read.
std::map<std::string, std::string> printerNames(Client& c, const base::Context& ctx);

// ---- Part files (files.cpp) ----

// Whether a file name is a part tarvo takes, else the sentence why not.
base::Status partFile(std::string_view name);
// An existing regular file (a link to one counts).
bool isFile(const std::filesystem::path& path);
// Why a path cannot be sent as a file: a folder or another kind of file (a FIFO) is
// there. Ok when a regular file is there or nothing is.
base::Status notRegular(const std::filesystem::path& path);
// The file a path typed by a person names: absolute and lexically plain, so that
// "../x.stl" and "sub/../x.stl" name x.stl itself wherever the shell runs. Every path
// the shell sends to the server as a place on this computer is made by it.
base::Result<std::filesystem::path> typedPath(const std::string& path);
// Sends a part file unless the server has its bytes already; its upload description.
// A file over what the server takes at once (wire::kUploadLimit) is refused before it
// is read; one that changes while it is sent is sent once more, then refused.
base::Result<v1::AddUploadRequest> sendFile(Client& c, const base::Context& ctx, const std::string& path);
// Whether the server answers 200 for these bytes; any failure is false.
bool hasBlob(Client& c, const base::Context& ctx, std::string_view sha256);
// Saves the stored file of that SHA-256 (lower-case hex) at path, whole or not at all:
// the bytes go into a ".tarvo-fetch-" file beside it (its folder made 0755), are
// checked against the hash, made 0644 and renamed over path. The bytes saved.
base::Result<int64_t> fetch(Client& c, const base::Context& ctx, std::string_view sha256,
                            const std::filesystem::path& path);
// The file a flag names for the shell to write (--picture, --out), refused before
// anything is asked when it is a folder or lies under a file: "x is a folder: give
// --picture the file to write".
base::Status fileFlag(const std::filesystem::path& path, std::string_view flag);
// The folder a flag names (--pictures), refused when it is a file or lies under one:
// "x is a file, not a folder: give --pictures a folder".
base::Status folderFlag(const std::filesystem::path& folder, std::string_view flag);
// Makes folder with its parents (0755); a failure said as base::whyNoFolder says it, or "the
// folder F cannot be made: permission denied".
base::Status makeFolder(const std::filesystem::path& folder);

// ---- Bed words (bedwords.cpp) and where beds stand (standing.cpp) ----

// One line of a bed list: short id, title, standing, where, fill, slice word, tags.
std::string bedLine(Client& c, const base::Context& ctx, const v1::Bed& bed);
// "TITLE  (ID)  STANDING, for WHERE, N% full".
std::string bedHead(Client& c, const base::Context& ctx, const v1::Bed& bed);
// Where a target lets a bed print: "any printer", "any MODEL", or the printers' names.
std::string where(Client& c, const base::Context& ctx, const v1::Target& t);
// "empty", "slicing", "slice failed: ...", or the estimate.
std::string sliceWord(const v1::Bed& bed);
// "TIME, WEIGHT" over the bed's summary and its READY variants ("30 min to 45 min, 12 g").
std::string estimate(const v1::Bed& bed);

// Where every bed stands, read once per command (a failed queue read is not kept).
struct Standing {
  std::map<std::string, std::vector<int>> ready;                 // bed id -> places among Ready prints, from 1
  std::map<std::string, int> later;                              // bed id -> prints in Later
  std::map<std::string, std::vector<std::string>> printing;     // bed id -> printer names ("" when unknown)
  // "printing on B-2", "queued #2, #5", "later x3", in that order.
  std::vector<std::string> words(const v1::Bed& bed) const;
};
std::shared_ptr<const Standing> standingOf(Client& c, const base::Context& ctx);
// The standing words of a QUEUED or PRINTING bed joined with ", ", else its state word.
std::string standingWord(Client& c, const base::Context& ctx, const v1::Bed& bed);
// "", " on B-2" or " on 2 printers (B-2, bird)"; empty names are dropped.
std::string printersWords(std::vector<std::string> names);
// Where a Ready print goes next: "Next on bird", "2nd on a or b", "No printer can take it".
std::string lineWords(const v1::Job& job, const std::function<std::string(const std::string&)>& name);
// 1st, 2nd, 3rd, 4th, 11th, 21st...
std::string ordinal(int64_t n);
// "a", "a or b", "a, b or c".
std::string orWords(const std::vector<std::string>& words);

// ---- Colours (colors.cpp) ----

// The filament colour table, built once per command from the server's presets; an
// empty table when they cannot be read.
const filament::Table& colorTable(Client& c, const base::Context& ctx);
// Why the table is empty when the presets could not be read (the server out of
// reach, the token refused); ok otherwise. What would say that a colour or a line
// does not exist says this instead.
base::Status colorTableRead(Client& c, const base::Context& ctx);
// A colour as read from a person's words.
struct Color {
  std::string hex;   // "#RRGGBB"; empty: no colour
  std::string code;  // Bambu's colour code, when a name chose it
  std::string filamentID;
};
// A colour from "#RRGGBB" (the "#" optional, any case; kept in upper case), a Bambu
// colour name (looked for among the colours of the filament preset's line first, then
// the colour words, then every line) or a colour word; blank or "any" is no colour and
// no error. preset is the filament preset the colour is for.
base::Result<Color> colorOf(Client& c, const base::Context& ctx, std::string_view text, std::string_view preset);
// "PLA Basic Jade White #FFFFFF" when the table knows the code with that colour, else
// the colour itself (or its colour word when there is no table at all).
std::string colorWord(Client& c, const base::Context& ctx, std::string_view hex, std::string_view code);

// ---- The part registry's words (registry.cpp) ----

// What the registry said of a part's state; "the part registry has not been asked"
// for none.
std::string registryWords(const v1::PartRegistration* r);
// The lines cut under a copy's uid: its version and code lines cut with the uid, then
// its own line, joined by line ends.
std::string stackedText(const v1::BedItem& item);

// ---- The parts library's words (parts.cpp) ----

// A version name cut before its first " - " (when that is not at its start), trimmed.
std::string shortVersion(std::string_view name);
// Where a part from Onshape stands against it ("up to date with Onshape", "V3 changes
// it", "gone from Onshape", ...); "" for a part not from a workspace or version.
std::string updateWords(const Client& c, const v1::Entry& e);
// updateWords with when it was last checked and why that check failed.
std::string updateLine(const Client& c, const v1::Entry& e);
// "  being read", "  could not be read: WHY (tarvo part ID rederive)", or "".
std::string deriveWord(const v1::Revision& r);
// One bed that holds a part, against the part's latest revision number.
std::string bedRow(const Client& c, const v1::PartBed& b, int32_t latest);

// ---- Folders (foldertree.cpp) ----

// Every folder of the server, read once per command (dropped after a change of folders).
struct FolderTree {
  std::shared_ptr<const v1::ListFoldersResponse> list;
  std::map<std::string, const v1::Folder*, std::less<>> byID;
  // Parent id ("" for the top) to its children in natural order of their names.
  std::map<std::string, std::vector<const v1::Folder*>, std::less<>> kids;

  explicit FolderTree(std::shared_ptr<const v1::ListFoldersResponse> all);
  // Depth first from the children of from ("" the top), each before its own children;
  // a folder met twice is skipped.
  void walk(std::string_view from, const std::function<void(const v1::Folder&, int depth)>& visit) const;
  std::vector<const v1::Folder*> ordered() const;
  // The beds in a folder and every folder below it.
  int64_t count(std::string_view id, const std::map<std::string, int64_t, std::less<>>& beds) const;
  // "Module C/Drawers"; "" for an id the tree does not know.
  std::string path(std::string_view id) const;
  // A folder by its exact id, its name or path, or the start of its id; the sentence why not.
  base::Result<const v1::Folder*> find(std::string_view word) const;
};
base::Result<std::shared_ptr<const FolderTree>> folderTree(Client& c, const base::Context& ctx);
base::Result<v1::Folder> findFolder(Client& c, const base::Context& ctx, std::string_view word);
// Where FOLDER puts something: "/" is the top (no id, "the top"), else the folder's id
// and path.
struct Destination {
  std::string id;
  std::string words;
};
base::Result<Destination> destination(Client& c, const base::Context& ctx, std::string_view word);
// "Module C/Drawers (0a1b2c3d)", or the short id alone when the tree cannot tell.
std::string folderWord(Client& c, const base::Context& ctx, std::string_view id);

// ---- Beds (beds.cpp, bednew.cpp, bedset.cpp) ----

// The settings block of a bed ("  settings  ...", colour, infill, brim, overrides).
void printSettings(Client& c, const base::Context& ctx, const v1::Bed& bed);
// The full view of one bed; others are the beds of its set when it has more than one.
void printBedFull(Client& c, const base::Context& ctx, const v1::GetBedResponse& res, const std::string& picture,
                  const std::vector<v1::Bed>& others);
// A bed made or filled and the beds made for what did not fit; only the items in only.
void printMade(Client& c, const base::Context& ctx, const v1::Bed& bed, const std::vector<v1::Bed>& more,
               const std::set<std::string>* only);
// The bed read again once a second (on the context's clock) while it has items and is
// stale, pending or slicing; "bed B is still slicing after 2m0s: ..." after 2 minutes.
base::Result<v1::GetBedResponse> waitSlice(Client& c, const base::Context& ctx, v1::GetBedResponse res);
// The plate's picture saved where --picture says (or in the picture folder): its
// path, or "" when there is none to save and none was asked for.
base::Result<std::string> bedPicture(Client& c, const base::Context& ctx, const Args& a,
                                     const v1::GetBedResponse& res);
// The slice of a bed that slice --out saves: the one whose id starts with slice when
// given, else the one for model (any case), else the only one; the sentence why not.
struct SliceChoice {
  std::string model, sliceID;
};
base::Result<SliceChoice> readyBedSlice(const v1::Bed& bed, std::string_view model, std::string_view slice);
// The feeds block: which tray each printer would feed each filament from.
void printFeeds(Client& c, const base::Context& ctx, const google::protobuf::RepeatedPtrField<v1::FeedPlan>& feeds);
// The tag filter of the listings: every --tag (none blank, else "--tag takes a tag:
// tarvo tags lists those in use") and the last --by.
base::Result<std::pair<std::vector<std::string>, std::string>> filterTags(const Args& a);
// off, normal or tree (no/none, on/yes); "" unspecified; else "supports are off, normal or tree".
base::Result<int> supportsWord(std::string_view w);
// The setting flags (--process ... --set) applied to settings, in their fixed order.
base::Status applySettings(Client& c, const base::Context& ctx, const Args& a, v1::SliceSettings& settings);

// ---- The queue (queue.cpp, forecast.cpp) ----

// How many prints of each bed a queueing asks for: --count (1 to kQueueAtOnce), else 1.
base::Result<int32_t> countFlag(const Args& a);
// The prints the server queues at once, the most --count says.
inline constexpr int kQueueAtOnce = 50;
// The prints a queueing made, one line each, and what happens to them next.
void printQueued(Client& c, const base::Context& ctx, const std::vector<v1::Job>& jobs, bool ready);
// The text of queue forecast, on the answer alone.
void printForecast(const Client& c, const v1::ForecastResponse& res);

// ---- History and presets (history.cpp, presets.cpp) ----

// One line per print, in the answer's order; names maps printer ids to names (an id
// it lacks leaves the printer column blank).
void printHistory(const Client& c, const v1::ListJobsResponse& res, const std::map<std::string, std::string>& names);
// One print in full. picture fetches the plate mark's camera picture and gives its
// path, "" when it could not (the line is then left out); asked only when there is one.
void printJob(const Client& c, const v1::GetJobResponse& res, const std::function<std::string()>& picture);
// What a uid names: the copy, its part's marks and the prints of it.
void printUid(const Client& c, const v1::LookupUidResponse& res);
// Every printer model of the catalogue with its nozzles; with a model word (any case)
// only that model, with its processes and filaments too.
void printPresets(const Client& c, const v1::ListPresetsResponse& res, std::string_view model);
// "a brim round parts 150 mm or longer", "a brim round every part" or "nothing set: ...".
std::string defaultsWords(const v1::MaterialDefaults& d);

// ---- Statistics, tasks, telemetry and tags (stats.cpp, tasks.cpp, tags.cpp) ----

// The same local clock time `days` calendar days before nowMs (a change of daylight
// saving time in between keeps the clock time, not the length).
int64_t daysBefore(int64_t nowMs, int days);
// The local time zone's name ("Europe/Helsinki"), else the abbreviation in force now.
std::string localZone();
// One printer's block of tarvo stats under a title.
void printStats(const Client& c, std::string_view title, const v1::PrinterStats& ps);
// The text of tarvo stats: the days line, each printer's block, and all of them
// added up when there are two or more.
void printStatsAnswer(const Client& c, int64_t days, const v1::GetStatsResponse& res);
// The printers added up: times, print counts, waits, filament and signal; no name and
// no errors.
v1::PrinterStats sumStats(const google::protobuf::RepeatedPtrField<v1::PrinterStats>& all);
// The upper of the two middle values for an even count; 0 for none. The list is left as it is.
int64_t median(std::span<const int64_t> values);

// The note column of a task: why it failed and when, its progress or its detail, then
// the bed or part it is about.
std::string taskNote(const Client& c, const v1::Task& t);
void printTasks(const Client& c, const v1::ListTasksResponse& res);
// A time taken: "950 ms", or to the tenth of a second as a duration ("1.2s", "1m1.3s").
std::string tookWord(int64_t ms);
// The telemetry text over the span it covers: grouped, failures first, or each event.
void printTelemetry(const Client& c, const v1::ListTelemetryResponse& res, std::chrono::nanoseconds span, bool raw);

// "2 beds, 1 part"; "" when it is on nothing.
std::string tagCounts(const v1::TagUse& use);
void printTags(const Client& c, const v1::ListTagsResponse& res);
// tag add|remove TAG... on one bed (bed) or library part: words are those after "tag";
// had, the tags it carried as read. A removal that finds none of its tags on it is
// refused with those it has.
base::Status tagVerb(Client& c, const base::Context& ctx, bool bed, const std::string& id, std::string_view title,
                     std::span<const std::string> words, const std::vector<std::string>& had);

// ---- Links (links.cpp) ----

// The Onshape service's domain: addresses on it (or a host under it) are Onshape's.
inline constexpr std::string_view kOnshapeDomain = "onshape.com";

// A tarvo:// link from a uid, an Onshape address or a link, with an Onshape part id
// (empty for none) in its query.
base::Result<std::string> Link(std::string_view text, std::string_view partId);
// Hands the link to the system's opener (xdg-open; open on macOS).
base::Status openLink(std::string_view link);

// ---- Finding and joining (join.cpp) ----

// An address as typed made a base address: "http://" when no scheme, port 7850 when none.
// One that names no host and port (a bracket left open, a path, a port past 65535) is
// refused.
base::Result<std::string> serverAddress(std::string_view typed);
// Keeps the server and token in config.json (sorted keys, 0600, written through a rename).
base::Status keepServer(std::string_view address, std::string_view token, std::string_view name);
// A client of the server whose data folder is dir (server.address and app.token).
base::Result<std::unique_ptr<Client>> dialData(const std::filesystem::path& dir);

// ---- Printers (printers.cpp) ----

// Bambu's own word for a reel of filament, as its AMS texts write it.
inline constexpr std::string_view kReel = "spool";
// The tray number of the external holder.
inline constexpr int kExternalTray = 254;
// "PLA Basic Jade White": the filament (else material) and the colour name (else colour).
std::string trayWords(const v1::Tray& t);
// "slot 2", or "external spool" for the external holder.
std::string slotWord(const v1::Tray& t);
// ", read from the spool's tag", ", set by hand" or "".
std::string sourceWords(const v1::Tray& t);
// "Textured PEI Plate", "plate C (Textured PEI Plate), front up" (buildplates.cpp).
std::string buildPlateWords(const v1::BuildPlateOn& b);

// "by, how, when" of a plate mark, trimmed of blanks and commas at both ends.
std::string markWord(const Client& c, const v1::PlateMark& m);
// A filament change under way: "loading slot 2: heating; the head's sensor sees filament".
std::string changeWord(const v1::Printer& p);
// A plate changer's stack: "3 of 5 plates left in its stack", ...
std::string changerState(const v1::PlateChanger& pc);
// The printer list: one line per printer and its indented lines.
void printPrinters(const Client& c, const v1::ListPrintersResponse& res);
// The printers heard on the network, or why there are none.
void printFound(const Client& c, const v1::FindPrintersResponse& res);
// What each printer's slots hold, and whether a print may be fed from them (printerctl.cpp).
void printFilaments(const Client& c, const v1::ListPrintersResponse& shown);
// A stop, pause or resume done ("stopped", ...), and how the print ended when it came back;
// a stop with no print of tarvo's, or one that had ended by itself, is said as sent.
void printControl(const Client& c, std::string_view name, std::string_view done, const v1::ControlPrintResponse& res);
// The codes set aside on a printer (named as resolved), or that none holds prints back.
void printCodesAside(const Client& c, std::string_view name, const v1::ClearErrorsResponse& res);

// ---- Bed items (beditems.cpp) ----

// The item an ITEM word names on a bed: its number (from 1), its id or the start of one,
// or its part's name with or without the extension; else the sentence why not.
base::Result<v1::BedItem> bedItem(const v1::Bed& bed, std::string_view word);
// bedItem of each word in turn; an item named twice is taken once, at its first place.
base::Result<std::vector<v1::BedItem>> bedItems(const v1::Bed& bed, const std::vector<std::string>& words);
// A word of decimal digits as a number; none for anything else.
std::optional<int64_t> position(std::string_view word);
// Whether the word is the item's name, or its name without the extension (any case).
bool itemNamed(const v1::BedItem& item, std::string_view word);
// Whether two rotations (either may be missing: the identity) turn a part the same way.
bool sameRotation(const v1::Rotation* a, const v1::Rotation* b);
// The listing of a bed's items: "  HEADING (N)" and one line per item with what it
// carries; only the items in `only` when given (nothing at all when none of them is on
// the bed); with `supports`, the supports the bed's slice put under each item (by
// supportWord). A bed without items prints its "none" line whatever `only` says.
// A uid in `uncut` is said to be not cut.
void printItems(Client& c, const base::Context& ctx, const v1::Bed& bed, const std::set<std::string>* only,
                std::string_view heading, bool supports, const std::set<std::string>* uncut = nullptr);
// The uids a ready slice holds whose copies it did not cut (the worker could not, say
// for want of the font); none for a slice not ready yet.
std::set<std::string> uncutUids(const v1::Slice& slice);
// Those of the bed's slice now (one GetBed: a bed from the list carries no slice).
base::Result<std::set<std::string>> uncutUids(Client& c, const base::Context& ctx, const v1::Bed& bed);
// One item's line: name, place, turn, supports, colour, uid and marks, such as
// "bracket.stl rev 2  at X 20, Y 35, yaw 90°  lies turned  supports bed  color bed  uid on";
// with `uncut`, its uid is said to be not cut.
std::string itemWord(Client& c, const base::Context& ctx, const v1::BedItem& item, bool uncut = false);
// Pieces of itemWord: "supports tree only in its enforcers, painted below 3 mm", and
// "uid k3x9q2 (yours) at place 2" with the registry's words and the text marks.
std::string itemSupportsWord(const v1::BedItem& item);
std::string engraveWord(const v1::BedItem& item, bool uncut = false);
// The item's shapes and settings of its own, one line each.
std::vector<std::string> itemCarried(const v1::BedItem& item);
// Where the bed's slice put supports under an item; empty when the slice was not read
// for them.
std::string supportWord(const v1::SliceReview* review, std::string_view itemID);
// The notes after a layout change: further beds made for what did not fit, and parts
// that left the bed for other beds of its folder.
void printMore(Client& c, const base::Context& ctx, const std::vector<v1::Bed>& more, const std::set<std::string>* only);
void printDropped(Client& c, const v1::Bed& before, const v1::Bed& after);
// The answer of a layout change as the schema's message: every bed the save returned.
base::Status showSaved(Client& c, const layout::Result& r, const std::function<void()>& text);

// An item's supports from a word: bed (0, the bed's, any case), else supportsWord's
// words; an empty or other word fails with "a part's supports are bed (the bed's), off,
// normal or tree". Also for the parts bed BED add puts on.
base::Result<int> itemSupports(std::string_view word);
// An item's colour from a word and its bed's filament: "bed" is the bed's (empty); else
// colorOf, and a word giving no colour fails. Also for the parts bed BED add puts on.
base::Result<Color> itemColor(Client& c, const base::Context& ctx, std::string_view word, const v1::Bed& bed);
// --at X,Y and --yaw DEG over the item's placement (a default item for a part not on
// the bed yet); none when neither is given.
base::Result<std::optional<v1::Placement>> placementFlags(const Args& a, const v1::BedItem& item);
// Every value of a repeatable flag cut at commas, trimmed, empty pieces dropped.
std::vector<std::string> listFlag(const Args& a, std::string_view name);

// One change to a bed item, applied to the copy the layout client read; it only sets
// values computed beforehand, so that it gives the same item when applied again.
using ItemEdit = std::function<void(v1::BedItem&)>;
// The edit function of an item command for the layout client's Edit: the edits applied
// in order to the item found by its id in any bed of the set; "NAME is not on the bed
// any more" when no bed holds it.
std::function<base::Status(std::vector<v1::Bed>&)> onItem(const v1::BedItem& item, std::vector<ItemEdit> edits);

// ---- Item marks (itemmarks.cpp) ----

// The mark flags of the item command, read in their order, each adding its edits; the
// first bad one fails before anything is saved. Marks are measured on the item as read.
base::Status markFlags(Client& c, const base::Context& ctx, const v1::BedItem& item, const Args& a,
                       std::vector<ItemEdit>& edits);
// "tarvo bed BED item ITEM marks": the item's marks as they will be cut, and whether the
// bed's slice now left its uid uncut.
base::Status showMarks(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item);

// ---- Faces and engravings (faces.cpp, engrave.cpp) ----

// The last --pictures, refused as folderFlag refuses it before anything is asked.
base::Status picturesFlag(const Args& a);
// Where a listing writes its pictures: the last --pictures, else NAME-KIND in the
// picture folder; made with its parents.
base::Result<std::filesystem::path> pictureFolder(const Args& a, std::string_view name, std::string_view kind);
// Writes one picture as FILE in the folder (mode 0644) and gives its path.
base::Result<std::string> writePicture(const std::filesystem::path& folder, const std::string& file, std::string_view png);

// The faces of a part with their pictures written as face-N.png files, and the hint.
base::Status listFaces(Client& c, const base::Context& ctx, const Args& a, const v1::ListFacesRequest& req,
                       std::string_view name, std::string_view hint);
// A face number from 1, else the sentence that names auto, drawn and the listing.
base::Result<int> faceNumber(std::string_view word);
// The rotation that lays the part on its n-th best face (of at most 12).
base::Result<v1::Rotation> faceRotation(Client& c, const base::Context& ctx, std::string_view entryID,
                                        std::string_view revisionID, int n);
// The places a uid can be cut, with their pictures written as engraving-N.png files.
base::Status listEngravings(Client& c, const base::Context& ctx, const Args& a, v1::ListEngravingsRequest req,
                            std::string_view name, std::string_view hint);
// An engraving depth in mm from --NAME: 0 is the usual; not a number or below 0 fails.
base::Result<double> depthFlag(const Args& a, std::string_view name);

// ---- Supports (supports.cpp) ----

// The overhangs of an item as it lies, with pictures support-face-N.png, and the hint.
base::Status listSupportFaces(Client& c, const base::Context& ctx, const Args& a, v1::ListSupportFacesRequest req,
                              std::string_view name, std::string_view hint);
// "2.5 mm" or "2.5 to 7.0 mm".
std::string heightWord(double low, double high);
// The paint of --enforce or --below, and --block, for an item as it lies.
base::Result<v1::SupportPaint> supportPaint(Client& c, const base::Context& ctx, const Args& a, const v1::BedItem& item);
// The face numbers of --NAME (0 or more, comma-separated).
base::Result<std::vector<int>> faceNumbers(const Args& a, std::string_view name);
// --support-angle as typed (a number 1 to 90; blanks and a trailing degree sign
// dropped); empty when it is the take-back word ("preset" for beds, "bed" for items).
base::Result<std::string> supportAngle(const Args& a, std::string_view takeBack);
// "painted below 3 mm", "painted by hand on 5 triangles" or "painted under faces 0, 2",
// then "kept off 40 triangles", joined by ", "; empty for none or an empty paint.
std::string paintWord(const v1::SupportPaint* paint);

// ---- Commands ----

// A command's handler: the client, the command's context (10 minutes) and its words.
using Handler = base::Status (*)(Client& c, const base::Context& ctx, const Args& a);
// A command that runs before any connection is made: its output and its words.
using LocalHandler = base::Status (*)(std::FILE* out, const Args& a);

// The handlers, one per family file; a command word whose handler is not in this
// build yet has nullptr in the table of cli.cpp.
base::Status printersCmd(Client& c, const base::Context& ctx, const Args& a);  // printers.cpp
base::Status facesCmd(Client& c, const base::Context& ctx, const Args& a);     // faces.cpp
base::Status bedsCmd(Client& c, const base::Context& ctx, const Args& a);      // beds.cpp
base::Status bedCmd(Client& c, const base::Context& ctx, const Args& a);       // beds.cpp
base::Status foldersCmd(Client& c, const base::Context& ctx, const Args& a);   // folders.cpp
base::Status folderCmd(Client& c, const base::Context& ctx, const Args& a);    // folders.cpp
base::Status queueCmd(Client& c, const base::Context& ctx, const Args& a);     // queue.cpp
base::Status cancelCmd(Client& c, const base::Context& ctx, const Args& a);    // queue.cpp
base::Status failCmd(Client& c, const base::Context& ctx, const Args& a);      // queue.cpp
// Printer commands beyond the list (printerctl.cpp) and motion, marks and the log (motion.cpp).
base::Status cameraCmd(Client& c, const base::Context& ctx, const Args& a);     // printerctl.cpp
base::Status clearCmd(Client& c, const base::Context& ctx, const Args& a);      // printerctl.cpp
base::Status controlCmd(Client& c, const base::Context& ctx, const Args& a);    // printerctl.cpp: stop, pause, resume
base::Status trayCmd(Client& c, const base::Context& ctx, const Args& a);       // printerctl.cpp
base::Status filamentsCmd(Client& c, const base::Context& ctx, const Args& a);  // printerctl.cpp
base::Status readTagsCmd(Client& c, const base::Context& ctx, const Args& a);   // printerctl.cpp
base::Status checkCmd(Client& c, const base::Context& ctx, const Args& a);      // printerctl.cpp
base::Status homeCmd(Client& c, const base::Context& ctx, const Args& a);       // motion.cpp
base::Status jogCmd(Client& c, const base::Context& ctx, const Args& a);        // motion.cpp
base::Status brokenCmd(Client& c, const base::Context& ctx, const Args& a);     // motion.cpp: broken, mended
base::Status logCmd(Client& c, const base::Context& ctx, const Args& a);        // motion.cpp
base::Status lookEveryCmd(Client& c, const base::Context& ctx, const Args& a);  // motion.cpp
base::Status buildPlatesCmd(Client& c, const base::Context& ctx, const Args& a);  // buildplates.cpp
base::Status buildPlateCmd(Client& c, const base::Context& ctx, const Args& a);   // buildplates.cpp
base::Status changerCmd(Client& c, const base::Context& ctx, const Args& a);      // changer.cpp
base::Status colorsCmd(Client& c, const base::Context& ctx, const Args& a);       // colors.cpp
base::Status presetsCmd(Client& c, const base::Context& ctx, const Args& a);      // presets.cpp
base::Status defaultsCmd(Client& c, const base::Context& ctx, const Args& a);     // presets.cpp
base::Status historyCmd(Client& c, const base::Context& ctx, const Args& a);      // history.cpp
base::Status jobCmd(Client& c, const base::Context& ctx, const Args& a);          // history.cpp
base::Status uidCmd(Client& c, const base::Context& ctx, const Args& a);          // history.cpp
base::Status statsCmd(Client& c, const base::Context& ctx, const Args& a);      // stats.cpp
base::Status tasksCmd(Client& c, const base::Context& ctx, const Args& a);      // tasks.cpp
base::Status telemetryCmd(Client& c, const base::Context& ctx, const Args& a);  // tasks.cpp
base::Status tagsCmd(Client& c, const base::Context& ctx, const Args& a);       // tags.cpp
base::Status partsCmd(Client& c, const base::Context& ctx, const Args& a);      // parts.cpp
base::Status partCmd(Client& c, const base::Context& ctx, const Args& a);       // parts.cpp
base::Status onshapeCmd(Client& c, const base::Context& ctx, const Args& a);    // onshape.cpp
base::Status registryCmd(Client& c, const base::Context& ctx, const Args& a);   // registry.cpp
// onshape auto [on|off] and onshape eagerness [quiet|normal|eager]: the words after
// "auto" or "eagerness" (parts.cpp).
base::Status onshapeAuto(Client& c, const base::Context& ctx, const Args& a);
base::Status onshapeEagerness(Client& c, const base::Context& ctx, const Args& a);

// The colour sent for a tray: a Bambu colour of the filament line when one is named,
// else colorOf's; the sentence why not.
base::Result<std::string> trayColor(Client& c, const base::Context& ctx, std::string_view filamentID,
                                    std::string_view text);
// A time for --before: RFC 3339, or "2026-10-04 15:04" or "2026-10-04" in local time.
base::Result<int64_t> parseWhen(std::string_view text);
// A time as RFC 3339 in the local zone, to the second ("2026-10-04T15:04:05+02:00").
std::string localRfc3339(int64_t ms);

// A verb of "tarvo bed BED VERB ...": the bed as found, and the bed command's words (the
// bed word, the verb, then the rest) with its flags. The one verb table, kVerbs, is in
// beds.cpp; a family declares its verbs here and fills their rows there.
using BedVerb = base::Status (*)(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);
base::Status bedAdd(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);          // bednew.cpp
base::Status bedNew(Client& c, const base::Context& ctx, const Args& a);                              // bednew.cpp
base::Status bedImport(Client& c, const base::Context& ctx, const Args& a);                           // bedimport.cpp
base::Status bedSet(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);          // bedset.cpp
base::Status showBed(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);         // beds.cpp
base::Status exportSlice(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);     // bedslice.cpp
base::Status bedHistory(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);      // bedversions.cpp
base::Status bedUndo(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);         // bedversions.cpp
base::Status bedBack(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);         // bedversions.cpp
// A bed no longer there (going back or a deletion removed it), by its whole id: a set
// of that id with versions, which is the set of a bed that stood alone at the top,
// kept after it. The bed holds its id and set alone; none when no set has the id.
base::Result<std::optional<v1::Bed>> removedBed(Client& c, const base::Context& ctx, std::string_view id);
base::Status bedMove(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);         // folders.cpp
base::Status bedQueue(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);        // queue.cpp
base::Status bedTag(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);          // tags.cpp
// "tarvo bed BED item ITEM [VERB]", remove, arrange and orient (beditems.cpp).
base::Status bedItemVerb(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);     // beditems.cpp
base::Status bedRemove(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);       // beditems.cpp
base::Status bedArrange(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);      // beditems.cpp
base::Status bedOrient(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a);       // beditems.cpp
// "tarvo bed BED item ITEM paint" (supports.cpp).
base::Status paintItem(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                       const Args& a);

base::Status linkCmd(std::FILE* out, const Args& a);     // links.cpp
base::Status openCmd(std::FILE* out, const Args& a);     // links.cpp
base::Status findTarvos(std::FILE* out, const Args& a);  // join.cpp
base::Status join(std::FILE* out, const Args& a);        // join.cpp
base::Status makeCode(std::FILE* out, const Args& a);    // join.cpp

}  // namespace tarvo::cli
