// The look and feel drawn into images and read back pixel by pixel: buttons,
// the progress bar with its two-colour text, and the title bar.
#include <cmath>
#include <ostream>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ImageProbe.h"
#include "updater/UpdaterLookAndFeel.h"

namespace Korvane::Test
{
namespace
{

using Korvane::Updater::UpdaterLookAndFeel;

const juce::Colour kButtonColour{0xFF47464D};
// Each channel of the button colour moved about 28 percent of the way to white: red goes from 71
// to 123, which is 52 of the 184 steps left.
const juce::Colour kBrightenedButton{0xFF7B7A7F};
// Used both as the exact colour of bare fill and as the per-channel upper limit for fill pixels
// that black text may have darkened.
const juce::Colour kFill{0xFF00BCFA};

bool IsOpaquePixel(juce::Colour c)
{
    return c.getAlpha() == 255;
}

// ---------------------------------------------------------------- buttons

struct ButtonCase
{
    const char* name;
    juce::Button::ButtonState state;
    juce::Colour expected;
};

std::ostream& operator<<(std::ostream& out, const ButtonCase& c)
{
    return out << c.name;
}

class ButtonBackgroundTest : public ::testing::TestWithParam<ButtonCase>
{
};

// Sets the state directly instead of simulating a mouse, then compares two interior pixels with
// the expected colour. The button is given no text, so the probe at its centre (55, 15) reads the
// background and not a glyph.
TEST_P(ButtonBackgroundTest, FillsWithTheButtonColourBrightenedUnderTheMouse)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::TextButton button;
    button.setLookAndFeel(&lookAndFeel);
    button.setColour(juce::TextButton::buttonColourId, kButtonColour);
    button.setSize(110, 30);
    button.setState(GetParam().state);

    const juce::Image image = Snapshot(button);

    EXPECT_EQ(PixelHex(image, 55, 15), Hex(GetParam().expected));
    // One pixel in from the left edge at half height, clear of the corner curves: the fill has to
    // reach almost to the border.
    EXPECT_EQ(PixelHex(image, 1, 15), Hex(GetParam().expected));
    // Rounded corners leave the outermost corner pixel empty.
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
    // Detaches the button while the look and feel still exists, as a component must not be left
    // pointing at a destroyed one.
    button.setLookAndFeel(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    States, ButtonBackgroundTest,
    ::testing::Values(ButtonCase{"normal", juce::Button::buttonNormal, kButtonColour},
                      ButtonCase{"hovered", juce::Button::buttonOver, kBrightenedButton},
                      ButtonCase{"pressed", juce::Button::buttonDown, kBrightenedButton}),
    [](const auto& info) { return std::string(info.param.name); });

// Draws the same button before and after its left edge is marked as connected. The probes sit one
// pixel in from the corners of the 110 by 30 area, hence 28 for the bottom and 108 for the right.
TEST(ButtonBackground, ConnectedCornersStaySquare)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::TextButton button;
    button.setLookAndFeel(&lookAndFeel);
    button.setColour(juce::TextButton::buttonColourId, kButtonColour);
    button.setSize(110, 30);

    const juce::Image rounded = Snapshot(button);
    button.setConnectedEdges(juce::Button::ConnectedOnLeft);
    const juce::Image connected = Snapshot(button);

