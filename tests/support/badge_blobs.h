// Reading badges off a screenshot of a file manager: every patch of a badge
// colour (status/pinning_states.cc), with its size and centre, and
// screenshots taken until they show what a test waits for, for the window
// tests of each file manager.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bv::testing {

// A pixel's colour, 0-255 per channel.
struct Rgb {
  int r, g, b;
};

// The badge colours (status/pinning_states.cc).
enum class Colour { kGreen, kYellow, kRed };
struct Target {
  Colour colour;
  int r, g, b;
};
inline constexpr Target kTargets[] = {
    {Colour::kGreen, 46, 209, 87},
    {Colour::kYellow, 255, 204, 0},
    {Colour::kRed, 255, 59, 48},
};

inline const char* nameOf(Colour colour) {
  switch (colour) {
    case Colour::kGreen:
      return "green";
    case Colour::kYellow:
      return "yellow";
    case Colour::kRed:
      return "red";
  }
  return "?";
}

// A connected patch of one badge colour in a screenshot.
struct Blob {
  Colour colour;
  int pixels = 0;
  double x = 0;  // centre
  double y = 0;
};

// Every patch of at least `minPixels` pixels of a badge colour in an image
// of `w` x `h` pixels whose colour at (x, y) `pixel` gives. `opacity`: how
// the file manager draws its emblems over a white view (GNOME Files 44 and
// later draw them dimmed, at 55%), so that a badge is told by the colour
// that release really shows.
inline std::vector<Blob> findBlobs(int w,
                                   int h,
                                   const std::function<Rgb(int, int)>& pixel,
                                   int minPixels = 12,
                                   double opacity = 1.0) {
  std::vector<int> label(static_cast<size_t>(w) * h, -1);
  const auto shown = [opacity](int channel) {
    return static_cast<int>(std::lround(channel * opacity + 255 * (1 - opacity)));
  };
  auto classify = [&](int x, int y) -> int {
    const Rgb p = pixel(x, y);
    for (size_t i = 0; i < std::size(kTargets); ++i) {
      const Target& t = kTargets[i];
      if (std::abs(p.r - shown(t.r)) <= 20 && std::abs(p.g - shown(t.g)) <= 20 &&
          std::abs(p.b - shown(t.b)) <= 20) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  std::vector<Blob> blobs;
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      const int kind = classify(x0, y0);
      if (kind < 0 || label[static_cast<size_t>(y0) * w + x0] >= 0) {
        continue;
      }
      Blob blob{kTargets[kind].colour};
      std::deque<std::pair<int, int>> todo{{x0, y0}};
      label[static_cast<size_t>(y0) * w + x0] = kind;
      while (!todo.empty()) {
        const auto [x, y] = todo.front();
        todo.pop_front();
        ++blob.pixels;
        blob.x += x;
        blob.y += y;
        for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
            continue;
          }
          int& l = label[static_cast<size_t>(ny) * w + nx];
          if (l < 0 && classify(nx, ny) == kind) {
            l = kind;
            todo.emplace_back(nx, ny);
          }
        }
      }
      if (blob.pixels >= minPixels) {
        blob.x /= blob.pixels;
        blob.y /= blob.pixels;
        blobs.push_back(blob);
      }
    }
  }
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.x < b.x; });
  return blobs;
}

inline std::string describe(const std::vector<Blob>& blobs) {
  std::string text;
  for (const Blob& blob : blobs) {
    text += std::string(nameOf(blob.colour)) + " at (" + std::to_string(int(blob.x)) + ", " +
            std::to_string(int(blob.y)) + ") " + std::to_string(blob.pixels) + " px; ";
  }
  return text.empty() ? "no badge colour anywhere" : text;
}

using Shot = std::function<std::vector<Blob>()>;
using BlobTest = std::function<bool(const std::vector<Blob>&)>;

// Takes screenshots with `shoot` until `good` holds for one or `running` no
// longer does (at most `timeout`: a guard, not a measure); the patches of
// the last.
inline std::vector<Blob> shootUntil(const Shot& shoot,
                                    const BlobTest& good,
                                    const std::function<bool()>& running,
                                    std::chrono::seconds timeout = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Blob> blobs;
  while (std::chrono::steady_clock::now() < deadline) {
    blobs = shoot();
    if (good(blobs) || !running()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return blobs;
}

}  // namespace bv::testing
