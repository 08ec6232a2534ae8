// The window system's frame timer, which the JUCE build lets sleep while a
// window has nothing to paint: a real window on the display, read back from
// the X server. It must wake for a repaint and for a new vblank listener, and
// it must really sleep in between.
//
// The message loop runs once per process, so the whole sequence is one test
// in its own executable, which CTest runs on a display of its own.
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

// A window keeps its back buffer for 3 s after the last paint, then drops
// it; after that the frame timer has nothing left to do.
constexpr int kUntilAsleepMs = 4000;
constexpr int kFrameMs = 400;

class Swatch : public juce::Component
{
public:
    void paint(juce::Graphics& g) override { g.fillAll(colour); }
    juce::Colour colour = juce::Colours::red;
};

// The colour at the window's centre as the X server holds it, 0xRRGGBB.
unsigned long ScreenPixel(juce::Component& component)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return ~0UL;
    const auto window = reinterpret_cast<Window>(component.getPeer()->getNativeHandle());
    unsigned long pixel = ~0UL;
    if (XImage* image = XGetImage(display, window, component.getWidth() / 2,
                                  component.getHeight() / 2, 1, 1, AllPlanes, ZPixmap))
    {
        pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixel;
}

// How often this thread has gone to sleep and been woken since it started.
long VoluntarySwitches()
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Runs the steps on the message loop, each the given time after the one
// before, then leaves the loop.
void RunSteps(std::vector<std::pair<int, std::function<void()>>> steps)
{
    auto remaining = std::make_shared<decltype(steps)>(std::move(steps));
    auto next = std::make_shared<std::function<void()>>();
    *next = [remaining, next]
    {
        if (remaining->empty())
        {
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        // Not a structured binding: C++17 lets no lambda capture one.
        const int delay = remaining->front().first;
        const std::function<void()> step = remaining->front().second;
        remaining->erase(remaining->begin());
        juce::Timer::callAfterDelay(delay,
                                    [step, next]
                                    {
                                        step();
                                        (*next)();
                                    });
    };
    (*next)();
    juce::MessageManager::getInstance()->runDispatchLoop();
    *next = nullptr;
}

struct VBlankCounter
{
    int count = 0;
    std::unique_ptr<juce::VBlankAttachment> attachment;
};

}  // namespace

TEST(IdleFrameTimer, SleepsWhileIdleAndWakesForRepaintsAndVBlankListeners)
{
    if (!juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        GTEST_SKIP() << "needs a display";

    Swatch swatch;
    swatch.setOpaque(true);
    swatch.setBounds(40, 40, 120, 80);
    swatch.addToDesktop(0);
    swatch.setVisible(true);
    VBlankCounter vblanks;
    long switchesBefore = 0;
    long idleSwitches = -1;

    RunSteps({
        {kUntilAsleepMs,
         [&]
         {
             EXPECT_EQ(ScreenPixel(swatch), 0xff0000UL) << "first paint";
             switchesBefore = VoluntarySwitches();
         }},
        {1000,
         [&]
         {
             idleSwitches = VoluntarySwitches() - switchesBefore;
             swatch.colour = juce::Colours::blue;
             swatch.repaint();
         }},
        {kFrameMs, [&] { EXPECT_EQ(ScreenPixel(swatch), 0x0000ffUL) << "repaint after idle"; }},
        {kUntilAsleepMs,
         [&]
         {
             vblanks.attachment =
                 std::make_unique<juce::VBlankAttachment>(&swatch, [&] { ++vblanks.count; });
         }},
        {kFrameMs, [&] { vblanks.attachment.reset(); }},
    });

    EXPECT_GT(vblanks.count, 0) << "a listener added to an idle window gets frames";
#ifdef KORVANE_JUCE_IDLE_FRAME_TIMER
    // Awake, the timer fires at the display rate (100 Hz on a display that
    // reports none); asleep, nothing wakes the message thread in that second
    // but the step timer itself.
    EXPECT_GE(idleSwitches, 0);
    EXPECT_LT(idleSwitches, 20);
#else
    (void)idleSwitches;
#endif
}
