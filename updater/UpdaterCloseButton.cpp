/*
 * Draws a button as one filled shape, centred, scaled to the shorter side and lighter under the
 * mouse.
 */
#include "updater/UpdaterCloseButton.h"

#include <algorithm>

namespace Korvane::Updater
{

UpdaterCloseButton::UpdaterCloseButton(const juce::Path& shapeToFill)
    : juce::Button("close"), shape(shapeToFill)
{
}

void UpdaterCloseButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                     bool shouldDrawButtonAsDown)
{
    // An empty path has no bounds to scale from.
    if (shape.isEmpty())
        return;

    const float cx = static_cast<float>(getWidth()) * 0.5f;
    const float cy = static_cast<float>(getHeight()) * 0.5f;
    // Shrinking a little while pressed is the only feedback of a click.
    const float size = std::min(cx, cy) * (shouldDrawButtonAsDown ? 0.6f : 0.65f);

    juce::Colour colour = juce::Colours::black;
    if (shouldDrawButtonAsHighlighted)
        colour = colour.brighter(0.6f);

    // The offset 0.55 is half of 1.1, which centres the square: a 40 by 40 button at rest has size
    // 13, side 14.3 and starts at 12.85.
    const float side = 1.1f * size;
    g.setColour(colour);
    g.fillPath(shape, shape.getTransformToScaleToFit(cx - 0.55f * size, cy - 0.55f * size, side,
                                                     side, true));
}

}  // namespace Korvane::Updater
