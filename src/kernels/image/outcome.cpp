/*
 * Blanks the hidden segments of an image and maps values to brightness in two stages.
 * brightness_scale derives an offset and a factor from a whole image, then to_samples and
 * to_fractions apply them value by value. The output spans are written by index, so each must have
 * room for every value.
 */
#include "kernels/image/outcome.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace corvane::kernels {

void outcome_image(std::span<const double> image, std::span<const std::int64_t> segments,
                   ImageExtent extent, std::span<const std::int64_t> shown,
                   std::span<double> outcome) {
  const std::unordered_set<std::int64_t> visible(shown.begin(), shown.end());
  const std::size_t pixels = extent.height * extent.width;
  for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
    const bool show = visible.contains(segments[pixel]);
    for (std::size_t channel = 0; channel < extent.channels; ++channel) {
      const std::size_t at = pixel * extent.channels + channel;
      outcome[at] = show ? image[at] : 0.0;
    }
  }
}

BrightnessScale brightness_scale(std::span<const double> image) {
  double smallest = std::numeric_limits<double>::infinity();
  double largest = -std::numeric_limits<double>::infinity();
  for (const double value : image) {
    // Infinities would ruin the stretch, so they don't shape the scale; to_samples later clamps
    // them to 0 or 255.
    if (!std::isfinite(value)) continue;
    smallest = std::min(smallest, value);
    largest = std::max(largest, value);
  }
  if (smallest > largest) return {};  // nothing finite to show
  const double low = std::min(0.0, smallest);
  // Tested before the 8-bit case, which would also accept fractions and leave them nearly black.
  if (low >= 0.0 && largest <= 1.0) return {.offset = 0.0, .factor = 255.0};
  if (low >= 0.0 && largest <= 255.0) return {.offset = 0.0, .factor = 1.0};
  // Values from 0 to 1000 give a factor of 0.255, so 200 becomes 51.
  return {.offset = low, .factor = 255.0 / (largest - low)};
}

void to_samples(std::span<const double> values, BrightnessScale scale,
                std::span<std::uint8_t> samples) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double scaled = (values[i] - scale.offset) * scale.factor;
    // NaN is caught first because clamp would let it through to lround, which has no meaningful
    // integer for it.
    samples[i] = std::isnan(scaled)
                     ? 0
                     : static_cast<std::uint8_t>(std::lround(std::clamp(scaled, 0.0, 255.0)));
  }
}

void to_fractions(std::span<const double> values, BrightnessScale scale,
                  std::span<double> fractions) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double scaled = (values[i] - scale.offset) * scale.factor / 255.0;
    fractions[i] = std::isnan(scaled) ? 0.0 : std::clamp(scaled, 0.0, 1.0);
  }
}

}  // namespace corvane::kernels
