/*
 * Integer-only pixel arithmetic for scaling a length by monitor dpi and placing a rectangle within
 * an area.
 */
#include "shell/window_geometry.h"

#include <algorithm>
#include <cstdint>

namespace dv::shell {

int to_physical(int logical, unsigned dpi) {
  const std::int64_t scaled = static_cast<std::int64_t>(logical) * dpi;
  // Division truncates, so half of 96 is added away from zero first: 5 at 144 dpi is 720, then 768
  // / 96 = 8.
  const std::int64_t rounded = scaled >= 0 ? (scaled + 48) / 96 : (scaled - 48) / 96;
  return static_cast<int>(rounded);
}

ScreenRect centred_in(int width, int height, ScreenRect area) {
  // Width 1000 in an 800 wide area gives -100, which max raises to 0.
  const int left = area.left + std::max(0, (area.right - area.left - width) / 2);
  const int top = area.top + std::max(0, (area.bottom - area.top - height) / 2);
  return ScreenRect{left, top, left + width, top + height};
}

}  // namespace dv::shell
