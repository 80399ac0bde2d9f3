// Single instance and link hand-off: the first process of a logon session serves
// a loopback port named in link.port; later starts send it "show " + their link
// and end.
#pragma once

#include <optional>
#include <string>

namespace shell {

// The path of the port file in the data folder.
std::string portFile();

// True when this process is the first instance (start-up goes on); false when
// another one runs, after the link was handed to it or the hand-off failed.
bool singleInstance(const std::string& link);

// Serves the link listener until accepting fails; returns at once without one.
void listenLinks();

// Restores the main window and brings it to the front, through the window's queue.
void showWindow();

// Gives up the guard and closes the listener (self-update): a program started
// from now on becomes the first instance.
void releaseInstance();

// What a later start sends: "show ", the link and a line feed.
std::string handOffLine(const std::string& link);

// Reads a received line: nothing when it is to be ignored; otherwise the link it
// carries, empty for "show" alone. The window comes to the front in both cases.
std::optional<std::string> parseHandOff(const std::string& line);

// Trims white space as Unicode defines it (UTF-8 text) from both ends.
std::string trimSpace(const std::string& text);

// The port number of a port file's text (trimmed), or 0 when it is none.
int portFromText(const std::string& text);

}  // namespace shell
