/*
 * Pins the MD5-derived ids and their hexadecimal text to fixed values, then repeats two of the
 * hashes on four threads at once.
 */
#include "digest/query_id.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bm::digest {
namespace {

// Expected values from md5sum: printf %s 'get k?' | md5sum, first 16 digits.
TEST(QueryId, FirstEightBytesOfMd5BigEndian) {
  const struct {
    std::string_view digest;
    uint64_t id;
    std::string_view hex;
  } cases[] = {
      {"get k?", 0x17d692e215632812u, "17d692e215632812"},
      {"set user:? ? ex ?", 0xf4e48e604a069a1cu, "f4e48e604a069a1c"},
      {"ping", 0xdf911f0151f9ef02u, "df911f0151f9ef02"},
      {"", 0xd41d8cd98f00b204u, "d41d8cd98f00b204"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryId(c.digest), c.id) << c.digest;
    // The text is made from the expected id, not the computed one, so a wrong hash fails only the
    // line above.
    EXPECT_EQ(QueryIdHex(c.id), c.hex) << c.digest;
  }
}

TEST(QueryId, HexText) {
  EXPECT_EQ(QueryIdHex(0), "0000000000000000");
  EXPECT_EQ(QueryIdHex(0xabc), "0000000000000abc");
  EXPECT_EQ(QueryIdHex(~uint64_t{0}), "ffffffffffffffff");
  // The writer adds no terminator, so the comparison below takes exactly 16 bytes.
  char buf[17] = "xxxxxxxxxxxxxxxx";
  EXPECT_EQ(WriteQueryIdHex(0x0123456789abcdefu, buf), buf + 16);
  EXPECT_EQ(std::string_view(buf, 16), "0123456789abcdef");
}

// Each thread keeps its own digest context.
TEST(QueryId, Threads) {
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so the threads write separate elements
  // without a lock; they are read only after every join.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        if (QueryId(i % 2 ? "get k?" : "ping") != (i % 2 ? 0x17d692e215632812u : 0xdf911f0151f9ef02u))
          ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace bm::digest
