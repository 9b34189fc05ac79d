// The shell client's entry: the usage text, the commands that need no server, the
// client and the command table.
#include "internal/cli/cli.h"

#include <string_view>

#include "internal/base/text.h"
#include "internal/cli/shell.h"

namespace tarvo::cli {

namespace {

// Commands that run before any connection is made.
struct LocalCommand {
  std::string_view word;
  // Takes the output file and the parsed words alone. With no Client there is no c.json to ask, so
  // a local command has to read its flags from the Args.
  LocalHandler run;
};
// Searched before kCommands and before dial(), so a word in both tables would run the local row
// and never reach the other. A command belongs here when it must work with no server to talk to,
// as join does; one that needs a Client cannot stand here, since its handler is given none.
constexpr LocalCommand kLocal[] = {
    {"link", linkCmd},
    {"open", openCmd},
    {"code", makeCode},
    {"find", findTarvos},
    {"join", join},
};

// Every command word, one row each.
struct Command {
  // One row for each word, not for each handler: stop, pause and resume share controlCmd, and
  // broken and mended share brokenCmd. A shared handler can tell them apart by a.command, which
  // run fills in before the call.
  std::string_view word;
  // Gets a connected Client with out and json already set, and a context with a deadline. It
  // returns its failure as a Status and leaves the code's name to said.
  Handler run;
};
// Rows are tried from the top and the first match ends the search, so their order would matter
// only if a word stood twice. A new command needs a row here and an entry in kUsage for help to
// find, and its flags have to pass checkTakes, which runs before this table is reached.
constexpr Command kCommands[] = {
    {"parts", partsCmd},
    {"part", partCmd},
    {"registry", registryCmd},
    {"faces", facesCmd},
    {"onshape", onshapeCmd},
    {"tags", tagsCmd},
    {"beds", bedsCmd},
    {"bed", bedCmd},
    {"folders", foldersCmd},
    {"folder", folderCmd},
    {"queue", queueCmd},
    {"cancel", cancelCmd},
    {"fail", failCmd},
    {"tasks", tasksCmd},
    {"printers", printersCmd},
    {"camera", cameraCmd},
    {"clear", clearCmd},
    {"stop", controlCmd},
    {"pause", controlCmd},
    {"resume", controlCmd},
    {"broken", brokenCmd},
    {"mended", brokenCmd},
    {"log", logCmd},
    {"look-every", lookEveryCmd},
    {"home", homeCmd},
    {"jog", jogCmd},
    {"filaments", filamentsCmd},
    {"tray", trayCmd},
    {"read-tags", readTagsCmd},
    {"check", checkCmd},
    {"changer", changerCmd},
    {"buildplates", buildPlatesCmd},
    {"buildplate", buildPlateCmd},
    {"colors", colorsCmd},
    {"defaults", defaultsCmd},
    {"presets", presetsCmd},
    {"history", historyCmd},
    {"job", jobCmd},
    {"uid", uidCmd},
    {"stats", statsCmd},
    {"telemetry", telemetryCmd},
};

// The usage text, section by section in the order a person reads it. A synopsis is
// indented by two blanks and its explanation starts at the 39th character; a long
// synopsis takes a line of its own.
constexpr std::string_view kUsage[] = {
    R"(tarvo: the print queue, from a shell.
)",
    R"(
Joining a tarvo
  tarvo find                          Lists the tarvos that answer on this
                                      network.
  tarvo join CODE [--name NAME]       Joins the one tarvo on this network with
                                      the code made on it (tarvo code, or its
                                      app), so that this computer's tarvo
                                      command and app use it. --name names this
                                      computer there.
  tarvo join ADDRESS CODE [--name NAME]
                                      Joins the tarvo at ADDRESS (host,
                                      host:port or http://host:port), on another
                                      network too.
  tarvo code [--data DIR]             Makes a six-digit code, good for ten
                                      minutes and once, for another computer to
                                      join the tarvo this one uses; --data names
                                      a server's data folder (default
                                      /var/lib/tarvo).
)",
    R"(
Parts
  tarvo parts [WORDS] [--updates]     The parts tarvo has (--tag T, --by WHO);
                                      --updates those Onshape changed.
  tarvo parts check [PART]            Asks Onshape whether the parts changed.
  tarvo part PART                     One part: its revisions, its Onshape
                                      state, the beds that hold it, its prints.
  tarvo part PART update [--beds all|none|BED,...]
                                      Brings in its new state from Onshape; the
                                      beds named move onto it.
  tarvo part PART rederive [--revision N]
                                      Reads a revision of its file again.
  tarvo part PART remove              Takes it out of the parts.
  tarvo part PART tag add|remove TAG...
                                      Puts tags on the part or takes them off.
  tarvo faces PART [--pictures DIR]   The faces PART can lie on, best first,
                                      each with a picture written as a PNG file
                                      (into DIR, else a folder of tarvo's in the
                                      temporary folder).
  tarvo registry                      Where the part registry is, and how
                                      asking it goes.
  tarvo registry set URL [--key-file F]
                                      The registry the server asks, with the key
                                      in F (never shown).
  tarvo registry off                  Stops asking it; what it said stays.
  tarvo registry check [PART]         Asks it now, about PART or every part in
                                      use.
)",
    R"(
