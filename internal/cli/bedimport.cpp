// beds import FILE.3mf: a Bambu Studio project sent once and made into held beds, one
// per plate, in a folder of their own when there are several.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

// Everything that can be refused on this computer or by folder name is tried first: the word
// count, the folder, then the file. Only after that does sendFile run, so a mistyped folder or
// path costs no upload. Without --in the folder id stays empty.
base::Status bedImport(Client& c, const base::Context& ctx, const Args& a) {
  if (a.words.size() != 1) return base::fail("say which project: tarvo beds import FILE.3mf [--in FOLDER]");
  std::string folder;
  if (a.has("in")) folder = TARVO_TRY(destination(c, ctx, a.last("in"))).id;
  const std::string& file = a.words[0];
  TARVO_TRY(notRegular(file));
  if (!isFile(file)) return base::failf("no file {} on this computer", file);
  v1::ImportProjectRequest req;
  *req.mutable_file() = TARVO_TRY(sendFile(c, ctx, file));
  req.set_folder_id(folder);
  // A copy, taken before the next line moves req away; the printed text still needs the name
  // afterwards.
  const std::string name = req.file().name();
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &tarvov1connect::BedServiceClient::ImportProject, std::move(req)));
  return c.show(res, [&] {
    if (res.has_folder()) {
      c.p("{} has {}: a folder {} holds them, each a plate of it.", name, plural(res.beds_size(), "plate"),
          base::quote(res.folder().name()));
    } else {
      c.p("{} has one plate.", name);
    }
    for (const auto& b : res.beds()) {
      c.line(bedHead(c, ctx, b));
      printItems(c, ctx, b, nullptr, "parts made", false);
      std::string_view note = b.note();
      // Prints each line of the note indented by two. "a\nb" gives two lines; a note ending in a
      // newline gives no blank last one, since nothing is left then.
      while (!note.empty()) {
        auto nl = note.find('\n');
        c.line("  " + std::string(note.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        note.remove_prefix(nl + 1);
      }
    }
    c.line("They are held: each prints once queued (tarvo bed BED queue). Look at one: tarvo bed BED --picture FILE.");
  });
}

}  // namespace tarvo::cli
