// The Store: the only reader and writer of a server's database "tarvo.db".
// It is its areas over one connection: code that needs one area can take just
// that area (a SlicesArea&, say); the Store converts to each.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/bedsarea.h"
#include "internal/store/changersarea.h"
#include "internal/store/core.h"
#include "internal/store/foldersarea.h"
#include "internal/store/jobsarea.h"
#include "internal/store/libraryarea.h"
#include "internal/store/noticesarea.h"
#include "internal/store/printersarea.h"
#include "internal/store/settingsarea.h"
#include "internal/store/slicesarea.h"
#include "internal/store/statsarea.h"

namespace tarvo::store {

// A schema script built into the program: "schema/014_timelapse.sql" and its text.
struct Script {
  std::string_view name;
  std::string_view text;
};

// The scripts of internal/store/schema, in ascending name order.
std::span<const Script> builtinScripts();

class Store final : public virtual Core,
                    public SettingsArea,
                    public JobsArea,
                    public FoldersArea,
                    public BedsArea,
                    public SlicesArea,
                    public PrintersArea,
                    public ChangersArea,
                    public NoticesArea,
                    public StatsArea,
                    public LibraryArea {
 public:
  ~Store() override;

  // Opens (creating) "tarvo.db" in dir and applies every pending script.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  // The same with another set of scripts; for tests of the runner.
  static base::Result<std::unique_ptr<Store>> openWith(const std::string& dir, std::span<const Script> scripts,
                                                       int target = 0);

  // Applies every pending script (target <= 0), or those numbered at most target.
  base::Status migrate();
  base::Status migrateTo(int target);
  base::Status migrateWith(std::span<const Script> scripts, int target);

 private:
  explicit Store(std::unique_ptr<Conn> c);
};

}  // namespace tarvo::store
