// Brings JUCE's GUI side up once for the whole suite. JUCE installs its own X
// error handler only when an application factory is registered, so a factory
// that makes no application is registered first; without a display the suite
// still runs, since components render into images without one.
#include <memory>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{

juce::JUCEApplicationBase* CreateNoApplication()
{
    return nullptr;
}

class JuceTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        juce::JUCEApplicationBase::createInstance = &CreateNoApplication;
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        initialiser.reset();
        juce::JUCEApplicationBase::createInstance = nullptr;
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

const ::testing::Environment* const kJuceEnvironment =
    ::testing::AddGlobalTestEnvironment(new JuceTestEnvironment);

}  // namespace
