/*
 * Checks the query log from single fields up to rows in real files. Zone and TempDir give each
 * test a known time zone and a directory of its own, and ReadFile shows what has reached the disk
 * as opposed to the buffer. The later tests drive flushes by hand-filled tick channels, by a
 * competing task and by a real ticker, and use /dev/full to make writes fail.
 */
#include "sampling/query_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sampling/testing.h"
#include "testsupport/temp_dir.h"

namespace bm::sampling {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Logs;
using testing::TestEvent;

// Sets the process's time zone for the life of the object.
class Zone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library read TZ again.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ is told apart from an empty one, so each is put back as it was.
  ~Zone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("bm_sampling") {}
  std::filesystem::path operator/(const std::string& name) const { return Join(name); }
};

TEST(QueryLogTest, TimeForm) {
  struct Case {
    const char* zone;
    query::TimePoint t;
    std::string want;
  };
  // In these TZ strings the offset counts hours west of Greenwich, so CET-1 lies one hour east and
  // <-03>3 three hours west. At(50400 - 1) is 10:00:00 plus 14 hours less a second, hence
  // 23:59:59. 200 days before 14 December is 28 May, when summer time applies.
  const Case cases[] = {
      {"UTC", At(0) + 123ms, "2026-12-14 10:00:00.123 +0000 UTC"},
      {"UTC", At(0), "2026-12-14 10:00:00 +0000 UTC"},
      {"UTC", At(0) + 1ns, "2026-12-14 10:00:00.000000001 +0000 UTC"},
      {"UTC", At(0) + 100ms, "2026-12-14 10:00:00.1 +0000 UTC"},
      {"UTC", At(0) + 123456789ns, "2026-12-14 10:00:00.123456789 +0000 UTC"},
      {"UTC", At(50400 - 1) + 999999999ns, "2026-12-14 23:59:59.999999999 +0000 UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(0) + 500ms, "2026-12-14 11:00:00.5 +0100 CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(-200 * 86400), "2026-05-28 12:00:00 +0200 CEST"},
      {"<-03>3", At(0), "2026-12-14 07:00:00 -0300 -03"},
      {"<+0530>-5:30", At(0), "2026-12-14 15:30:00 +0530 +0530"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the next case starts from the original zone.
    Zone zone(c.zone);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.zone;
  }
}

TEST(QueryLogTest, FieldQuoting) {
  // Each pair is a field and its expected form. C3 A9 decodes to U+00E9, which is not in the white
  // space list, and FF FE starts no valid sequence, so both stay bare. The last pair gives its
  // length because the literal alone would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"GET k", "GET k"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "\"a\rb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},          // U+00A0
      {"\xe3\x80\x80wide", "\"\xe3\x80\x80wide\""},  // U+3000
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},    // é is no space
      {"\xff\xfe", "\xff\xfe"},                      // bytes as they are
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [field, want] : cases) {
    std::string out;
    AppendCsvField(out, field);
    EXPECT_EQ(out, want) << field;
  }
  const std::string_view fields[] = {"a", "", "b,c"};
  EXPECT_EQ(CsvRecord(fields), "a,,\"b,c\"\n");
}