Onshape
  tarvo onshape docs [WORDS]          The Onshape documents, those whose names
                                      hold WORDS.
  tarvo onshape parts LINK [--branch NAME] [--element NAME]
                                      The parts of the document's part studios,
                                      or of the studio or assembly named.
  tarvo onshape warm LINK [--no-exports] [--all]
                                      Loads them ahead, so that they open at
                                      once.
  tarvo onshape auto [on|off]         Whether parts changed in a workspace come
                                      in by themselves.
  tarvo onshape eagerness [quiet|normal|eager]
                                      How much tarvo asks Onshape of its own
                                      accord.
)",
    R"(
Showing something in the app
  tarvo open WHAT [--part ID]         Opens WHAT in the tarvo app: a copy's uid,
                                      an Onshape address or a tarvo:// link;
                                      --part names an Onshape part of the
                                      address.
  tarvo link WHAT [--part ID]         Prints the tarvo:// link of WHAT instead.
)",
    R"(
Tags
  tarvo tags                          The tags in use on beds and parts, and
                                      who made beds and brought parts in.
  tarvo bed BED tag add|remove TAG...
                                      Puts tags on the bed or takes them off.
                                      tarvo beds --tag T lists the beds that
                                      carry T (--tag again for more), --by
                                      WHO those WHO made.
Who made a bed or brought a part in is recorded from TARVO_BY when it is
set, else as "GitHub Actions" in a GitHub Actions run, or as "agent" under a
coding agent such as Claude Code or Codex.
)",
    R"(
