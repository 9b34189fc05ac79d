/*
 * Drives the STL and OBJ readers, the binary STL writers and the format table with files made in
 * memory, and compares whole meshes or exact error texts. Most binary cases start from the bytes
 * WriteBinary gives for a small mesh, overwrite some at a fixed offset and hand them to Load. Text
 * cases are short strings, joined from pieces where a facet or a set of vertices is shared. Errors
 * are compared word for word, so a changed message in the readers has to be changed here too. One
 * test also reads a sample 3MF from the test data directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "internal/base/text.h"
#include "internal/mesh/admit.h"
#include "internal/mesh/formats.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/peak_test.h"
#include "internal/testkit/testkit.h"

namespace tarvo::mesh {
namespace {

// Keeps only what the last sink call brought, which is the whole file because WriteBinary calls
// its sink once. A chunked writer needs append instead, as its own test does.
std::string binary(const Mesh& m) {
  std::string out;
  auto s = WriteBinary(m, [&](std::string_view b) {
    out.assign(b);
    return base::ok();
  });
  EXPECT_TRUE(s.has_value());
  return out;
}

// Every coordinate is exact as a float, so a trip through binary STL gives back an equal mesh. The
// corners are not in a flat plane of Z, which gives the normal two parts that differ from zero.
Mesh oneTriangle() {
  Mesh m;
  m.Triangles = {Triangle{{0, 0, 0}, {10, 0, 0}, {0, 5, 2.5}}};
  return m;
}

// Gives success a text of its own, so one comparison covers both outcomes and a load that should
// have failed shows up as "no error".
std::string errorOf(const base::Result<Mesh>& r) { return r ? std::string("no error") : r.error().text(); }

TEST(STL, WriteBinaryLayout) {
  std::string b = binary(oneTriangle());
  // 84 bytes of header and count, then 50 for the one triangle.
  ASSERT_EQ(b.size(), 134u);
  EXPECT_EQ(b.substr(0, 80), std::string("tarvo") + std::string(75, '\0'));
  uint32_t n;
  std::memcpy(&n, b.data() + 80, 4);
  EXPECT_EQ(n, 1u);
  float f[12];
  // Twelve floats: the normal in f[0] to f[2], then three for each corner, so f[6] is X of the
  // second corner and f[11] is Z of the third.
  std::memcpy(f, b.data() + 84, 48);
  // The normal, then the corners.
  EXPECT_EQ(f[0], 0.0f);
  // The edges (10, 0, 0) and (0, 5, 2.5) have the cross product (0, -25, 50), of length 55.9017:
  // that gives -0.4472 and 0.8944.
  EXPECT_NEAR(f[1], -0.4472136f, 1e-6);
  EXPECT_NEAR(f[2], 0.8944272f, 1e-6);
  EXPECT_EQ(f[6], 10.0f);
  EXPECT_EQ(f[11], 2.5f);
  // The record's last two bytes, after 84 + 48, are written as zero.
  EXPECT_EQ(b.substr(132), std::string(2, '\0'));

  auto back = Load(b);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Triangles, oneTriangle().Triangles);

  // No triangles still makes a header with a count of zero. Load wants a count of at least 1 for
  // binary, and the text check then finds "tarvo" where "solid" should be, so an empty mesh can be
  // written but not read back.
  std::string empty = binary(Mesh{});
  EXPECT_EQ(empty, std::string("tarvo") + std::string(79, '\0'));
  EXPECT_EQ(errorOf(Load(empty)), "mesh: not an STL file");
}

TEST(STL, WriteBinaryPassesTheSinkError) {
  int calls = 0;
  auto s = WriteBinary(Box({0, 0, 0}, {1, 1, 1}), [&](std::string_view b) -> base::Status {
    calls++;
    // A box has 12 triangles, so the one call carries all 684 bytes.
    EXPECT_EQ(b.size(), 84u + 12 * 50);
    return base::fail("disk full");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(STL, WriteBinaryChunkedWritesTheSameBytesInPieces) {
  Mesh m;
  for (int i = 0; i < 25; ++i) {
    Mesh b = Box({double(i), 0, 0}, {double(i) + 1, 1, 1});
    m.Triangles.insert(m.Triangles.end(), b.Triangles.begin(), b.Triangles.end());
  }
  std::string whole = binary(m);
  // The sizes cover a chunk smaller than a record (still one triangle a piece), exactly one
  // record, one that is no multiple of 50 (999 holds 19 triangles, 950 bytes) and one larger than
  // the mesh. The 300 triangles do not divide by 19, so the last piece there is a short one of 15.
  for (size_t chunk : {size_t(1), size_t(50), size_t(999), size_t(1) << 20}) {
    std::string pieces;
    size_t most = 0;
    ASSERT_TRUE(WriteBinaryChunked(m, [&](std::string_view b) {
      pieces.append(b);
      most = std::max(most, b.size());
      return base::ok();
    }, chunk));
    EXPECT_EQ(pieces, whole) << chunk;
    // The 84-byte header is a piece of its own, so it sets the bound for the small chunks;
    // otherwise a piece is the chunk rounded down to whole records.
    EXPECT_LE(most, std::max<size_t>(84, std::max<size_t>(50, chunk / 50 * 50))) << chunk;
  }
  auto failed = WriteBinaryChunked(m, [](std::string_view) -> base::Status { return base::fail("disk full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
}

TEST(STL, BinaryOrText) {
  std::string solidHeaded = binary(Box({0, 0, 0}, {1, 2, 3}));
  // Overwrites only the start of the header, leaving the count at byte 80 intact. Load tries the
  // size rule before it looks for "solid", so the file still reads as binary.
  std::memcpy(solidHeaded.data(), "solid box", 9);
  auto asBinary = Load(solidHeaded);
  ASSERT_TRUE(asBinary) << asBinary.error().text();
  EXPECT_EQ(asBinary->Triangles, Box({0, 0, 0}, {1, 2, 3}).Triangles);
  // One byte more and the size rule fails: read as text, which has no facets.
  EXPECT_EQ(errorOf(Load(solidHeaded + "\n")), "mesh: no facets");

  // Stored normals are never used.
  std::string zeroNormals = binary(Box({0, 0, 0}, {1, 2, 3}));
  for (size_t i = 0; i < 12; i++) std::memset(zeroNormals.data() + 84 + 50 * i, 0, 12);
  EXPECT_EQ(Load(zeroNormals)->Triangles, Box({0, 0, 0}, {1, 2, 3}).Triangles);

  // A count the size does not agree with is not believed.
  std::string lying = binary(oneTriangle());
  // 1000 triangles would take 50084 bytes and the file has 134, so Load turns to the text check,
  // which the "tarvo" header fails.
  uint32_t big = 1000;
  std::memcpy(lying.data() + 80, &big, 4);
  EXPECT_EQ(errorOf(Load(lying)), "mesh: not an STL file");

  EXPECT_EQ(errorOf(Load("\xEF\xBB\xBFsolid x\n")), "mesh: no facets");
  EXPECT_EQ(errorOf(Load("")), "mesh: not an STL file");
  // Only four letters are left after the blanks, one short of "solid": the length is checked
  // before the word.
  EXPECT_EQ(errorOf(Load(" \r\n\tsoli")), "mesh: not an STL file");
}

// The pointer is into one static string that the next call overwrites, so a caller must copy the
// text before calling again. Two calls joined in one expression could both show the later facet.
const char* facet(const char* vertices) {
  static std::string s;
  s = std::string("  facet normal 0 0 1\n    outer loop\n") + vertices + "    endloop\n  endfacet\n";
  return s.c_str();
}

TEST(STL, ASCII) {
  std::string good = std::string(" \n\tsolid part\r\n") +
                     "facet normal 0 0 0\r\n outer loop\r\n\tvertex 0 0 0\r\n\tvertex\t+1.5 0 0\r\n"
                     "  vertex 0 1e1 -2\r\n endloop\r\nendfacet\r\n" +
                     facet("vertex 1 1 1\nvertex 2 2 2\nvertex 3 3 3 4\nvertex 3 3 3\n") + "endsolid part\n";
  auto m = Load(good);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->Triangles.size(), 2u);
  EXPECT_EQ(m->Triangles[0], (Triangle{{0, 0, 0}, {1.5, 0, 0}, {0, 10, -2}}));
  // The line "vertex 3 3 3 4" has five fields with its key, not four, so it is passed over. Were
  // it counted, the facet would have four vertices and fail.
  EXPECT_EQ(m->Triangles[1], (Triangle{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));

  // A vertex line with too few fields is skipped and shows only at endfacet, as a facet with 2
  // vertices. One with the right number of fields but a bad number fails at once, so those texts
  // need no endfacet.
  struct Case {
    std::string text, err;
  } cases[] = {
      {std::string("solid\n") + facet("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 1 1 0\n"),
       "mesh: facet with 4 vertices"},
      {std::string("solid\n") + facet("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1\n"), "mesh: facet with 2 vertices"},
      {"solid\nvertex\t1\tx\t3\n", "mesh: bad vertex line \"vertex\\t1\\tx\\t3\""},
      {"solid\nvertex 1 2 1e999\n", "mesh: bad vertex line \"vertex 1 2 1e999\""},
      {"solid\nvertex 1 2 0x10\n", "mesh: bad vertex line \"vertex 1 2 0x10\""},
      {"solid empty\nendsolid empty\n", "mesh: no facets"},
      {"solid\nendfacet\n", "mesh: facet with 0 vertices"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(Load(c.text)), c.err) << c.text;
}

TEST(TextLines, AtMostOneMiB) {
  std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  // The carriage return counts towards the length: 2 + 1048573 + 1 is exactly 1 MiB before the
  // line feed.
  std::string fits = "# " + std::string((1 << 20) - 3, 'x') + "\r\n";
  EXPECT_TRUE(LoadOBJ(tri + fits));
  // One byte over the limit, at 2 + 1048575. The triangle before it has been read by then, yet the
  // load fails as a whole.
  std::string tooLong = "# " + std::string((1 << 20) - 1, 'x') + "\n";
  EXPECT_EQ(errorOf(LoadOBJ(tri + tooLong)), "mesh: a line is longer than 1 MiB");
  EXPECT_EQ(errorOf(Load("solid\n" + tooLong)), "mesh: a line is longer than 1 MiB");
  // Lines of numbers read in place, whose ends are found by reading them, have the
  // same limit.
  std::string blanks((1 << 20) - 6, ' ');
  // Seven characters and 2^20 - 6 blanks make 2^20 + 1, one too many; dropping one blank, as the
  // last check does, fits exactly.
  EXPECT_EQ(errorOf(LoadOBJ(tri + "v 1 2 3" + blanks + "\n")), "mesh: a line is longer than 1 MiB");
  EXPECT_EQ(errorOf(LoadOBJ(tri + "f 1 2 3" + blanks + "\n")), "mesh: a line is longer than 1 MiB");
  EXPECT_EQ(errorOf(Load("solid\nvertex 1 2 3" + blanks + "\n")), "mesh: a line is longer than 1 MiB");
  EXPECT_TRUE(LoadOBJ(tri + "f 1 2 3" + blanks.substr(1) + "\n")) << "exactly 1 MiB";
}

TEST(OBJ, Faces) {
  // The second vertex has extra fields, which are ignored. The vn and vt lines are not vertices,
  // so they must not shift the numbering: four vertices are read, and -1 means the last of them.
  std::string verts = "# a comment\nv 0 0 0\nv 1 0 0 0.5 0.5 0.5\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\n";
  Vec3 v1{0, 0, 0}, v2{1, 0, 0}, v3{1, 1, 0}, v4{0, 1, 0};
  struct Case {
    std::string faces;
    std::vector<Triangle> want;
  } cases[] = {
      {"f 1/4/7 2//8 3\n", {Triangle{v1, v2, v3}}},
      {"f -3 -2 -1\n", {Triangle{v2, v3, v4}}},
      {"f 1 2 3 4\n", {Triangle{v1, v2, v3}, Triangle{v1, v3, v4}}},
      {"o x\ng y\ns 1\nl 1 2\nf 1 2\nusemtl m\nf +4 3 2\n", {Triangle{v4, v3, v2}}},
      // Too short to be a face: ignored before its references are read.
      {"f 1 x\nf 0\nvertex 1 2 3\nf 1 2 3\n", {Triangle{v1, v2, v3}}},
  };
  // Negative references count back from the vertices read so far: with four, -3 is index 4 - 3 =
  // 1, the second vertex. A face of four corners fans out from its first, as 1 2 3 and 1 3 4.
  for (const Case& c : cases) {
    auto m = LoadOBJ(verts + c.faces);
    ASSERT_TRUE(m) << c.faces << m.error().text();
    EXPECT_EQ(m->Triangles, c.want) << c.faces;
  }
}

TEST(OBJ, Errors) {
  std::string verts = "v 0 0 0\nv 1 0 0\nv 1 1 0\n";
  // References are checked against the vertices read before the face, so 4 is out of range
  // although a fourth vertex follows. With three read, -4 gives index -1. The cause quotes only
  // the part before the slash, while the message quotes the whole line.
  struct Case {
    std::string text, err, cause;
  } cases[] = {
      {verts + "f 0 1 2\n", "mesh: bad face \"f 0 1 2\": vertex 0 out of range", "vertex 0 out of range"},
      {verts + "f 1 2 4/1\nv 0 0 1\n", "mesh: bad face \"f 1 2 4/1\": vertex 4 out of range", "vertex 4 out of range"},
      {verts + "f -4 1 2\n", "mesh: bad face \"f -4 1 2\": vertex -4 out of range", "vertex -4 out of range"},
      {verts + "f 1 x/2 3\n", "mesh: bad face \"f 1 x/2 3\": strconv.ParseInt: parsing \"x\": invalid syntax",
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {verts + "f 1 2 99999999999999999999\n",
       "mesh: bad face \"f 1 2 99999999999999999999\": strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {verts + "f 1 2 +-3\n", "mesh: bad face \"f 1 2 +-3\": strconv.ParseInt: parsing \"+-3\": invalid syntax",
       "strconv.ParseInt: parsing \"+-3\": invalid syntax"},
      {"v 1 2\n", "mesh: bad vertex \"v 1 2\"", ""},
      {"v 1 2 z\n", "mesh: bad vertex \"v 1 2 z\"", ""},
      {verts + "f 1 2\n", "mesh: no faces", ""},
      {"", "mesh: no faces", ""},
  };
  for (const Case& c : cases) {
    auto m = LoadOBJ(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), c.err);
    // An empty cause means none is checked here, not that the error must have none.
    if (!c.cause.empty()) {
      ASSERT_NE(m.error().cause(), nullptr);
      EXPECT_EQ(m.error().cause()->text(), c.cause);
    }
  }
  auto bad = LoadOBJ(verts + "f 1 x 3\n");
  ASSERT_FALSE(bad);
  // The added "bad face" text must not hide the kind of error: it is still found through the
  // cause.
  EXPECT_TRUE(base::is(bad.error(), base::ErrSyntax));
}

// Text files as other programs write them: a byte order mark, old Mac line ends,
// Windows line ends; each reads as the plain file does, or not at all.
TEST(TextFiles, MarksAndLineEnds) {
  const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\n";
  std::string stl = "solid t\n";
  stl += facet("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n");
  stl += facet("vertex 0 0 0\nvertex 0 1 0\nvertex 0 0 1\n");
  stl += "endsolid t\n";
  // Puts the given ending in place of each line feed, so it makes lone carriage returns as well as
  // pairs.
  auto crlf = [](std::string s, const char* end) {
    std::string out;
    for (char c : s) c == '\n' ? out += end : out += c;
    return out;
  };
  const char* bom = "\xEF\xBB\xBF";
  auto plainOBJ = LoadOBJ(obj);
  auto plainSTL = Load(stl);
  ASSERT_TRUE(plainOBJ && plainSTL);
  for (const std::string& form : {bom + obj, crlf(obj, "\r"), crlf(obj, "\r\n"), bom + crlf(obj, "\r")}) {
    auto m = LoadOBJ(form);
    ASSERT_TRUE(m) << base::quote(form) << ": " << m.error().text();
    EXPECT_EQ(m->Triangles, plainOBJ->Triangles) << base::quote(form);
  }
  for (const std::string& form : {bom + stl, crlf(stl, "\r"), bom + crlf(stl, "\r\n")}) {
    auto m = Load(form);
    ASSERT_TRUE(m) << base::quote(form) << ": " << m.error().text();
    EXPECT_EQ(m->Triangles, plainSTL->Triangles) << base::quote(form);
  }
  // Before, the mark hid the first vertex and every face pointed one vertex on.
  EXPECT_EQ(errorOf(LoadOBJ(std::string(bom) + "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")), "no error");

  auto utf16 = [](const std::string& s, bool little, bool mark) {
    // Widens ASCII by hand: the zero byte follows each character in little-endian order and comes
    // before it in big-endian. Without a mark, only those zeros can tell the reader what the text
    // is.
    std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : s) little ? (out += c, out += '\0') : (out += '\0', out += c);
    return out;
  };
  for (bool little : {true, false}) {
    for (bool mark : {true, false}) {
      EXPECT_EQ(errorOf(LoadOBJ(utf16(obj, little, mark))), "mesh: the file is UTF-16 text: save it as UTF-8");
      EXPECT_EQ(errorOf(Load(utf16(stl, little, mark))), "mesh: the file is UTF-16 text: save it as UTF-8");
    }
  }
}

TEST(TextFiles, CoordinatesMustBeFinite) {
  struct Case {
    std::string name, err;
    // Holds a finished result, since some cases go through Load and others through LoadOBJ.
    base::Result<Mesh> got;
  };
  std::string nanSTL = binary(oneTriangle());
  float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Past the header, the normal, the first corner and one float: Y of the second corner.
  std::memcpy(nanSTL.data() + 84 + 12 + 12 + 4, &nan, 4);
  std::string infSTL = binary(Box({0, 0, 0}, {1, 1, 1}));
  // Z of the first corner in the sixth record. The index is 5, but the message counts triangles
  // from 1.
  std::memcpy(infSTL.data() + 84 + 50 * 5 + 12 + 8, &inf, 4);
  // With the bad vertex in front, these make three vertices and a valid face, so the number alone
  // can fail the load.
  const std::string faces = "v 0 0 0\nv 1 0 0\nf 1 2 3\n";
  Case cases[] = {
      {"binary NaN", "mesh: a corner of triangle 1 is not a finite number", Load(nanSTL)},
      {"binary infinity", "mesh: a corner of triangle 6 is not a finite number", Load(infSTL)},
      {"ASCII NaN", "mesh: bad vertex line \"vertex 0 nan 0\"", Load("solid\nvertex 0 nan 0\n")},
      {"ASCII infinity", "mesh: bad vertex line \"vertex -inf 0 0\"", Load("solid\nvertex -inf 0 0\n")},
      {"ASCII NAN", "mesh: bad vertex line \"vertex 0 0 NAN\"", Load("solid\nvertex 0 0 NAN\n")},
      {"OBJ NaN", "mesh: bad vertex \"v nan 0 0\"", LoadOBJ("v nan 0 0\n" + faces)},
      {"OBJ infinity", "mesh: bad vertex \"v 0 +Infinity 0\"", LoadOBJ("v 0 +Infinity 0\n" + faces)},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.got), c.err) << c.name;
}

// Read at once, its arrays grown as they fill, or counted first to be admitted: the same
// mesh, here from a text holding many more vertices and triangles than its size suggests.
TEST(OBJ, SameMeshCountedFirstOrNot) {
  std::string text, fan = "f";
  for (int i = 0; i < 3000; i++) {
    text += "v " + std::to_string(i % 7) + " " + std::to_string(i / 7) + " 0\n";
    fan += " " + std::to_string(i + 1);
  }
  text += fan + "\n";
  // Not a possible count, so it shows if admit was never called.
  int64_t heard = -1;
  auto counted = LoadNamedAdmitting("fan.obj", text, [&](int64_t n) {
    heard = n;
    return base::ok();
  });
  // With no admit and a text this short, loadOBJ skips counting. The 43125 bytes get room for 674
  // vertices and 1348 triangles, so both arrays must grow to reach 3000 and 2998.
  auto alone = LoadOBJ(text);
  ASSERT_TRUE(counted && alone);
  EXPECT_EQ(heard, 2998);
  EXPECT_EQ(alone->Triangles.size(), 2998u);
  EXPECT_EQ(alone->Triangles, counted->Triangles);
}

// An OBJ over the triangle limit is refused having read it once, keeping nothing.
TEST(OBJ, OverTheLimitIsRefusedBeforeAnythingIsKept) {
  // Each face line fans out to just under a million triangles... within 1 MiB.
  std::string line = "f";
  while (line.size() + 2 < (1 << 20)) line += " 1";
  // Without its line feed the line is 1048575 bytes, so it is refused for its triangles and not
  // for its length.
  line += "\n";
  const int64_t perLine = int64_t(line.size() / 2) - 2;
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  text.reserve(size_t(maxTriangles / perLine + 2) * line.size() + text.size());
  for (int64_t n = 0; n <= maxTriangles; n += perLine) text += line;
  // Made once the text is complete. The text is over 100 million bytes, more than twice the
  // triangle limit, which is what makes loadOBJ count first with no admit given; a shorter one
  // would have room reserved for it straight away.
  testing::Peak peak;
  EXPECT_EQ(errorOf(LoadOBJ(text)), "mesh: more than 50000000 triangles");
  EXPECT_LT(peak.bytes(), 1 << 20);
}

// One table of names for everything read off a name: the kind, whether it is a
// part, whether the worker reads it first, and what LoadNamed makes of it.
TEST(Formats, ByName) {
  // The same triangle in both formats, so either reader must give the same mesh.
  std::string stl = binary(oneTriangle());
  std::string obj = "v 0 0 0\nv 10 0 0\nv 0 5 2.5\nf 1 2 3\n";
  std::string threeMF = testkit::readFile(std::string(TARVO_TESTDATA) + "/3mf/box.3mf");
  using K = FileKind;
  struct Case {
    std::string name;
    K kind;
    bool part, converted;
    std::string bytes, err;  // err "": LoadNamed reads it
  } cases[] = {
      {"PART.STL", K::STL, true, false, stl, ""},
      {"a/b/part.stl", K::STL, true, false, stl, ""},
      {"dir/part.Obj", K::OBJ, true, false, obj, ""},
      {"a.stl/part.obj", K::OBJ, true, false, obj, ""},
      {"box.3mf", K::Project, true, false, threeMF, ""},
      {"box.gcode.3mf", K::Sliced, false, false, threeMF, ""},
      {"Box.GCODE.3MF", K::Sliced, false, false, threeMF, ""},
      {"dir.v2/part", K::Unknown, false, false, stl, "mesh: cannot read dir.v2/part"},
      {"part.step", K::STEP, true, true, stl, "mesh: cannot read part.step"},
      {"x/part.STP", K::STEP, true, true, stl, "mesh: cannot read x/part.STP"},
      {"part.glb", K::GLTF, true, true, stl, "mesh: cannot read part.glb"},
      {"part.gltf", K::GLTF, true, true, stl, "mesh: cannot read part.gltf"},
      {"part.AMF", K::AMF, true, true, stl, "mesh: cannot read part.AMF"},
      {"part.fbx", K::FBX, true, true, stl, "mesh: cannot read part.fbx"},
      {"part.stl.zip", K::Unknown, false, false, stl, "mesh: cannot read part.stl.zip"},
      {"x.stl.txt", K::Unknown, false, false, stl, "mesh: cannot read x.stl.txt"},
      {"step", K::Unknown, false, false, stl, "mesh: cannot read step"},
      {"", K::Unknown, false, false, stl, "mesh: cannot read "},
  };
  // Only the end of the whole name decides, whatever its case: "a.stl/part.obj" is an OBJ, and
  // "step" without its dot is nothing. Names with no reader here fail before their bytes are
  // looked at, so valid STL bytes make no difference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Format* f = FormatOf(c.name);
    EXPECT_EQ(f ? f->kind : K::Unknown, c.kind);
    EXPECT_EQ(f && f->part, c.part);
    EXPECT_EQ(Converted(c.name), c.converted);
    auto m = LoadNamed(c.name, c.bytes);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_FALSE(m->Triangles.empty());
      // For the 3MF it is enough that some triangles come out.
      if (c.bytes == stl || c.bytes == obj) {
        EXPECT_EQ(m->Triangles, oneTriangle().Triangles);
      }
    } else {
      EXPECT_EQ(errorOf(m), c.err);
    }
  }
}

// What readers of the table rely on: a row read here has its reader, one read
// elsewhere has none, and no row hides behind an earlier one its extension ends with.
TEST(Formats, TheTableIsWhole) {
  auto formats = Formats();
  for (size_t i = 0; i < formats.size(); i++) {
    const Format& f = formats[i];
    SCOPED_TRACE(std::string(f.extension));
    EXPECT_EQ(f.read != nullptr, f.reader == Reader::Here);
    // Compares addresses, so a lookup that lands on another row with equal values still fails.
    EXPECT_EQ(FormatOf(std::string("x") + std::string(f.extension)), &f);
    // Callers that know only the kind read its first row: its rows agree.
    const Format* first = FormatOf(f.kind);
    // This can be a different row: for ".stp" it is the ".step" one, and for ".glb" the ".gltf"
    // one.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->part, f.part);
    EXPECT_EQ(first->reader, f.reader);
    EXPECT_EQ(first->previewIsFile, f.previewIsFile);
    // FormatOf takes the first match, so ".gcode.3mf" must stay ahead of ".3mf"; the other way
    // round, sliced files would be taken for projects.
    for (size_t j = 0; j < i; j++) EXPECT_FALSE(f.extension.ends_with(formats[j].extension)) << formats[j].extension;
  }
}

}  // namespace
}  // namespace tarvo::mesh
