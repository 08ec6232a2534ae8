/*
 * Lays out the window's content: a message above a progress bar, which gives way to two buttons
 * once an installation has failed. The panel decides nothing itself; its owner pushes in text and
 * progress, and clicks go back through the two callbacks given at construction.
 */
#include "updater/UpdaterPanel.h"

#include <utility>

namespace Korvane::Updater
{

namespace
{

const juce::Colour kButtonColour{0xFF47464D};
constexpr float kMessageFontHeight = 20.0f;
constexpr int kMargin = 25;
constexpr int kMaxBarHeight = 40;
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;

void StyleButton(juce::TextButton& button)
{
    button.setColour(juce::TextButton::buttonColourId, kButtonColour);
    button.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    button.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
}

}  // namespace

// The bar holds a reference to the progress member and polls it with its own timer, so that member
// must live as long as the bar.
UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> launchInstallerCallback,
                           std::function<void()> quitCallback)
    : juce::Component(name),
      message("message", {}),
      progressBar(progress),
      launchInstallerButton("Launch Installer"),
      quitButton("Quit"),
      onLaunchInstaller(std::move(launchInstallerCallback)),
      onQuit(std::move(quitCallback))
{
    message.setJustificationType(juce::Justification::centred);
    for (juce::TextButton* button : {&launchInstallerButton, &quitButton})
    {
        button->addListener(this);
        StyleButton(*button);
    }

    addAndMakeVisible(message);
    addAndMakeVisible(progressBar);
    // Added without being shown; ShowInstallerChoice makes them visible.
    addChildComponent(launchInstallerButton);
    addChildComponent(quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    launchInstallerButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const juce::String& text)
{
    message.setText(text, juce::dontSendNotification);
}

juce::String UpdaterPanel::GetMessage() const
{
    return message.getText();
}

void UpdaterPanel::SetProgress(double value)
{
    // Storing the number is enough, as the bar reads it on its next tick. A negative value is
    // allowed and is passed on to the drawing code.
    progress = value;
}

void UpdaterPanel::ShowInstallerChoice()
{
    progressBar.setVisible(false);
    launchInstallerButton.setVisible(true);
    quitButton.setVisible(true);
}

// The buttons share the lower part of the bar's place; only one of the two is
// ever visible.
void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int barHeight = juce::jmin(h / 2, kMaxBarHeight);

    message.setFont(juce::Font(kMessageFontHeight));
    message.setBounds(0, 0, w, h / 2);
    // At 500 by 120 the bar is 40 high, 450 wide and starts at y = 55.
    progressBar.setBounds(kMargin, h - barHeight - kMargin, w - 2 * kMargin, barHeight);

    const int buttonY = h - kButtonHeight - kMargin;
    // Centred on the first and third quarter of the width: at 500 the buttons start at x = 70 and
    // 320.
    launchInstallerButton.setBounds(w / 4 - kButtonWidth / 2, buttonY, kButtonWidth, kButtonHeight);
    quitButton.setBounds(3 * w / 4 - kButtonWidth / 2, buttonY, kButtonWidth, kButtonHeight);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // An empty callback is skipped, since calling it would throw.
    if (button == &launchInstallerButton && onLaunchInstaller)
        onLaunchInstaller();
    else if (button == &quitButton && onQuit)
        onQuit();
}

}  // namespace Korvane::Updater
