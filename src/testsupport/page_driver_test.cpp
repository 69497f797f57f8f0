// The page driver against a small page of its own (a data: URL): real
// clicks reach only what is on top, keys change a select, a drag reports
// where it began and ended, and the page's errors reach Console().
#include "testsupport/page_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/browser.h"

namespace bm::testsupport {
namespace {

constexpr char kPage[] = R"(data:text/html,<!doctype html><html><body style="margin:0">
<button id="go" style="width:200px;height:40px">go</button>
<div style="position:relative;width:200px;height:40px">
  <button id="under" style="width:200px;height:40px">under</button>
  <div id="cover" style="position:absolute;left:0;top:0;width:200px;height:40px;background:gray"></div>
</div>
<select id="pick"><option value="a">A</option><option value="b">B</option><option value="c">C</option></select>
<div id="strip" style="width:400px;height:30px;background:teal"></div>
<div style="height:3000px"></div>
<button id="far">far</button>
<pre id="out"></pre>
<script>
let clicks = 0;
const out = document.getElementById('out');
document.getElementById('go').addEventListener('click', e => { out.textContent = 'go ' + (++clicks) + ' ' + e.isTrusted; });
document.getElementById('under').addEventListener('click', () => { out.textContent = 'under'; });
document.getElementById('far').addEventListener('click', () => { out.textContent = 'far'; });
document.getElementById('pick').addEventListener('change', e => { out.textContent = 'pick ' + e.target.value; });
const strip = document.getElementById('strip');
let down = 0;
strip.addEventListener('mousedown', e => { down = e.offsetX; });
strip.addEventListener('mouseup', e => { out.textContent = 'drag ' + down + '-' + e.offsetX; });
console.error('page says', 42);
setTimeout(() => { throw new Error('late failure'); }, 10);
</script></body></html>)";

TEST(PageDriverTest, ClicksChoosesDragsAndReads) {
  if (FindBrowser().empty()) GTEST_SKIP() << "chromium is not installed";
  Result<std::unique_ptr<PageDriver>> started = PageDriver::Start({});
  ASSERT_TRUE(started.ok()) << started.error().message();
  PageDriver& page = *started.value();
  ASSERT_TRUE(page.Load(kPage).ok());

  // Trusted events, one click each.
  ASSERT_TRUE(page.Click("#go").ok());
  ASSERT_TRUE(page.Click("#go").ok());
  ASSERT_TRUE(
      page.WaitFor("document.getElementById('out').textContent === 'go 2 true'", {}, "out.textContent").ok());
  // An element below the window is scrolled to first.
  ASSERT_TRUE(page.Click("#far").ok());
  EXPECT_EQ(page.Text("#out").value(), "far");

  // A covered element, a missing one, one not displayed: errors, no click.
  Status covered = page.Click("#under");
  ASSERT_FALSE(covered.ok());
  EXPECT_NE(covered.error().message().find("covered by <div#cover>"), std::string::npos)
      << covered.error().message();
  EXPECT_FALSE(page.Click("#nothing").ok());
  EXPECT_FALSE(page.Text("#nothing").ok());
  EXPECT_EQ(page.Text("#out").value(), "far");

  ASSERT_TRUE(page.Choose("#pick", "c").ok());
  EXPECT_EQ(page.Text("#out").value(), "pick c");
  ASSERT_TRUE(page.Choose("#pick", "a").ok());
  EXPECT_EQ(page.Text("#out").value(), "pick a");
  EXPECT_FALSE(page.Choose("#pick", "z").ok());

  ASSERT_TRUE(page.Drag("#strip", 0.25, 0.75).ok());
  EXPECT_EQ(page.Text("#out").value(), "drag 100-300");

  // A condition that never holds ends at its limit, saying what it waited for.
  Status never = page.WaitFor("window.nope === 1", std::chrono::milliseconds(200), "typeof window.nope");
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.error().message().find("window.nope === 1"), std::string::npos);
  EXPECT_NE(never.error().message().find("\"undefined\""), std::string::npos) << never.error().message();
  EXPECT_FALSE(page.Evaluate("nosuchname.x").ok());
  EXPECT_EQ(page.Evaluate("Promise.resolve(6 * 7)").value(), 42);

  const std::string shot = ArtifactPath("page-driver.png");
  std::filesystem::remove(shot);
  ASSERT_TRUE(page.Screenshot(shot).ok());
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  ASSERT_TRUE(page.WaitFor("true").ok());
  const std::vector<std::string> console = page.Console();
  ASSERT_EQ(console.size(), 2u) << ::testing::PrintToString(console);
  EXPECT_EQ(console[0], "error: page says 42");
  EXPECT_NE(console[1].find("late failure"), std::string::npos) << console[1];
}

}  // namespace
}  // namespace bm::testsupport
