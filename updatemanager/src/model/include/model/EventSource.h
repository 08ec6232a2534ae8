// A source of events of type T: listeners subscribe and are told synchronously,
// in increasing address order, each at most once per event. Listeners are not
// owned. Not locked: subscribe, unsubscribe and notify from one thread, and do
// not change the subscriptions of a source from inside its own notification.
#pragma once

#include <set>

#include "model/IEventListener.h"

namespace Korvane
{

template <typename T>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<T>* listener) { listeners_.insert(listener); }
    void RemoveListener(IEventListener<T>* listener) { listeners_.erase(listener); }

    void Notify(const T& event)
    {
        for (IEventListener<T>* listener : listeners_)
        {
            if (listener)
                listener->OnEvent(event);
        }
    }

private:
    // std::less on pointers gives the total address order.
    std::set<IEventListener<T>*> listeners_;
};

}  // namespace Korvane