    // The curve may cover part of this pixel, so the check asks for less than full alpha and not
    // for an empty pixel.
    EXPECT_LT(rounded.getPixelAt(1, 1).getAlpha(), 255);
    EXPECT_EQ(PixelHex(connected, 1, 1), Hex(kButtonColour));
    EXPECT_EQ(PixelHex(connected, 1, 28), Hex(kButtonColour));
    // The right-hand side is not connected and keeps its rounding.
    EXPECT_LT(connected.getPixelAt(108, 1).getAlpha(), 255);
    button.setLookAndFeel(nullptr);
}

// Calls the drawing method directly with the highlighted flag set, so that nothing else a button
// paints can leave ink. At a width or height of one pixel there is no room for a rounded shape.
TEST(ButtonBackground, DrawsNothingWhenOnePixelWideOrHigh)
{
    UpdaterLookAndFeel lookAndFeel;
    for (const auto& size : {juce::Point<int>(1, 30), juce::Point<int>(30, 1)})
    {
        // The last argument clears the image to transparent, so alpha found later must come from
        // the drawing call.
        juce::Image image(juce::Image::ARGB, size.x, size.y, true);
        juce::Graphics g(image);
        juce::TextButton button;
        button.setSize(size.x, size.y);
        lookAndFeel.drawButtonBackground(g, button, kButtonColour, true, false);

        EXPECT_TRUE(InkBounds(image, [](juce::Colour c) { return c.getAlpha() != 0; }).isEmpty())
            << size.x << "x" << size.y;
    }
}

// ------------------------------------------------------------ progress bar

constexpr int kBarWidth = 400;
// With a width of 400 the progress values used here end on whole pixels: 0.25 at column 100 and
// 0.5 at column 200. The height of 40 gives a text height of 40 * 0.45 = 18.
constexpr int kBarHeight = 40;

// Hands progress and text straight to the drawing method, bypassing the bar's own value. That lets
// tests pass values such as -1 or NaN and text unrelated to the progress.
juce::Image DrawBar(UpdaterLookAndFeel& lookAndFeel, double progress, const juce::String& text)
{
    // ProgressBar keeps a reference to its value, so the variable has to outlive the bar. The
    // drawn progress comes from the argument instead.
    static double unusedValue = 0.0;
    juce::ProgressBar bar(unusedValue);
    bar.setLookAndFeel(&lookAndFeel);
    juce::Image image(juce::Image::ARGB, kBarWidth, kBarHeight, true);
    juce::Graphics g(image);
    lookAndFeel.drawProgressBar(g, bar, kBarWidth, kBarHeight, progress, text);
    bar.setLookAndFeel(nullptr);
    return image;
}

// Read from the look and feel's table, so the tests follow a changed background colour without
// being edited.
juce::Colour BarBackground(UpdaterLookAndFeel& lookAndFeel)
{
    return lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
}

// Compares channel by channel and ignores alpha. Blending black into a colour can only lower its
// channels, so every mix of the fill and black text passes, while white text on the fill would
// raise red above 0 and fail.
bool AllChannelsAtMost(juce::Colour c, juce::Colour limit)
{
    return c.getRed() <= limit.getRed() && c.getGreen() <= limit.getGreen() &&
           c.getBlue() <= limit.getBlue();
}

// The counterpart for white text: blending white into the background can only raise its channels.
// Both helpers accept equality, so untouched pixels pass, and a colour with one channel higher and
// another lower passes neither.
bool AllChannelsAtLeast(juce::Colour c, juce::Colour limit)
{
    return c.getRed() >= limit.getRed() && c.getGreen() >= limit.getGreen() &&
           c.getBlue() >= limit.getBlue();
}

TEST(ProgressBar, FillEndsExactlyWhereTheProgressDoes)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour background = BarBackground(lookAndFeel);

    const juce::Image image = DrawBar(lookAndFeel, 0.25, "25%");

    // The top row holds no text: pure fill, then pure background.
    EXPECT_EQ(PixelHex(image, 0, 0), Hex(kFill));
    // 0.25 * 400 = 100, so column 99 is the last one filled and column 100 the first of the
    // background. The bottom row is probed as well, to show that the fill spans the full height.
    EXPECT_EQ(PixelHex(image, 99, 0), Hex(kFill));
    EXPECT_EQ(PixelHex(image, 100, 0), Hex(background));
    EXPECT_EQ(PixelHex(image, 399, 39), Hex(background));
    EXPECT_EQ(PixelHex(image, 99, 39), Hex(kFill));
}

struct TextCase
{
    const char* name;
    double progress;
    const char* text;
    // True when the centred text starts left of the fill's end. "25%" sits around column 200, well
    // past a fill ending at 100, while "50%" straddles a fill ending at 200.
    bool crossesFill;
};

std::ostream& operator<<(std::ostream& out, const TextCase& c)
{
    return out << c.name;
}

class ProgressTextTest : public ::testing::TestWithParam<TextCase>
{
};

