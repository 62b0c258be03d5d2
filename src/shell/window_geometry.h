#pragma once
// Window sizes and places in screen pixels, from the logical (96 dpi) sizes of a WindowConfig.

namespace dv::shell {

struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Logical pixels on a monitor of `dpi`, rounded to the nearest pixel; 96 dpi is one to one.
[[nodiscard]] int to_physical(int logical, unsigned dpi);

// A window of `width` x `height` centred in `area` (the monitor's work area). A window larger than
// the area keeps its size and starts at the area's top left corner, so its title bar (or the page's
// own) stays reachable.
[[nodiscard]] ScreenRect centred_in(int width, int height, ScreenRect area);

}  // namespace dv::shell
