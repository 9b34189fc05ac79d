// Tags on beds and on library parts, through one piece of code for both tables.
#include <utf8proc.h>

#include <algorithm>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::store {

// Stores short labels for beds and for parts, with one set of SQL templates that a tagTable fills
// in. A tag has two forms: the spelling people see and a lowercased key, and it is the key that
// decides whether two tags are the same. CleanTag works out both forms, and the list helpers and
// the search conditions build on it. ChangeTags edits many owners in one transaction and reads
// each owner's list back before it commits. Tags merges the counts of both tables by key, and does
// the same for the names in added_by.
const tagTable bedTags{"bed_tags", "bed_id", "beds", "deleted_at = 0", "bed"};
// The strings go into SQL text as they stand, so they must be fixed identifiers and conditions and
// not user input. User values travel as bound arguments instead.
const tagTable partTags{"entry_tags", "entry_id", "entries", "gone = 0", "part"};

namespace {

// Counted in runes and not bytes, so 40 accented letters that take 80 bytes still fit.
constexpr size_t kMaxTagRunes = 40;
constexpr size_t kMaxTags = 30;

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Maps rune by rune, so a letter outside ASCII folds too: "ÄRGER" gives "ärger". Stored keys and
// looked-up keys both come from here; a change to the mapping would leave stored rows that no
// longer match.
std::string lowerRunes(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, w] = base::decodeRune(s);
    base::appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    s.remove_prefix(w);
  }
  return out;
}

}  // namespace

// Returns the cleaned spelling first and its key second. Runs of white space shrink to one space
// and vanish at both ends: "  Red\t\tPLA \n" gives "Red PLA" and "red pla".
base::Result<std::pair<std::string, std::string>> CleanTag(std::string_view text) {
  std::string cleaned;
  bool blank = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto [r, w] = base::decodeRune(rest);
    rest.remove_prefix(w);
    // The space test has to come before the control test, because tab, newline and U+0085 are in
    // both groups and count as blanks here.
    if (base::isSpace(r)) {
      blank = true;
      continue;
    }
    if (isControl(r)) return base::fail(badTag("a tag is plain words, not control characters"));
    // A blank is only noted when read and written once a further rune follows. That drops trailing
    // space, and the check on cleaned drops leading space.
    if (blank && !cleaned.empty()) cleaned.push_back(' ');
    blank = false;
    // rest has already moved past the rune, so its first byte lies w before rest. Copying the
    // bytes from text keeps the spelling as it was typed.
    cleaned.append(text.substr(static_cast<size_t>(rest.data() - text.data()) - w, w));
  }
  if (cleaned.empty()) return base::fail(badTag("a tag has at least one character"));
  size_t n = base::runeCount(cleaned);
  if (n > kMaxTagRunes) {
    return base::fail(badTag(fmt::format("a tag is at most {} characters; {} is {}", kMaxTagRunes,
                                         base::quote(cleaned), n)));
  }
  // The key has to be made before cleaned is moved from in the next statement.
  std::string key = lowerRunes(cleaned);
  return std::pair{std::move(cleaned), std::move(key)};
}

// Keeps the first spelling of each key in input order, so "Red", "red", " RED", "blue" becomes
// "Red", "blue". One bad tag fails the whole list.
base::Result<std::vector<std::string>> CleanTags(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto& t : texts) {
    auto c = TARVO_TRY(CleanTag(t));
    if (!keys.insert(c.second).second) continue;
    out.push_back(std::move(c.first));
  }
  return out;
}

// Unlike CleanTags, this skips a bad tag without an error and keeps repeats: "A" and "a" give "a"
// twice.
std::vector<std::string> tagKeys(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (auto c = CleanTag(t)) out.push_back(std::move(c->second));
  }
  return out;
}