// Text over the fill is black (so pixels there only ever get darker than the
// fill), text beyond it white (pixels only ever get lighter than the
// background), and the switch happens at the fill's end.
TEST_P(ProgressTextTest, TextIsBlackOverTheFillAndWhiteBeyondIt)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour background = BarBackground(lookAndFeel);
    // The cast truncates, but the cases in use give whole numbers: 0, 100 and 200. At 0 the fill
    // part is an empty rectangle, in which no black ink can be found.
    const int filled = static_cast<int>(GetParam().progress * kBarWidth);

    const juce::Image image = DrawBar(lookAndFeel, GetParam().progress, GetParam().text);

    const juce::Rectangle<int> fillPart(0, 0, filled, kBarHeight);
    const juce::Rectangle<int> restPart(filled, 0, kBarWidth - filled, kBarHeight);
    // The predicate is negated to search for offenders: an empty result means that no pixel in the
    // fill part is brighter than the fill in any channel.
    EXPECT_TRUE(
        InkBounds(image, fillPart, [&](juce::Colour c) { return !AllChannelsAtMost(c, kFill); })
            .isEmpty());
    EXPECT_TRUE(InkBounds(image, restPart,
                          [&](juce::Colour c) { return !AllChannelsAtLeast(c, background); })
                    .isEmpty());

    // Limits slightly off pure black and pure white still find the strokes when anti-aliasing
    // leaves no pixel at the exact colour. Bare fill is not mistaken for black, as its green and
    // blue are far above 0x20.
    const auto black =
        InkBounds(image, fillPart,
                  [](juce::Colour c) { return AllChannelsAtMost(c, juce::Colour(0xFF202020)); });
    const auto white =
        InkBounds(image, restPart,
                  [](juce::Colour c) { return AllChannelsAtLeast(c, juce::Colour(0xFFFCFCFC)); });
    EXPECT_FALSE(white.isEmpty());
    const bool textCrossesTheFill = GetParam().crossesFill;
    EXPECT_EQ(black.isEmpty(), !textCrossesTheFill) << black.toString();
    if (textCrossesTheFill)
    {
        // A gap between or inside glyphs may lie at the switch, so three pixels of slack are
        // allowed. For a fill ending at 200, black ink must reach at least 197 and white ink must
        // begin by 203.
        EXPECT_GE(black.getRight(), filled - 3) << black.toString();
    }
    // Without a crossing the limit is the bar's width, which ink inside the bar always meets.
    EXPECT_LE(white.getX(), textCrossesTheFill ? filled + 3 : kBarWidth);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressTextTest,
                         ::testing::Values(TextCase{"QuarterPercentage", 0.25, "25%", false},
                                           TextCase{"HalfPercentage", 0.5, "50%", true},
                                           TextCase{"QuarterLongText", 0.25,
                                                    "Downloading the latest version", true},
                                           TextCase{"NothingDone", 0.0, "0%", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The percentage's ink covers exactly what a bold font of 0.45 times the
// bar's height covers.
TEST(ProgressBar, TextIsBoldAtNearlyHalfTheBarsHeight)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour background = BarBackground(lookAndFeel);
    // Zero progress keeps the whole text white on plain background, so a single drawText call can
    // reproduce it.
    const juce::Image image = DrawBar(lookAndFeel, 0.0, "88%");

    juce::Image expected(juce::Image::ARGB, kBarWidth, kBarHeight, true);
    {
        // The graphics context lives in its own block, so drawing has ended before the image is
        // read.
        juce::Graphics g(expected);
        g.fillAll(background);
        g.setColour(juce::Colours::white);
        g.setFont(juce::Font(kBarHeight * 0.45f, juce::Font::bold));
        g.drawText("88%", 0, 0, kBarWidth, kBarHeight, juce::Justification::centred, false);
    }
    const auto isText = [&](juce::Colour c) { return c != background; };
    const auto text = InkBounds(image, isText);
    ASSERT_FALSE(text.isEmpty());
    // Compares the extent of the ink, not the pixels themselves; a different font height or weight
    // would change that extent. Comparing strings makes a failure show both rectangles.
    EXPECT_EQ(text.toString(), InkBounds(expected, isText).toString());
}

TEST(ProgressBar, NegativeOrUndefinedProgressDrawsTheBackgroundOnly)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour background = BarBackground(lookAndFeel);
    // Comparisons with NaN are false, so a check such as progress < 0 would not catch it; it needs
    // a case of its own. The text is left empty so that a pixel differing from the background can
    // only be fill.
    for (const double progress : {-1.0, std::nan("")})
    {
        const juce::Image image = DrawBar(lookAndFeel, progress, {});

        EXPECT_TRUE(InkBounds(image, [&](juce::Colour c) { return c != background; }).isEmpty())
            << progress;
    }
}