Beds
  tarvo beds [--queued | --not-queued | --printed] [--in FOLDER]
                                      Lists the beds, newest first: where each
                                      stands, where it may print, how full it is
                                      and its slice. --limit N, --tag T and --by
                                      WHO narrow the list.
  tarvo beds import FILE.3mf [--in FOLDER]
                                      Makes a Bambu Studio project into held
                                      beds, one per plate.
  tarvo bed BED [--picture FILE]      Shows one bed in full; --picture saves the
                                      plate's picture, waiting for the slice.
  tarvo bed new [PART...]             Makes a held bed with the parts on it:
                                      files on this computer, or parts tarvo
                                      has. --name, --in FOLDER, --tag, --copies
                                      N, --orient, --uid on|off, where it prints
                                      and how it slices as for set.
  tarvo bed BED add PART...           Puts more parts on the bed (--copies N,
                                      --orient, --uid, --at X,Y and --yaw DEG,
                                      --supports, --color for these parts).
  tarvo bed BED set                   Changes --name, where it prints (--any,
                                      --printer NAME, --model M) or how it
                                      slices: --process, --filament, --plate,
                                      --supports, --support-angle, --infill,
                                      --walls, --brim, --color, --gap, --set
                                      KEY=VALUE.
  tarvo bed BED queue [--count N] [--front | --before JOB] [--ready] [--group]
                                      Queues the bed (--group: every bed of its
                                      folder); without --ready the prints wait
                                      in Later; --before JOB puts them before
                                      that print, in its part of the queue.
  tarvo bed BED slice --out FILE [--model M | --slice ID]
                                      Saves the bed's sliced file.
  tarvo bed BED move FOLDER           Puts the bed in a folder (/ is the top).
  tarvo bed BED copy                  Makes a held copy of the bed in its
                                      folder.
  tarvo bed BED reslice               Slices the bed again.
  tarvo bed BED delete                Deletes the bed.
  tarvo bed BED history               Lists the versions of the bed's set.
  tarvo bed BED undo                  Goes back one version of the set; tarvo
                                      bed BED back N goes back to version N.
                                      History, undo and back take the whole id
                                      of a bed that going back removed.
  tarvo bed BED item ITEM             One part on the bed, in full. ITEM is its
                                      number on the bed, its id or the start of
                                      one, or its part's name.
  tarvo bed BED item ITEM --color C|bed --supports bed|off|normal|tree
  tarvo bed BED item ITEM --support-angle DEG|bed --enforcers-only on|off
  tarvo bed BED item ITEM --drop-shape ID,... --drop-setting KEY,...
                                      Changes how the part prints (bed: as the
                                      bed says), or drops shapes and settings it
                                      brought.
  tarvo bed BED item ITEM --face N|auto|drawn --at X,Y --yaw DEG
                                      Lays the part on face N of its faces
                                      (auto: the best; drawn: as drawn) and puts
                                      it at X,Y mm from the plate's front left,
                                      turned DEG counterclockwise; a part turned
                                      without --at is given room again.
  tarvo bed BED item ITEM --to BED [--at X,Y [--yaw DEG]]
                                      Moves the part as it is to another bed.
  tarvo bed BED item ITEM --uid on|off --uid-code CODE|new --uid-text LINE
  tarvo bed BED item ITEM --choice N --depth MM --best-place
  tarvo bed BED item ITEM --size MM --shift DX,DY
                                      The uid cut into the copy: on or off, a
                                      code of your own (new: one tarvo gives), a
                                      line under it, which place it takes
                                      (engravings lists them), how deep, the
                                      height of its letters and a shift in mm
                                      along and up the text.
  tarvo bed BED item ITEM --add-text WORDS --drop-text ID,...
  tarvo bed BED item ITEM --text ID=WORDS --text-size ID=MM
  tarvo bed BED item ITEM --text-shift ID=DX,DY
                                      Text marks of the copy's own, added, taken
                                      off, changed, sized and moved.
  tarvo bed BED item ITEM --version-mark with|apart|off
  tarvo bed BED item ITEM --code-mark with|apart|off
  tarvo bed BED item ITEM --version-size MM --version-shift DX,DY
  tarvo bed BED item ITEM --code-size MM --code-shift DX,DY
                                      The part registry's version and codes: cut
                                      under the uid, apart, or not at all; a
                                      mark cut apart is sized and moved like the
                                      uid's.
  tarvo bed BED item ITEM marks       The marks as they will be cut, and where.
  tarvo bed BED item ITEM faces|engravings|support-faces [--pictures DIR]
                                      The faces it can lie on, the places its
                                      uid can be cut, or its overhangs as it
                                      lies, each with a picture written as a PNG
                                      file.
  tarvo bed BED item ITEM paint --enforce N,... | --below MM [--block N,...]
  tarvo bed BED item ITEM paint --clear
                                      Supports under overhangs N of its
                                      support-faces, or under everything below
                                      MM above the plate; --block keeps them off
                                      overhangs; --clear takes the paint off.
  tarvo bed BED remove ITEM...        Takes parts off the bed.
  tarvo bed BED arrange [ITEM...] [--by-part|--every-plate]
                                      Lays the parts out again, all or those
                                      named; --by-part gives each part plates of
                                      its own, --every-plate packs the held beds
                                      of the folder.
  tarvo bed BED orient [ITEM...]      Lays parts on their best faces.
)",
    R"(
