/*
 * Serves a fixed set of small static HTML pages, chosen by exact request path, each wrapped in one
 * shared HTML shell. sitePage looks the path up in a map built on its first call and returns an
 * empty string for any unknown path. Callers can send notFoundPage, wrapped in the same shell, in
 * that case.
 */
#include "pages.hpp"

#include <map>

namespace devsvc {

namespace {
// The title goes in unescaped twice, as the document title and as the heading, so it must be plain
// text; body is inserted as raw HTML.
std::string page(const std::string &title, const std::string &body) {
  return "<!doctype html>\n<html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<title>" + title + " - Tolvane雲桌面</title>"
         "<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;color:#1f2d3a}"
         "h1{color:#0f766e}a{color:#0f766e}</style></head><body>"
         "<p><a href=\"/\">Tolvane雲桌面</a></p><h1>" + title + "</h1>" + body +
         "\n<p><small>這是測試用的替身網站。</small></p></body></html>\n";
}
}  // namespace

std::string sitePage(const std::string &path) {
  // Built once, on the first call, with thread-safe static initialisation. Keys must match
  // exactly, so "/console" without its slash or "/login/" finds nothing.
  static const std::map<std::string, std::string> pages = {
      {"/", page("首頁", "<p>隨時隨地使用你的雲端 Windows 電腦。</p>"
                        "<ul><li><a href=\"/ydesktop.html\">購買雲桌面</a></li>"
                        "<li><a href=\"/console/\">控制台</a></li>"
                        "<li><a href=\"/contact.html\">聯絡客服</a></li></ul>")},
      {"/login", page("登入", "<p>請用 Tolvane 帳號登入網站。</p>"
                             "<form><p><label>電子郵件 <input type=\"email\" name=\"email\"></label></p>"
                             "<p><label>密碼 <input type=\"password\" name=\"pass\"></label></p>"
                             "<p><button type=\"button\">登入</button></p></form>")},
      {"/ydesktop.html", page("購買雲桌面", "<p>選擇規格、地區與租期，幾分鐘內即可開通。</p>"
                                           "<ul><li>入門：2 核 / 4 GB / 60 GB</li>"
                                           "<li>標準：4 核 / 8 GB / 120 GB</li>"
                                           "<li>專業：8 核 / 16 GB / 256 GB</li></ul>")},
      {"/console/", page("控制台", "<p id=\"desk\">我的雲桌面：續費、重設登入密碼與帳單。</p>")},
      {"/contact.html", page("聯絡客服", "<p>客服時間：每天 09:00–22:00。</p>"
                                         "<p>電子郵件：support@tolvane.example</p>")},
  };
  auto it = pages.find(path);
  // No stored page is empty, so an empty result reliably means no such page.
  return it == pages.end() ? std::string() : it->second;
}

// Rebuilt on each call rather than cached like the site pages.
std::string notFoundPage() { return page("找不到網頁", "<p>這個網址沒有內容。</p>"); }

}  // namespace devsvc
