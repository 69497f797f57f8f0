/*
 * Runs a headless browser once and turns its output into a page or an error. The document arrives
 * on a pipe from standard output, while standard error goes to a file in a fresh temporary
 * directory. RenderPage drains the pipe until it closes or the time limit passes, ends the process
 * group, and reads the file before deleting the directory. The run is then judged by timeout, exit
 * and content, in that order, and the file's lines serve both as console messages and as the tail
 * of an error.
 */
#include "testsupport/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/process.h"

extern char** environ;

namespace bm::testsupport {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The end of the browser's standard error, for failure messages.
std::string Tail(const std::vector<std::string>& lines, std::size_t max_lines) {
  std::string out;
  // The test before the subtraction keeps the unsigned index from wrapping: 20 lines with a
  // maximum of 15 start at 5, and 3 lines start at 0.
  for (std::size_t i = lines.size() > max_lines ? lines.size() - max_lines : 0; i < lines.size(); ++i) {
    out += "\n  " + lines[i];
  }
  return out;
}

}  // namespace

std::string FindBrowser() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string path = FindProgram(name);
    if (!path.empty()) return path;
  }
  return "";
}

Result<RenderedPage> RenderPage(const BrowserRun& run) {
  const std::string browser = FindBrowser();
  if (browser.empty()) return Err("no chromium on PATH");

  // A profile of its own: runs never share state or a profile lock.
  char tmpl[] = "/tmp/bm-browser-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so the array must be writable and holds the real path
  // afterwards.
  if (mkdtemp(tmpl) == nullptr) return Err("mkdtemp failed");
  const std::filesystem::path dir(tmpl);
  const std::string errors = (dir / "stderr.txt").string();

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
      "--user-data-dir=" + (dir / "profile").string(),
      "--window-size=" + std::to_string(run.width) + "," + std::to_string(run.height),
      "--virtual-time-budget=" + std::to_string(run.virtual_time.count()),
      // Console messages reach standard error as "...:CONSOLE:LINE] "text", source: URL (LINE)".
      "--enable-logging=stderr",
      "--v=0",
      "--dump-dom",
  };
  if (!run.screenshot_path.empty()) args.push_back("--screenshot=" + run.screenshot_path);
  args.push_back(run.url);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the browser; the copy that dup2 puts on descriptor 1
  // does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return Err("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // With standard error in a file, the loop below has one pipe to drain, and a talkative browser
  // cannot block on a second.
  posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the browser's helpers end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change or grow until the spawn is
  // done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go, or read would not see the end of the output after the
  // browser exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    std::filesystem::remove_all(dir);
    return Err("cannot start " + browser);
  }

  std::string dom;
  bool timed_out = false;
  const auto end = std::chrono::steady_clock::now() + run.limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides
    // whether to stop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[65536];
    const ssize_t n = read(out[0], b, sizeof b);
    if (n <= 0) break;
    dom.append(b, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // This has to come before waitpid, which would otherwise block on a browser that is still
  // running. The negative id addresses the whole group, whose id equals pid.
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Helpers left in the group do not outlive the run.
  kill(-pid, SIGKILL);
  const std::vector<std::string> lines = ReadLines(errors);
  const std::string tail = Tail(lines, 15);
  std::filesystem::remove_all(dir);

  // Tested before the wait status, because a browser killed at the limit also fails that test and
  // would get the less helpful message.
  if (timed_out)
    return Err("the browser did not finish in " + std::to_string(run.limit.count()) + " s:" + tail);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream why;
    why << "the browser ended with wait status " << status << ":" << tail;
    return Err(why.str());
  }
  if (dom.find("<html") == std::string::npos) return Err("the browser printed no document:" + tail);
  RenderedPage page;
  page.dom = std::move(dom);
  for (const std::string& line : lines) {
    const std::size_t at = line.find(":CONSOLE:");
    if (at == std::string::npos) continue;
    // For a line ending in :CONSOLE:12] "hi", source: ... the message starts at the quote before
    // hi; a line without "] " is kept from ":CONSOLE:" on.
    const std::size_t text = line.find("] ", at);
    page.console.push_back(text == std::string::npos ? line.substr(at) : line.substr(text + 2));
  }
  return page;
}

}  // namespace bm::testsupport
