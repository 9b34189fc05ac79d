/*
 * Finds a font file whose SHA-256 matches a given digest, parses it with FreeType and turns text
 * into closed, oriented polylines. FetchFont and OwnFont yield a path, LoadFont hands that file's
 * bytes to ParseFont, and ParseFont measures the letter H so that Outlines can scale by cap
 * height. For each character Outlines takes raw loops in font units from glyphLoops, then places,
 * cleans and nests them. Copies of a Font share one FreeType face, whose glyph slot every load
 * overwrites, so glyphLoops works under a lock.
 */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <fmt/format.h>
#include <utf8proc.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engrave/engrave.h"
#include "internal/hop/hop.h"
#include "internal/http/http.h"

namespace tarvo::engrave {

namespace {

// A font file is a few hundred KiB; anything far larger is not the font.
constexpr size_t kMaxFontBytes = 32u << 20;

std::string sha(std::string_view bytes) { return base::sha256Hex(bytes); }

Vec2 sub(Vec2 a, Vec2 b) { return {a.X - b.X, a.Y - b.Y}; }
Vec2 mid(Vec2 a, Vec2 b) { return {(a.X + b.X) / 2, (a.Y + b.Y) / 2}; }
double len(Vec2 a) { return std::hypot(a.X, a.Y); }

// Appends the curve's points after p0, which the caller has already pushed. The curve's middle
// lies half as far from the chord's midpoint as c does, which is what the test measures. With p0
// (0,0), c (10,20), p1 (20,0) and tol 6, the deviation of 10 forces a split at (10,10); each half
// then deviates 2.5 and adds only its end point.
void flattenQuad(std::vector<Vec2>& loop, int depth, Vec2 p0, Vec2 c, Vec2 p1, double tol) {
  // The depth limit ends the recursion even when the tolerance is never met, for instance with NaN
  // coordinates.
  if (depth > 15 || tol >= 0.5 * len(sub(c, mid(p0, p1)))) {
    loop.push_back(p1);
    return;
  }
  Vec2 q0 = mid(p0, c), q1 = mid(c, p1), m = mid(q0, q1);
  flattenQuad(loop, depth + 1, p0, q0, m, tol);
  flattenQuad(loop, depth + 1, m, q1, p1, tol);
}

// Controls lying on the chord's thirds would make the curve a straight line, so their distances
// from t1 and t2 measure the bend. Three quarters of their sum is an upper bound on the deviation,
// so this may split more than needed but does not exceed tol before the depth limit. As in
// flattenQuad, p0 is left to the caller.
void flattenCube(std::vector<Vec2>& loop, int depth, Vec2 p0, Vec2 c1, Vec2 c2, Vec2 p1, double tol) {
  Vec2 t1{(2 * p0.X + p1.X) / 3, (2 * p0.Y + p1.Y) / 3};
  Vec2 t2{(p0.X + 2 * p1.X) / 3, (p0.Y + 2 * p1.Y) / 3};
  if (depth > 15 || tol >= 0.75 * (len(sub(c1, t1)) + len(sub(c2, t2)))) {
    loop.push_back(p1);
    return;
  }
  Vec2 a = mid(p0, c1), b = mid(c1, c2), c = mid(c2, p1);
  Vec2 ab = mid(a, b), bc = mid(b, c), m = mid(ab, bc);
  flattenCube(loop, depth + 1, p0, a, ab, m, tol);
  flattenCube(loop, depth + 1, m, bc, c, p1, tol);
}

// Each point is compared with the last one kept, so a run of tiny steps still leaves a point once
// it has moved 1e-4 in total: x values 0, 0.00006 and 0.00012 keep the first and third. Points at
// the end that fall back on the start are dropped too, because loops close implicitly.
std::vector<Vec2> dedupeLoop(const std::vector<Vec2>& pts) {
  std::vector<Vec2> out;
  for (const Vec2& p : pts) {
    if (out.empty() || len(sub(p, out.back())) >= 1e-4) out.push_back(p);
  }
  while (out.size() > 1 && len(sub(out.back(), out.front())) < 1e-4) out.pop_back();
  return out;
}

// Even-odd test of p against a loop: a ray towards +X.
bool insideLoop(Vec2 p, const std::vector<Vec2>& loop) {
  bool in = false;
  // j trails i by one and starts at the last point, so the closing edge is tested as well. An
  // empty loop runs no step.
  for (size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++) {
    const Vec2& a = loop[i];
    const Vec2& b = loop[j];
    // Exactly one end must lie strictly above p. That skips horizontal edges, so the division
    // below never meets zero, and counts a vertex level with p once rather than twice.
    if ((a.Y > p.Y) != (b.Y > p.Y)) {
      double x = a.X + (p.Y - a.Y) / (b.Y - a.Y) * (b.X - a.X);
      if (x > p.X) in = !in;
    }
  }
  return in;
}

// Depths and parents of one glyph's loops (loops[first..]) and their orientation.
void resolveNesting(std::vector<Loop>& loops, size_t first) {
  size_t n = loops.size() - first;
  std::vector<double> area(n);
  // Absolute values, because the loops' directions are not settled until the second pass below.
  for (size_t i = 0; i < n; i++) area[i] = std::abs(signedArea(loops[first + i].Pts));
  for (size_t i = 0; i < n; i++) {
    int depth = 0;
    int parent = -1;
    for (size_t j = 0; j < n; j++) {
      // One point stands for the whole loop, which holds as long as a glyph's loops do not cross.
      // Pts must not be empty; Outlines drops loops of fewer than three points beforehand.
      if (j == i || !insideLoop(loops[first + i].Pts[0], loops[first + j].Pts)) continue;
      depth++;
      // The smallest loop around this one is its direct parent. With nested areas 100, 40 and 5,
      // the innermost gets depth 2 and the loop of area 40 as parent.
      if (parent < 0 || area[j] < area[static_cast<size_t>(parent)]) parent = static_cast<int>(j);
    }
    Loop& l = loops[first + i];
    l.Depth = depth;
    // Parent indexes the whole text's loops, not this glyph's, hence the added offset.
    l.Parent = parent < 0 ? -1 : static_cast<int>(first) + parent;
  }
  for (size_t i = 0; i < n; i++) {
    Loop& l = loops[first + i];
    bool ccw = signedArea(l.Pts) > 0;
    // Even depths run counter-clockwise and odd ones clockwise, so signed areas summed over a
    // glyph subtract its holes.
    if (ccw != (l.Depth % 2 == 0)) std::reverse(l.Pts.begin(), l.Pts.end());
  }
}

// Collects a glyph's contours from FreeType's callbacks, which receive it as their untyped user
// pointer. FreeType passes only the control and end points of a segment, so last remembers where
// the next one starts. A callback returning nonzero would stop the decomposition.
struct Walk {
  std::vector<std::vector<Vec2>> loops;
  std::vector<Vec2> cur;
  Vec2 last;
  double tol;

