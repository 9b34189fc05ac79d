/*
 * Locates the entity instances of a STEP text in one pass and turns each into a tree of values
 * when it is first asked for. scan() walks the statements; for an instance it hands over to
 * Scanner, which records start and end offsets and files the type names, and at the end it builds
 * the table from entity number to record. entity() looks a number up there, runs Parser over the
 * recorded slice of data_ and keeps the result in cache_. Records hold offsets, so data_ must not
 * change after the scan.
 */
#include "internal/stepmesh/step.h"

#include <algorithm>
#include <cmath>

#include "internal/base/text.h"
#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {
namespace {

constexpr size_t npos = std::string_view::npos;

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte quoted as the character whose code is the byte's value.
std::string quoteByte(unsigned char c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // Two UTF-8 bytes for 0x80 and up: 0xFF gives 0xC0 | 3 = 0xC3, then 0x80 | 0x3F = 0xBF, so a
    // message stays valid UTF-8 whatever byte the file holds.
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return base::quote(s);
}

// Returns i itself when no name byte stands there; callers compare the two to detect a missing
// name.
size_t nameEnd(std::string_view d, size_t i) {
  while (i < d.size() && isNameByte(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

}  // namespace

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The hyphen belongs to names so that END-ISO-10303-21 is read as one keyword.
bool isNameByte(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; }

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

size_t skipSpace(std::string_view d, size_t i) {
  while (i < d.size()) {
    if (isSpace(static_cast<unsigned char>(d[i]))) {
      ++i;
    } else if (d[i] == '/' && i + 1 < d.size() && d[i + 1] == '*') {
      size_t e = d.find("*/", i + 2);
      i = e == npos ? d.size() : e + 2;
    } else {
      break;
    }
  }
  return i;
}

// Expects i on the opening quote. An unclosed string gives d.size(), not npos, so a caller's loop
// simply runs out of bytes and reports the cut there.
size_t skipString(std::string_view d, size_t i) {
  ++i;
  while (i < d.size()) {
    if (d[i] == '\'') {
      // A doubled quote is a quote inside the text: 'it''s' is one string, not two.
      if (i + 1 < d.size() && d[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return d.size();
}

size_t skipStatement(std::string_view d, size_t i) {
  while (i < d.size()) {
    char c = d[i];
    if (c == ';') return i + 1;
    if (c == '\'') {
      i = skipString(d, i);
    } else if (c == '/' && i + 1 < d.size() && d[i + 1] == '*') {
      size_t e = d.find("*/", i + 2);
      i = e == npos ? d.size() : e + 2;
    } else {
      ++i;
    }
  }
  // npos keeps "no semicolon" apart from a ";" that is the last byte, which returns d.size().
  return npos;
}

// Fills the name tables and locates instances for scan(). It works on the File by reference, and
// data_ must be in its final form first.
struct Scanner {
  File& f;

  // Gives one index to all spellings of a type name. The spelling as written is tried first, so a
  // repeated name needs no upper-casing; "foo" as a new name adds FOO to names_ and both spellings
  // to nameIndex_.
  uint32_t intern(std::string_view name) {
    auto it = f.nameIndex_.find(std::string(name));
    if (it != f.nameIndex_.end()) return it->second;
    std::string up = upper(name);
    uint32_t idx;
    auto ut = f.nameIndex_.find(up);
    if (ut != f.nameIndex_.end()) {
      idx = ut->second;
    } else {
      idx = static_cast<uint32_t>(f.names_.size());
      // names_ and byType_ grow together, because one index serves both.
      f.names_.push_back(up);
      f.byType_.emplace_back();
      f.nameIndex_.emplace(up, idx);
    }
    if (up != name) f.nameIndex_.emplace(std::string(name), idx);
    return idx;
  }

  // Where the instance whose "=" ends at off lies; next is npos without a ";".
  void scanEntity(size_t off, int64_t id, Record& rec, size_t& next) {
    std::string_view d = f.data_;
    size_t start = skipSpace(d, off);
    rec.start = start;
    rec.typ = kNoType;
    // A complex instance wraps its parts in parentheses, as in (A() B(1)); a simple one starts
    // with its name.
    bool complex = start < d.size() && d[start] == '(';
    int depth = 0;
    size_t i = start;
    while (i < d.size()) {
      unsigned char c = static_cast<unsigned char>(d[i]);
      // Parentheses need not balance here. "#5=P((1,2);" scans as a whole instance and is refused
      // only when entity() parses it.
      if (c == ';') {
        rec.end = i;
        next = i + 1;
        return;
      }
      if (c == '\'') {
        i = skipString(d, i);
      } else if (c == '/' && i + 1 < d.size() && d[i + 1] == '*') {
        size_t e = d.find("*/", i + 2);
        i = e == npos ? d.size() : e + 2;
      } else if (c == '(') {
        ++depth;
        ++i;
      } else if (c == ')') {
        --depth;
        ++i;
      } else if (isLetter(c) || c == '_') {
        size_t e = nameEnd(d, i);
        // Type names sit at depth 0 in a simple instance and at depth 1 in a complex one. Deeper
        // names, such as LENGTH_MEASURE(2.0) among the arguments or the E of 1.E-3, are stepped
        // over.
        bool counted = depth == (complex ? 1 : 0);
        if (counted && complex) {
          // Inside a complex instance a name counts only when an argument list follows it, blanks
          // and comments allowed between.
          size_t k = skipSpace(d, e);
          counted = k < d.size() && d[k] == '(';
        }
        if (counted) {
          uint32_t idx = intern(d.substr(i, e - i));
          f.byType_[idx].push_back(id);
          if (rec.typ == kNoType) rec.typ = idx;
        }
        i = e;
      } else {
        ++i;
      }
    }
    // The bytes ran out before a ";". rec.end was not set, so the record must not be stored;
    // scan() fails on npos.
    next = npos;
  }
};

File scan(std::string bytes) {
  if (bytes.size() > kMaxFileBytes) {
    fail("the STEP file is larger than {} MiB, more than tarvo reads", kMaxFileBytes >> 20);
  }
  File f;
  f.data_ = std::move(bytes);
  // The mark goes before any view or offset is taken, since erasing shifts all the bytes behind
  // it.
  if (f.data_.starts_with("\xEF\xBB\xBF")) f.data_.erase(0, 3);
  std::string_view d = f.data_;
  Scanner sc{f};

  size_t i = skipSpace(d, 0);
  // skipSpace() returns at most d.size(), so the subtraction cannot wrap.
  if (d.size() - i < 12 || upper(d.substr(i, 12)) != "ISO-10303-21") {
    fail("this is not a STEP file (it does not start with ISO-10303-21;)");
  }
  bool ended = false, open = false;
  int64_t maxId = -1;
  // Without a ";" this is npos, the loop does not run, and the file is reported as cut off.
  i = skipStatement(d, i + 12);
  while (i != npos) {
    i = skipSpace(d, i);
    if (i >= d.size()) break;
    if (d[i] == '#') {
      int64_t id = 0;
      ++i;
      while (i < d.size() && isDigit(static_cast<unsigned char>(d[i]))) {
        id = id * 10 + (d[i] - '0');
        // Checked after each digit, so id stays below about ten times the cap and cannot overflow
        // 64 bits however many digits follow.
        if (id > kMaxEntityNumber) fail("the STEP file has an entity number that is far too large");
        ++i;
      }
      i = skipSpace(d, i);
      if (i >= d.size() || d[i] != '=') fail("the STEP file is damaged near entity #{} (no = after its number)", id);
      // The cap also keeps record positions within the int32_t that dense_ and sparse_ store.
      if (f.recs_.size() >= kMaxInstances) {
        fail("the STEP file has more than {} entities, more than tarvo reads", kMaxInstances);
      }
      Record rec;
      rec.id = id;
      size_t next;
      sc.scanEntity(i + 1, id, rec, next);
      if (next == npos) fail("the STEP file is cut off in the middle of entity #{}", id);
      f.recs_.push_back(rec);
      maxId = std::max(maxId, id);
      i = next;
      continue;
    }
    size_t e = nameEnd(d, i);
    if (e == i) fail("the STEP file is damaged (unexpected {})", quoteByte(static_cast<unsigned char>(d[i])));
    std::string kw = upper(d.substr(i, e - i));
    // Nothing after the end mark is looked at, so trailing bytes do not fail the read.
    if (kw == "END-ISO-10303-21") {
      ended = true;
      break;
    }
    if (kw == "DATA") open = true;
    if (kw == "ENDSEC") open = false;
    i = skipStatement(d, e);
  }
  // An open DATA section counts as a cut even when the end mark is there: its ENDSEC is missing.
  if (!ended || open) fail("the STEP file is cut off: it ends before END-ISO-10303-21;");
  if (f.recs_.empty()) fail("the STEP file has no data in it");

  f.cache_.resize(f.recs_.size());
  // A direct table is used when the numbers are fairly compact. With 4 records the limit is 8 * 4
  // + 1024 = 1056, so a highest number of 1055 gets a table of 1056 slots, while 2^40 goes to the
  // hash map.
  if (maxId < static_cast<int64_t>(8 * f.recs_.size() + 1024)) {
    f.dense_.assign(static_cast<size_t>(maxId) + 1, -1);
    // Filled in file order by overwriting, so the later of two instances with one number wins; the
    // map below does the same.
    for (size_t r = 0; r < f.recs_.size(); ++r) f.dense_[static_cast<size_t>(f.recs_[r].id)] = static_cast<int32_t>(r);
  } else {
    f.sparse_.reserve(f.recs_.size());
    for (size_t r = 0; r < f.recs_.size(); ++r) f.sparse_[f.recs_[r].id] = static_cast<int32_t>(r);
  }
  return f;
}

int64_t File::index(int64_t id) const {
  // scan() fills just one of the two tables. A File that was never scanned has neither, and the
  // empty map then answers -1.
  if (!sparse_.empty() || dense_.empty()) {
    auto it = sparse_.find(id);
    return it == sparse_.end() ? -1 : it->second;
  }
  if (id < 0 || id >= static_cast<int64_t>(dense_.size())) return -1;
  return dense_[static_cast<size_t>(id)];
}

// The view points into names_ and must not outlive the File.
std::string_view File::typeOf(int64_t id) const {
  int64_t r = index(id);
  if (r < 0) return {};
  uint32_t t = recs_[static_cast<size_t>(r)].typ;
  if (t == kNoType || t >= names_.size()) return {};
  return names_[t];
}

const std::vector<int64_t>& File::byType(std::string_view name) const {
  static const std::vector<int64_t> none;
  auto it = nameIndex_.find(std::string(name));
  // nameIndex_ also holds spellings as written, so the comparison turns away a lower-case name
  // that the file happens to use.
  if (it == nameIndex_.end() || names_[it->second] != name) return none;
  return byType_[it->second];
}

namespace {

// A reading position over the text of one instance.
struct Parser {
  std::string_view s;
  size_t pos = 0;
  int64_t id;
  size_t maxValues = kMaxValuesPerInstance;
  size_t values = 0;

  void ws() { pos = skipSpace(s, pos); }
  // Gives 0 past the end, so callers can test the next byte without a bounds check.
  unsigned char peek() const { return pos < s.size() ? static_cast<unsigned char>(s[pos]) : 0; }

  [[noreturn]] void damaged() { fail("the STEP file is damaged in entity #{}", id); }
  template <class... A>
  [[noreturn]] void damaged(fmt::format_string<A...> why, A&&... args) {
    fail("the STEP file is damaged in entity #{} ({})", id, fmt::format(why, std::forward<A>(args)...));
  }

  // The argument list is optional: X in "(X Y(1))" becomes a part with no arguments. A missing
  // name fails, which also ends the loop in entity() when its ")" never comes.
  Part part() {
    ws();
    size_t e = nameEnd(s, pos);
    if (e == pos) damaged();
    Part p;
    p.name = upper(s.substr(pos, e - pos));
    pos = e;
    ws();
    if (peek() == '(') {
      ++pos;
      list(p.args, 1);
    }
    return p;
  }

  // Entered just after the "(" and consumes the ")". It and value() call each other, so the depth
  // cap is what bounds the stack.
  void list(std::vector<Value>& out, int depth) {
    if (depth > kMaxNesting) damaged("its lists nest more than {} deep", kMaxNesting);
    for (;;) {
      ws();
      unsigned char c = peek();
      if (c == 0) damaged("an argument list never closes");
      if (c == ')') {
        ++pos;
        return;
      }
      // Commas are skipped rather than required: (1 2) and (1,,2) both give two values.
      if (c == ',') {
        ++pos;
        continue;
      }
      // Counted before the value is allocated. A list counts as well as its items, so Q((4,5),6)
      // costs 4.
      if (++values > maxValues) damaged("more than {} values", maxValues);
      out.emplace_back();
      value(out.back(), depth);
    }
  }

  void value(Value& v, int depth) {
    unsigned char c = peek();
    if (c == '#') {
      ++pos;
      size_t st = pos;
      // A double does not wrap around, so a very long number stays huge and fails the cap below.
      double n = 0;
      while (isDigit(peek())) {
        n = n * 10 + (peek() - '0');
        ++pos;
      }
      if (pos == st) damaged("a # with no number");
      // No instance can have a number past the cap, and past 2^53 a double would not
      // even hold the number written.
      if (n > static_cast<double>(kMaxEntityNumber)) {
        damaged("#{} is no entity number", s.substr(st, pos - st));
      }
      v.k = Kind::Reference;
      v.num = n;
    } else if (c == '$') {
      ++pos;
      v.k = Kind::Unset;
    } else if (c == '*') {
      ++pos;
      v.k = Kind::Derived;
    } else if (c == '\'') {
      // The text as written, up to the closing quote (or the end of the instance).
      size_t e = pos + 1;
      while (e < s.size() && !(s[e] == '\'' && !(e + 1 < s.size() && s[e + 1] == '\''))) {
        e += s[e] == '\'' ? 2 : 1;
      }
      v.k = Kind::String;
      // Doubled quotes are kept, so 'it''s' is stored as it''s.
      v.str = std::string(s.substr(pos + 1, std::min(e, s.size()) - pos - 1));
      pos = std::min(e + 1, s.size());
    } else if (c == '.' && !isDigit(pos + 1 < s.size() ? static_cast<unsigned char>(s[pos + 1]) : 0)) {
      size_t e = s.find('.', pos + 1);
      if (e == npos) e = s.size();
      v.k = Kind::Enumeration;
      v.str = upper(s.substr(pos + 1, e - pos - 1));
      pos = e == s.size() ? e : e + 1;
    } else if (c == '(') {
      ++pos;
      v.k = Kind::List;
      list(v.list, depth + 1);
    } else if (c == '+' || c == '-' || c == '.' || isDigit(c)) {
      size_t st = pos++;
      while (pos < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[pos]);
        unsigned char prev = static_cast<unsigned char>(s[pos - 1]);
        // Takes in whatever could belong to a number, with a sign only after an e, and leaves the
        // verdict to parseDouble(). So "1e" is quoted whole in the message.
        if (isDigit(d) || d == '.' || d == 'e' || d == 'E' || ((d == '+' || d == '-') && (prev == 'e' || prev == 'E'))) {
          ++pos;
        } else {
          break;
        }
      }
      std::string_view text = s.substr(st, pos - st);
      auto r = base::parseDouble(text);
      // Overflow and every other unreadable text are refused here, so no infinity or
      // NaN ever reaches the geometry.
      if (!r || !std::isfinite(*r)) damaged("{} is not a number", base::quote(text));
      v.k = Kind::Number;
      v.num = *r;
    } else if (isLetter(c) || c == '_') {
      size_t e = nameEnd(s, pos);
      std::string name = upper(s.substr(pos, e - pos));
      pos = e;
      ws();
      if (peek() != '(') damaged("{} with no value", name);
      ++pos;
      v.k = Kind::Typed;
      v.str = std::move(name);
      list(v.list, depth + 1);
    } else {
      damaged("unexpected {}", quoteByte(c));
    }
  }
};

}  // namespace

const Entity& File::entity(int64_t id) {
  int64_t r = index(id);
  if (r < 0) fail("the STEP file refers to #{}, which it does not contain", id);
  // cache_ keeps its size after the scan and holds pointers, so entities already returned stay
  // where they are while others are parsed.
  auto& slot = cache_[static_cast<size_t>(r)];
  if (slot) return *slot;
  const Record& rec = recs_[static_cast<size_t>(r)];
  Parser p{std::string_view(data_).substr(rec.start, rec.end - rec.start), 0, id, caps_.perInstance};
  auto e = std::make_unique<Entity>();
  e->id = id;
  p.ws();
  if (p.peek() == '(') {
    ++p.pos;
    for (;;) {
      p.ws();
      if (p.peek() == ')') break;
      e->parts.push_back(p.part());
    }
  } else {
    e->parts.push_back(p.part());
  }
  // Written as a subtraction so the sum cannot overflow; the first test covers caps lowered below
  // what is already parsed. On failure neither the slot nor the count changes, so a smaller
  // instance may still fit.
  if (parsedValues_ > caps_.values || p.values > caps_.values - parsedValues_) {
    fail("the STEP file holds more than {} values to read, more than tarvo holds at once", caps_.values);
  }
  parsedValues_ += p.values;
  slot = std::move(e);
  return *slot;
}

int64_t Value::ref(std::string_view desc) const {
  if (k != Kind::Reference) fail("the STEP file is damaged ({} should be a reference)", desc);
  // Exact, because the parser refuses references above 2^40.
  return static_cast<int64_t>(num);
}

double Value::number(std::string_view desc) const {
  const Value* v = this;
  while (v->k == Kind::Typed && v->list.size() == 1) v = &v->list[0];
  if (v->k != Kind::Number) fail("the STEP file is damaged ({} should be a number)", desc);
  return v->num;
}

const std::vector<Value>& Value::items(std::string_view desc) const {
  // A typed value is refused too, although it keeps its items in the same field.
  if (k != Kind::List) fail("the STEP file is damaged ({} should be a list)", desc);
  return list;
}

const Value& Part::arg(size_t i, std::string_view desc) const {
  if (i >= args.size()) fail("the STEP file is damaged ({} is missing {})", name, desc);
  return args[i];
}

const Part* Entity::part(std::string_view name) const {
  for (const Part& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const std::string& Entity::head() const {
  if (parts.empty()) fail("the STEP file is damaged in entity #{}", id);
  return parts.front().name;
}

}  // namespace tarvo::stepmesh
