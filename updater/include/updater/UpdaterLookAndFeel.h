// The updater's drawing style: flat rounded buttons that brighten under the
// mouse, a flat progress bar whose text is black over the fill and white
// beyond it, a title bar drawn by the application with the title centred on
// the whole window, and a cross-shaped close button. Everything else is drawn
// as LookAndFeel_V3 draws it. The application owns the one instance and makes
// it the process default; used on the message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Korvane::Updater
{

class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button,
                              const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted,
                              bool shouldDrawButtonAsDown) override;

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                         double progress, const juce::String& textToShow) override;

    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                    int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                    bool drawTitleTextOnLeft) override;

    // The caller owns the returned button.
    juce::Button* createDocumentWindowButton(int buttonType) override;
};

}  // namespace Korvane::Updater