Folders
  tarvo folders                       The folders as a tree, with their beds.
  tarvo folder new NAME [--in FOLDER]
                                      Makes a folder.
  tarvo folder FOLDER                 Shows a folder: its folders and beds.
  tarvo folder FOLDER rename NAME     Renames it.
  tarvo folder FOLDER move FOLDER     Moves it, with what it holds (/ is the
                                      top).
  tarvo folder FOLDER queue [--count N] [--front] [--ready]
                                      Queues every bed of the folder, in name
                                      order.
  tarvo folder FOLDER rm              Deletes the folder; what it held goes to
                                      its parent.
)",
    R"(
The queue
  tarvo queue                         What waits to print: Ready, each with
                                      where it goes next and why it waits, and
                                      Later.
  tarvo queue move JOB [--first | --last | --before JOB] [--ready | --later]
                                      Moves a waiting print.
  tarvo queue forecast                When each printer's prints will run, and
                                      when the queue is done.
  tarvo cancel JOB                    Takes a print off the queue.
  tarvo fail JOB [--note TEXT] [--retry]
                                      Marks a print failed; --retry queues it
                                      again first.
)",
    R"(
Background work
  tarvo tasks                         What the server has in hand besides
                                      prints: slices, parts being read,
                                      projects imported, files opened, and
                                      what failed in the last day.
  tarvo telemetry [--since 24h] [--raw]
                                      What was slow (2 s or more) or failed
                                      among the server's calls and the apps',
                                      failures first; --raw lists each.
)",
    R"(
