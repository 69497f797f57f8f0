/*
 * Checks FindAsset against the files really built into the program, then searches the page and its
 * script as plain text for constructs that the policy or the page's escaping rule forbids. No
 * browser or server is involved.
 */
#include "webui/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace bm::webui {
namespace {

TEST(FindAsset, ServesThePageAndItsFiles) {
  struct Case {
    const char* path;
    const char* content_type;
    const char* contains;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "id=\"top-families\""},
      {"/index.html", "text/html; charset=utf-8", "id=\"top-families\""},
      {"/assets/app.js", "text/javascript; charset=utf-8", "textContent"},
      {"/assets/style.css", "text/css; charset=utf-8", "table.data"},
      {"/assets/chart.min.js", "text/javascript; charset=utf-8", "Chart.js v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* a = FindAsset(c.path);
    // Fatal, because the checks below dereference the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->content_type, c.content_type);
    EXPECT_NE(a->body.find(c.contains), std::string_view::npos);
  }
  // Equal data pointers show that "/" is an alias of the page, not a second copy.
  EXPECT_EQ(FindAsset("/")->body.data(), FindAsset("/index.html")->body.data());
}

TEST(FindAsset, AnswersNothingForOtherPaths) {
  // Lookup is by exact string: no query stripping, no resolving of "..", no case folding, no
  // default file for a directory.
  for (const char* path :
       {"", "/assets", "/assets/", "/assets/missing.js", "/assets/../index.html", "/index.htm",
        "/assets/app.js?v=1", "/api/top", "index.html", "//", "/ASSETS/app.js"}) {
    EXPECT_EQ(FindAsset(path), nullptr) << path;
  }
}

// The policy allows the page's own files only; the page must then carry no
// inline script, handler or style, which the browser would refuse.
TEST(FindAsset, PageFitsTheContentSecurityPolicy) {
  const std::string csp = kContentSecurityPolicy;
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  for (const char* loose : {"unsafe-inline", "unsafe-eval", "*", "data:", "http:", "https:"}) {
    EXPECT_EQ(csp.find(loose), std::string::npos) << loose;
  }

  const std::string html(FindAsset("/")->body);
  // The lookahead skips tags that have a src attribute: <script src="/assets/app.js"> passes, a
  // bare <script> matches.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase);
  const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  const std::regex style(R"(<style|\sstyle\s*=)", std::regex::icase);
  // Matches absolute and scheme-relative URLs; "/assets/app.js" passes since only one slash
  // follows the quote.
  const std::regex remote(R"((src|href)="(https?:)?//)", std::regex::icase);
  EXPECT_FALSE(std::regex_search(html, inline_script));
  EXPECT_FALSE(std::regex_search(html, handler));
  EXPECT_FALSE(std::regex_search(html, style));
  EXPECT_FALSE(std::regex_search(html, remote));

  // The page's script writes API text with textContent, never as markup.
  const std::string_view js = FindAsset("/assets/app.js")->body;
  // This searches the raw source, so even a mention in a script comment fails the test.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    EXPECT_EQ(js.find(sink), std::string_view::npos) << sink;
  }
}

}  // namespace
}  // namespace bm::webui
