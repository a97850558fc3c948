/*
 * Checks the event bus from subscribing to firing, and then the attaching of events to replaceable
 * operations. Each test builds its own EventService, subscribes observers and reads the outcome
 * from recorders, counters or captured payloads. An ordinary key must be registered before it
 * accepts observers, while "*" needs no registration and firing an unknown key is no error. Once
 * an operation is attached, calling it fires the event around the function, and observers see and
 * change the call through the "context" dictionary of the payload.
 */
#include "bases/Kernel/EventService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bases/Kernel/Event.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {
namespace {

// Records the order in which observers ran.
struct Recorder {
    std::vector<std::string> calls;
    // The observer keeps a pointer to this Recorder, which must therefore stay alive and in place
    // while the bus can still fire. An entry is the bare label, or for example "wB(/x)" when the
    // payload carries an eventName.
    ObserverPtr make(const std::string& label) {
        return makeObserver([this, label](const Payload& p) {
            std::string entry = label;
            if (const Value* name = p.find("eventName")) entry += "(" + name->asString() + ")";
            calls.push_back(entry);
        });
    }
};

// The AFTER observers are subscribed first on purpose, so the expected order can only come from
// the phases.
TEST(EventServiceTest, FiringOrderAcrossPhasesAndWildcard) {
    EventService bus;
    Recorder rec;
    bus.registerEvent("/x");
    bus.subscribe("/x", rec.make("xA"), EventTiming::AFTER);
    bus.subscribe("/x", rec.make("xB"), EventTiming::BEFORE);
    bus.subscribe("*", rec.make("wA"), EventTiming::AFTER);
    bus.subscribe("*", rec.make("wB"), EventTiming::BEFORE);

    // Without a timing both phases run, first for the key itself and then for the wildcard. That
    // is why wB, a BEFORE observer, still comes after xA. Only the wildcard observers find an
    // eventName in the payload.
    bus.trigger("/x");
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"xB", "xA", "wB(/x)", "wA(/x)"}));

    rec.calls.clear();
    bus.trigger("/x", {}, EventTiming::BEFORE);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"xB", "wB(/x)"}));

    rec.calls.clear();
    // A "timing" entry in the payload picks the phase just as the argument does, and lower case is
    // accepted.
    bus.trigger("/x", {{"timing", "after"}});
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"xA", "wA(/x)"}));
}

TEST(EventServiceTest, WildcardAndUnregisteredKeys) {
    EventService bus;
    Recorder rec;
    bus.subscribe("*", rec.make("w"));
    // Firing the wildcard itself reaches nobody, not even its own observers.
    bus.trigger("*");
    EXPECT_TRUE(rec.calls.empty());
    bus.trigger("/never/registered");
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"w(/never/registered)"}));
}

TEST(EventServiceTest, PayloadEventNameWinsOverTheKey) {
    EventService bus;
    std::string seen;
    auto obs = makeObserver([&](const Payload& p) { seen = p.at("eventName").asString(); });
    bus.subscribe("*", obs);
    // The bus fills in eventName only where the payload has none, so "mine" is kept instead of
    // "/a".
    bus.trigger("/a", {{"eventName", "mine"}});
    EXPECT_EQ(seen, "mine");
}

TEST(EventServiceTest, SubscriptionRules) {
    EventService bus;
    Recorder rec;
    bus.registerEvent("/k");
    auto a = rec.make("a");
    auto b = rec.make("b");
    bus.subscribe("/k", a);
    bus.subscribe("/k", b);
    bus.subscribe("/k", a); // already there: stays first
    EXPECT_EQ(bus.find("/k", a), 0);
    EXPECT_EQ(bus.find("/k", b), 1);

    auto c = rec.make("c");
    // Position 0 puts c in front, which makes the AFTER order c, a, b.
    bus.subscribe("/k", c, EventTiming::AFTER, 0);
    EXPECT_EQ(bus.find("/k", c), 0);

    bus.subscribe("/k", a, "before");
    EXPECT_EQ(bus.find("/k", a, EventTiming::BEFORE), 0);
    // Without a timing the observer is removed from both phases, as the two lookups below confirm.
    bus.unsubscribe("/k", a);
    EXPECT_EQ(bus.find("/k", a, EventTiming::BEFORE), -1);
    EXPECT_EQ(bus.find("/k", a, EventTiming::AFTER), -1);
    EXPECT_EQ(bus.find("/unknown", a), -1);
    bus.unsubscribe("/unknown", a); // no effect, no error

    EXPECT_FALSE(bus.registerEvent("/k"));
    // With a gone the AFTER order is c, b, so b is at 1. A repeated registration that cleared the
    // list would give -1.
    EXPECT_EQ(bus.find("/k", b), 1); // observers kept
    EXPECT_TRUE(bus.unregister("/k"));
    EXPECT_FALSE(bus.unregister("/k"));
}

