// The host's side of the page's host function: which posted messages become
// calls, and how every message is acknowledged.
#include "bridge/binding.hpp"

#include <gtest/gtest.h>

#include "bridge/json.hpp"

using bridge::receive;

TEST(Binding, WellFormedCallsAreTakenAndAcknowledged) {
  auto got = receive(R"(7 [42,"boot",{"a":[1,"x"]}])");
  ASSERT_TRUE(got.call);
  EXPECT_EQ(got.call->id, 42);
  EXPECT_EQ(got.call->cmd, "boot");
  EXPECT_EQ(got.call->arg, R"({"a":[1,"x"]})");
  EXPECT_EQ(got.ack, "window.__hostAck&&window.__hostAck(7,true,\"\")");
}

TEST(Binding, NullCommandReadsAsEmptyText) {
  auto got = receive(R"(1 [-5,null,null])");
  ASSERT_TRUE(got.call);
  EXPECT_EQ(got.call->id, -5);
  EXPECT_EQ(got.call->cmd, "");
  EXPECT_EQ(got.call->arg, "null");
}

TEST(Binding, LargestIdsStayExact) {
  auto got = receive("1 [9223372036854775807,\"x\",{}]");
  ASSERT_TRUE(got.call);
  EXPECT_EQ(got.call->id, INT64_MAX);
  EXPECT_FALSE(receive("1 [9223372036854775808,\"x\",{}]").call);
}

TEST(Binding, MalformedCallsAreRejectedWithoutACall) {
  const char* cases[] = {
      R"(3 [1,"boot"])",              // two arguments
      R"(3 [1,"boot",{},4])",         // four
      R"(3 [1.5,"boot",{}])",         // id not an integer
      R"(3 ["1","boot",{}])",         // id as text
      R"(3 [1,7,{}])",                // command not a text
      R"(3 [1,["boot"],{}])",
      R"(3 {"id":1})",                // not a list
      R"(3 [1,"x",{"q":"\ud800"}])",  // lone surrogate: cannot be read as JSON text
  };
  for (const char* message : cases) {
    auto got = receive(message);
    EXPECT_FALSE(got.call) << message;
    EXPECT_EQ(got.ack.rfind("window.__hostAck&&window.__hostAck(3,false,", 0), 0u) << message;
  }
}

TEST(Binding, MessagesThatAreNotOursGetNoAnswer) {
  for (const char* message : {"", "x [1,\"a\",{}]", "0 [1,\"a\",{}]", "[1,\"a\",{}]", " [1]"}) {
    auto got = receive(message);
    EXPECT_FALSE(got.call) << message;
    EXPECT_TRUE(got.ack.empty()) << message;
  }
}

// Writing the argument back out recurses once per level, so a message nested a
// hundred thousand levels deep ran the window thread out of stack.
TEST(Binding, ArgumentsNestedBeyondTheLimitAreRefused) {
  auto nested = [](size_t levels) {
    return "4 [4,\"settings\"," + std::string(levels, '[') + std::string(levels, ']') + "]";
  };
  auto deepest = receive(nested(kJsonDepthLimit - 1));  // the list itself is one level
  ASSERT_TRUE(deepest.call);
  EXPECT_EQ(deepest.call->arg, std::string(kJsonDepthLimit - 1, '[') + std::string(kJsonDepthLimit - 1, ']'));
  for (size_t levels : {size_t(kJsonDepthLimit), size_t(100000)}) {
    auto got = receive(nested(levels));
    EXPECT_FALSE(got.call) << levels;
    EXPECT_EQ(got.ack, "window.__hostAck&&window.__hostAck(4,false,\"__host: the call could not be read\")");
  }
  // A NUL byte does not end the text: a message holding one is not JSON.
  EXPECT_FALSE(receive(std::string("6 [6,\"boot\",{}]") + '\0' + "[[").call);
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(receive("5 [5,\"open\",{\"url\":\"" + std::string(1000, '[') + "\"}]").call);
}

TEST(Binding, ScriptNamesTheFunctionAndThePostChannel) {
  std::string script = bridge::bindingScript("__host", "function(s){send(s)}");
  EXPECT_NE(script.find("window[\"__host\"] = function"), std::string::npos);
  EXPECT_NE(script.find("var post = function(s){send(s)}"), std::string::npos);
}
