// The process's start-up, in its fixed order, and the main window.
#pragma once

#include <string>
#include <vector>

namespace shell {

// The whole life of the process after the OS entry point; args[0] is the
// program. Always returns 0.
int run(const std::vector<std::string>& args);

// apiBase from the environment's value: an https origin without trailing "/",
// or the fallback for anything else.
std::string originFrom(const std::string& envValue, const std::string& fallback);

// The start-up link: the last argument after the program whose lower-cased form
// begins with "tolvanevd:", exactly as typed; empty when there is none.
std::string linkFrom(const std::vector<std::string>& args);

// Makes `view` the main window and binds the page's host function to the
// bridge: every well-formed call starts its own task.
class Window;
void attachBridge(Window* view);

// Tells the user that the web view runtime is missing and opens its download page.
void noWebView2();

}  // namespace shell
