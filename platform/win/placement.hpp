// Where the main window goes on the screen.
#pragma once

namespace win {

// Origin along one axis that centres `size` on `screen`: (screen - size) / 2,
// floored, so a window larger than the screen sits at a negative offset and an
// odd difference rounds towards minus infinity, never towards zero.
constexpr int centredOrigin(int screen, int size) {
  int diff = screen - size;
  return diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
}

}  // namespace win