// The two lists run in parallel: each condition holds one placeholder, filled by the argument at
// the same index. A tag that CleanTag refuses adds to neither. idExpr goes into the SQL unquoted.
std::pair<std::vector<std::string>, std::vector<std::string>> tagTable::carrying(
    std::string_view idExpr, const std::vector<std::string>& tags) const {
  std::vector<std::string> conds, args;
  for (auto& k : tagKeys(tags)) {
    conds.push_back(fmt::format("{} IN (SELECT {} FROM {} WHERE key = ?)", idExpr, ownerColumn, table));
    args.push_back(std::move(k));
  }
  return {std::move(conds), std::move(args)};
}

// Maps each owner to its tags, oldest first. With no ids it reads the whole table, tags of deleted
// owners included. An owner without tags has no entry in the map.
base::Result<std::map<std::string, std::vector<std::string>>> tagTable::of(const base::Context& ctx, Queryer& q,
                                                                           const std::vector<std::string>& ids) const {
  std::string sql = fmt::format("SELECT {} AS owner, tag FROM {}", ownerColumn, table);
  std::vector<Arg> args;
  if (!ids.empty()) {
    sql += fmt::format(" WHERE {} IN ({})", ownerColumn, placeholders(ids.size()));
    for (const auto& id : ids) args.emplace_back(id);
  }
  // Tags put in one call share the same added_at, so rowid keeps them in the order they were
  // inserted.
  sql += " ORDER BY added_at, rowid";
  std::map<std::string, std::vector<std::string>> out;
  TARVO_TRY(q.query(ctx, sql, args, [&](const Row& row) {
    out[row.text("owner")].push_back(row.text("tag"));
    return base::ok();
  }));
  return out;
}

// When the owner already has the key, the insert is ignored, and the first spelling and its time
// stay. Putting "Red" on an owner with "red" changes nothing.
base::Status putTag(const base::Context& ctx, Queryer& q, const tagTable& t, std::string_view owner,
                    std::string_view tag, int64_t at) {
  std::string key = lowerRunes(tag);
  TARVO_TRY(q.exec(
      ctx, fmt::format("INSERT OR IGNORE INTO {} ({}, key, tag, added_at) VALUES (?, ?, ?, ?)", t.table, t.ownerColumn),
      {owner, key, tag, at}));
  return base::ok();
}

// Copies keep their added_at, and the sorted SELECT hands out new rowids in the old order, so both
// owners list their tags alike. Keys the target already has are left as they are.
base::Status tagTable::copy(const base::Context& ctx, Queryer& q, std::string_view from, std::string_view to) const {
  TARVO_TRY(q.exec(ctx,
                   fmt::format("INSERT OR IGNORE INTO {0} ({1}, key, tag, added_at) "
                               "SELECT ?, key, tag, added_at FROM {0} WHERE {1} = ? ORDER BY added_at, rowid",
                               table, ownerColumn),
                   {to, from}));
  return base::ok();
}

// All or nothing: an owner that is not live, or one with too many tags, returns an error from the
// body and undoes the changes to the owners before it.
base::Result<std::map<std::string, std::vector<std::string>>> FoldersArea::ChangeTags(
    const base::Context& ctx, const std::vector<std::string>& bedIDs, const std::vector<std::string>& entryIDs,
    const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  int64_t now = Now();
  std::map<std::string, std::vector<std::string>> out;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // Starts from an empty result on each run of the body, so nothing from an abandoned run can
    // stay in it.
    out.clear();
    for (const auto* pair : {&bedIDs, &entryIDs}) {
      // Compares addresses and not contents, so the right table is chosen even when both lists
      // hold the same ids.
      const tagTable& tt = pair == &bedIDs ? bedTags : partTags;
      for (const auto& id : *pair) {
        int64_t n = 0;
        TARVO_TRY(t.queryRow(ctx, fmt::format("SELECT count(*) FROM {} WHERE id = ? AND {}", tt.ownerTable, tt.live),
                             {id}, [&](const Row& row) { n = row.integer(0); }));
        if (n == 0) return base::fail(missing(fmt::format("no {} {}", tt.kind, id)));
        for (const auto& tag : add) {
          TARVO_TRY(putTag(ctx, t, tt, id, tag, now));
        }
        // Removal comes after adding, so a tag named in both lists ends up removed.
        for (const auto& tag : remove) {
          TARVO_TRY(t.exec(ctx, fmt::format("DELETE FROM {} WHERE {} = ? AND key = ?", tt.table, tt.ownerColumn),
                           {id, lowerRunes(tag)}));
        }
        auto now_tags = TARVO_TRY(tt.of(ctx, t, {id}));
        // Indexing creates an empty list for an owner left without tags, so it still shows up in
        // the result.
        auto& list = now_tags[id];
        // Checked on the final list, so an owner with 30 tags can gain one and lose another in the
        // same call.
        if (list.size() > kMaxTags) {
          return base::fail(badTag(fmt::format("a {} carries at most {} tags", tt.kind, kMaxTags)));
        }
        out[id] = std::move(list);
      }
    }
    return base::ok();
  }));
  return out;
}

