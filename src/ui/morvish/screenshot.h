#pragma once
// Test support: screenshots of the test display (the DISPLAY that the tests' Xvfb serves).

#include <cstddef>
#include <filesystem>

namespace vantrel::morvish {

// A rectangle of the display, in pixels; an empty one stands for the whole display.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// Converts an xwd dump (24-bit TrueColor, 32 bits per pixel) to PNG, cut to `area` (kept
// within the dump); answers the number of distinct colours seen.
size_t xwd_to_png(const std::filesystem::path& xwd, const std::filesystem::path& png, Area area = {});

// The folder for screenshots: MORVISH_SCREENSHOT_DIR, else the build tree's screenshots/.
std::filesystem::path screenshot_dir();

// Writes the whole display to `png`; answers the number of distinct colours (a blank
// screen has one or two).
size_t take_screenshot(const std::filesystem::path& png, Area area = {});

}  // namespace vantrel::morvish
