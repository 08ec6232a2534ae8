// The close button of the updater's title bar: a filled shape (the look and
// feel gives it a cross), black, lighter while hovered, a little smaller while
// pressed. The look and feel creates it and the document window owns it; used
// on the message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Korvane::Updater
{

class UpdaterCloseButton : public juce::Button
{
public:
    explicit UpdaterCloseButton(const juce::Path& shapeToFill);

protected:
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

private:
    juce::Path shape;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterCloseButton)
};

}  // namespace Korvane::Updater