// Returns tag uses first and added_by names second, both counted over live owners only. Names
// travel in TagUse too, with the name in its Tag field.
base::Result<std::pair<std::vector<TagUse>, std::vector<TagUse>>> FoldersArea::Tags(const base::Context& ctx) {
  struct seen {
    TagUse use;
    int64_t at = 0;
  };
  std::map<std::string, seen> tags;
  for (const tagTable* tt : {&bedTags, &partTags}) {
    bool beds = tt == &bedTags;
    // With MIN in the select list, SQLite takes the bare t.tag from the row that holds the
    // minimum, so each key comes with its earliest spelling.
    auto r =
        db_.query(ctx,
                  fmt::format("SELECT t.key, t.tag, count(*) AS uses, MIN(t.added_at) AS first_at FROM {} t JOIN {} o "
                              "ON o.id = t.{} AND o.{} GROUP BY t.key",
                              tt->table, tt->ownerTable, tt->ownerColumn, tt->live),
                  {}, [&](const Row& row) {
                    std::string key = row.text("key");
                    int64_t at = row.integer("first_at");
                    auto [it, fresh] = tags.try_emplace(key);
                    // The older spelling wins across both tables: "BETA" put on a part at 1 beats
                    // "beta" put on a bed at 5. On equal times the bed's form stays, as beds are
                    // read first.
                    if (fresh || at < it->second.at) {
                      it->second.use.Tag = row.text("tag");
                      it->second.at = at;
                    }
                    (beds ? it->second.use.Beds : it->second.use.Parts) = static_cast<int32_t>(row.integer("uses"));
                    return base::ok();
                  });
    if (!r) return base::fail(r.error());
  }
  std::map<std::string, TagUse> names;
  for (const tagTable* tt : {&bedTags, &partTags}) {
    bool beds = tt == &bedTags;
    TARVO_TRY(
        db_.query(ctx,
                  fmt::format("SELECT MIN(added_by) AS name, count(*) AS uses FROM {} WHERE {} AND added_by != '' "
                              "GROUP BY lower(added_by)",
                              tt->ownerTable, tt->live),
                  {}, [&](const Row& row) {
                    std::string name = row.text("name");
                    auto [it, fresh] = names.try_emplace(base::toLower(name));
                    // Beds are read first, so their spelling of a name is kept when parts have it
                    // in another case.
                    if (fresh) it->second.Tag = name;
                    (beds ? it->second.Beds : it->second.Parts) = static_cast<int32_t>(row.integer("uses"));
                    return base::ok();
                  }));
  }
  auto order = [](std::vector<TagUse>& v) {
    std::sort(v.begin(), v.end(), [](const TagUse& a, const TagUse& b) {
      auto la = lowerRunes(a.Tag), lb = lowerRunes(b.Tag);
      // Case is ignored at first; the exact spelling then settles ties, so the order does not vary
      // between calls.
      if (la != lb) return la < lb;
      return a.Tag < b.Tag;
    });
  };
  std::vector<TagUse> tagList, nameList;
  for (auto& [k, s] : tags) tagList.push_back(std::move(s.use));
  for (auto& [k, u] : names) nameList.push_back(std::move(u));
  order(tagList);
  order(nameList);
  return std::pair{std::move(tagList), std::move(nameList)};
}

}  // namespace tarvo::store
