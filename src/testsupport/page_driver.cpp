/*
 * Drives a headless Chromium through two pipes that carry JSON messages, each ended by a NUL byte.
 * Start spawns the browser, attaches to a new tab and enables its events; after that a command
 * goes out through Send, and Await finds its answer by id among the messages Next reads. Messages
 * without an id are events, which Record turns into the load count and the console lines. Page
 * actions are built from scripts run by Evaluate and from input commands. buffer_, early_ and the
 * counters have no lock, so one thread at a time may use a driver.
 */
#include "testsupport/page_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport/browser.h"

extern char** environ;

namespace bm::testsupport {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A descriptor at 10 or above, close-on-exec: never one of the numbers the
// browser's end of the pipes is moved to.
int High(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" has the values 19,
// 22 and 4: after the second, 12 bits give 77 ('M') and leave 4; after the third, 10 bits give 97
// ('a') and leave 2, which are dropped. Characters outside the alphabet, such as '=' and line
// feeds, are skipped.
std::string Base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

// The page's text of a console argument.
std::string ArgText(const json& arg) {
  // Strings are taken without quotes and other plain values as JSON. Objects sent without a value
  // have a description, and undefined has only its type.
  if (arg.contains("value"))
    return arg["value"].is_string() ? arg["value"].get<std::string>() : arg["value"].dump();
  if (arg.contains("description")) return arg["description"].get<std::string>();
  return arg.value("type", "?");
}

}  // namespace

std::string ArtifactPath(const std::string& file) {
  // Creates the directory first, since opening a file for writing would not.
  std::filesystem::create_directories(BM_TEST_ARTIFACT_DIR);
  return std::string(BM_TEST_ARTIFACT_DIR) + "/" + file;
}

Result<std::unique_ptr<PageDriver>> PageDriver::Start(const PageDriverOptions& options) {
  const std::string browser = FindBrowser();
  if (browser.empty()) return Err("no chromium on PATH");
  // The driver takes over each resource during the start, so that an early return lets the
  // destructor end the browser and remove the directory.
  std::unique_ptr<PageDriver> d(new PageDriver());
  d->options_ = options;

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/bm-page-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Err("mkdtemp failed");
  d->dir_ = tmpl;
  const std::string errors = d->dir_ + "/stderr.txt";

  int in[2], out[2];  // in: commands to the browser; out: its answers
  if (pipe(in) != 0) return Err("pipe failed");
  if (pipe(out) != 0) {
    // The driver does not own these descriptors yet, so its destructor would not close them.
    close(in[0]);
    close(in[1]);
    return Err("pipe failed");
  }
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = High(*fd);

  std::vector<std::string> args = {
      browser,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--mute-audio",
      "--remote-debugging-pipe",
      "--user-data-dir=" + d->dir_ + "/profile",
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
      "about:blank",
  };
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error shares the open file of standard output, and so its write position; two
  // separate opens would overwrite each other's text. Next quotes the end of this file when the
  // browser goes away.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes answers
  // to 4. The copies made here do not carry close-on-exec, so they survive the exec while the pipe
  // ends from High do not. As those ends are all 10 or above, filling 3 cannot overwrite the
  // source of 4.
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the browser's helpers end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is what kill(-pid_) in the destructor
  // addresses.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&d->pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its copies of the browser's ends. While it held out[1], the pipe would
  // still have a writer and Next would never see end of file after the browser ended.
  close(in[0]);
  close(out[1]);
  d->to_browser_ = in[1];
  d->from_browser_ = out[0];
  if (rc != 0) {
    d->pid_ = -1;
    return Err("cannot start " + browser);
  }

  // The tab has no session yet, so this command and the next go to the browser itself, without a
  // sessionId.
  Result<json> target = d->Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target.ok()) return target.error().Wrap("the browser did not answer");
  // With flatten, the tab's messages travel over the same pipe and are told apart by the sessionId
  // that Send adds.
  Result<json> attached =
      d->Call("Target.attachToTarget", {{"targetId", target.value()["targetId"]}, {"flatten", true}}, false);
  if (!attached.ok()) return attached.error();
  d->session_ = attached.value()["sessionId"].get<std::string>();
  // The browser reports loads, console calls and log entries only after these commands, so they
  // must precede the first Load.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
    Result<json> r = d->Call(domain, json::object());
    if (!r.ok()) return r.error();
  }
  return d;
}

