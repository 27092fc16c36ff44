/*
 * Pins down who gets called when listeners come and go around a broadcast. Callbacks append
 * letters or add numbers to a local variable, so the final value shows both the order and the
 * number of calls. Most cases broadcast twice, since additions and removals made by a callback
 * have effects that show in the following round. Other cases cover lifetimes, exceptions and
 * moves.
 */
#include "zu/broadcaster.h"

#include <string>

#include <gtest/gtest.h>

namespace
{
using Zu::Broadcaster;
using Zu::Listener;
using Zu::OwningPointer;

TEST(Broadcaster, WithoutListenersDoesNothing)
{
    Broadcaster broadcaster;
    broadcaster.broadcast();
    EXPECT_EQ(broadcaster.listenerCount(), 0u);
}

TEST(Broadcaster, CallsListenersInOrderOfAdding)
{
    Broadcaster broadcaster;
    std::string calls;
    auto a = broadcaster.subscribe([&] { calls += 'a'; });
    auto b = broadcaster.subscribe([&] { calls += 'b'; });
    // Mixes a caller-owned listener with subscribed ones: both ways share one order.
    Listener c([&] { calls += 'c'; });
    broadcaster.addListener(c);

    broadcaster.broadcast();
    broadcaster.broadcast();
    EXPECT_EQ(calls, "abcabc");
}

TEST(Broadcaster, ListenerAddedDuringBroadcastJoinsFromTheNextOne)
{
    Broadcaster broadcaster;
    std::string calls;
    OwningPointer<Listener> b;
    auto a = broadcaster.subscribe(
        [&]
        {
            calls += 'a';
            // Subscribes once, as the callback runs again in the second broadcast. The first round
            // gives "a" because b is still pending; the second adds "ab", making "aab".
            if (!b)
                b = broadcaster.subscribe([&] { calls += 'b'; });
        });

    broadcaster.broadcast();
    EXPECT_EQ(calls, "a");
    broadcaster.broadcast();
    EXPECT_EQ(calls, "aab");
}

TEST(Broadcaster, ListenerRemovedBeforeItsTurnIsSkipped)
{
    Broadcaster broadcaster;
    std::string calls;
    OwningPointer<Listener> c;
    auto a = broadcaster.subscribe(
        [&]
        {
            calls += 'a';
            // Destroys the listener in slot 2 while slot 0 is running. The slot turns null and is
            // skipped, and it is gone from the count afterwards.
            c.reset();
        });
    auto b = broadcaster.subscribe([&] { calls += 'b'; });
    c = broadcaster.subscribe([&] { calls += 'c'; });

    broadcaster.broadcast();
    EXPECT_EQ(calls, "ab");
    EXPECT_EQ(broadcaster.listenerCount(), 2u);
    broadcaster.broadcast();
    EXPECT_EQ(calls, "abab");
}

TEST(Broadcaster, ListenerRemovedAfterItsTurnWasCalledOnce)
{
    Broadcaster broadcaster;
    std::string calls;
    OwningPointer<Listener> a = broadcaster.subscribe([&] { calls += 'a'; });
    auto b = broadcaster.subscribe(
        [&]
        {
            calls += 'b';
            // The slot of a has already been passed; nulling it instead of erasing it keeps b's
            // position, so nobody is skipped or called twice.
            a.reset();
        });

    broadcaster.broadcast();
    broadcaster.broadcast();
    EXPECT_EQ(calls, "abb");
}

TEST(Broadcaster, CallbackMayRemoveItsOwnListener)
{
    Broadcaster broadcaster;
    int calls = 0;
    OwningPointer<Listener> self;
    self = broadcaster.subscribe(
        [&]
        {
            ++calls;
            self.reset();
        });
    auto other = broadcaster.subscribe([&] { calls += 10; });

    broadcaster.broadcast();
    broadcaster.broadcast();
    // The first round adds 1 and 10, the second just 10, as self has gone: 21.
    EXPECT_EQ(calls, 21);
}

TEST(Broadcaster, ListenerDestroyedWhilePendingIsNeverCalled)
{
    Broadcaster broadcaster;
    int calls = 0;
    {
        // The destructor nulls the pending slot, and the merge at the start of broadcast drops it.
        Listener listener([&] { ++calls; });
        broadcaster.addListener(listener);
    }
    broadcaster.broadcast();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(broadcaster.listenerCount(), 0u);
}

TEST(Broadcaster, DestroyedBeforeItsListenersLeavesThemDetached)
{
    auto broadcaster = std::make_unique<Broadcaster>();
    Listener active([] {});
    Listener pending([] {});
    broadcaster->addListener(active);
    // Moves the first listener into the active list, so that destruction has one listener in each
    // list to detach.
    broadcaster->broadcast();
    broadcaster->addListener(pending);

    broadcaster.reset();
    // The listeners' destructors must not reach the freed broadcaster (the sanitizer build checks it).
    EXPECT_FALSE(active.isAttached());
    EXPECT_FALSE(pending.isAttached());
}

TEST(Broadcaster, EmptyCallbackThrowsBadFunctionCall)
{
    Broadcaster broadcaster;
    Listener empty;
    broadcaster.addListener(empty);
    EXPECT_THROW(broadcaster.broadcast(), std::bad_function_call);
    // The broadcaster stays usable afterwards.
    empty.callback = [] {};
    // The throw must have reset the broadcasting flag, or the assert at the start of broadcast
    // would fail here. The listener stayed registered, so its replaced callback is the one called.
    EXPECT_NO_THROW(broadcaster.broadcast());
}

TEST(Broadcaster, MovedBroadcasterKeepsItsListeners)
{
    Broadcaster first;
    int calls = 0;
    auto listener = first.subscribe([&] { ++calls; });
    Broadcaster second(std::move(first));
    second.broadcast();
    // Calls nobody, since the move left first empty; calls stays at 1.
    first.broadcast();
    EXPECT_EQ(calls, 1);
    // Detaches through the back pointer, which the move has redirected to second.
    listener.reset();
    EXPECT_EQ(second.listenerCount(), 0u);
}
} // namespace
