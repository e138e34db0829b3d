// Outcome pictures of an image explanation: the image showing only some of its segments, and the
// 8-bit samples in which the pictures of one explanation are written.
//
// The explained image and its outcome pictures must read alike, so all of them are written with
// the brightness scale of the explained image: values within [0, 1] are taken as fractions of full
// brightness, values within [0, 255] as 8-bit samples, and any other range is stretched from
// min(0, smallest) to the largest value. Zero, the colour of a hidden segment, thus stays the
// darkest value the picture can show. Values that are not numbers are written as zero.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::kernels {

struct ImageExtent {
  std::size_t height;
  std::size_t width;
  std::size_t channels;
};

/// `image` (height × width × channels) where the segment map holds one of `shown`, zero elsewhere.
void outcome_image(std::span<const double> image, std::span<const std::int64_t> segments,
                   ImageExtent extent, std::span<const std::int64_t> shown,
                   std::span<double> outcome);

/// sample = round(clamp((value - offset) * factor, 0, 255)).
struct BrightnessScale {
  double offset = 0.0;
  double factor = 1.0;
};

BrightnessScale brightness_scale(std::span<const double> image);

void to_samples(std::span<const double> values, BrightnessScale scale,
                std::span<std::uint8_t> samples);

/// The values as fractions of full brightness, unrounded: what a segmentation should look at.
void to_fractions(std::span<const double> values, BrightnessScale scale,
                  std::span<double> fractions);

}  // namespace corvane::kernels