// The real bar, bound to a value, supplies its percentage and takes the fill
// colour from the look and feel's table.
TEST(ProgressBar, BoundBarShowsItsValueInTheUpdaterColours)
{
    UpdaterLookAndFeel lookAndFeel;
    // Declared before the bar, which refers to it for as long as it lives.
    double value = 0.25;
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&lookAndFeel);
    bar.setSize(kBarWidth, kBarHeight);

    const juce::Image image = Snapshot(bar);

    EXPECT_EQ(PixelHex(image, 99, 0), Hex(kFill));
    EXPECT_EQ(PixelHex(image, 100, 0), Hex(BarBackground(lookAndFeel)));
    const auto text = InkBounds(image, [](juce::Colour c) { return c == juce::Colours::white; });
    EXPECT_FALSE(text.isEmpty());
    // The bar is centred on column 200; the slack covers uneven blank space at the sides of the
    // glyphs.
    EXPECT_NEAR(text.getCentreX(), kBarWidth / 2, 3);
    bar.setLookAndFeel(nullptr);
}

// --------------------------------------------------------------- title bar

constexpr int kWindowWidth = 500;
constexpr int kTitleHeight = 46;

struct TitleBar
{
    juce::Image image;
    juce::Colour fill;
    // Bounds of all pixels that differ from the fill, and empty when nothing but the fill was
    // drawn.
    juce::Rectangle<int> text;
};

// textColours: the title text colour given to the window and to the look and
// feel; transparent ones are not given.
TitleBar DrawTitleBar(const juce::String& title, int titleSpaceX, int titleSpaceW,
                      juce::Colour windowText = {}, juce::Colour lookAndFeelText = {})
{
    UpdaterLookAndFeel lookAndFeel;
    juce::DocumentWindow window(title, juce::Colour(0xFFD3D3D3), juce::DocumentWindow::closeButton,
                                false);
    // A default-constructed juce::Colour is transparent, which lets it stand for "not given".
    // Setting it anyway would register a transparent text colour and hide the fallback under test.
    if (!windowText.isTransparent())
        window.setColour(juce::DocumentWindow::textColourId, windowText);
    if (!lookAndFeelText.isTransparent())
        lookAndFeel.setColour(juce::DocumentWindow::textColourId, lookAndFeelText);
    window.setLookAndFeel(&lookAndFeel);
    // Replaces the grey passed to the constructor. The expected fill range and the contrasting
    // text colour are both based on this value, so they have to change together.
    window.setBackgroundColour(juce::Colour(0xFFF7F7F7));
    window.setSize(kWindowWidth, 166);

    TitleBar bar;
    bar.image = juce::Image(juce::Image::ARGB, kWindowWidth, kTitleHeight, true);
    {
        juce::Graphics g(bar.image);
        lookAndFeel.drawDocumentWindowTitleBar(window, g, kWindowWidth, kTitleHeight, titleSpaceX,
                                               titleSpaceW, nullptr, false);
    }
    // The corner serves as the reference for the fill, which holds as long as the title does not
    // reach it. Everything of another colour then counts as text.
    bar.fill = bar.image.getPixelAt(0, 0);
    bar.text = InkBounds(bar.image, [&](juce::Colour c) { return c != bar.fill; });
    window.setLookAndFeel(nullptr);
    return bar;
}

TEST(TitleBar, FillsWithASlightlyDarkerGrey)
{
    const TitleBar bar = DrawTitleBar("Auto Update", 4, 450);

    EXPECT_TRUE(IsOpaquePixel(bar.fill));
    // One step below the window's background of 0xF7, so a bar painted in the unchanged background
    // colour fails.
    EXPECT_TRUE(AllChannelsAtMost(bar.fill, juce::Colour(0xFFF6F6F6))) << Hex(bar.fill);
    EXPECT_TRUE(AllChannelsAtLeast(bar.fill, juce::Colour(0xFFEAEAEA))) << Hex(bar.fill);
    EXPECT_EQ(PixelHex(bar.image, kWindowWidth - 1, kTitleHeight - 1), Hex(bar.fill));
}

