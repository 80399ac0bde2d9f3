// The reply and event scripts the host evaluates in the page.
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

using bridge::eventScript;
using bridge::Outcome;
using bridge::replyScript;

// An empty outcome serializes as null, and the id is printed as a full signed 64-bit value,
// including its minimum.
TEST(ReplyScript, SuccessCarriesTheResultAsJson) {
  EXPECT_EQ(replyScript(3, Outcome::ok(Json{{"link", ""}})), R"(window.__done(3,true,{"link":""}))");
  EXPECT_EQ(replyScript(4, Outcome::ok()), "window.__done(4,true,null)");
  EXPECT_EQ(replyScript(-9223372036854775807LL - 1, Outcome::ok(true)),
            "window.__done(-9223372036854775808,true,true)");
}

// Each failure message reaches the page as one JSON string literal. Quotes, backslashes and
// control characters are escaped, and non-ASCII text stays as raw UTF-8. Bytes that are not valid
// UTF-8 are replaced with U+FFFD rather than rejected.
TEST(ReplyScript, ErrorMessagesAreEscapedJsonTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"網址不正確", R"("網址不正確")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"line\nbreak\r\tand\x01", R"("line\nbreak\r\tand\u0001")"},
      {"</script>", R"("</script>")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // invalid UTF-8 becomes U+FFFD
  };
  // The streamed message names the failing case in the test output.
  for (const auto& [message, json] : cases)
    EXPECT_EQ(replyScript(1, Outcome::fail(message)), "window.__done(1,false," + json + ")") << message;
}

// The call is guarded by window.__ev&&, so a page with no handler installed evaluates to false
// instead of throwing. The second case ends in a lone UTF-8 lead byte (\xc3), which becomes
// U+FFFD.
TEST(EventScript, GuardsAgainstAPageWithoutHandlers) {
  EXPECT_EQ(eventScript("link", Json{{"link", "tolvanevd://connect/1"}}),
            R"(window.__ev&&window.__ev("link",{"link":"tolvanevd://connect/1"}))");
  EXPECT_EQ(eventScript("logout", Json{{"msg", "a\"b\\c\n\xc3"}}),
            "window.__ev&&window.__ev(\"logout\",{\"msg\":\"a\\\"b\\\\c\\n\xef\xbf\xbd\"})");
}
