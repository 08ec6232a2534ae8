// The content of the updater window: a status line, a progress bar and, after
// a failed installation, the "Launch Installer" and "Quit" buttons in the
// bar's place. The panel owns its child components; the window owns the panel
// and decides what it shows. Used on the message thread only.
#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Korvane::Updater
{

class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    UpdaterPanel(const juce::String& name, std::function<void()> launchInstallerCallback,
                 std::function<void()> quitCallback);
    ~UpdaterPanel() override;

    void SetMessage(const juce::String& text);
    juce::String GetMessage() const;

    // The bar picks the value up on its own refresh timer; a negative value
    // draws an empty bar.
    void SetProgress(double value);
    double GetProgress() const { return progress; }

    // Replaces the progress bar by the two buttons, for the user to choose
    // after a failed installation.
    void ShowInstallerChoice();

    juce::Label& MessageLabel() { return message; }
    juce::ProgressBar& Bar() { return progressBar; }
    juce::TextButton& LaunchInstallerButton() { return launchInstallerButton; }
    juce::TextButton& QuitButton() { return quitButton; }

    void resized() override;

private:
    void buttonClicked(juce::Button* button) override;

    // Declared before the bar, which keeps a reference to it.
    double progress = 0.0;
    juce::Label message;
    juce::ProgressBar progressBar;
    juce::TextButton launchInstallerButton;
    juce::TextButton quitButton;
    std::function<void()> onLaunchInstaller;
    std::function<void()> onQuit;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterPanel)
};

}  // namespace Korvane::Updater