// The directory is removed last, when the browser no longer writes its profile into it.
PageDriver::~PageDriver() {
  if (pid_ > 0) {
    // Asked to close first, so it writes its profile away; killed if it does not.
    if (to_browser_ >= 0) {
      const std::string msg =
          json{{"id", next_id_++}, {"method", "Browser.close"}}.dump() + std::string(1, '\0');
      // The result is ignored because the loop below deals with a browser that is already gone as
      // well as with one that does not react.
      [[maybe_unused]] const ssize_t n = write(to_browser_, msg.data(), msg.size());
    }
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The browser itself is reaped by now, but helpers in its group may still be running.
    kill(-pid_, SIGKILL);
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  if (!dir_.empty()) {
    // The overload with an error code reports a failed removal there instead of throwing it out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Returns the next whole message, from buffer_ when one is complete there and otherwise from the
// pipe. A read may bring several messages or a part of one: with "{A}\0{B" in the buffer, A is
// returned and "{B" waits for its rest. The buffer is looked at before the clock, so a message
// already received is delivered even past the deadline.
Result<json> PageDriver::Next(Clock::time_point deadline) {
  for (;;) {
    const std::size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      // Parsing is told not to throw and yields a discarded value for bad input. The bytes are
      // erased before that is checked, so a bad message is reported once and not met again.
      json msg =
          json::parse(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (msg.is_discarded()) return Err("the browser sent a message that is not JSON");
      return msg;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{from_browser_, POLLIN, 0};
    // A deadline in the past gives a negative rest, which poll would take as "wait forever";
    // clamped to 0, it looks once and returns.
    const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready == 0 && left.count() <= 0) return Error("timeout", Error::Kind::kTimeout);
    // An interrupted poll, or one that woke just before the deadline, goes round again with the
    // time that is left.
    if (ready <= 0) continue;
    char b[65536];
    const ssize_t n = read(from_browser_, b, sizeof b);
    // End of file means that the browser's end is closed; the last 2000 bytes of its output go
    // into the error.
    if (n <= 0) {
      std::ifstream err(dir_ + "/stderr.txt");
      std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
      if (text.size() > 2000) text = text.substr(text.size() - 2000);
      return Error("the browser ended: " + text, Error::Kind::kEof);
    }
    buffer_.append(b, static_cast<std::size_t>(n));
  }
}

void PageDriver::Record(const json& event) {
  const std::string method = event.value("method", "");
  // The conditional yields a copy, not a reference into event, and binding it to p keeps that copy
  // alive to the end of the method.
  const json& p = event.contains("params") ? event["params"] : json::object();
  if (method == "Page.loadEventFired") {
    ++loads_;
  } else if (method == "Runtime.consoleAPICalled") {
    std::string text;
    // Arguments are joined by spaces as a console shows them: console.log("a", 1) becomes "log: a
    // 1".
    for (const json& arg : p.value("args", json::array())) text += (text.empty() ? "" : " ") + ArgText(arg);
    console_.push_back(p.value("type", "log") + ": " + text);
  } else if (method == "Runtime.exceptionThrown") {
    const json& d = p["exceptionDetails"];
    std::string text = d.value("text", "");
    // The text alone is often just "Uncaught"; the exception's description says what was thrown.
    if (d.contains("exception")) text += " " + ArgText(d["exception"]);
    console_.push_back("exception: " + text);
  } else if (method == "Log.entryAdded") {
    const json& e = p["entry"];
    // The browser asks for /favicon.ico by itself: not the page's doing.
    const std::string url = e.value("url", "");
    // The size test comes first because size() - 12 would wrap round for a shorter URL.
    if (url.size() >= 12 && url.compare(url.size() - 12, 12, "/favicon.ico") == 0) return;
    console_.push_back(e.value("level", "?") + ": " + e.value("text", "") +
                       (e.contains("url") ? " (" + e["url"].get<std::string>() + ")" : ""));
  }
}

// Writes one command and returns its id without waiting, so several can be under way at once. Ids
// rise by one with each command, and Await relies on that order.
Result<int> PageDriver::Send(const std::string& method, json params, bool session) {
  const int id = next_id_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session) msg["sessionId"] = session_;
  const std::string text = msg.dump() + std::string(1, '\0');
  // A pipe may take only a part of a long message, so the rest is written in further rounds.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) return Err(method + ": the browser's pipe is closed");
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

// Waits for the answer with this id and records the events that arrive before it. Commands under
// way together must be awaited in the order they were sent, because an answer with a lower id than
// the awaited one is dropped.
Result<json> PageDriver::Await(int id, const std::string& method, Clock::time_point deadline) {
  for (;;) {
    json m;
    // An answer set aside by an earlier wait will not come through the pipe again, so early_ is
    // searched before reading.
    if (auto early = early_.find(id); early != early_.end()) {
      m = std::move(early->second);
      early_.erase(early);
    } else {
      Result<json> got = Next(deadline);
      if (!got.ok()) return got.error().Wrap(method);
      m = std::move(got.value());
    }
    if (!m.contains("id")) {
      Record(m);
      continue;
    }
    // The answer of a command sent before or after this one: kept for
    // its own wait (answers of commands nobody waits for are few).
    if (m["id"] != id) {
      const int other = m["id"].get<int>();
      // With 7, 8 and 9 sent and 7 awaited, an answer to 9 is stored here for its own Await. A
      // lower id belongs to a command whose wait is over, for example after a timeout.
      if (other > id) early_[other] = std::move(m);
      continue;
    }
    if (m.contains("error")) return Err(method + ": " + m["error"].value("message", m["error"].dump()));
    return m.contains("result") ? std::move(m["result"]) : json::object();
  }
}

Result<json> PageDriver::Call(const std::string& method, json params, bool session,
                              std::chrono::milliseconds limit) {
  Result<int> id = Send(method, std::move(params), session);
  if (!id.ok()) return id.error();
  // A limit of zero or less selects the one from the options.
  return Await(id.value(), method, Clock::now() + (limit.count() > 0 ? limit : options_.limit));
}

Status PageDriver::Load(const std::string& url) {
  // Counted before the command goes out, because the load event can arrive ahead of the command's
  // answer. Await then records it, loads_ already differs, and the loop below ends without
  // reading; a count taken later would wait for a second load.
  const int before = loads_;
  Result<json> nav = Call("Page.navigate", {{"url", url}});
  if (!nav.ok()) return nav.error();
  // A failed navigation still counts as an answered command; the reason is inside the result.
  if (nav.value().contains("errorText"))
    return Err("load " + url + ": " + nav.value()["errorText"].get<std::string>());
  // The load gets a full limit of its own, on top of the time the command took.
  const auto deadline = Clock::now() + options_.limit;
  while (loads_ == before) {
    Result<json> got = Next(deadline);
    if (!got.ok()) return got.error().Wrap("load " + url);
    if (!got.value().contains("id")) Record(got.value());
  }
  return Ok();
}

// Runs an expression in the page and returns its value as JSON. Promises are awaited, so an async
// function gives its final value. A script that throws still gets a normal answer, which carries
// exceptionDetails and is turned into an error here.
Result<json> PageDriver::Evaluate(const std::string& expression) {
  Result<json> r =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r.ok()) return r.error();
  if (r.value().contains("exceptionDetails")) {
    const json& d = r.value()["exceptionDetails"];
    std::string why = d.value("text", "exception");
    if (d.contains("exception")) why += " " + ArgText(d["exception"]);
    return Err("evaluate " + expression + ": " + why);
  }
  const json& result = r.value()["result"];
  // undefined arrives without a value and becomes null, the same as a script's null.
  return result.contains("value") ? result["value"] : json();
}

// The condition must be a single expression and is tested at least once, however short the limit.
// A failing evaluation counts as "not yet", since the page may still be building what the
// condition looks at. One evaluation is bounded by the options' limit and not by this one, so the
// wait can run longer than asked.
Status PageDriver::WaitFor(const std::string& condition, std::chrono::milliseconds limit,
                           const std::string& explain) {
  const auto end = Clock::now() + (limit.count() > 0 ? limit : options_.limit);
  for (;;) {
    // The !! turns a truthy value such as 3 into true for the comparison below. A promise would
    // count as true at once, as it is converted before it could be awaited.
    Result<json> v = Evaluate("!!(" + condition + ")");
    if (v.ok() && v.value() == true) return Ok();
    if (Clock::now() >= end) {
      std::string why = "waited in vain for " + condition;
      if (!v.ok()) why += " (" + v.error().message() + ")";
      if (!explain.empty()) {
        Result<json> e = Evaluate(explain);
        why += "; " + explain + " = " + (e.ok() ? e.value().dump() : e.error().message());
      }
      return Err(why);
    }
    // Events that arrive meanwhile are recorded by the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Finds the window point at the fraction fx of the element's width and half its height: left 100,
// width 200 and fx 0.25 give x 150. Dumping the selector as JSON makes it a quoted and escaped
// script string, so it may contain quotes.
Result<std::pair<double, double>> PageDriver::Place(const std::string& selector, double fx) {
  // Scrolled to the middle of the window, then its point in window
  // coordinates once two measurements two frames apart agree (a page may
  // still be scrolling smoothly or laying out); the element at that point
  // must be it or inside it.
  const std::string js = "(async () => { const el = document.querySelector(" + json(selector).dump() +
                         "); if (!el) return 'nothing matches';"
                         " let last = null;"
                         " for (let i = 0; i < 50; i++) {"
                         "  el.scrollIntoView({block: 'center', inline: 'center'});"
                         "  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                         "  const r = el.getBoundingClientRect();"
                         "  if (r.width === 0 || r.height === 0) return 'it is not displayed';"
                         "  const x = r.left + r.width * " +
                         std::to_string(fx) +
                         ", y = r.top + r.height / 2;"
                         "  if (last && last[0] === x && last[1] === y) {"
                         "   const top = document.elementFromPoint(x, y);"
                         "   if (top !== el && !el.contains(top))"
                         "     return 'covered by <' + (top ? top.tagName.toLowerCase() + (top.id ? '#' + "
                         "top.id : '') : 'nothing') + '>';"
                         "   return [x, y];"
                         "  }"
                         "  last = [x, y];"
                         " }"
                         " return 'it keeps moving'; })()";
  Result<json> v = Evaluate(js);
  if (!v.ok()) return v.error();
  // The script answers with a string to say why there is no point, and with an array of two
  // numbers otherwise.
  if (v.value().is_string()) return Err(selector + ": " + v.value().get<std::string>());
  return std::make_pair(v.value()[0].get<double>(), v.value()[1].get<double>());
}

Status PageDriver::MouseAt(const char* type, double x, double y, int buttons) {
  // buttons tells which buttons are down during the event, 1 for the left one. Moves name no
  // button of their own, so a drag's moves differ from plain ones by this field alone.
  json p = {{"type", type}, {"x", x}, {"y", y}, {"buttons", buttons}};
  if (std::string(type) != "mouseMoved") {
    p["button"] = "left";
    p["clickCount"] = 1;
  }
  Result<json> r = Call("Input.dispatchMouseEvent", p);
  if (!r.ok()) return r.error();
  return Ok();
}

Status PageDriver::Click(const std::string& selector) {
  Result<std::pair<double, double>> at = Place(selector, 0.5);
  if (!at.ok()) return at.error().Wrap("click");
  // Move, press and release go out together, so nothing of the page runs
  // between them that the browser would not run between a user's.
  const auto [x, y] = at.value();
  const json move = {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"buttons", 0}};
  Result<int> m = Send("Input.dispatchMouseEvent", move, true);
  if (!m.ok()) return m.error();
  const json press = {{"type", "mousePressed"}, {"x", x},           {"y", y},
                      {"buttons", 1},           {"button", "left"}, {"clickCount", 1}};
  const json release = {{"type", "mouseReleased"}, {"x", x},         {"y", y}, {"buttons", 0},
                        {"button", "left"},        {"clickCount", 1}};
  Result<int> a = Send("Input.dispatchMouseEvent", press, true);
  if (!a.ok()) return a.error();
  Result<int> b = Send("Input.dispatchMouseEvent", release, true);
  if (!b.ok()) return b.error();
  // One deadline covers all three answers. They are awaited in sending order, as Await would drop
  // the answer of an earlier command.
  const auto deadline = Clock::now() + options_.limit;
  if (Result<json> r = Await(m.value(), "click", deadline); !r.ok()) return r.error();
  if (Result<json> r = Await(a.value(), "click", deadline); !r.ok()) return r.error();
  if (Result<json> r = Await(b.value(), "click", deadline); !r.ok()) return r.error();
  return Ok();
}

// Both points are measured before the button goes down, because Place scrolls the page and would
// disturb a drag in progress. The whole drag keeps the height of the first point.
Status PageDriver::Drag(const std::string& selector, double from_x, double to_x) {
  Result<std::pair<double, double>> a = Place(selector, from_x);
  if (!a.ok()) return a.error().Wrap("drag");
  Result<std::pair<double, double>> b = Place(selector, to_x);
  if (!b.ok()) return b.error().Wrap("drag");
  const double y = a.value().second;
  if (Status s = MouseAt("mouseMoved", a.value().first, y, 0); !s.ok()) return s;
  if (Status s = MouseAt("mousePressed", a.value().first, y, 1); !s.ok()) return s;
  for (int i = 1; i <= 5; ++i) {
    // Five steps let the page see movement instead of a jump: from 100 to 200 they are 120, 140,
    // 160, 180 and 200. Each is answered before the next is sent.
    const double x = a.value().first + (b.value().first - a.value().first) * i / 5;
    if (Status s = MouseAt("mouseMoved", x, y, 1); !s.ok()) return s;
  }
  return MouseAt("mouseReleased", b.value().first, y, 0);
}

// Inserts the text in one piece where the focus is, without key events, so the field must be
// focused beforehand.
Status PageDriver::Type(const std::string& text) {
  Result<json> r = Call("Input.insertText", {{"text", text}});
  if (!r.ok()) return r.error();
  return Ok();
}

// Sends one press and release to the focused element. The name serves as both key and code, so it
// fits keys where the two agree, such as "ArrowDown", and not letters.
Status PageDriver::Key(const std::string& key, int code) {
  for (const char* type : {"rawKeyDown", "keyUp"}) {
    Result<json> r = Call("Input.dispatchKeyEvent", {{"type", type},
                                                     {"key", key},
                                                     {"code", key},
                                                     {"windowsVirtualKeyCode", code},
                                                     {"nativeVirtualKeyCode", code}});
    if (!r.ok()) return r.error();
  }
  return Ok();
}

// Selects an option by its value through key presses, so the page gets the events of a user's
// change.
Status PageDriver::Choose(const std::string& selector, const std::string& value) {
  const std::string sel = "document.querySelector(" + json(selector).dump() + ")";
  Result<json> pos = Evaluate("(() => { const s = " + sel +
                              "; if (!s || !s.options) return [-1, -1];"
                              " return [s.selectedIndex, Array.from(s.options).findIndex(o => o.value === " +
                              json(value).dump() + ")]; })()");
  if (!pos.ok()) return pos.error();
  const int from = pos.value()[0].get<int>();
  const int to = pos.value()[1].get<int>();
  if (from < 0) return Err("choose: " + selector + " is no select");
  if (to < 0) return Err("choose: " + selector + " has no option " + value);
  // A headless browser opens no list for the click: the focused select
  // takes the arrow keys itself and changes at each.
  Result<json> focus = Evaluate(sel + ".focus()");
  if (!focus.ok()) return focus.error();
  // From index 1 to 4 this presses ArrowDown three times; with the option already selected it
  // presses nothing.
  for (int i = from; i != to; i += to > from ? 1 : -1) {
    if (Status s = to > from ? Key("ArrowDown", 40) : Key("ArrowUp", 38); !s.ok()) return s;
  }
  return Ok();
}

Result<std::string> PageDriver::Text(const std::string& selector) {
  Result<json> v = Evaluate("(() => { const el = document.querySelector(" + json(selector).dump() +
                            "); return el ? el.innerText : null; })()");
  if (!v.ok()) return v.error();
  // null stands for a missing element, which keeps it apart from one whose text is empty.
  if (v.value().is_null()) return Err("text: nothing matches " + selector);
  return v.value().get<std::string>();
}

Status PageDriver::Screenshot(const std::string& path) {
  // From the top, so that what sticks to the window's top is drawn there;
  // the page's scroll position is given back afterwards.
  Result<json> y = Evaluate("(() => { const y = window.scrollY; window.scrollTo(0, 0); return y; })()");
  if (!y.ok()) return y.error();
  Result<json> shot = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
  if (!shot.ok()) return shot.error();
  // The scroll position is restored before the file is written, so a failed write does not leave
  // the page at its top.
  if (Result<json> back = Evaluate("window.scrollTo(0, " + y.value().dump() + ")"); !back.ok())
    return back.error();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << Base64Decode(shot.value()["data"].get<std::string>());
  // A failed open shows here too, since writing to such a stream leaves it failed. The directory
  // must exist already.
  if (!out) return Err("cannot write " + path);
  return Ok();
}

std::vector<std::string> PageDriver::Console() {
  // Drains what already arrived without waiting.
  for (;;) {
    // A deadline of now makes Next return what is buffered or readable and then fail with a
    // timeout, which ends the loop.
    Result<json> got = Next(Clock::now());
    if (!got.ok()) break;
    if (!got.value().contains("id")) Record(got.value());
  }
  // The list is not emptied, so each call returns the lines since the start, including those
  // returned before.
  return console_;
}

}  // namespace bm::testsupport
