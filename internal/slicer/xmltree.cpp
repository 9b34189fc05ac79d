/*
 * Reads XML text into a tree of Node records through expat's callbacks. parseXml gives the parser
 * a Builder, whose start handler hangs each element below the innermost open one and whose end
 * handler closes it. A broken limit stops the parser and leaves its reason in fault. Text between
 * tags is not kept.
 */
#include "internal/slicer/xmltree.h"

#include <expat.h>

#include <memory>

namespace tarvo::slicer {

// A missing attribute and an empty one look alike here; has() tells them apart. The view points
// into this node.
std::string_view Node::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return {};
}

bool Node::has(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return true;
  }
  return false;
}

namespace {

struct Builder {
  XML_Parser p;
  Node root;
  // The path from the root to the innermost open element. The pointers stay valid because only the
  // last one's children grow, and those are all closed.
  std::vector<Node*> open;
  size_t nodes = 0;
  std::string fault;

  static void start(void* u, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(u);
    if (++b->nodes > maxNodes || int(b->open.size()) >= maxDepth) {
      b->fault = b->nodes > maxNodes ? "too many elements" : "elements nest too deeply";
      XML_StopParser(b->p, XML_FALSE);
      return;
    }
    Node n;
    n.name = name;
    for (; *atts; atts += 2) n.attrs.emplace_back(atts[0], atts[1]);
    Node* at;
    if (b->open.empty()) {
      b->root = std::move(n);
      at = &b->root;
    } else {
      at = &b->open.back()->children.emplace_back(std::move(n));
    }
    b->open.push_back(at);
  }
  static void end(void* u, const XML_Char*) { static_cast<Builder*>(u)->open.pop_back(); }
};

}  // namespace

base::Result<Node> parseXml(std::string_view text) {
  Builder b;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> p(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!p) return base::fail("out of memory");
  b.p = p.get();
  XML_SetUserData(b.p, &b);
  XML_SetElementHandler(b.p, Builder::start, Builder::end);
  // No document type may declare entities: a few lines must not grow into gigabytes.
  XML_SetEntityDeclHandler(b.p, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* bb = static_cast<Builder*>(u);
    bb->fault = "entity declarations are not allowed";
    XML_StopParser(bb->p, XML_FALSE);
  });
  if (XML_Parse(b.p, text.data(), int(text.size()), XML_TRUE) != XML_STATUS_OK) {
    // Checked first, since expat itself would report only that parsing was aborted.
    if (!b.fault.empty()) return base::fail(b.fault);
    return base::failf("{} at line {}", XML_ErrorString(XML_GetErrorCode(b.p)), XML_GetCurrentLineNumber(b.p));
  }
  return std::move(b.root);
}

}  // namespace tarvo::slicer