  static Vec2 pt(const FT_Vector* v) { return {static_cast<double>(v->x), static_cast<double>(v->y)}; }
  // FreeType has no callback for the end of a contour, so the next moveTo closes the previous one
  // and glyphLoops calls this once more for the last. The clear is needed because a moved-from
  // vector has no specified content.
  void finish() {
    if (!cur.empty()) loops.push_back(std::move(cur));
    cur.clear();
  }
  static int moveTo(const FT_Vector* to, void* u) {
    auto* w = static_cast<Walk*>(u);
    w->finish();
    w->last = pt(to);
    w->cur.push_back(w->last);
    return 0;
  }
  static int lineTo(const FT_Vector* to, void* u) {
    auto* w = static_cast<Walk*>(u);
    w->last = pt(to);
    w->cur.push_back(w->last);
    return 0;
  }
  static int conicTo(const FT_Vector* c, const FT_Vector* to, void* u) {
    auto* w = static_cast<Walk*>(u);
    flattenQuad(w->cur, 0, w->last, pt(c), pt(to), w->tol);
    w->last = pt(to);
    return 0;
  }
  static int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
    auto* w = static_cast<Walk*>(u);
    flattenCube(w->cur, 0, w->last, pt(c1), pt(c2), pt(to), w->tol);
    w->last = pt(to);
    return 0;
  }
};

// FT_Error_String gives null when FreeType was built without its error texts.
std::string ftText(FT_Error e) {
  const char* s = FT_Error_String(e);
  return s ? std::string(s) : fmt::format("freetype error {}", e);
}

}  // namespace

