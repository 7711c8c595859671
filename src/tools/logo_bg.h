#pragma once

#include <QImage>

// Removes a flat background colour from logos and drawings: the colour is
// read from the image's borders, and only the regions of that colour that
// touch a border become transparent, so enclosed areas and text stay opaque.
namespace logo_bg {

inline constexpr int DEFAULT_TOLERANCE = 30;

// A new straight-alpha RGBA8888 image of the same size: colour values are
// those of the input, alpha is the input's own with the background at 0 and
// a two-pixel band around it softened by its distance to the background
// colour. An image with no background touching a border comes back
// unchanged (as RGBA). `tolerance` is a Euclidean RGB distance.
QImage remove_solid_bg(const QImage &image, int tolerance = DEFAULT_TOLERANCE);

} // namespace logo_bg
