#include "factor_cli/outputs/html_page.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/process.h"
#include "base/strings.h"

namespace tallowmere::outputs {

namespace {

constexpr std::string_view kPageHead =
    "<!doctype html><html><head>"
    "<meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Tallowmere Report</title>"
    "<style>"
    "body{font-family:-apple-system,BlinkMacSystemFont,Segoe UI,Roboto,Arial,sans-serif;"
    "max-width:1024px;margin:24px auto;padding:0 16px;line-height:1.5}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #ddd;padding:6px 8px;text-align:left}"
    "th{background:#f5f5f5}"
    "code{background:#f3f3f3;padding:2px 4px;border-radius:4px}"
    "</style>"
    "</head><body>";
constexpr std::string_view kPageTail = "</body></html>";

// The extensions the page renders. Raw-HTML filtering ("tagfilter") is not needed: no raw HTML
// is left to render (see `show_raw_html_as_text`).
constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

// Never CMARK_OPT_UNSAFE: safe rendering is what keeps data-borne HTML and script URLs inert.
// Never CMARK_OPT_SMART either: it would typeset quotes, "--" and "..." in data and in the
// program's own text ("--count-only" would read with an en dash), so a label or an option copied
// from the page would not be the one written.
constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Every node of one of `types` in the document, in document order. Collected first: the tree
// must not change under the iterator.
std::vector<cmark_node*> nodes_of(cmark_node* doc, std::initializer_list<cmark_node_type> types) {
  std::vector<cmark_node*> found;
  cmark_iter* iter = cmark_iter_new(doc);
  TM_CHECK(iter != nullptr);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev == CMARK_EVENT_ENTER &&
        std::find(types.begin(), types.end(), cmark_node_get_type(node)) != types.end())
      found.push_back(node);
  }
  cmark_iter_free(iter);
  return found;
}

// Report text carries data: a segment label such as "<Unknown>" or "<b>" parses as raw HTML.
// Safe rendering would drop it (an empty cell, an HTML comment), so the page would show less than
// the markdown; rendering it would let data write markup. Each raw HTML node becomes text with the
// same characters instead, which the renderer escapes: the page shows exactly what the markdown
// holds. An HTML block becomes a paragraph of that text.
void show_raw_html_as_text(cmark_node* doc) {
  for (cmark_node* node : nodes_of(doc, {CMARK_NODE_HTML_INLINE, CMARK_NODE_HTML_BLOCK})) {
    const char* literal = cmark_node_get_literal(node);
    std::string text = literal != nullptr ? literal : "";
    cmark_node* replacement = nullptr;
    cmark_node* text_node = cmark_node_new(CMARK_NODE_TEXT);
    TM_CHECK(text_node != nullptr);
    if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
      // A block's text ends with its line feed; a paragraph's text does not.
      while (!text.empty() && text.back() == '\n') text.pop_back();
      replacement = cmark_node_new(CMARK_NODE_PARAGRAPH);
      TM_CHECK(replacement != nullptr);
      TM_CHECK(cmark_node_append_child(replacement, text_node) == 1);
    } else {
      replacement = text_node;
    }
    TM_CHECK(cmark_node_set_literal(text_node, text.c_str()) == 1);
    TM_CHECK(cmark_node_replace(node, replacement) == 1);
    cmark_node_free(node);
  }
}

// No report links anywhere or shows an image: every link, autolink or image in a page can only
// have come from data that slipped past the report's escaping (base/markdown_text.h). As a second
// line of defence each becomes its own text (a link its words, an image its description, an
// autolink its address), so the page neither takes the reader elsewhere nor fetches anything.
void show_links_as_text(cmark_node* doc) {
  for (cmark_node* node : nodes_of(doc, {CMARK_NODE_LINK, CMARK_NODE_IMAGE})) {
    // Children move out first, so freeing the node frees nothing else (a nested image or link
    // found later in the list stays valid).
    while (cmark_node* child = cmark_node_first_child(node))
      TM_CHECK(cmark_node_insert_before(node, child) == 1);
    cmark_node_free(node);
  }
}

// Report text from data shows its control characters and bidirectional controls as escapes
// (base/markdown_text.h), so that none can hide or reorder what the page says around it. The page
// does not trust that alone either: any such character left in a text or a code span (a report
// that put text in without the escaper) is shown as its escape here, by the same rule. Line ends
// and tabs stay: in a code block they are its layout.
void show_controls_as_escapes(cmark_node* doc) {
  for (cmark_node* node : nodes_of(doc, {CMARK_NODE_TEXT, CMARK_NODE_CODE, CMARK_NODE_CODE_BLOCK})) {
    const char* literal = cmark_node_get_literal(node);
    if (literal == nullptr) continue;
    const std::string shown = base::escape_control_keep_lines(literal);
    if (shown != literal) TM_CHECK(cmark_node_set_literal(node, shown.c_str()) == 1);
  }
}

// cmark-gfm aborts the process when an allocation fails (a crash, and the temporary file of the
// report being written left behind). Its allocations come here instead, where a failure ends the
// run as one of our own would (base/process.h): an out-of-memory error, status 1, no file left.
constexpr const char* kRendering = "rendering the HTML page";

void* page_calloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) base::exit_out_of_memory(kRendering);
  return p;
}

void* page_realloc(void* p, size_t size) {
  void* grown = std::realloc(p, size);
  if (grown == nullptr && size != 0) base::exit_out_of_memory(kRendering);
  return grown;
}

std::string render_body(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // The library's default allocator serves everything it allocates (the extensions' tables
    // included), so it is the one to replace, before anything is allocated from it.
    cmark_mem* mem = cmark_get_default_mem_allocator();
    mem->calloc = page_calloc;
    mem->realloc = page_realloc;
    cmark_gfm_core_extensions_ensure_registered();
  });

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
  TM_CHECK(parser != nullptr);
  for (const char* name : kExtensions) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    TM_CHECK_MSG(ext != nullptr, "cmark-gfm extension missing");
    cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  TM_CHECK(doc != nullptr);
  show_raw_html_as_text(doc.get());
  show_links_as_text(doc.get());
  show_controls_as_escapes(doc.get());
  char* html = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  TM_CHECK(html != nullptr);
  std::string body(html);
  cmark_get_default_mem_allocator()->free(html);
  return body;
}

}  // namespace

std::string render_html_page(std::string_view markdown) {
  std::string body = render_body(markdown);
  std::string page;
  page.reserve(kPageHead.size() + body.size() + kPageTail.size());
  page.append(kPageHead);
  page.append(body);
  page.append(kPageTail);
  return page;
}

}  // namespace tallowmere::outputs