Printers and history
  tarvo printers                      Lists the printers: state, plate, whether
                                      they take commands, filaments, and what is
                                      wrong.
  tarvo printers find                 Printers heard on the network, added or
                                      not.
  tarvo printers add SERIAL --code CODE [--name NAME] [--host ADDRESS]
                                      Adds a printer with the access code under
                                      LAN Only on its screen, or gives a known
                                      one its new code.
  tarvo printers remove PRINTER       Removes a printer added through tarvo; its
                                      prints stay in history.
  tarvo filaments [PRINTER]           What each slot holds, as the printers
                                      report it, and when each said so.
  tarvo camera PRINTER [--picture FILE]
                                      Saves a picture from the printer's
                                      camera now, as a JPEG file.
  tarvo clear PRINTER [--not] [--frame ID] [--note TEXT] [--as NAME]
                                      Marks the plate clear (--not: not
                                      clear); --frame names the camera
                                      picture it was judged from.
  tarvo clear PRINTER --codes [--as NAME]
                                      Sets aside the error codes the printer
                                      reports now, so prints start on it
                                      anyway; a code it reports later blocks
                                      again.
  tarvo pause PRINTER                 Pauses the print; tarvo resume PRINTER
                                      goes on with it.
  tarvo stop PRINTER [--note TEXT] [--failed TEXT]
                                      Stops the print; --failed marks it
                                      failed, saying why.
  tarvo tray PRINTER SLOT [--filament LINE] [--material M] --color C
                                      Says what a slot (1 to 16, or ext)
                                      holds when the printer cannot read it.
  tarvo read-tags PRINTER             Has the printer read the tags of the
                                      spools it holds.
  tarvo check PRINTER                 Asks whether the printer takes commands
                                      (LAN Only and Developer Mode).
  tarvo home PRINTER                  Homes its axes.
  tarvo jog PRINTER X|Y|Z|E MM        Moves an axis by MM (at most 100;
                                      negative goes the other way).
  tarvo broken PRINTER --note TEXT    Marks the printer broken: the queue
                                      leaves it alone until tarvo mended
                                      PRINTER [--note TEXT].
  tarvo log PRINTER [--limit N] [--kind KIND]... [--before TIME]
                                      What happened to the printer, newest
                                      first, a page at a time.
  tarvo look-every [DURATION]         How often a running print is looked at
                                      for failure (30m, 2h), or sets it.
  tarvo buildplates                   The build plates: type, the ids on
                                      their sides, and the printer each lies
                                      on.
  tarvo buildplates add TYPE [--id ID] [--side-1 ID] [--side-2 ID]
                                      Adds a build plate of a type the slicer
                                      knows, with the ids written on it.
  tarvo buildplates edit PLATE [--type TYPE] [--id ID] [--side-1 ID]
                                      Changes what tarvo knows of a plate
                                      (--side-2 ID too).
  tarvo buildplates remove PLATE      Forgets a plate; its prints keep their
                                      records.
  tarvo buildplate PRINTER [PLATE [--side 1|2|ID]] [--none]
                                      Which plate lies on the printer; puts
                                      PLATE on with that side up, or takes it
                                      off (--none).
  tarvo changer PRINTER [--kind ID|none] [--plates N]
                                      The printer's plate changer, and the
                                      settings its prints carry; --kind puts
                                      one on (none: takes it off), --plates
                                      says how many plates its stack holds
                                      now.
  tarvo changer PRINTER [--routine FILE|-|kind] [--areas CORNERS|kind]
                                      The printer's own end G-code and areas
                                      kept clear over its kind's (kind: the
                                      kind's again).
  tarvo changer kinds                 The kinds of plate changer tarvo knows.
  tarvo changer import FILE [--kind ID]
                                      Reads a kit's preset (.json, .bbscfg or
                                      .zip) into a kind.
  tarvo changer kind ID [--name N] [--models LIST] [--sort stack|clearer]
                                      Changes a kind; --routine and --areas
                                      as for a printer (none: takes them off
                                      the kind).
  tarvo history [--printer NAME] [--part PART] [--text WORDS] [--limit N]
                                      Past prints, newest first: the last 30,
                                      or N with --limit.
  tarvo job JOB                       One print in full: its settings, parts,
                                      uids and who said its plate was clear.
  tarvo uid UID                       Which copy of which part a uid cut into
                                      it names, and when it was printed.
  tarvo colors [FILAMENT] [WORDS]     Bambu's colors by their own names, and
                                      the printers that hold each; FILAMENT
                                      (PLA Matte) and WORDS narrow the list.
  tarvo presets [MODEL]               The printer models the slicer knows,
                                      with their plates and nozzles; with
                                      MODEL, its processes and filaments too.
  tarvo defaults [MATERIAL [--brim on|off|MM]]
                                      How each material prints unless a bed
                                      says; --brim sets its brim (MM: round
                                      parts that long or longer).
  tarvo stats [--days N] [--printer NAME]
                                      What each printer did in the last N
                                      days (30): its time, its prints and how
                                      long they take, plate and queue waits,
                                      filament, Wi-Fi signal and errors.
)",
    R"(
Every command takes --json and then prints the schema's own messages, as JSON.
The server and token come from TARVO_SERVER and TARVO_TOKEN, or else from what
tarvo join and the tarvo app keep on this computer.
tarvo version names this build; a command missing here is in a newer one.
Ids may be shortened to any start that is unique; parts and printers go by name
too, and a part on a bed by its number.
)",
};

}  // namespace

// Joins the sections as they stand. Each one after the first opens with a line break, which gives
// the blank line between sections. helpOf cuts its answers out of this same text, so the layout of
// kUsage is read by code too: two blanks before "tarvo" start an entry, and 38 blanks go on with
// it.
std::string usage() {
  std::string text;
  for (auto s : kUsage) text += s;
  return text;
}