std::string runeQuote(char32_t r) {
  switch (r) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (r < 0x20 || r == 0x7f) return fmt::format("'\\x{:02x}'", static_cast<uint32_t>(r));
  if (r >= 0x80 && r < 0xa0) return fmt::format("'\\u{:04x}'", static_cast<uint32_t>(r));
  // Letters beyond ASCII print as themselves (as %q prints printable runes).
  if (r < 0xd800 || (r > 0xdfff && r <= 0x10ffff)) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
    return "'" + std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) + "'";
  }
  return fmt::format("'\\u{:04x}'", static_cast<uint32_t>(r));
}

// Shoelace formula: positive when the points run counter-clockwise with Y up. The rectangle (0,0),
// (2,0), (2,1), (0,1) sums to 4 and gives 2; reversed it gives -2. An empty loop gives 0.
double signedArea(const std::vector<Vec2>& pts) {
  double s = 0;
  for (size_t i = 0; i < pts.size(); i++) {
    const Vec2& a = pts[i];
    const Vec2& b = pts[(i + 1) % pts.size()];
    s += a.X * b.Y - b.X * a.Y;
  }
  return s / 2;
}

double TextOutline::Area() const {
  double s = 0;
  for (const Loop& l : Loops) s += signedArea(l.Pts);
  return s;
}

const FontSource& defaultFontSource() {
  static const FontSource src{
      .url = "https://cdn.jsdelivr.net/npm/source-code-pro@2.42.0/TTF/SourceCodePro-Bold.ttf",
      .digest = "b2095e0d657e6d28dc32444a9dacabab0c9241d0bf39d96371756cc9bdbc3a5f",
      .userAgent = "tarvo-engrave/1",
      .caFile = "",
  };
  return src;
}

base::Result<std::filesystem::path> defaultFontFolder() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CACHE_HOME is ignored in favour of HOME, since it would depend on the working
  // directory. Nothing is created here.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return base::fail(base::wrap(base::Error("neither $XDG_CACHE_HOME nor $HOME are defined"), "engrave: no cache dir"));
  }
  return base / "glyvern" / "fonts";
}

namespace {

// The cache file's name: the address's last path segment.
base::Result<std::string> cacheName(const FontSource& src) {
  std::string_view name = src.url;
  if (auto q = name.find_first_of("?#"); q != std::string_view::npos) name = name.substr(0, q);
  name = name.substr(name.rfind('/') + 1);
  // Joined to a folder, these names would mean a directory instead of a file in it.
  if (name.empty() || name == "." || name == "..") {
    return base::failf("engrave: font address {} names no file", src.url);
  }
  return std::string(name);
}

}  // namespace

base::Result<std::filesystem::path> FetchFont(const std::filesystem::path& folder) {
  return FetchFont(folder, defaultFontSource());
}

base::Result<std::filesystem::path> FetchFont(const std::filesystem::path& folderIn, const FontSource& src) {
  std::filesystem::path folder = folderIn;
  if (folder.empty()) folder = TARVO_TRY(defaultFontFolder());
  std::filesystem::path path = folder / TARVO_TRY(cacheName(src));
  // A file that cannot be read and one with the wrong digest are both a miss. The old file is
  // replaced only at the very end, so a failed download leaves it as it was.
  if (auto have = base::readFile(path); have && sha(*have) == src.digest) return path;

  TARVO_TRY(base::mkdirAll(folder, 0755));
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.caFile = src.caFile;
  http::Client client(std::move(opts));
  http::ClientRequest req;
  req.url = src.url;
  req.header.set("User-Agent", src.userAgent);
  auto resp = TARVO_TRY(client.send(base::Context::background(), std::move(req)));
  if (resp->status != 200) {
    return base::failf("engrave: fetching font: {} {}", resp->status, http::statusText(resp->status));
  }
  std::string body = TARVO_TRY(resp->readAll(kMaxFontBytes));
  std::string got = sha(body);
  if (got != src.digest) {
    return base::failf("engrave: font at {} hashed to {}, expected {}", src.url, got, src.digest);
  }
  // A temporary file of its own, renamed over the cache name only now that the digest matched.
  TARVO_TRY(base::writeFileAtomic(path, body, 0644));
  return path;
}