// A text colour given to the window or to the look and feel wins; without one
// the title contrasts with the background (by 0.4 in an inactive window).
TEST(TitleBar, TextTakesTheGivenColourOrContrastsWithTheBackground)
{
    const juce::Colour red(0xFFFF0000);
    const juce::Colour blue(0xFF0000FF);
    const struct
    {
        const char* name;
        juce::Colour windowText;
        juce::Colour lookAndFeelText;
        juce::Colour expected;
    } cases[] = {
        {"none given", {}, {}, juce::Colour(0xFFF7F7F7).contrasting(0.4f)},
        {"window's", red, {}, red},
        {"look and feel's", {}, blue, blue},
        {"both", red, blue, red},
    };
    // The last case gives two different colours and shows that the window's own takes precedence
    // over the look and feel's.
    for (const auto& c : cases)
    {
        const TitleBar bar = DrawTitleBar("Auto Update", 4, 450, c.windowText, c.lookAndFeelText);
        // The strokes' solid pixels carry the text colour itself; the
        // anti-aliased edges lie between it and the lighter fill.
        const auto solid = InkBounds(bar.image, [&](juce::Colour p) { return p == c.expected; });
        EXPECT_FALSE(solid.isEmpty()) << c.name << ": expected " << Hex(c.expected);
        // The small margin absorbs rounding. Brightness alone cannot tell hues apart, which is why
        // the exact colour match above is needed too.
        const float darkest = c.expected.getPerceivedBrightness() - 0.005f;
        const auto darker = InkBounds(
            bar.image, [&](juce::Colour p) { return p.getPerceivedBrightness() < darkest; });
        EXPECT_TRUE(darker.isEmpty()) << c.name << ": darker ink at " << darker.toString();
    }
}

// Wherever the toolkit puts the buttons (and so the title space), the title
// sits in the middle of the whole window.
TEST(TitleBar, TitleIsCentredOnTheWholeWidth)
{
    const struct
    {
        int titleSpaceX;
        int titleSpaceW;
    } spaces[] = {{4, 450}, {50, 446}, {0, 200}, {300, 196}};

    // A title centred in its space instead of the window would land far from 250: the space at 0
    // with width 200 has its middle at 100, and the one at 300 with width 196 at 398.
    for (const auto& space : spaces)
    {
        const TitleBar bar = DrawTitleBar("Auto Update", space.titleSpaceX, space.titleSpaceW);

        ASSERT_FALSE(bar.text.isEmpty());
        EXPECT_NEAR(bar.text.getX() + bar.text.getWidth() / 2.0, kWindowWidth / 2.0, 2.5)
            << space.titleSpaceX << "+" << space.titleSpaceW << ": " << bar.text.toString();
        // The vertical slack is wider because the ink's height depends on the letters: capitals
        // rise above the line's middle more than the "p" drops below it.
        EXPECT_NEAR(bar.text.getY() + bar.text.getHeight() / 2.0, kTitleHeight / 2.0, 4.0);
    }
}

TEST(TitleBar, TooWideTitleIsCutWithAnEllipsisInsideTheTitleSpace)
{
    const juce::String title = "Auto Update of a product whose name is far too long";
    const int titleSpaceW = 200;
    // (500 - 200) / 2 = 150, so the title must stay within columns 150 to 350 although its space
    // is said to start at 4.
    const int boxX = (kWindowWidth - titleSpaceW) / 2;

    const TitleBar bar = DrawTitleBar(title, 4, titleSpaceW);

    ASSERT_FALSE(bar.text.isEmpty());
    EXPECT_GE(bar.text.getX(), boxX);
    EXPECT_LE(bar.text.getRight(), boxX + titleSpaceW);
    // The cut text has to use up the width it has: its ink ends no earlier than 335.
    EXPECT_GE(bar.text.getRight(), boxX + titleSpaceW - 15) << bar.text.toString();
    // The last marks are the ellipsis: dots on the baseline, nothing in the
    // upper half of the line where the letters of the title reach.
    const juce::Rectangle<int> tail(bar.text.getRight() - 12, 0, 12, kTitleHeight);
    const auto tailInk = InkBounds(bar.image, tail, [&](juce::Colour c) { return c != bar.fill; });
    ASSERT_FALSE(tailInk.isEmpty());
    // An empty rectangle would make this comparison meaningless, hence the assertion before it. A
    // letter in the last 12 columns would reach above the text's middle and fail here.
    EXPECT_GT(tailInk.getY(), bar.text.getCentreY()) << tailInk.toString();
}

}  // namespace
}  // namespace Korvane::Test
