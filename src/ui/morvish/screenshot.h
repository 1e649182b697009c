#pragma once
// Test support: screenshots of the test display (the DISPLAY that the tests' Xvfb serves).

#include <cstddef>
#include <filesystem>

namespace vantrel::morvish {

// Converts an xwd dump (24-bit TrueColor, 32 bits per pixel) to PNG; answers the number of
// distinct colours seen.
size_t xwd_to_png(const std::filesystem::path& xwd, const std::filesystem::path& png);

// The folder for screenshots: MORVISH_SCREENSHOT_DIR, else a folder under the temporary one.
std::filesystem::path screenshot_dir();

// Writes the whole display to `png`; answers the number of distinct colours (a blank
// screen has one or two).
size_t take_screenshot(const std::filesystem::path& png);

}  // namespace vantrel::morvish
