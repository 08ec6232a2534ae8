/*
 * Paints the updater's buttons, progress bar and title bar in place of the toolkit's own drawing.
 * The application installs one object as the default look, and the toolkit then calls these
 * methods whenever a component needs painting. They take sizes, state and colours from the
 * component they are given and keep nothing between calls.
 */
#include "updater/UpdaterLookAndFeel.h"

#include <cmath>

#include "updater/UpdaterCloseButton.h"

namespace Korvane::Updater
{

namespace
{

const juce::Colour kProgressFill{0xFF00BCFA};
constexpr float kButtonCornerSize = 4.0f;
// Relative to the unit square, so the strokes grow with the button.
constexpr float kCrossThickness = 0.168f;

// Two diagonals of the unit square; the button scales the shape to its size.
juce::Path CrossShape()
{
    // Thick strokes reach slightly beyond the unit square's corners. That does no harm, since the
    // button scales the path by its real bounds.
    juce::Path cross;
    cross.addLineSegment({0.0f, 0.0f, 1.0f, 1.0f}, kCrossThickness);
    cross.addLineSegment({1.0f, 0.0f, 0.0f, 1.0f}, kCrossThickness);
    return cross;
}

// A NaN (for example a progress computed from unknown sizes) counts as nothing
// done; anything else is limited to the bar.
double ClampedProgress(double progress)
{
    // Comparing NaN with zero is false, so NaN and minus infinity give 0, while plus infinity
    // gives a full bar.
    if (!std::isfinite(progress))
        return progress > 0.0 ? 1.0 : 0.0;
    return juce::jlimit(0.0, 1.0, progress);
}

// Centres the text in area but paints just the part inside clip. Two calls with the same area
// therefore place the letters identically, whatever their clips are.
void DrawClippedText(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
                     juce::Rectangle<int> clip, juce::Colour colour)
{
    if (clip.isEmpty())
        return;
    // Restores the clip region and colour on return; without it the first call's clip would also
    // cut the second call's text.
    juce::Graphics::ScopedSaveState savedState(g);
    g.reduceClipRegion(clip);
    g.setColour(colour);
    g.drawText(text, area, juce::Justification::centred, false);
}

}  // namespace

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // A default for bars without a foreground colour of their own; findColour in drawProgressBar
    // asks the component first.
    setColour(juce::ProgressBar::foregroundColourId, kProgressFill);
}

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted,
                                              bool shouldDrawButtonAsDown)
{
    juce::Colour colour = backgroundColour;
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        colour = colour.brighter(0.4f);

    // One pixel less than the button, drawn from 0.5, leaves half a pixel free on each side for
    // the smoothed edge.
    const float w = static_cast<float>(button.getWidth()) - 1.0f;
    const float h = static_cast<float>(button.getHeight()) - 1.0f;
    if (w <= 0.0f || h <= 0.0f)
        return;

    // Corners shared with a neighbouring button stay square so a row of
    // connected buttons reads as one bar.
    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    juce::Path outline;
    // The flags run top left, top right, bottom left, bottom right. A button connected on its left
    // thus loses both left curves and keeps the right ones.
    outline.addRoundedRectangle(0.5f, 0.5f, w, h, kButtonCornerSize, kButtonCornerSize,
                                !(left || top), !(right || top), !(left || bottom),
                                !(right || bottom));
    g.setColour(colour);
    g.fillPath(outline);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width,
                                         int height, double progress,
                                         const juce::String& textToShow)
{
    g.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    // A negative value (the installation has just been asked for) draws an
    // empty bar rather than the toolkit's endless animation.
    const double done = ClampedProgress(progress);
    // Rounds down to whole pixels: 0.5 of a 450 pixel bar fills 225, and the last pixel is filled
    // only at 1.0.
    const int filled = static_cast<int>(done * width);
    g.setColour(bar.findColour(juce::ProgressBar::foregroundColourId));
    g.fillRect(0, 0, filled, height);

    if (textToShow.isEmpty())
        return;

    // The text changes colour exactly where the fill ends, so it stays
    // readable on both parts of the bar.
    g.setFont(juce::Font(static_cast<float>(height) * 0.45f, juce::Font::bold));
    const juce::Rectangle<int> wholeBar(0, 0, width, height);
    // Black over the fill, white over the rest. The clips meet at filled without overlapping, and
    // an empty one at 0 or full progress is skipped.
    DrawClippedText(g, textToShow, wholeBar, {0, 0, filled, height}, juce::Colours::black);
    DrawClippedText(g, textToShow, wholeBar, {filled, 0, width - filled, height},
                    juce::Colours::white);
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g,
                                                    int w, int h, int /*titleSpaceX*/,
                                                    int titleSpaceW, const juce::Image* icon,
                                                    bool /*drawTitleTextOnLeft*/)
{
    if (w <= 0 || h <= 0)
        return;

    const bool active = window.isActiveWindow();
    const juce::Colour background = window.getBackgroundColour();
    g.fillAll(background.contrasting(active ? 0.05f : 0.02f));

    const juce::Font font(static_cast<float>(h) * 0.4f, juce::Font::bold);
    g.setFont(font);
    const juce::String& title = window.getName();
    int textWidth = static_cast<int>(std::ceil(font.getStringWidthFloat(title)));

    if (icon != nullptr && icon->getHeight() > 0)
    {
        // The icon is as tall as the font and keeps its proportions. With h = 46 the font is 18.4
        // high, so a 32 by 32 icon is drawn 18 by 18.
        const int iconHeight = static_cast<int>(font.getHeight());
        const int iconWidth = icon->getWidth() * iconHeight / icon->getHeight();
        // Icon, 4 pixel gap and title are limited together, then the icon's share is taken off
        // again. A 100 pixel title with an 18 pixel icon needs 122; if 90 are available, 68 remain
        // for the title.
        textWidth = juce::jmin(textWidth + iconWidth + 4, titleSpaceW);
        g.setOpacity(active ? 1.0f : 0.6f);
        g.drawImageWithin(*icon, 25, (h - iconHeight) / 2, iconWidth + 4, iconHeight,
                          juce::RectanglePlacement::centred, false);
        textWidth -= iconWidth + 4;
    }
    else
    {
        textWidth = juce::jmin(textWidth, titleSpaceW);
    }

    // A text colour set on the window or in this look wins; otherwise one is derived from the
    // background, fainter while the window is inactive.
    const bool textColourSet = window.isColourSpecified(juce::DocumentWindow::textColourId) ||
                               isColourSpecified(juce::DocumentWindow::textColourId);
    g.setColour(textColourSet ? window.findColour(juce::DocumentWindow::textColourId)
                              : background.contrasting(active ? 0.7f : 0.4f));

    // Centred on the whole window, wherever the title-bar buttons sit.
    g.drawText(title, (window.getWidth() - textWidth) / 2, 0, textWidth, h,
               juce::Justification::centredLeft, true);
}

// The caller takes ownership of the returned button. Types other than close keep the toolkit's
// standard button.
juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    if (buttonType == juce::DocumentWindow::closeButton)
        return new UpdaterCloseButton(CrossShape());
    return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);
}

}  // namespace Korvane::Updater
