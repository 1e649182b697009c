// Screenshots of the test display: xwd's dump of the root window, written as PNG.
#include "ui/morvish/screenshot.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace vantrel::morvish {

namespace fs = std::filesystem;

namespace {


// The xwd header keeps its numbers highest byte first: 00 00 05 00 reads as 1280.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Writes length, type, data and checksum. The length counts the data alone, while the CRC covers
// type and data, hence the joined body. `type` must have four characters.
void png_chunk(std::ofstream& out, const char* type, const std::string& data) {
  unsigned char len[4] = {static_cast<unsigned char>(data.size() >> 24), static_cast<unsigned char>(data.size() >> 16),
                          static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())};
  out.write(reinterpret_cast<char*>(len), 4);
  std::string body = std::string(type, 4) + data;
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  out.write(reinterpret_cast<char*>(c), 4);
}

}  // namespace

size_t xwd_to_png(const fs::path& xwd, const fs::path& png, Area area) {
  std::ifstream in(xwd, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u = reinterpret_cast<const unsigned char*>(d.data());
  // A file that cannot be opened reads as empty and ends here too. The check also covers the
  // header fields read below, the last of which ends at byte 80.
  if (d.size() < 100) throw std::runtime_error("short xwd file");
  std::uint32_t header = be32(u), width = be32(u + 16), height = be32(u + 20), byte_order = be32(u + 28);
  std::uint32_t bpp = be32(u + 44), bytes_per_line = be32(u + 48), ncolors = be32(u + 76);
  std::uint32_t rmask = be32(u + 56), gmask = be32(u + 60), bmask = be32(u + 64);
  if (bpp != 32) throw std::runtime_error("unexpected xwd pixel size " + std::to_string(bpp));
  // The pixels follow the header and a colour table of 12 bytes an entry: a header of 120 bytes
  // with 256 colours puts them at 120 + 3072 = 3192.
  size_t offset = header + ncolors * 12;
  if (d.size() < offset + size_t(bytes_per_line) * height) throw std::runtime_error("truncated xwd file");
  // Counts the zero bits below a mask: 16 for 0xFF0000, and 0 for an empty mask.
  auto shift = [](std::uint32_t m) { int s = 0; while (m && !(m & 1)) { m >>= 1; ++s; } return s; };
  // The area, kept within the dump.
  std::uint32_t x0 = std::min<std::uint32_t>(std::max(area.x, 0), width);
  std::uint32_t y0 = std::min<std::uint32_t>(std::max(area.y, 0), height);
  // A width of zero or less runs to the right edge, and a larger one is cut there: x 1200 with
  // width 200 on a dump 1280 wide ends at 1280.
  std::uint32_t x1 = area.width > 0 ? std::min<std::uint32_t>(x0 + area.width, width) : width;
  std::uint32_t y1 = area.height > 0 ? std::min<std::uint32_t>(y0 + area.height, height) : height;
  if (x1 <= x0 || y1 <= y0) throw std::runtime_error("screenshot area outside the display");
  std::string raw;
  std::set<std::uint32_t> colours;
  for (std::uint32_t y = y0; y < y1; ++y) {
    // Each PNG row opens with its filter type; 0 means the bytes are stored unfiltered.
    raw += '\0';
    for (std::uint32_t x = x0; x < x1; ++x) {
      // Rows lie bytes_per_line apart, which can exceed width * 4 when they are padded.
      const unsigned char* p = u + offset + size_t(y) * bytes_per_line + x * 4;
      std::uint32_t v = byte_order == 0 ? (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24) : be32(p);
      unsigned char r = (v & rmask) >> shift(rmask), g = (v & gmask) >> shift(gmask), b = (v & bmask) >> shift(bmask);
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
      // The key holds the three channels only, so pixels that differ just in bits outside the
      // masks count as one colour.
      colours.insert(r << 16 | g << 8 | b);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  // compress sets size to the bytes really used, and the buffer, made for the worst case, is then
  // cut to it.
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  std::ofstream out(png, std::ios::binary);
  out.write("\x89PNG\r\n\x1a\n", 8);
  // Bytes 10 to 12 stay zero: deflate, the standard filter method and no interlacing.
  std::string ihdr(13, '\0');
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>((x1 - x0) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<char>((y1 - y0) >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", "");
  return colours.size();
}


std::filesystem::path screenshot_dir() {
  const char* dir_env = std::getenv("MORVISH_SCREENSHOT_DIR");
  std::filesystem::path dir = dir_env ? std::filesystem::path(dir_env) : std::filesystem::path(MORVISH_DEFAULT_SCREENSHOT_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

size_t take_screenshot(const std::filesystem::path& png, Area area) {
  const char* display = std::getenv("DISPLAY");
  if (!display) throw std::runtime_error("no DISPLAY for a screenshot");
  std::filesystem::path xwd = png;
  // The dump lies beside the PNG under the same stem and is deleted only after the conversion; if
  // that throws, the dump stays.
  xwd.replace_extension(".xwd");
  std::string command = "xwd -silent -root -display " + std::string(display) + " -out '" + xwd.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  size_t colours = xwd_to_png(xwd, png, area);
  std::filesystem::remove(xwd);
  return colours;
}

}  // namespace vantrel::morvish