// Builds the help of one command by cutting the usage text into entries and picking those that
// fit. It searches from narrow to wide: the row that takesOf names, then the command word alone,
// then entries that merely mention the command. The first search that finds something is the
// answer, and a command found by none is an error, not empty help.
base::Result<std::string> helpOf(const Args& a) {
  // t is null when there is no row for these words. The command word then stands in for the
  // synopsis, which makes the first two searches the same.
  const Takes* t = takesOf(a);
  const std::string row = "tarvo " + std::string(t ? t->synopsis : a.command);
  // An entry is a synopsis line and the explanation lines under it.
  std::vector<std::string> entries;
  // Kept in a named string because rest and line below are views into it; views into the temporary
  // that usage() returns would dangle.
  const std::string text = usage();
  // Walks the text a line at a time. An empty string in entries stands for "the last entry has
  // ended": a synopsis opens an entry, the explanation under it is added, and a blank line or a
  // section title closes it, so that indented lines after plain text are not glued to the command
  // above.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    // The line keeps its line break, so entries can be joined and printed as they are. npos is
    // tested first because npos + 1 wraps round to 0: the line would be empty, rest would not get
    // shorter and the loop would not end.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    // Two blanks and "tarvo" mark a synopsis. Explanation lines may begin with "tarvo" too, but
    // after 38 blanks, and closing notes such as "tarvo version names this build" have no blanks
    // before it.
    if (line.starts_with("  tarvo ")) {
      entries.emplace_back(line);
    } else if (!entries.empty() && line.starts_with(std::string(38, ' ')) && !entries.back().empty()) {
      // An explanation goes to the entry right above it alone. Where synopses share one, as the
      // bed item lines for --color, --support-angle and --drop-shape do, it hangs on the last of
      // them and the others are entries of a single line. Help for one of them reads whole only
      // because pick returns them together.
      entries.back() += line;
    } else if (!entries.empty() && !entries.back().empty()) {
      // Pushed once for a run of other lines, since the condition asks that the last entry is not
      // already empty. Before the first synopsis there is nothing to end, so the lines at the top
      // add no entry.
      entries.emplace_back();  // the entry ended
    }
  }
  // Its row's entries, word for word ("tarvo bed BED item ..."), else those of its word.
  auto pick = [&](const std::string& head) {
    // Matches are gathered in the order of the text. An empty result is no failure here: it tells
    // the caller to search more widely.
    std::string out;
    for (const auto& e : entries) {
      // End markers are skipped before substr(2), which throws std::out_of_range on a view shorter
      // than two characters.
      if (e.empty()) continue;
      std::string_view synopsis = std::string_view(e).substr(2);
      // The head must stop where a word stops: "tarvo part" is ten characters long, and in "tarvo
      // parts" the one at index 10 is "s", so help for part leaves out parts. The length is
      // compared first because a synopsis just as long as the head has no character at that index.
      // The line break covers synopses that fill their line.
      if (synopsis.starts_with(head) && (synopsis.size() == head.size() || synopsis[head.size()] == ' ' ||
                                         synopsis[head.size()] == '\n')) {
        out += e;
      }
    }
    return out;
  };
  std::string out = pick(row);
  // Widens to each entry of the command word. For bed that takes in the tag line from the Tags
  // section as well as those under Beds, but not the lines of beds.
  if (out.empty()) out = pick("tarvo " + a.command);
  if (out.empty()) {
    // A command said in another's lines ("tarvo pause PRINTER  ... tarvo resume PRINTER").
    for (const auto& e : entries) {
      // Sought anywhere in the entry, explanation included, which is how help for resume can
      // return the entry of pause. The blank after the command keeps the match to a whole word,
      // and end markers need no skipping, as nothing is found in an empty string.
      if (e.find("tarvo " + a.command + " ") != std::string::npos) out += e;
    }
  }
  if (out.empty()) return base::failf("no command {}: tarvo help lists them", base::quote(a.command));
  return out;
}

