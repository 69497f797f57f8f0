// Headless Chromium for tests: loads one URL, lets the page run for a
// stretch of virtual time, and returns the rendered document (and, when
// asked, a screenshot of it). One run starts one browser: a few seconds on
// a small machine, so a test loads a page once per scenario.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace bm::testsupport {

// The browser program on PATH ("chromium", else "chromium-browser"), or ""
// when none is installed.
std::string FindBrowser();

struct BrowserRun {
  std::string url;
  // Virtual time the page runs before the document is taken: timers fire
  // at their pace in it, while network answers are waited for.
  std::chrono::milliseconds virtual_time{5000};
  // A PNG of the page is written here when not empty.
  std::string screenshot_path;
  int width = 1280;
  int height = 1000;
  // The browser is killed past this real time.
  std::chrono::seconds limit{90};
};

struct RenderedPage {
  std::string dom;  // the serialised document after the page ran
  // What the page's console said (script errors, refused content, its own
  // console calls), one message a line.
  std::vector<std::string> console;
};

// The page after it ran, or an error naming what failed (no browser, a start
// failure, the time limit, an empty document) with the last lines the
// browser printed on standard error.
Result<RenderedPage> RenderPage(const BrowserRun& run);

}  // namespace bm::testsupport