TEST(QueryLogTest, RowsReachTheFileOnFlushAndClose) {
  Zone zone("UTC");
  TempDir dir;
  const auto path = dir / "queries.csv";
  // Size 0 is raised to 4096, so the two short rows below stay in memory until Flush.
  auto log = QueryLog::Open(path.string(), 0);
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  TestEvent e;
  e.id = 42;
  e.timestamp = At(0) + 123ms;
  e.digest = "SET ? ?";
  e.text = "SET k \"v,1\"";
  LogQuery(**log, e, At(99));
  e.id = 43;
  e.timestamp = {};  // no time: the time it was logged
  e.digest = "GET ?";
  e.text = "GET k";
  LogQuery(**log, e, At(1));
  EXPECT_EQ(ReadFile(path), "");  // still buffered
  ASSERT_TRUE((*log)->Flush().ok());
  const std::string rows =
      "2026-12-14 10:00:00.123 +0000 UTC,42,SET ? ?,\"SET k \"\"v,1\"\"\"\n"
      "2026-12-14 10:00:01 +0000 UTC,43,GET ?,GET k\n";
  EXPECT_EQ(ReadFile(path), rows);

  LogQuery(**log, e, At(2));
  ASSERT_TRUE((*log)->Close().ok());  // the final flush
  EXPECT_EQ(ReadFile(path), rows + "2026-12-14 10:00:02 +0000 UTC,43,GET ?,GET k\n");
  // A closed log refuses before it looks at the fields, so an empty record is enough here.
  EXPECT_FALSE((*log)->Write({}).ok());

  // Reopening appends.
  auto again = QueryLog::Open(path.string(), 1 << 20);
  ASSERT_TRUE(again.ok());
  LogQuery(**again, e, At(2));
  // Destroying the log closes it, which writes the row still held in the 1 MiB buffer.
  again->reset();
  // Each of the two rows added since is 45 bytes: 29 of time, 3 for the id with its comma, 6 each
  // for digest and text with theirs, and the line feed.
  EXPECT_EQ(ReadFile(path).size(), rows.size() + 2 * 45);

  // O_CREAT makes the file but not its missing parent directories, so this open fails.
  const std::string nowhere = (dir / "no/such/dir.csv").string();
  auto missing = QueryLog::Open(nowhere, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  Logs logs(log::kDebug);
  EXPECT_EQ(OpenQueryLog(nowhere, 0), nullptr);
  EXPECT_NE(logs.text().find("] couldn't open " + nowhere + " to log queries\n"), std::string::npos)
      << logs.text();
}

TEST(QueryLogTest, AFullBufferIsWrittenAtOnce) {
  TempDir dir;
  const auto path = dir / "queries.csv";
  auto log = QueryLog::Open(path.string(), 100);  // below the minimum: 4096
  ASSERT_TRUE(log.ok());
  // A row is 3007 bytes: the text, six bytes of short fields and commas, and a line feed. The
  // first stays below 4096 and is buffered; the second brings the buffer to 6014, which writes
  // both.
  const std::string text(3000, 'x');
  const std::string_view row[] = {"t", "1", "d", text};
  ASSERT_TRUE((*log)->Write(row).ok());
  EXPECT_EQ(ReadFile(path).size(), 0u);
  ASSERT_TRUE((*log)->Write(row).ok());
  EXPECT_EQ(ReadFile(path).size(), 2 * (text.size() + 7));
}

TEST(QueryLogTest, FlushTaskFlushesOnEveryTickAndWarnsOnErrors) {
  TempDir dir;
  const auto path = dir / "queries.csv";
  auto log = QueryLog::Open(path.string(), 0);
  ASSERT_TRUE(log.ok());
  const std::string_view row[] = {"t", "1", "d", "GET k"};
  ASSERT_TRUE((*log)->Write(row).ok());
  // A tick queued before Close is still delivered, so FlushOnTicks can run on this thread: it
  // handles the one tick and returns.
  Channel<ticker::TimePoint> ticks(1);
  ticks.Put(ticker::TimePoint{});
  ticks.Close();
  FlushOnTicks(**log, ticks);
  EXPECT_EQ(ReadFile(path), "t,1,d,GET k\n");

  // A device that is always full.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  QueryLog full(fd, 0);
  Logs logs(log::kDebug);
  // Buffering succeeds, as the device is touched only by a flush. The first tick then fails and
  // drops the row; the second finds an empty buffer and reports nothing.
  ASSERT_TRUE(full.Write(row).ok());
  Channel<ticker::TimePoint> more(2);
  more.Put(ticker::TimePoint{});
  more.Put(ticker::TimePoint{});
  more.Close();
  FlushOnTicks(full, more);
  // One warning: the failed rows are not tried again.
  const std::string warning = "Couldn't flush the query log: write: no space left on device\n";
  const std::string text = logs.text();
  EXPECT_NE(text.find("[WARN] "), std::string::npos) << text;
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  // The first and last match are at the same place, so the warning was logged exactly once.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;

  TestEvent big;
  big.id = 7;
  // 5000 bytes exceed the 4096-byte buffer, so Write flushes within LogQuery and the failure shows
  // up there.
  big.text = std::string(5000, 'x');
  LogQuery(full, big, At(0));
  EXPECT_NE(logs.text().find("] Couldn't log query 7\n"), std::string::npos) << logs.text();
  // Later rows are buffered again, not refused for good.
  EXPECT_TRUE(full.Write(row).ok());
}

TEST(QueryLogTest, RowsAndFlushesNeverInterleave) {
  TempDir dir;
  const auto path = dir / "q.csv";
  auto log = QueryLog::Open(path.string(), 0);
  ASSERT_TRUE(log.ok());
  constexpr int kRows = 5000;
  std::atomic<bool> done{false};
  // Flushes without pause while the writers add rows. done is set only after both writers are
  // joined, so flushing covers their whole run, and the flusher is joined before Close.
  Task flusher = Task::Go("flusher", [&] {
    while (!done.load()) ASSERT_TRUE((*log)->Flush().ok());
  });
  std::vector<Task> writers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(Task::Go("writer", [&, w] {
      // Writer 0 sends 100 times a, writer 1 sends 137 times b, so a cut or mixed row shows in its
      // letters or its length.
      const std::string text = std::string(100 + 37 * w, static_cast<char>('a' + w));
      for (int i = 0; i < kRows; ++i) {
        const std::string id = std::to_string(i);
        const std::string_view row[] = {"t", id, "d", text};
        ASSERT_TRUE((*log)->Write(row).ok());
      }
    }));
  }
  for (Task& t : writers) t.Join();
  done = true;
  flusher.Join();
  ASSERT_TRUE((*log)->Close().ok());
  std::istringstream in(ReadFile(path));
  std::string line;
  int seen[2] = {0, 0};
  // The text holds no comma, so it starts after the last one, and its first letter tells the
  // writer. seen[w] is the id due next from writer w: the two may alternate freely, but the ids of
  // each must run 0, 1, 2 and so on without a gap.
  while (std::getline(in, line)) {
    const size_t last = line.rfind(',');
    ASSERT_NE(last, std::string::npos) << line;
    const std::string text = line.substr(last + 1);
    const int w = text[0] - 'a';
    ASSERT_TRUE(w == 0 || w == 1) << line;
    ASSERT_EQ(text, std::string(100 + 37 * w, static_cast<char>('a' + w))) << line;
    ASSERT_EQ(line.substr(0, last), "t," + std::to_string(seen[w]) + ",d");
    ++seen[w];
  }
  EXPECT_EQ(seen[0], kRows);
  EXPECT_EQ(seen[1], kRows);
}

TEST(QueryLogTest, FlusherSubscribesAsCsvWriterAndLeavesAtStop) {
  TempDir dir;
  auto log = QueryLog::Open((dir / "q.csv").string(), 0);
  ASSERT_TRUE(log.ok());
  // With an hour between ticks none is expected during the test; Close writes the row in any case.
  auto t = ticker::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  Task flusher = StartQueryLogFlusher(**log, *t);
  // The subscription is made on the calling thread before the task starts, so the name can be
  // checked without waiting.
  EXPECT_EQ(t->DroppedDetails().count("CsvWriter"), 1u);
  const std::string_view row[] = {"a"};
  ASSERT_TRUE((*log)->Write(row).ok());
  t->Stop();
  t->FinishCh().Wait();  // the task unsubscribed
  flusher.Join();
  ASSERT_TRUE((*log)->Close().ok());
  EXPECT_EQ(ReadFile(dir / "q.csv"), "a\n");
}

}  // namespace
}  // namespace bm::sampling