// Looks in the holder's own folder, then in the default one, and downloads last. A copy found in
// the default folder is written into the holder's, so later calls no longer depend on the default.
// Having no default folder is not an error here; it only skips that step.
base::Result<std::filesystem::path> OwnFont(const std::filesystem::path& folder, const FontSource& src) {
  const std::string name = TARVO_TRY(cacheName(src));
  const std::filesystem::path path = folder / name;
  if (auto have = base::readFile(path); have && sha(*have) == src.digest) return path;
  auto shared = defaultFontFolder();
  if (shared && *shared != folder) {
    if (auto have = base::readFile(*shared / name); have && sha(*have) == src.digest) {
      TARVO_TRY(base::mkdirAll(folder, 0755));
      TARVO_TRY(base::writeFileAtomic(path, *have, 0644));
      return path;
    }
  }
  auto fetched = FetchFont(folder, src);
  // Offline, the download's own error hides where a copy would have been taken from,
  // and what would bring one.
  if (!fetched && shared) return base::fail(NoFont(*shared, src, fetched.error()));
  return fetched;
}

base::Error NoFont(const std::filesystem::path& folder, const FontSource& src, const base::Error& why) {
  auto where = base::parseUrl(src.url);
  // An address that does not parse or has no host is shown whole.
  const std::string from = where && where->hasHost ? std::string(where->hostname()) : src.url;
  std::string reason = hop::reason(why);
  // Removes the nine characters of the prefix, which would otherwise stand in the middle of the
  // sentence below.
  if (reason.starts_with("engrave: ")) reason.erase(0, 9);
  return base::withCause(base::errorf("no verified copy of the engraver's font in {}, and fetching it from {} failed "
                                      "({}): scripts/setup puts it there, or a network lets it be fetched",
                                      folder.string(), from, reason),
                         why);
}

// Owns the FreeType handles and the bytes behind them. The bytes must not change or move while the
// face is open, because FT_New_Memory_Face does not copy them.
struct Font::Impl {
  std::mutex mu;
  std::string bytes;  // FreeType reads the face from these
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // Height of H in font units; zero until ParseFont has measured it.
  double capUnits = 0;
  // The face goes before its library, and both before bytes, since members are destroyed after
  // this body has run.
  ~Impl() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

double Font::capUnits() const { return impl_->capUnits; }

base::Result<std::pair<std::vector<std::vector<Vec2>>, double>> Font::glyphLoops(char32_t r) const {
  // Held until the advance is read at the end, because another thread's load would replace
  // face->glyph.
  std::lock_guard lock(impl_->mu);
  FT_Face face = impl_->face;
  FT_UInt index = FT_Get_Char_Index(face, r);
  if (index == 0) return base::failf("engrave: font has no glyph for {}", runeQuote(r));
  // Unscaled: one unit of the outline is one font unit, Y pointing up.
  if (FT_Error e = FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) {
    return base::failf("engrave: outline for {}: {}", runeQuote(r), ftText(e));
  }
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
    return base::failf("engrave: outline for {}: not an outline glyph", runeQuote(r));
  }
  Walk w;
  // The tolerance is 0.006 of the cap height: 0.015 for letters 2.5 tall, 0.021 for 3.5. While
  // ParseFont measures H, capUnits is still zero and the fallback of 2 font units applies.
  w.tol = impl_->capUnits * 0.015 / 2.5;
  if (!(w.tol > 0)) w.tol = 2;
  FT_Outline_Funcs funcs{};
  funcs.move_to = &Walk::moveTo;
  funcs.line_to = &Walk::lineTo;
  funcs.conic_to = &Walk::conicTo;
  funcs.cubic_to = &Walk::cubicTo;
  if (FT_Error e = FT_Outline_Decompose(&face->glyph->outline, &funcs, &w)) {
    return base::failf("engrave: outline for {}: {}", runeQuote(r), ftText(e));
  }
  w.finish();
  return std::pair{std::move(w.loops), static_cast<double>(face->glyph->advance.x)};
}