namespace {

// How a failure is said, in this one place: a person reads the sentence alone; with
// --json a failure that carries an RPC code has the code's name before it
// ("not_found: no bed \"x\""), so that a script can tell failures apart.
base::Status said(base::Status st, bool json) {
  // The order of these tests matters: a success has no error to look at, so st is tested before
  // st.error() is called. The status goes back untouched when it succeeded, when --json was not
  // given, or when its error has no code to name.
  if (st || !json || !st.error().hasCode()) return st;
  // The code and the text are taken out before the error is moved from in the last line; st must
  // not be read after that.
  const base::Code code = st.error().code();
  base::Error worded(code, fmt::format("{}: {}", base::codeName(code), st.error().text()));
  // The first error is kept as the cause of the new one, so the chain still holds it beneath the
  // worded text.
  return base::fail(base::withCause(std::move(worded), std::move(st.error())));
}

// Runs one command that run has already checked. Control passes through the local table, dial and
// kCommands and leaves at the first match, so at most one handler runs. out goes straight to a
// local handler and by way of the Client to the others; version serves only the message for a word
// that is in neither table.
base::Status runCommand(const std::string& version, const Args& a, std::FILE* out) {
  for (const auto& l : kLocal) {
    if (l.word == a.command) return l.run(out, a);
  }
  // Every other word needs the connection first: without one, that is what is said.
  auto c = TARVO_TRY(dial());
  // Both are set before a handler sees the Client, as handlers write through it and may ask c.json
  // which form to print, as printerChanger does.
  c->out = out;
  c->json = a.flag("json");
  // One deadline for the whole command: the calls a handler makes in turn share these ten minutes
  // rather than get ten each. The clock starts after dial has returned, so time spent connecting
  // does not count.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::minutes(10));
  // The destructor runs on each way out of the function from here on, the return inside the loop
  // included, so no return has to call cancel itself. It holds cancel by reference, so end has to
  // be declared after it: locals are destroyed in reverse order, and cancel is then still there.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } end{cancel};
  for (const auto& cmd : kCommands) {
    // The command word itself is in a.command and not in a.words, so for "tarvo buildplates add"
    // the handler finds "add" at a.words[0].
    if (cmd.word == a.command) return cmd.run(*c, ctx, a);
  }
  // The word alone cannot tell a slip of the keys from a command of a newer build, so the message
  // answers both: the list to look in, and this build's version with the way to update.
  return base::failf(
      "no command {}: tarvo help lists them. This is tarvo {}; a newer tarvo may have it (open the app, Settings, "
      "Updates, Update tarvo, then try again)",
      base::quote(a.command), version);
}

}  // namespace

// Takes the words after the program's name. Help is answered first, from the usage text alone;
// then the words are checked, and only then does a command run. A failure comes back as a Status
// for the caller to show and is not written to out here.
base::Status run(const std::string& version, const std::vector<std::string>& words, std::FILE* out) {
  // Writes by length and not as a format, so a percent sign in the text stays plain. It returns ok
  // so that help can be printed and run left in one statement.
  auto print = [&](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    return base::ok();
  };
  // Looks at the first word alone; a --help further along the line reaches a.help through parse.
  const bool helpWord = !words.empty() && (words[0] == "help" || words[0] == "-h" || words[0] == "--help");
  // Settles the two cases that name no command. Past this line words is sure to have an element at
  // index first, 0 for a plain command and 1 after a help word, which the lines below rely on.
  if (words.empty() || (helpWord && words.size() == 1)) return print(usage());
  // "tarvo help bed new" is "tarvo bed new --help".
  const size_t first = helpWord ? 1 : 0;
  // Skips the help word, if there is one, and the command. For "help bed new" first is 1, so parse
  // gets "new"; for "bed new --help" first is 0 and parse gets "new --help". For a lone command
  // the range is empty, since begin plus 1 is then end.
  Args a = parse(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(first) + 1, words.end()));
  // parse is not given this word, so it is filled in here, before helpOf and runCommand look the
  // command up by it.
  a.command = words[first];
  a.help = a.help || helpWord;
  // Comes before the checks, so a line with a wrong flag still gets its help. If helpOf fails, its
  // error leaves run here and nothing is printed.
  if (a.help) return print(TARVO_TRY(helpOf(a)));
  TARVO_TRY(checkText(a));
  // A misspelt flag or a word too many is said before anything runs, with or without a server.
  TARVO_TRY(checkTakes(a));
  // said wraps the whole of runCommand, so a local command's failure and a failed dial are worded
  // like any other. The flag is read from the Args because the Client, which holds json too, lives
  // inside runCommand and is not made for local commands.
  return said(runCommand(version, a, out), a.flag("json"));
}

}  // namespace tarvo::cli
