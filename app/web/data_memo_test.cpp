// The buffers of long answer texts: one goes back for the next text only once its last holder let
// it go, and comes back empty.
#include "app/web/data_memo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextRoom, ABufferComesBackOnlyAfterItsLastHolder) {
  constexpr std::size_t SIZE = 1 << 20;
  std::string a = web::text_room(SIZE);
  ASSERT_GE(a.capacity(), SIZE);
  a.assign(SIZE - 7, 'a');
  const char* at = a.data();
  auto sent = web::kept_text(std::move(a));
  auto remembered = sent;
  sent.reset();
  // Still remembered: another text gets room of its own, and writing it leaves the first as it was.
  std::string b = web::text_room(SIZE);
  EXPECT_NE(b.data(), at);
  b.assign(SIZE - 7, 'b');
  EXPECT_EQ(*remembered, std::string(SIZE - 7, 'a'));
  remembered.reset();
  std::string c = web::text_room(SIZE);
  EXPECT_EQ(c.data(), at);
  EXPECT_TRUE(c.empty());
  EXPECT_GE(c.capacity(), SIZE);
}

}  // namespace
