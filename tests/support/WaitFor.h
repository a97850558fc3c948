#pragma once

// Waits for a condition instead of sleeping for a guess: polls `condition` until it holds or
// `limit` has passed, and answers whether it held. The limit only bounds a failing test; a
// passing one goes on as soon as the condition holds, however loaded the machine.
//
//   ASSERT_TRUE(test::waitFor([&] { return server.isListening(); }));

#include <chrono>
#include <thread>

namespace pwk::test {

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

} // namespace pwk::test
