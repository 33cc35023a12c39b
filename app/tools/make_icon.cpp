// Build tool: draws the application's icon (a USB stick with a downward arrow on the window's dark
// background) at 512 × 512 and writes it twice: as raw RGBA for the program to carry, and as a PNG
// for the desktop entry.
//   make_icon OUT.rgba OUT.png
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int side = 512;
// Sixteen samples per pixel in a 4 × 4 grid.
constexpr int samples = 4;  // per axis, for smooth edges

struct Color {
  double r, g, b, a;
};

// Source-over with straight (not premultiplied) colour: each channel is weighted by its layer's
// share of the combined alpha, e.g. a half-transparent top over an opaque colour yields alpha 1
// and an even mix.
Color over(Color top, Color below) {
  double a = top.a + below.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * below.a * (1 - top.a)) / a; };
  return {mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), a};
}

// Signed distance to a rounded rectangle given by its corners and corner radius.
double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  // Negative inside, zero on the edge: for the tile (32…480, radius 96) at its centre (256, 256),
  // qx = qy = −128, so the result is −128 − 96 = −224.
  double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  double hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
  double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Inside the downward arrow: a shaft and a triangular head.
bool in_arrow(double x, double y) {
  // The shaft spans x 240…272 and y 196…292, overlapping the head, which narrows from 44 either
  // side of x 256 at y 288 to nothing at y 348; at y 318 the half-width is 22.
  if (x >= 240 && x <= 272 && y >= 196 && y <= 292) return true;
  if (y < 288 || y > 348) return false;
  double half = (348 - y) * 44.0 / 60.0;
  return std::abs(x - 256) <= half;
}

Color shade(double x, double y) {
  Color c{0, 0, 0, 0};
  double t = y / side;
  // t runs from 0 at the top to 1 at the bottom, so the backdrop darkens downward.
  Color backdrop{(24 - 15 * t) / 255, (46 - 34 * t) / 255, (52 - 38 * t) / 255, 1};
  double tile = rounded_rect(x, y, 32, 32, 480, 480, 96);
  // Order matters: each later shape is laid over the ones before it, so the body (from y 148)
  // covers the lower edge of the plug (to y 156), and the rim is the 8-pixel band just inside the
  // tile's edge.
  if (tile <= 0) c = over(backdrop, c);
  if (tile <= 0 && tile > -8) c = over(Color{0.20, 0.78, 0.71, 1}, c);  // rim
  if (rounded_rect(x, y, 216, 84, 296, 156, 10) <= 0) c = over(Color{0.60, 0.65, 0.67, 1}, c);  // plug
  if (rounded_rect(x, y, 234, 104, 250, 122, 3) <= 0 || rounded_rect(x, y, 262, 104, 278, 122, 3) <= 0)
    c = over(Color{0.10, 0.13, 0.15, 1}, c);
  if (rounded_rect(x, y, 188, 148, 324, 404, 28) <= 0) c = over(Color{0.91, 0.94, 0.95, 1}, c);  // body
  if (in_arrow(x, y)) c = over(Color{0.11, 0.62, 0.57, 1}, c);
  if (rounded_rect(x, y, 224, 364, 288, 376, 6) <= 0) c = over(Color{0.11, 0.62, 0.57, 1}, c);  // target line
  return c;
}

std::vector<std::uint8_t> draw() {
  std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
  for (int py = 0; py < side; ++py)
    for (int px = 0; px < side; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          Color c = shade(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples);
          // Colour is averaged weighted by alpha so that transparent samples do not pull edges
          // toward black; alpha itself is the plain coverage average.
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      auto* p = &rgba[(std::size_t{static_cast<unsigned>(py)} * side + px) * 4];
      auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L)); };
      p[0] = a > 0 ? byte(r / a) : 0;
      p[1] = a > 0 ? byte(g / a) : 0;
      p[2] = a > 0 ? byte(b / a) : 0;
      p[3] = byte(a / (samples * samples));
    }
  return rgba;
}

// The reflected CRC-32 that PNG chunks use, with a table built on first call; the value is
// inverted on entry and exit.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Big-endian, as PNG and zlib fields are.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  // The CRC covers the chunk type and data, not the length.
  put32(png, crc32(body.data(), body.size()));
}

// A PNG with the pixel rows in stored (uncompressed) deflate blocks: no compression library needed.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < side; ++y) {
    // Each row is one filter byte plus 2048 pixel bytes, 1,049,088 bytes in all.
    raw.push_back(0);  // filter: none
    auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * side * 4;
    raw.insert(raw.end(), row, row + side * 4);
  }
  // zlib header: deflate with a 32K window, no dictionary; 0x7801 is a multiple of 31, as the
  // check bits require.
  std::vector<std::uint8_t> z{0x78, 0x01};
  for (std::size_t at = 0; at < raw.size();) {
    // Stored blocks hold at most 65535 bytes, so the rows take 16 full blocks and a final one of
    // 528 bytes.
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // BFINAL in bit 0 and type 00 (stored); the rest of the byte pads to the boundary where LEN
    // begins.
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    // NLEN is the one's complement of LEN, both little-endian.
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  // Adler-32 of the uncompressed rows closes the zlib stream.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
  put32(z, (b << 16) | a);

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, side);
  put32(header, side);
  // Bit depth 8, colour type 6, then compression, filter and interlace all 0.
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

bool write(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream's failure state persists, so a failed open or write also shows here.
  return static_cast<bool>(f.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icon OUT.rgba OUT.png\n");
    return 2;
  }
  auto rgba = draw();
  // The PNG is built and written only once the raw file was written.
  if (!write(argv[1], rgba) || !write(argv[2], png_of(rgba))) {
    std::fprintf(stderr, "make_icon: cannot write the icon\n");
    return 1;
  }
  return 0;
}
