// The title bar's close button as the look and feel makes it: a black cross,
// lighter under the mouse, smaller while pressed, centred in the button.
#include <cmath>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ImageProbe.h"
#include "updater/UpdaterCloseButton.h"
#include "updater/UpdaterLookAndFeel.h"

namespace Korvane::Test
{
namespace
{

using Korvane::Updater::UpdaterCloseButton;
using Korvane::Updater::UpdaterLookAndFeel;

using Rect = juce::Rectangle<int>;
// An even side puts the centre at 20.0, on the border between pixels 19 and 20, so a centred cross
// covers as many pixels on one side as on the other.
constexpr int kSide = 40;

// Counts even a faint anti-aliased edge pixel as ink, which is why the expected bounds in the
// cross test are rounded outwards.
bool IsInk(juce::Colour c)
{
    return c.getAlpha() != 0;
}

// Takes ownership of the raw pointer the factory method returns, and sets a size because a button
// without one has no area to draw.
std::unique_ptr<juce::Button> MakeCloseButton(UpdaterLookAndFeel& lookAndFeel)
{
    std::unique_ptr<juce::Button> button(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    button->setSize(kSide, kSide);
    return button;
}

TEST(CloseButton, LookAndFeelMakesTheCrossButtonForTheCloseButtonOnly)
{
    UpdaterLookAndFeel lookAndFeel;
    const auto close = MakeCloseButton(lookAndFeel);
    EXPECT_NE(dynamic_cast<UpdaterCloseButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");

    std::unique_ptr<juce::Button> minimise(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::minimiseButton));
    // A null pointer would also fail the cast below and let that check pass, so it is ruled out
    // first.
    ASSERT_NE(minimise, nullptr);
    EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(minimise.get()), nullptr);

    juce::DocumentWindow window("Auto Update", juce::Colours::lightgrey,
                                juce::DocumentWindow::closeButton, false);
    // A DocumentWindow rebuilds its title bar buttons through the look and feel when that changes,
    // so the close button is fetched after this call.
    window.setLookAndFeel(&lookAndFeel);
    EXPECT_NE(dynamic_cast<UpdaterCloseButton*>(window.getCloseButton()), nullptr);
    window.setLookAndFeel(nullptr);
}

struct CrossCase
{
    const char* name;
    juce::Button::ButtonState state;
    float sizeFactor;
    juce::Colour colour;
};

// Lets GoogleTest print the case's name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const CrossCase& c)
{
    return out << c.name;
}

class CrossTest : public ::testing::TestWithParam<CrossCase>
{
};

TEST_P(CrossTest, CrossFillsACentredSquareInItsColour)
{
    UpdaterLookAndFeel lookAndFeel;
    const auto button = MakeCloseButton(lookAndFeel);
    button->setState(GetParam().state);

    const juce::Image image = Snapshot(*button);

    // Both bands cross in the middle, which is fully covered.
    EXPECT_EQ(PixelHex(image, kSide / 2, kSide / 2), Hex(GetParam().colour));
    EXPECT_EQ(PixelHex(image, kSide / 2 - 1, kSide / 2 - 1), Hex(GetParam().colour));
    // Between the arms, on the middle of each edge of the square, nothing.
    EXPECT_EQ(image.getPixelAt(kSide / 2, kSide / 2 - 5).getAlpha(), 0);
    // Five pixels from the centre is still inside the smallest square, whose half side is 6.6, so
    // these probes hit the gap between the arms and not the area outside the cross.
    EXPECT_EQ(image.getPixelAt(kSide / 2 - 5, kSide / 2).getAlpha(), 0);

    // Every pixel the square touches, and no other, carries ink.
    const float side = 1.1f * GetParam().sizeFactor * kSide / 2;
    // For factor 0.65 the side is 1.1 * 0.65 * 20 = 14.3, so the square runs from 12.85 to 27.15
    // and the bounds become 12 to 28. For 0.6 the side is 13.2 and the bounds are 13 to 27.
    const int from = static_cast<int>(std::floor(kSide / 2.0f - side / 2));
    const int to = static_cast<int>(std::ceil(kSide / 2.0f + side / 2));
    EXPECT_EQ(InkBounds(image, IsInk), Rect(from, from, to - from, to - from));
}

INSTANTIATE_TEST_SUITE_P(States, CrossTest,
                         ::testing::Values(CrossCase{"normal", juce::Button::buttonNormal, 0.65f,
                                                     juce::Colours::black},
                                           CrossCase{"hovered", juce::Button::buttonOver, 0.65f,
                                                     juce::Colour(0xFF5F5F5F)},
                                           CrossCase{"pressed", juce::Button::buttonDown, 0.6f,
                                                     juce::Colour(0xFF5F5F5F)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseButton, PressedCrossIsSmallerThanTheReleasedOne)
{
    UpdaterLookAndFeel lookAndFeel;
    const auto button = MakeCloseButton(lookAndFeel);
    const auto released = InkBounds(Snapshot(*button), IsInk);
    button->setState(juce::Button::buttonDown);
    const auto pressed = InkBounds(Snapshot(*button), IsInk);

    // A rectangle also contains its equal, so the width check below is what proves that the cross
    // shrinks.
    EXPECT_TRUE(released.contains(pressed));
    EXPECT_LT(pressed.getWidth(), released.getWidth());
}

TEST(CloseButton, EmptyShapeDrawsNothing)
{
    // Built directly, since the look and feel would supply its own shape. An empty path has no
    // extent to scale to the button.
    UpdaterCloseButton button{juce::Path()};
    button.setSize(kSide, kSide);
    button.setState(juce::Button::buttonOver);

    EXPECT_TRUE(InkBounds(Snapshot(button), IsInk).isEmpty());
}

}  // namespace
}  // namespace Korvane::Test
