// What apiCall makes of a service reply, decided apart from the exchange: the
// value for the command, or the error text the page shows.
#include <gtest/gtest.h>

#include "service/api.hpp"

using service::HttpReply;
using service::interpretReply;

namespace {
HttpReply replyOf(int status, std::string body, bool cut = false) {
  HttpReply reply;
  reply.replied = true;
  reply.status = status;
  reply.body = std::move(body);
  reply.cut = cut;
  return reply;
}
}  // namespace

TEST(Reply, ObjectsAndNullAreValues) {
  auto m = interpretReply(replyOf(200, R"({"desktops":[{"id":10001,"lines":[{"name":"香港線"}]}]})"));
  ASSERT_FALSE(m.result.err);
  EXPECT_EQ(m.result.value["desktops"][0]["lines"][0]["name"], "香港線");
  EXPECT_FALSE(m.refused);
  m = interpretReply(replyOf(200, "null"));
  EXPECT_FALSE(m.result.err);
  EXPECT_TRUE(m.result.value.is_null());
}

TEST(Reply, ErrorsCarryTheServiceTextOrOurs) {
  auto m = interpretReply(replyOf(400, R"({"error":"驗證碼錯誤"})"));
  ASSERT_TRUE(m.result.err);
  EXPECT_EQ(m.result.err->Error(), "驗證碼錯誤");
  EXPECT_EQ(m.result.err->Status, 400);
  EXPECT_FALSE(m.refused);
  m = interpretReply(replyOf(403, R"({"error":7})"));
  EXPECT_EQ(m.result.err->Error(), "操作失敗（403）");
  m = interpretReply(replyOf(401, R"({"error":"登入已過期"})"));
  EXPECT_EQ(m.result.err->Error(), "登入已過期");
  EXPECT_TRUE(m.refused);
}

TEST(Reply, UnreadableRepliesAreNeverSuccessNorARefusal) {
  for (const HttpReply& reply : {replyOf(502, "<html>Bad Gateway</html>"), replyOf(200, "[1,2]"), replyOf(401, ""),
                                 replyOf(200, R"({"desktops":[]})", true)}) {
    auto m = interpretReply(reply);
    ASSERT_TRUE(m.result.err) << reply.body;
    EXPECT_EQ(m.result.err->Error(), "伺服器回應不正確（" + std::to_string(reply.status) + "），請稍後再試");
    EXPECT_FALSE(m.refused);
  }
  HttpReply none;
  auto m = interpretReply(none);
  ASSERT_TRUE(m.result.err);
  EXPECT_EQ(m.result.err->Status, 0);
  EXPECT_EQ(m.result.err->Error(), "連不上Tolvane伺服器，請檢查網路後再試");
}

// A reply of about 600 kB nesting objects a hundred thousand levels deep ran the
// command's task out of stack as soon as the value was copied or written for the
// page. Replies nested beyond the limit now read as unreadable.
TEST(Reply, RepliesNestedBeyondTheLimitAreUnreadable) {
  auto nested = [](size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(levels, '}');
  };
  auto m = interpretReply(replyOf(200, nested(kJsonDepthLimit)));
  EXPECT_FALSE(m.result.err);
  for (size_t levels : {size_t(kJsonDepthLimit + 1), size_t(100000)}) {
    m = interpretReply(replyOf(200, nested(levels)));
    ASSERT_TRUE(m.result.err) << levels;
    EXPECT_EQ(m.result.err->Error(), "伺服器回應不正確（200），請稍後再試");
  }
  // A 401 that cannot be read does not sign anyone out.
  m = interpretReply(replyOf(401, nested(100000)));
  EXPECT_FALSE(m.refused);
}

// Found by the fuzz target: the JSON reader stops at a NUL byte as if the text
// ended there, so a body of a value, a NUL and anything at all read as that value.
TEST(Reply, BodiesHoldingANulAreUnreadable) {
  using namespace std::string_literals;
  for (const std::string& body : {"{\"desktops\":[]}\0 trailing bytes"s, "null\0[[[["s, "\0"s}) {
    auto m = interpretReply(replyOf(200, body));
    ASSERT_TRUE(m.result.err);
    EXPECT_EQ(m.result.err->Error(), "伺服器回應不正確（200），請稍後再試");
  }
  // Inside a text the character is written escaped, and that is fine.
  auto m = interpretReply(replyOf(200, R"({"name":"a\u0000b"})"));
  ASSERT_FALSE(m.result.err);
  EXPECT_EQ(m.result.value["name"], "a\0b"s);
}
