/*
 * Checks how events travel from a source to its subscribed listeners. A Recorder appends its own
 * address and one detail of the event to a list owned by the test, so a single comparison shows
 * who was told, what, and in which order. The tests read that list straight after Notify, so they
 * rely on delivery taking place inside that call. Source joins two kinds of event, which is why
 * calls on it name the base class they mean.
 */
#include <gtest/gtest.h>

#include <vector>

#include "model/EventSource.h"
#include "model/ProductEvents.h"

using namespace Korvane;
using namespace Korvane::UpdateManager;

namespace
{
using Deliveries = std::vector<std::pair<const void*, std::string>>;

class Recorder : public IEventListener<ProductChangedEvent>,
                 public IEventListener<InstallFinishedEvent>
{
public:
    explicit Recorder(Deliveries& deliveries) : deliveries_(deliveries) {}
    void OnEvent(const ProductChangedEvent& event) override
    {
        // Here "this" is the address of the whole Recorder, not of one listener base, so it equals
        // the address the tests take with &.
        deliveries_.emplace_back(this, event.key);
    }
    void OnEvent(const InstallFinishedEvent& event) override
    {
        deliveries_.emplace_back(this, event.success ? "installed" : "failed");
    }

private:
    // Only a reference, so each test declares the list before its recorders.
    Deliveries& deliveries_;
};

// The update manager derives from several sources at once; so does this one.
class Source : public EventSource<ProductChangedEvent>, public EventSource<InstallFinishedEvent>
{
};
}  // namespace

TEST(EventSource, DeliversOnceToEachListenerInAddressOrder)
{
    Deliveries deliveries;
    // Elements of an array have a guaranteed address order, which two separate variables would not
    // have.
    Recorder pair[2] = {Recorder(deliveries), Recorder(deliveries)};
    Source source;
    // Subscribe the higher address first, and twice.
    source.EventSource<ProductChangedEvent>::AddListener(&pair[1]);
    source.EventSource<ProductChangedEvent>::AddListener(&pair[0]);
    source.EventSource<ProductChangedEvent>::AddListener(&pair[1]);

    source.EventSource<ProductChangedEvent>::Notify({"SKU", "soft"});

    const Deliveries expected{{&pair[0], "SKU"}, {&pair[1], "SKU"}};
    EXPECT_EQ(deliveries, expected);
}

TEST(EventSource, RemovedListenerReceivesNothing)
{
    Deliveries deliveries;
    Recorder first(deliveries), second(deliveries);
    Source source;
    source.EventSource<ProductChangedEvent>::AddListener(&first);
    source.EventSource<ProductChangedEvent>::AddListener(&second);
    source.EventSource<ProductChangedEvent>::RemoveListener(&first);
    // Removing a listener that is no longer subscribed has no effect.
    source.EventSource<ProductChangedEvent>::RemoveListener(&first);

    source.EventSource<ProductChangedEvent>::Notify({"SKU", "soft"});

    const Deliveries expected{{&second, "SKU"}};
    EXPECT_EQ(deliveries, expected);
}

TEST(EventSource, SourcesOfDifferentKindsAreIndependent)
{
    Deliveries deliveries;
    Recorder recorder(deliveries);
    Source source;
    source.EventSource<InstallFinishedEvent>::AddListener(&recorder);

    source.EventSource<ProductChangedEvent>::Notify({"SKU", "soft"});
    EXPECT_TRUE(deliveries.empty());

    // The third value is the one read as success, so the entry is "installed".
    source.EventSource<InstallFinishedEvent>::Notify({"SKU", "soft", true, false});
    const Deliveries expected{{&recorder, "installed"}};
    EXPECT_EQ(deliveries, expected);
}

TEST(EventSource, NullListenerIsSkipped)
{
    Deliveries deliveries;
    Recorder recorder(deliveries);
    EventSource<ProductChangedEvent> source;
    // Reaches nobody, so the single entry counted below comes from the second Notify.
    source.Notify({"SKU", "soft"});
    source.AddListener(nullptr);
    source.AddListener(&recorder);
    source.Notify({"SKU", "soft"});
    EXPECT_EQ(deliveries.size(), 1u);
}
