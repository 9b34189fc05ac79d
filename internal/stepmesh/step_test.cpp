/*
 * Tests the STEP reader in its two stages: what scan() accepts or refuses, then what entity()
 * makes of single instances, and last the caps on size and values. Most inputs are bodies that
 * wrapData() puts into a whole file. Failures are compared by their full sentence through
 * problemOf(), so changing the wording of a message breaks these tests.
 */
#include "internal/stepmesh/step.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {
namespace {

// The header strings 'a;b' and '2;1' hold semicolons on purpose: a scan that ended statements
// inside strings would go wrong in each test that uses this wrapper.
std::string wrapData(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('a;b'),'2;1');\nFILE_NAME('x','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n" +
         std::string(data) + "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// An empty result means no problem was raised, so comparing with "" asserts success.
std::string problemOf(const std::function<void()>& f) {
  auto r = guard(f);
  return r ? "" : r.error().text();
}

TEST(Step, ScanRefusals) {
  struct Case {
    std::string text, want;
  };
  // The two files cut inside #1 end in an open string and an open comment; the ";" in the comment
  // must not end the instance. 1099511627777 is one above the cap of 2^40, and the longer number
  // must be refused before it overflows.
  std::vector<Case> cases = {
      {"", "this is not a STEP file (it does not start with ISO-10303-21;)"},
      {"ISO-10303", "this is not a STEP file (it does not start with ISO-10303-21;)"},
      {"solid cube\nfacet normal 0 0 1\n", "this is not a STEP file (it does not start with ISO-10303-21;)"},
      {"ISO-10303-21;\nDATA;\n#1=A();\nENDSEC;\n", "the STEP file is cut off: it ends before END-ISO-10303-21;"},
      {"ISO-10303-21;\nDATA;\n#1=A();\nEND-ISO-10303-21;", "the STEP file is cut off: it ends before END-ISO-10303-21;"},
      {"ISO-10303-21;\nDATA;\n#1=A('x", "the STEP file is cut off in the middle of entity #1"},
      {"ISO-10303-21;\nDATA;\n#1=A(/*;", "the STEP file is cut off in the middle of entity #1"},
      {wrapData("#12 FOO;"), "the STEP file is damaged near entity #12 (no = after its number)"},
      {wrapData("#1099511627777=FOO;"), "the STEP file has an entity number that is far too large"},
      {wrapData("#99999999999999999999999=FOO;"), "the STEP file has an entity number that is far too large"},
      {wrapData("= FOO;"), "the STEP file is damaged (unexpected \"=\")"},
      {wrapData("\xff"), "the STEP file is damaged (unexpected \"\xc3\xbf\")"},
      {wrapData(""), "the STEP file has no data in it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problemOf([&] { scan(c.text); }), c.want) << c.text;
  }
}

TEST(Step, ScanAccepts) {
  // A byte-order mark, blanks and a comment before the header; lower-case keywords.
  File f = scan("\xEF\xBB\xBF  /* made by hand */ iso-10303-21;\nheader;endsec;\ndata;\n"
                "#12 = FOO('a;b' /* ; */ , 'it''s');\n#1099511627776=BAR(1 2);\n"
                "#3=(A() B(1) C((2,3)));\n#12=BAZ();\nendsec;\nend-iso-10303-21;\ntrailing junk (((");
  // Both instances numbered 12 keep their records; only the lookup by number prefers the later
  // one.
  EXPECT_EQ(f.records().size(), 4u);
  // Exactly 2^40, the largest number allowed. It is far above 8 * 4 + 1024, so this file is looked
  // up through the hash map.
  EXPECT_TRUE(f.has(1099511627776));
  EXPECT_FALSE(f.has(4));
  EXPECT_EQ(f.typeOf(3), "A");
  EXPECT_EQ(f.typeOf(12), "BAZ");  // the later of two instances with one number
  EXPECT_EQ(f.typeOf(77), "");
  // byType() goes by what was scanned, so 12 is listed under FOO as well as under BAZ.
  EXPECT_EQ(f.byType("FOO"), std::vector<int64_t>{12});
  EXPECT_EQ(f.byType("BAZ"), std::vector<int64_t>{12});
  for (const char* n : {"A", "B", "C"}) EXPECT_EQ(f.byType(n), std::vector<int64_t>{3}) << n;
  EXPECT_TRUE(f.byType("foo").empty());

  const Entity& c = f.entity(3);
  ASSERT_EQ(c.parts.size(), 3u);
  EXPECT_EQ(c.head(), "A");
  EXPECT_TRUE(c.is("C"));
  // C((2,3)) has one argument, which is itself a list of two.
  EXPECT_EQ(c.part("C")->args[0].items("a list").size(), 2u);
  EXPECT_EQ(f.entity(12).head(), "BAZ");
  EXPECT_EQ(&f.entity(3), &c);  // parsed once, kept
  EXPECT_EQ(problemOf([&] { f.entity(5); }), "the STEP file refers to #5, which it does not contain");
}

TEST(Step, Values) {
  File f = scan(wrapData(
      "#1=P(.T., .t., .5, 1.E-3, -2.5e+2, +7, LENGTH_MEASURE(2.0), (2.0), 'it''s', $, *, #7, "
      "A(B(C(4.5))), .F., 1e-400);\n#2=Q((1 2),(1,,2));\n#7=(X Y(1));\n#8=lower_case(.enum.);"));
  // The reference remains valid while other instances are parsed further down, since parsed
  // entities are kept in place.
  const Part& p = f.entity(1).parts[0];
  // Only values directly in P's list count here; the nested ones belong to their own lists.
  ASSERT_EQ(p.args.size(), 15u);
  EXPECT_TRUE(p.args[0].truth());
  EXPECT_TRUE(p.args[1].truth());
  EXPECT_EQ(p.args[2].number("x"), 0.5);
  EXPECT_EQ(p.args[3].number("x"), 1e-3);
  EXPECT_EQ(p.args[4].number("x"), -250);
  EXPECT_EQ(p.args[5].number("x"), 7);
  EXPECT_EQ(p.args[6].number("x"), 2.0);
  EXPECT_EQ(p.args[6].str, "LENGTH_MEASURE");
  // (2.0) is a list, not a typed value, so it does not stand for its single number.
  EXPECT_EQ(problemOf([&] { p.args[7].number("its radius"); }),
            "the STEP file is damaged (its radius should be a number)");
  EXPECT_EQ(p.args[8].str, "it''s");  // a doubled quote stays doubled
  EXPECT_TRUE(p.args[9].null());
  EXPECT_TRUE(p.args[10].null());
  EXPECT_EQ(p.args[11].ref("x"), 7);
  EXPECT_EQ(p.args[12].number("x"), 4.5);
  EXPECT_FALSE(p.args[13].truth());
  // Too small for a double, 1e-400 reads as 0, whereas an overflow such as 1e999 is refused.
  EXPECT_EQ(p.args[14].number("x"), 0);
  EXPECT_EQ(problemOf([&] { p.args[2].ref("its point"); }),
            "the STEP file is damaged (its point should be a reference)");
  EXPECT_EQ(problemOf([&] { p.args[2].items("a unit list"); }),
            "the STEP file is damaged (a unit list should be a list)");
  // P has 15 arguments at positions 0 to 14, so 15 is the first one missing.
  EXPECT_EQ(problemOf([&] { p.arg(15, "its sense"); }), "the STEP file is damaged (P is missing its sense)");

  const Part& q = f.entity(2).parts[0];
  // A blank separates values as a comma does, and the doubled comma in the next list adds no empty
  // value.
  EXPECT_EQ(q.args[0].items("x").size(), 2u);
  EXPECT_EQ(q.args[1].items("x").size(), 2u);
  EXPECT_EQ(f.entity(7).parts[0].args.size(), 0u);  // a name without a list
  EXPECT_EQ(f.entity(8).head(), "LOWER_CASE");
  EXPECT_EQ(f.entity(8).parts[0].args[0].str, "ENUM");
  EXPECT_EQ(f.byType("LOWER_CASE"), std::vector<int64_t>{8});
}

TEST(Step, ParseRefusals) {
  struct Case {
    std::string text, want;
  };
  // Each text ends in a ";" outside strings and comments, so the scan takes it and the fault shows
  // only on parsing. In the last case P's own list is level 1, so the hundred inner ones pass the
  // limit of 64.
  std::vector<Case> cases = {
      {"#5=P((1,2);", "the STEP file is damaged in entity #5 (an argument list never closes)"},
      {"#5=P(#);", "the STEP file is damaged in entity #5 (a # with no number)"},
      {"#5=P(#18446744073709551615);",
       "the STEP file is damaged in entity #5 (#18446744073709551615 is no entity number)"},
      {"#5=P(1e);", "the STEP file is damaged in entity #5 (\"1e\" is not a number)"},
      {"#5=P(1e999);", "the STEP file is damaged in entity #5 (\"1e999\" is not a number)"},
      {"#5=P(-);", "the STEP file is damaged in entity #5 (\"-\" is not a number)"},
      {"#5=P(FOO);", "the STEP file is damaged in entity #5 (FOO with no value)"},
      {"#5=P(=);", "the STEP file is damaged in entity #5 (unexpected \"=\")"},
      {"#5=(A() 'x');", "the STEP file is damaged in entity #5"},
      {"#5=;", "the STEP file is damaged in entity #5"},
      {"#5=P(" + std::string(100, '(') + std::string(100, ')') + ");",
       "the STEP file is damaged in entity #5 (its lists nest more than 64 deep)"},
  };
  for (const auto& c : cases) {
    // The scan stands outside problemOf() because it has to succeed; only the parse may fail.
    File f = scan(wrapData(c.text));
    EXPECT_EQ(problemOf([&] { f.entity(5); }), c.want) << c.text;
  }
  // An instance of no parts has no head.
  File f = scan(wrapData("#5=();"));
  // Parsing "()" succeeds with no parts; it is head() that raises the problem.
  EXPECT_EQ(problemOf([&] { f.entity(5).head(); }), "the STEP file is damaged in entity #5");
}

// The caps of a whole read: a file over 256 MiB is refused before it is scanned (one of
// exactly that size is scanned), and the values parsed in all and in one instance are
// counted to their caps and refused one past them.
TEST(Step, WholeFileCaps) {
  std::string big = "ISO-10303-21;";
  // Padding with blanks gives exactly the allowed size. The complaint about the missing end mark
  // shows that the size check let the file through and the scan ran.
  big.resize(kMaxFileBytes, ' ');
  EXPECT_EQ(problemOf([&] { scan(big); }), "the STEP file is cut off: it ends before END-ISO-10303-21;");
  big.push_back(' ');
  EXPECT_EQ(problemOf([&] { scan(std::move(big)); }), "the STEP file is larger than 256 MiB, more than tarvo reads");

  File f = scan(wrapData("#1=P(1,2,3);\n#2=Q((4,5),6);\n#3=R(7);\n#4=S(1,2,3,4,5);\n#5=T(1,2,3,4);\n#6=U(8);"));
  // The steps below share one running total, so their order matters: 3 for #1, then 4 more for #2,
  // leaves room for 1.
  f.setValueCaps({.values = 8, .perInstance = 4});
  EXPECT_EQ(problemOf([&] { f.entity(1); }), "");
  EXPECT_EQ(problemOf([&] { f.entity(2); }), "");  // a list and its items each count: 7 so far
  // The 4 values of #5 are within the limit for one instance, but 7 + 4 is over 8. The refused
  // values are not added to the total.
  EXPECT_EQ(problemOf([&] { f.entity(5); }), "the STEP file holds more than 8 values to read, more than tarvo holds at once");
  // The fifth value trips the limit for one instance inside the parser, before the total is looked
  // at.
  EXPECT_EQ(problemOf([&] { f.entity(4); }), "the STEP file is damaged in entity #4 (more than 4 values)");
  EXPECT_EQ(problemOf([&] { f.entity(6); }), "");  // exactly 8
  // The total is now full, so even a single value is refused.
  EXPECT_EQ(problemOf([&] { f.entity(3); }), "the STEP file holds more than 8 values to read, more than tarvo holds at once");
  EXPECT_EQ(problemOf([&] { f.entity(1); }), "") << "what was parsed stays";
}

}  // namespace
}  // namespace tarvo::stepmesh
