#pragma once

// Every position and size the program handles is a 32-bit float in twips
// (1/1440 inch). Pixels here are GDK's logical pixels.
namespace kelvo {

using Twips = float;

constexpr double kDefaultDpi = 96.0;
constexpr double kTwipsPerInch = 1440.0;

// Logical pixels for a length in twips at the given resolution (dots per inch).
double TwipsToPixels(Twips twips, double dpi);

// Twips for a length in logical pixels at the given resolution.
Twips PixelsToTwips(double pixels, double dpi);

// A rectangle in whole pixels whose edges are the rounded twip edges, so
// controls that abut in twips abut on screen too.
struct PixelRect {
  int x, y, width, height;
  bool operator==(const PixelRect&) const = default;
};
PixelRect TwipsRectToPixels(Twips left, Twips top, Twips width, Twips height, double dpi);

// GDK reports -1 when no resolution is set; that means the 96 dpi default.
double EffectiveDpi(double reported_dpi);

}  // namespace kelvo