// The bytes move into Impl before the face is opened on them. Any early return lets Impl's
// destructor release what was opened so far.
base::Result<Font> ParseFont(std::string bytes) {
  auto impl = std::make_shared<Font::Impl>();
  impl->bytes = std::move(bytes);
  if (FT_Error e = FT_Init_FreeType(&impl->lib)) return base::failf("engrave: parsing font: {}", ftText(e));
  if (FT_Error e = FT_New_Memory_Face(impl->lib, reinterpret_cast<const FT_Byte*>(impl->bytes.data()),
                                      static_cast<FT_Long>(impl->bytes.size()), 0, &impl->face)) {
    return base::failf("engrave: parsing font: {}", ftText(e));
  }
  if (!FT_IS_SCALABLE(impl->face) || impl->face->units_per_EM == 0) {
    return base::fail("engrave: parsing font: not a scalable font");
  }
  Font f(impl);
  auto h = f.glyphLoops('H');
  if (!h) return base::fail(base::wrap(h.error(), "engrave: measuring cap height"));
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& l : h->first) {
    for (const Vec2& p : l) {
      lo = std::min(lo, p.Y);
      hi = std::max(hi, p.Y);
    }
  }
  // With no points lo stays infinite and this refuses. Passing it means capUnits is above zero,
  // which Outlines relies on when it divides.
  if (!(lo < hi)) return base::fail("engrave: font has no usable H glyph");
  // f shares this Impl, so it sees the value although it was made earlier.
  impl->capUnits = hi - lo;
  return f;
}

base::Result<Font> LoadFont(const std::filesystem::path& path) {
  std::string bytes = TARVO_TRY(base::readFile(path));
  return ParseFont(std::move(bytes));
}

// Lays the text out with the first baseline at Y 0 and the pen starting at X 0. Later lines go
// downwards: at cap 4 the third baseline is at -13.6. One character without a glyph refuses the
// whole text.
base::Result<TextOutline> Font::Outlines(std::string_view text, double cap) const {
  if (text.empty()) return base::fail("engrave: empty text");
  // Written as a negation so that NaN is refused too.
  if (!(cap > 0)) return base::failf("engrave: cap height {}", base::gfmt(cap));
  double scale = cap / impl_->capUnits;
  double penX = 0, baseY = 0;
  TextOutline out;
  double inf = std::numeric_limits<double>::infinity();
  out.Min = {inf, inf};
  out.Max = {-inf, -inf};
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // a bad byte reads as U+FFFD, one byte on
      cp = 0xFFFD;
      n = 1;
    }
    i += static_cast<size_t>(n);
    if (cp == '\n') {
      baseY -= 1.7 * cap;
      penX = 0;
      continue;
    }
    auto [loops, advance] = TARVO_TRY(glyphLoops(static_cast<char32_t>(cp)));
    // Nesting is worked out per glyph, from this index on, so a letter's loops never become
    // children of its neighbour's.
    size_t first = out.Loops.size();
    for (auto& l : loops) {
      for (Vec2& p : l) p = {penX + scale * p.X, baseY + scale * p.Y};
      std::vector<Vec2> pts = dedupeLoop(l);
      // Slivers and loops of fewer than three points are dropped before nesting, which reads each
      // loop's first point and area.
      if (pts.size() > 2 && std::abs(signedArea(pts)) >= 1e-6) out.Loops.push_back(Loop{std::move(pts), 0, -1});
    }
    resolveNesting(out.Loops, first);
    for (size_t k = first; k < out.Loops.size(); k++) {
      for (const Vec2& p : out.Loops[k].Pts) {
        out.Min = {std::min(out.Min.X, p.X), std::min(out.Min.Y, p.Y)};
        out.Max = {std::max(out.Max.X, p.X), std::max(out.Max.Y, p.Y)};
      }
    }
    // A space adds no loops but still moves the pen.
    penX += scale * advance;
  }
  if (out.Loops.empty()) return base::failf("engrave: text {} has no visible outline", base::quote(text));
  return out;
}

}  // namespace tarvo::engrave
