/*
 * Reads pixels of rendered images back as hex text and finds the area that a caller's test counts
 * as ink.
 */
#include "ImageProbe.h"

namespace Korvane::Test
{

std::string Hex(juce::Colour colour)
{
    return "0x" + colour.toDisplayString(true).toUpperCase().toStdString();
}

std::string PixelHex(const juce::Image& image, int x, int y)
{
    return Hex(image.getPixelAt(x, y));
}

juce::Rectangle<int> InkBounds(const juce::Image& image, juce::Rectangle<int> area,
                               const std::function<bool(juce::Colour)>& isInk)
{
    // The edges start inside out, so the first ink pixel sets all four of them.
    int left = area.getRight();
    int right = area.getX() - 1;
    int top = area.getBottom();
    int bottom = area.getY() - 1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            if (!isInk(image.getPixelAt(x, y)))
                continue;
            left = juce::jmin(left, x);
            right = juce::jmax(right, x);
            top = juce::jmin(top, y);
            bottom = juce::jmax(bottom, y);
        }
    }
    // Without ink, right is still one less than area's left edge.
    if (right < left)
        return {};
    // Both edges are inclusive, hence the added 1: ink from x 3 to 5 is 3 wide.
    return {left, top, right - left + 1, bottom - top + 1};
}

juce::Rectangle<int> InkBounds(const juce::Image& image,
                               const std::function<bool(juce::Colour)>& isInk)
{
    // Searches the whole image.
    return InkBounds(image, image.getBounds(), isInk);
}

juce::Image Snapshot(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), false, 1.0f);
}

}  // namespace Korvane::Test
