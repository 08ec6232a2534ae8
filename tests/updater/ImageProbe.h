// Reading rendered pixels back: the extent of whatever differs from a
// background, and colour comparisons that print as ARGB hex on failure.
#pragma once

#include <functional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Korvane::Test
{

// Pixels are compared as 32-bit ARGB.
std::string Hex(juce::Colour colour);
std::string PixelHex(const juce::Image& image, int x, int y);

// Smallest rectangle holding every pixel for which isInk is true, within
// area; empty when there is none.
juce::Rectangle<int> InkBounds(const juce::Image& image, juce::Rectangle<int> area,
                               const std::function<bool(juce::Colour)>& isInk);
juce::Rectangle<int> InkBounds(const juce::Image& image,
                               const std::function<bool(juce::Colour)>& isInk);

// Renders a component on its own, with its current size and state.
juce::Image Snapshot(juce::Component& component);

}  // namespace Korvane::Test
