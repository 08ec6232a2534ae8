// The window's content: its children, their layout at several sizes, the
// swap of the bar for the buttons, the button clicks and the buttons' style.
#include <ostream>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ImageProbe.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterPanel.h"

namespace Korvane::Test
{
namespace
{

using Korvane::Updater::UpdaterLookAndFeel;
using Korvane::Updater::UpdaterPanel;
using Rect = juce::Rectangle<int>;

// Fixture with a panel whose two callbacks only count. The look and feel and the counters are
// declared before the panel, so they are built first and destroyed after it, and the panel never
// refers to members that are gone.
class PanelTest : public ::testing::Test
{
protected:
    PanelTest()
        : panel(
              "main", [this] { ++launchInstallerClicks; }, [this] { ++quitClicks; })
    {
        panel.setLookAndFeel(&lookAndFeel);
    }
    ~PanelTest() override { panel.setLookAndFeel(nullptr); }

    // Calls the listener interface directly, so the callback has run when this returns and no
    // message loop is needed. Going through the base reference works whatever access the panel
    // gives its override.
    void Click(juce::Button& button)
    {
        juce::Button::Listener& listener = panel;
        listener.buttonClicked(&button);
    }

    UpdaterLookAndFeel lookAndFeel;
    int launchInstallerClicks = 0;
    int quitClicks = 0;
    UpdaterPanel panel;
};

TEST_F(PanelTest, StartsWithAnEmptyMessageAndTheBarButNoButtons)
{
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.MessageLabel().getName(), "message");
    EXPECT_EQ(panel.GetMessage(), "");
    EXPECT_EQ(panel.MessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_TRUE(panel.MessageLabel().isVisible());
    EXPECT_TRUE(panel.Bar().isVisible());
    EXPECT_FALSE(panel.LaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.QuitButton().isVisible());
    EXPECT_EQ(panel.LaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.QuitButton().getButtonText(), "Quit");
    // The label, the bar and both buttons are children from the start; the buttons are hidden, not
    // added later.
    EXPECT_EQ(panel.getNumChildComponents(), 4);
}

struct LayoutCase
{
    int width;
    int height;
    Rect label;
    Rect bar;
    Rect launchInstaller;
    Rect quit;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c)
{
    return out << c.width << "x" << c.height;
}

// PanelTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PanelLayoutTest : public PanelTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(PanelLayoutTest, PlacesEveryChildFromTheSize)
{
    const LayoutCase& expected = GetParam();
    // Resizing lays out the children at once, so their bounds can be read right after it.
    panel.setSize(expected.width, expected.height);

    EXPECT_EQ(panel.MessageLabel().getBounds(), expected.label);
    EXPECT_EQ(panel.Bar().getBounds(), expected.bar);
    EXPECT_EQ(panel.LaunchInstallerButton().getBounds(), expected.launchInstaller);
    EXPECT_EQ(panel.QuitButton().getBounds(), expected.quit);
    EXPECT_FLOAT_EQ(panel.MessageLabel().getFont().getHeight(), 20.0f);
}

// In these rows the bar is inset by 25 at the sides and the bottom and is min(40, height / 2)
// high: at height 120 its top is 120 - 25 - 40 = 55. Each button is centred in its half of the
// width: at 500, (250 - 110) / 2 = 70 and 250 + 70 = 320.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PanelLayoutTest,
    ::testing::Values(
        // The window's own size.
        LayoutCase{
            500, 120, {0, 0, 500, 60}, {25, 55, 450, 40}, {70, 65, 110, 30}, {320, 65, 110, 30}},
        // Odd sizes: every division truncates.
        LayoutCase{
            501, 121, {0, 0, 501, 60}, {25, 56, 451, 40}, {70, 66, 110, 30}, {320, 66, 110, 30}},
        // Low: the bar is half the height, not 40.
        LayoutCase{300, 60, {0, 0, 300, 30}, {25, 5, 250, 30}, {20, 5, 110, 30}, {170, 5, 110, 30}},
        // Large: the bar stops growing at 40.
        LayoutCase{800,
                   300,
                   {0, 0, 800, 150},
                   {25, 235, 750, 40},
                   {145, 245, 110, 30},
                   {545, 245, 110, 30}}),
    [](const auto& info)
    { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

// Reads one message from the label and the next from the getter, which shows that both see the new
// text and that it replaces the old one.
TEST_F(PanelTest, ShowsTheMessageItIsGiven)
{
    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.MessageLabel().getText(), "Downloading latest version...");
    panel.SetMessage("Install failed.");
    EXPECT_EQ(panel.GetMessage(), "Install failed.");
}

// At this size the bar covers rows 55 to 95 and the buttons rows 65 to 95, so they share the space
// and must not be visible together.
TEST_F(PanelTest, InstallerChoiceReplacesTheBarByBothButtons)
{
    panel.setSize(500, 120);
    panel.ShowInstallerChoice();

    EXPECT_FALSE(panel.Bar().isVisible());
    EXPECT_TRUE(panel.LaunchInstallerButton().isVisible());
    EXPECT_TRUE(panel.QuitButton().isVisible());
    EXPECT_TRUE(panel.MessageLabel().isVisible());
}

TEST_F(PanelTest, EachButtonRunsItsOwnCallbackOnly)
{
    Click(panel.LaunchInstallerButton());
    EXPECT_EQ(launchInstallerClicks, 1);
    EXPECT_EQ(quitClicks, 0);

    Click(panel.QuitButton());
    Click(panel.QuitButton());
    EXPECT_EQ(launchInstallerClicks, 1);
    EXPECT_EQ(quitClicks, 2);

    // A button the panel does not own must match neither branch; this would catch a handler that
    // treats everything but the first button as "Quit".
    juce::TextButton stranger("Other");
    Click(stranger);
    EXPECT_EQ(launchInstallerClicks, 1);
    EXPECT_EQ(quitClicks, 2);
}

// Calling an empty std::function throws std::bad_function_call, so these checks fail if the panel
// calls a callback without testing it first.
TEST(Panel, ClickWithoutCallbacksDoesNothing)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    juce::Button::Listener& listener = panel;
    EXPECT_NO_THROW(listener.buttonClicked(&panel.QuitButton()));
    EXPECT_NO_THROW(listener.buttonClicked(&panel.LaunchInstallerButton()));
}

// Rendered as in the window: dark grey buttons with white text that brighten
// under the mouse.
TEST_F(PanelTest, HoveredButtonIsDrawnBrightened)
{
    panel.setSize(500, 120);
    panel.ShowInstallerChoice();
    // The button has no look and feel of its own and finds the panel's through its parent.
    juce::TextButton& button = panel.LaunchInstallerButton();

    const juce::Image normal = Snapshot(button);
    button.setState(juce::Button::buttonOver);
    const juce::Image hovered = Snapshot(button);

    // Three pixels in at half height avoids both the rounded corners and the centred text.
    EXPECT_EQ(PixelHex(normal, 3, 15), "0xFF47464D");
    EXPECT_EQ(PixelHex(hovered, 3, 15), "0xFF7B7A7F");
    // The search area leaves out the edges of the 110 by 30 button, so white found here belongs to
    // the text.
    const auto text = InkBounds(hovered, {8, 2, 94, 26},
                                [](juce::Colour c) { return c == juce::Colours::white; });
    EXPECT_FALSE(text.isEmpty());
}

}  // namespace
}  // namespace Korvane::Test
