// A headless Chromium that tests drive like a user: load a page, wait for
// a condition, click, drag, read text, take screenshots. It speaks the
// browser's remote debugging protocol over a pipe pair (the browser's
// --remote-debugging-pipe: it reads commands on its descriptor 3 and writes
// answers and events on 4), so no debugging port is opened and none can be
// taken by a parallel test. Each driver has its own profile in a temporary
// directory, removed with it; the browser and its helpers end with the
// driver.
//
// Usage:
//   auto started = testsupport::PageDriver::Start({});
//   if (!started.ok()) ...                    // e.g. no chromium on PATH
//   testsupport::PageDriver& page = *started.value();
//   ASSERT_TRUE(page.Load("http://127.0.0.1:" + port + "/").ok());
//   ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#top tbody tr').length == 3").ok());
//   ASSERT_TRUE(page.Click("#top tbody tr:nth-child(2)").ok());   // a real mouse click
//   Result<std::string> digest = page.Text("#family-digest");      // innerText
//   page.Screenshot(testsupport::ArtifactPath("webui-family.png"));
//   EXPECT_EQ(page.Console(), std::vector<std::string>{});        // script errors, refusals
//
// Every call waits at most its limit (30 s unless given) and says what it
// waited for when that passes. Conditions are JavaScript expressions,
// evaluated in the page until they are true.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace bm::testsupport {

// A file name under the build's test-artifacts/ directory (made when
// missing), for screenshots and other things a failed run leaves to look at.
std::string ArtifactPath(const std::string& file);

struct PageDriverOptions {
  int width = 1280;
  int height = 1000;
  // The limit of each call when it names none.
  std::chrono::milliseconds limit{30000};
};

class PageDriver {
 public:
  // Starts the browser with an empty tab; an error when there is no chromium
  // on PATH (tests skip on FindBrowser() == "") or it does not answer.
  static Result<std::unique_ptr<PageDriver>> Start(const PageDriverOptions& options);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Navigates and waits for the page's load event.
  Status Load(const std::string& url);
  // The value of a JavaScript expression (promises are awaited), as JSON;
  // an error when it throws.
  Result<nlohmann::json> Evaluate(const std::string& expression);
  // Waits until the expression is truthy in the page. The error names the
  // expression and, when given, the value of `explain` at the limit.
  Status WaitFor(const std::string& condition, std::chrono::milliseconds limit = {},
                 const std::string& explain = "");
  // A left click at the middle of the first element matching the selector,
  // scrolled into view: the browser's own mouse events, so whatever is on
  // top at that point gets the click. An error when nothing matches or
  // another element covers it.
  Status Click(const std::string& selector);
  // Presses the left button at one point of the element and releases it at
  // another, both given as fractions of its width (at half its height).
  Status Drag(const std::string& selector, double from_x, double to_x);
  // Types text into the focused element as key presses.
  Status Type(const std::string& text);
  // Picks an option of a <select> the way a user with a keyboard does:
  // focus, then arrow keys to the option whose value this is. The page sees
  // a change event at each step.
  Status Choose(const std::string& selector, const std::string& value);
  // The innerText of the first match; an error when nothing matches.
  Result<std::string> Text(const std::string& selector);
  // A PNG of the whole page (beyond the window when it is longer).
  Status Screenshot(const std::string& path);
  // What the page reported since the start: console calls, uncaught
  // exceptions and the browser's own messages (refused content, failed
  // loads; not the browser's own request for /favicon.ico), one entry each
  // as "LEVEL: TEXT".
  std::vector<std::string> Console();

 private:
  PageDriver() = default;
  Result<nlohmann::json> Call(const std::string& method, nlohmann::json params, bool session = true,
                              std::chrono::milliseconds limit = {});
  // A command written without waiting for its answer, and the wait for it.
  Result<int> Send(const std::string& method, nlohmann::json params, bool session);
  Result<nlohmann::json> Await(int id, const std::string& method,
                               std::chrono::steady_clock::time_point deadline);
  // Reads messages until one arrives or the deadline passes; events are
  // recorded on the way.
  Result<nlohmann::json> Next(std::chrono::steady_clock::time_point deadline);
  void Record(const nlohmann::json& event);
  Status MouseAt(const char* type, double x, double y, int buttons);
  Result<std::pair<double, double>> Place(const std::string& selector, double fx);
  Status Key(const std::string& key, int code);

  PageDriverOptions options_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string dir_;
  std::string buffer_;
  std::string session_;
  int next_id_ = 1;
  int loads_ = 0;
  std::vector<std::string> console_;
  std::map<int, nlohmann::json> early_;  // answers that came before their wait
};

}  // namespace bm::testsupport
