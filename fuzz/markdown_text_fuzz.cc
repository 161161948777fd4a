// Text from data in a markdown report: wherever a report puts it, the page (outputs/html_page.h)
// and a GitHub-flavoured viewer (cmark-gfm with tables, strikethrough, autolinks, the tag filter,
// task lists and footnotes) show it exactly as written. No link, image, emphasis, heading, list,
// task box, footnote or raw HTML may come from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "factor_cli/outputs/html_page.h"
#include "factor_cli/outputs/rendering_testing.h"
#include "fuzz_support.h"

namespace {

std::string page_body(std::string_view markdown) {
  const std::string page = tallowmere::outputs::render_html_page(markdown);
  const std::size_t start = page.find("<body>") + std::string_view("<body>").size();
  return page.substr(start, page.size() - start - std::string_view("</body></html>").size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmere;
  const std::string text = fuzz::text_of(data, size);
  // Renderers show an invalid byte, and a NUL, as U+FFFD: what they show of such text is not the
  // text, whatever the escaping (text from data is UTF-8: the readers refuse anything else).
  if (!base::is_valid_utf8(text) || text.find('\0') != std::string::npos) return 0;
  for (auto render : {page_body, outputs::testing::viewer_body}) {
    const std::vector<std::string> wrong = outputs::testing::misrendered(text, render);
    if (!wrong.empty()) fuzz::finding("the text is not shown as written", wrong.front());
  }
  return 0;
}
