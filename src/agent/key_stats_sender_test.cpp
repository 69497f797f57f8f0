/*
 * Drives KeyStatsSender through a scripted peer, with fixed times in place of a clock. Traffic
 * records one key access in a chosen minute, Tick closes that minute, and Peer keeps each posted
 * body and picks the reply. The single test runs success, a passing failure and a permanent
 * refusal in that order on one sender, so its counts build up.
 */
#include "agent/key_stats_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "testsupport/log_capture.h"

namespace bm::agent {
namespace {

using Clock = std::chrono::system_clock;

api::ApiReply Answer(long status, const char* text) {
  api::ApiReply r;
  r.response = api::ApiResponse{status, text, {}};
  // A status above 299 also gets an error, so that the reply counts as failed for the sender.
  if (status > 299) r.error = Error(text);
  return r;
}

// Posts of the sender, answered from a script; every body kept.
struct Peer {
  std::vector<api::Json> bodies;
  std::vector<api::ApiReply> answers;
  KeyStatsSender::Post post() {
    // The callable captures this Peer by pointer, so the Peer must stay in place while the sender
    // uses it.
    return [this](const api::Json& body) {
      bodies.push_back(body);
      api::ApiReply r = answers.empty() ? Answer(200, "200 OK") : answers.front();
      // Each scripted answer serves one post; after the last, posts get 200 again.
      if (!answers.empty()) answers.erase(answers.begin());
      return r;
    };
  }
};

void Traffic(keystats::KeyStats& ks, int64_t t) {
  const std::string_view args[] = {"user:4711"};
  ks.Server("127.0.0.1:6379")->Observe("get", "get", args, {}, Clock::time_point(std::chrono::seconds(t)));
}

TEST(KeyStatsSender, SendsEndedMinutesRedactedAndStopsForAPeerWithoutThePath) {
  testsupport::LogCapture logs;
  keystats::KeyStats ks(keystats::Options{});
  Result<std::shared_ptr<const keystats::Redactor>> redact = keystats::Redactor::New("^user:");
  ASSERT_TRUE(redact.ok());
  Peer peer;
  KeyStatsSender sender(ks, *redact, peer.post());

  Traffic(ks, 120);
  sender.Tick(150);  // the minute has not ended
  EXPECT_TRUE(peer.bodies.empty());
  sender.Tick(180);
  ASSERT_EQ(peer.bodies.size(), 1u);
  const api::Json& w = peer.bodies[0]["windows"][0];
  EXPECT_EQ(w["start"], 120);
  EXPECT_EQ(w["server"], "127.0.0.1:6379");
  EXPECT_EQ(w["hot_keys"][0]["key"], "user:?");
  EXPECT_EQ(sender.sent(), 1u);

  // Another failure drops that minute only.
  peer.answers = {Answer(503, "503 Service Unavailable")};
  Traffic(ks, 180);
  sender.Tick(240);
  Traffic(ks, 240);
  sender.Tick(300);
  // One earlier post, the one answered 503 and the one after it make three.
  EXPECT_EQ(peer.bodies.size(), 3u);
  EXPECT_FALSE(sender.stopped());

  // A peer that does not know the path: one warning, no more posts.
  peer.answers = {Answer(404, "404 Not Found")};
  // Five minutes of traffic, 300 to 540: the first post gets the 404, and the other four ticks
  // post nothing, which gives four bodies in total.
  for (int64_t t = 300; t < 600; t += 60) {
    Traffic(ks, t);
    sender.Tick(t + 60);
  }
  EXPECT_EQ(peer.bodies.size(), 4u);
  EXPECT_TRUE(sender.stopped());
  std::size_t warnings = 0;
  for (const std::string& line : logs.lines())
    if (line.find("[WARN]") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u) << logs.text();
  EXPECT_TRUE(logs.Has("they are no longer sent"));
  EXPECT_EQ(logs.text().find("4711"), std::string::npos) << "no key name in the log";
}

}  // namespace
}  // namespace bm::agent