TEST(EventServiceTest, ErrorMessages) {
    EventService bus;
    auto obs = makeObserver([](const Payload&) {});
    struct Case {
        // The call is wrapped so that it throws inside the try block of the loop and not while the
        // table is being built.
        std::function<void()> call;
        std::string message;
    };
    bus.registerEvent("/k");
    std::vector<Case> cases = {
        {[&] { bus.subscribe("/nope", obs); }, "You must register event '/nope' first."},
        {[&] { bus.subscribe("/k", obs, "later"); },
         "Invalid timing value: 'later'. Must be 'BEFORE' or 'AFTER'."},
        {[&] { bus.subscribe("/k", obs, std::nullopt); },
         "Timing must be EventTiming.BEFORE or EventTiming.AFTER."},
        {[&] {
             bus.trigger("/k", {{"timing", "soon"}});
         },
         "Invalid timing value: 'soon'. Must be 'BEFORE' or 'AFTER'."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << "expected: " << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A timing that is not a string at all is also reported as a ValueError.
    EXPECT_THROW(bus.trigger("/k", {{"timing", 5}}), ValueError);
}

TEST(EventServiceTest, ObserverExceptionReachesTheFiringCode) {
    EventService bus;
    bus.registerEvent("/k");
    bus.subscribe("/k", makeObserver([](const Payload&) { throw RuntimeError("boom"); }));
    // The bus does not swallow what an observer throws, so code that fires an event must be ready
    // for it.
    EXPECT_THROW(bus.trigger("/k"), RuntimeError);
}

TEST(EventServiceTest, ObserversWriteIntoSharedDictionaries) {
    EventService bus;
    bus.registerEvent("/k");
    bus.subscribe("/k", makeObserver([](const Payload& p) {
                      // The payload is const, but the dictionary inside it is shared with the
                      // caller, so the new entry shows up in policy.
                      p.at("argPolicy").asDict().set("extra", true);
                  }));
    auto policy = makeDict();
    bus.trigger("/k", {{"argPolicy", Value(policy)}});
    EXPECT_TRUE(policy->get("extra").asBool());
}

TEST(EventServiceTest, NestedFiringAndSubscribingFromAnObserver) {
    EventService bus;
    bus.registerEvent("/outer");
    bus.registerEvent("/inner");
    int inner = 0;
    auto innerObs = makeObserver([&](const Payload&) { ++inner; });
    // Subscribes and fires on the bus while it is still dispatching "/outer". If the bus held a
    // non-recursive lock during observer calls, this would hang.
    bus.subscribe("/outer", makeObserver([&](const Payload&) {
                      bus.subscribe("/inner", innerObs);
                      bus.trigger("/inner");
                  }));
    bus.trigger("/outer");
    bus.trigger("/outer");
    // The second "/outer" subscribes innerObs again, which adds nothing, so the count is 1 + 1. A
    // duplicate entry would make it 1 + 2 = 3.
    EXPECT_EQ(inner, 2);
}

TEST(EventServiceTest, ConcurrentFiringAndSubscribing) {
    EventService bus;
    bus.registerEvent("/k");
    std::atomic<int> count{0};
    auto counter = makeObserver([&](const Payload&) { ++count; });
    bus.subscribe("/k", counter);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // One thread keeps changing the observer list while the other three fire, so each
                // dispatch may meet a list being edited.
                if (t == 0) {
                    auto tmp = makeObserver([](const Payload&) {});
                    bus.subscribe("/k", tmp);
                    bus.unsubscribe("/k", tmp);
                } else {
                    bus.trigger("/k");
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // The counter stays subscribed throughout, so no firing may miss it: three threads with 500
    // firings each give 1500.
    EXPECT_EQ(count.load(), 3 * 500);
}

// An owner of an interceptable operation, the way the feature manager keeps its factories.
struct Owner {
    int factor = 3;
    // The object is passed as an explicit first argument. The names listed at the end let
    // observers look up "x" in the context, and the one called "self" is what they receive as
    // sender.
    ReplaceableOp<int(Owner*, int)> scale{
        "Owner.scale", [](Owner* self, int x) { return self->factor * x; }, {"self", "x"}};
};

TEST(EventServiceTest, AttachLetsObserversSkipOrReplaceTheCall) {
    EventService bus;
    bus.registerEvent("/op");
    Owner owner;
    bus.attach("/op", owner.scale);
    EXPECT_EQ(owner.scale(&owner, 2), 6); // no observers: the function's own result

    Value sender;
    int64_t seenX = 0;
    // Runs after the function, when "return" already holds its result. For x = 2 that is 3 * 2 =
    // 6, and the observer raises it to 106, which the caller then gets.
    auto after = makeObserver([&](const Payload& p) {
        sender = p.at("sender");
        auto& ctx = p.at("context").asDict();
        seenX = ctx.at("x").asInt();
        EXPECT_EQ(ctx.at("event").asString(), "/op");
        // The list counts self as well as x.
        EXPECT_EQ(ctx.at("args").asList().size(), 2u);
        ctx.set("return", ctx.at("return").asInt() + 100);
    });
    bus.subscribe("/op", after);
    EXPECT_EQ(owner.scale(&owner, 2), 106);
    EXPECT_EQ(seenX, 2);
    // The payload stores an Owner*, so objectAs yields a pointer to that pointer. The check has to
    // stop the test before the next line dereferences it.
    ASSERT_NE(sender.objectAs<Owner*>(), nullptr);
    EXPECT_EQ(*sender.objectAs<Owner*>(), &owner);
    // freeOp is attached to the same key below and names no parameters, so this observer would
    // fail to find "x" there.
    bus.unsubscribe("/op", after);

    bool called = false;
    Owner spy;
    ReplaceableOp<int(int)> freeOp{"compute", [&](int x) {
                                       called = true;
                                       return x;
                                   }};
    bus.attach("/op", freeOp);
    auto before = makeObserver([&](const Payload& p) {
        EXPECT_TRUE(p.at("sender").isNull()); // a free function has no sender
        // Setting "return" in the BEFORE phase replaces the call: the caller gets 42 and the
        // function body never runs.
        p.at("context").asDict().set("return", 42);
    });
    bus.subscribe("/op", before, EventTiming::BEFORE);
    EXPECT_EQ(freeOp(1), 42);
    EXPECT_FALSE(called);
}

TEST(EventServiceTest, AttachRefusesWildcardAndUnknownKeys) {
    EventService bus;
    ReplaceableOp<int(int)> op{"f", [](int x) { return x; }};
    try {
        bus.attach("*", op);
        // FAIL leaves the test at once, so the second half is not tried if the first attach is
        // accepted.
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "* attach is not supported.");
    }
    try {
        bus.attach("/nope", op);
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "Event '/nope' is not registered yet!");
    }
}

TEST(EventServiceTest, LayersOriginalAndDetach) {
    EventService bus;
    bus.registerEvent("/inner");
    bus.registerEvent("/outer");
    ReplaceableOp<int(int)> op{"f", [](int x) { return x; }};
    std::vector<std::string> order;
    bus.subscribe("/inner", makeObserver([&](const Payload&) { order.push_back("inner"); }),
                  EventTiming::BEFORE);
    bus.subscribe("/outer", makeObserver([&](const Payload&) { order.push_back("outer"); }),
                  EventTiming::BEFORE);
    bus.attach("/inner", op);
    // Each attach wraps what is already there. The layer added last is outermost, and its BEFORE
    // observers run first.
    bus.attach("/outer", op);
    EXPECT_EQ(op(7), 7);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(bus.original(op)(5), 5);

    // Layers are removed by key, so the inner one can go while the outer one stays in place.
    bus.detach("/inner", op);
    EXPECT_EQ(op.chainKeys(), (std::vector<std::string>{"/outer"}));
    order.clear();
    op(1);
    EXPECT_EQ(order, (std::vector<std::string>{"outer"}));

    // The error depends on what is left: a RuntimeError while other layers remain, and a TypeError
    // further down once the operation has none.
    try {
        bus.detach("/inner", op);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Event '/inner' is not attached to 'f'.");
    }
    bus.detach("/outer", op);
    try {
        bus.detach("/outer", op);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "'f' is not an attached function.");
    }
}

