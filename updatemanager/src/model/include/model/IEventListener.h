// The interface of a listener of events of type T. A class listens to several
// kinds by deriving from several instantiations. Called on the thread that
// notifies the source.
#pragma once

namespace Korvane
{

template <typename T>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const T& event) = 0;
};

}  // namespace Korvane
