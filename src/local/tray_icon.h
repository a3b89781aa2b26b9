// The tray icon compiled into the program: an ICO file of three PNG images
// (16, 32 and 48 pixels square).
#pragma once

#include <cstdint>
#include <span>

namespace local {

std::span<const std::uint8_t> trayIcon();

}  // namespace local
