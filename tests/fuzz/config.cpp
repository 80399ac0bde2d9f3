// config.json is a file anyone with the user's rights can edit, and an older or
// newer client may have written it. Loading takes what has the right type and
// keeps the rest of the record; what is saved then loads back to the same text.
#include <string>

#include "bridge/json.hpp"
#include "check.hpp"
#include "service/config.hpp"

namespace {

using service::Config;
using service::Prefs;

// A record unlike the defaults in every field, so a member that was not taken is
// seen to leave its field alone.
Config unusual() {
  Config c;
  c.Token = "sealed-token";
  c.Email = "someone@example.com";
  c.Prefs.Line = "line-b";
  c.Prefs.Full = !c.Prefs.Full;
  c.Prefs.Multimon = !c.Prefs.Multimon;
  c.Prefs.Clipboard = !c.Prefs.Clipboard;
  c.Prefs.Printers = !c.Prefs.Printers;
  c.Prefs.Drives = !c.Prefs.Drives;
  c.Prefs.Audio = "remote";
  c.Prefs.Mic = !c.Prefs.Mic;
  c.Prefs.Lang = "hans";
  return c;
}

// The field after a merge: the member when it has the field's type, else the old value.
template <typename T>
T expected(const Json& from, const char* key, const T& before) {
  if (!from.is_object()) return before;
  auto it = from.find(key);
  if (it == from.end()) return before;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : before;
  } else {
    return it->is_string() ? it->template get<std::string>() : before;
  }
}

void checkPrefsMerge(const Prefs& before, const Prefs& after, const Json& from) {
  FUZZ_REQUIRE(after.Line == expected(from, "line", before.Line));
  FUZZ_REQUIRE(after.Full == expected(from, "full", before.Full));
  FUZZ_REQUIRE(after.Multimon == expected(from, "multimon", before.Multimon));
  FUZZ_REQUIRE(after.Clipboard == expected(from, "clipboard", before.Clipboard));
  FUZZ_REQUIRE(after.Printers == expected(from, "printers", before.Printers));
  FUZZ_REQUIRE(after.Drives == expected(from, "drives", before.Drives));
  FUZZ_REQUIRE(after.Audio == expected(from, "audio", before.Audio));
  FUZZ_REQUIRE(after.Mic == expected(from, "mic", before.Mic));
  FUZZ_REQUIRE(after.Lang == expected(from, "lang", before.Lang));
}

// Saving and loading again changes nothing: the saved text reads back into a
// record whose saved text is the same.
void checkRoundTrip(const Config& c) {
  const std::string text = service::configText(c);
  Json doc = Json::parse(text, nullptr, false);
  FUZZ_REQUIRE(doc.is_object());
  FUZZ_REQUIRE(doc.size() == 3 && doc["prefs"].is_object() && doc["prefs"].size() == 9);
  Config again;
  service::mergeConfig(again, doc);
  FUZZ_REQUIRE(service::configText(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // loadConfig keeps the defaults when the file is not JSON at all.
  Json doc = Json::parse(textOf(data, size), nullptr, false);
  if (doc.is_discarded()) return 0;

  for (const Config& before : {Config{}, unusual()}) {
    Config c = before;
    service::mergeConfig(c, doc);
    FUZZ_REQUIRE(c.Token == expected(doc, "token", before.Token));
    FUZZ_REQUIRE(c.Email == expected(doc, "email", before.Email));
    const Json prefs = doc.is_object() && doc.contains("prefs") ? doc.at("prefs") : Json();
    checkPrefsMerge(before.Prefs, c.Prefs, prefs);
    checkRoundTrip(c);

    // The settings page sends a prefs object of its own; the same rules hold.
    Prefs p = before.Prefs;
    service::mergePrefs(p, doc);
    checkPrefsMerge(before.Prefs, p, doc);
  }
  return 0;
}
