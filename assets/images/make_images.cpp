// Draws the program's logo (a rounded tile with a stylised waveform) as raw
// non-premultiplied RGBA, rows top to bottom, at the sizes the program embeds.
// Run at build time: make_images <output folder>.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Colour {
  float r, g, b, a;
};

// Signed distance to a rounded rectangle centred at (cx, cy).
float rounded_rect(float x, float y, float cx, float cy, float hw, float hh, float radius) {
  float qx = std::fabs(x - cx) - (hw - radius);
  float qy = std::fabs(y - cy) - (hh - radius);
  float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - radius;
}

// Over-compositing of straight-alpha colours.
Colour over(Colour dst, Colour src) {
  float a = src.a + dst.a * (1 - src.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](float s, float d) { return (s * src.a + d * dst.a * (1 - src.a)) / a; };
  return {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), a};
}

Colour sample(float u, float v) {  // u, v in 0..1
  Colour c{0, 0, 0, 0};
  // Tile with a vertical gradient from blue-teal to violet.
  if (rounded_rect(u, v, 0.5f, 0.5f, 0.46f, 0.46f, 0.2f) <= 0) {
    float t = v;
    c = over(c, {0.13f + 0.20f * t, 0.33f - 0.10f * t, 0.47f + 0.02f * t, 1});
  }
  // Seven bars, like a waveform; the middle one is the accent.
  static const float heights[7] = {0.26f, 0.46f, 0.70f, 0.80f, 0.56f, 0.38f, 0.22f};
  const float bar_w = 0.072f, pitch = 0.108f;
  for (int i = 0; i < 7; ++i) {
    float cx = 0.5f + (i - 3) * pitch;
    float hh = heights[i] * 0.5f;
    if (rounded_rect(u, v, cx, 0.5f, bar_w * 0.5f, hh, bar_w * 0.5f) <= 0) {
      Colour bar = i == 3 ? Colour{1.0f, 0.67f, 0.24f, 1} : Colour{0.96f, 0.97f, 1.0f, 1};
      c = over(c, bar);
    }
  }
  return c;
}

std::vector<std::uint8_t> render(int size) {
  const int ss = 4;  // 4 x 4 samples per pixel
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          Colour c = sample((x + (sx + 0.5f) / ss) / size, (y + (sy + 0.5f) / ss) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
      auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
      if (a > 0) {
        p[0] = byte(r / a);
        p[1] = byte(g / a);
        p[2] = byte(b / a);
      }
      p[3] = byte(a / (ss * ss));
    }
  }
  return out;
}

bool write(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_images <folder>\n");
    return 2;
  }
  std::string dir = argv[1];
  for (int size : {32, 48, 64, 96, 128, 192}) {
    if (!write(dir + "/mark" + std::to_string(size) + ".rgba", render(size))) return 1;
  }
  if (!write(dir + "/icon128.rgba", render(128))) return 1;
  return 0;
}
