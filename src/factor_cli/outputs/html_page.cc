#include "factor_cli/outputs/html_page.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>

#include "base/check.h"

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

// The extensions the page renders. Raw-HTML filtering ("tagfilter") is not needed: safe
// rendering drops raw HTML altogether.
constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

// Never CMARK_OPT_UNSAFE: safe rendering is what keeps data-borne HTML and script URLs inert.
constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

std::string render_body(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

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
