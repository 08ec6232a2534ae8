// A stand-in for a permitted updater in the helper's tests: sends one request
// to the helper, on a connection it inherited ("ask FD REQUEST") or one it
// makes itself ("ask - REQUEST"), and prints the reply. Exit status 0 when
// the reply is "ok", 1 for another reply, 2 when the connection closed.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/HelperBless.h"
#include "support/RawXpcPeer.h"

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: ask FD|- REQUEST" << std::endl;
        return 64;
    }
    const std::string descriptor = argv[1];
    auto peer = descriptor == "-" ? std::make_unique<Korvane::Test::RawXpcPeer>(
                                        Korvane::Platform::kHelperLabel, true)
                                  : std::make_unique<Korvane::Test::RawXpcPeer>(std::atoi(argv[1]));
    std::string text;
    if (!peer->SendRequest(argv[2]) ||
        peer->Read(text) != Korvane::Test::RawXpcPeer::Outcome::Reply)
        return 2;
    std::cout << text << std::endl;
    return text == "ok" ? 0 : 1;
}
