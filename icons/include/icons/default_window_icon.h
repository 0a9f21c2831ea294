#pragma once
// The icon that the shell gives the windows it creates: the product emblem at 32 x 32 pixels,
// decoded from icons/32x32.png when the program is built.

#include <cstddef>
#include <cstdint>
#include <span>

namespace icons {

// Width and height of the icon in pixels.
inline constexpr std::uint32_t default_window_icon_size = 32;

// The pixels row by row from the top, four bytes each (red, green, blue, alpha), no header;
// every pixel is opaque.
std::span<const std::uint8_t> default_window_icon_rgba();

} // namespace icons