TEST(EventServiceTest, EventsCompareByKeyAndCatalogueRegistersAllButWildcard) {
    EXPECT_EQ(Event("/a"), Event("/a"));
    EXPECT_FALSE(Event("/a") == Event("/b"));
    EXPECT_EQ(std::hash<Event>()(Event("/a")), std::hash<std::string>()("/a"));

    EventService bus;
    // The last argument excludes entries by member name, not by key. Below, "shareLinkCreate"
    // keeps "/share/link/create" out.
    registerEventClass(bus, PWKEvent::catalogue(), {"all"});
    EXPECT_TRUE(bus.isRegistered("/share/link/create"));
    EXPECT_TRUE(bus.isRegistered("/error/occur"));
    EXPECT_TRUE(bus.isRegistered("/webrtc/transfer/complete"));
    // Counts every catalogue member, excluded or not, so it has to change whenever an event is
    // added or removed.
    EXPECT_EQ(PWKEvent::catalogue().members.size(), 40u);

    EventService partial;
    registerEventClass(partial, PWKEvent::catalogue(), {"all", "shareLinkCreate"});
    EXPECT_FALSE(partial.isRegistered("/share/link/create"));
    EXPECT_TRUE(partial.isRegistered("/tunnel/start"));
}

} // namespace
} // namespace pwk
