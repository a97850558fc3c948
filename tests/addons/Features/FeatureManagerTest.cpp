// The feature manager against the service stand-in: the account record, the service settings,
// the compatibility check, and the four class factories with their create events.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addons/API/APIServer.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Features/EnhancedTunnelRunner.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Features/FeaturesAddon.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Kernel.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/Kernel/Logging.h"
#include "bases/Progress/UIDGenerator.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Settings/Settings.h"
#include "support/ClosedServicePort.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using test::ScopedEnv;
using test::ServiceStandin;

// The addon's events and hooks, as its load step sets them up (once per process).
FeatureManager& loadedManager() {
    // A function-local static is initialised once, on the first call, and concurrent callers wait
    // for it, so whichever test runs first loads the addon and the others reuse it. The
    // environment is set before the loads, so code that reads it while loading already finds those
    // values.
    static bool loaded = [] {
        test::setClosedServiceEnv();
        loadKernel();
        registerCryptoBackends();
        loadFeaturesAddon();
        return true;
    }();
    (void)loaded;
    return FeatureManager::getInstance();
}

// Points SERVER at the stand-in for one test and gives the manager a fresh record.
struct ServiceScope {
    explicit ServiceScope(ServiceStandin& service, std::shared_ptr<User> user = nullptr)
        : env("FILESHARE_TEST", service.base()) {
        settleAPIServer();
        // A marker in place of the real values: a test can then tell a value the manager replaced
        // from one it left alone.
        for (auto which : {Replaceable::SUPPORT_URL, Replaceable::COPYRIGHT,
                           Replaceable::DOWNLOAD_NOTE, Replaceable::STATIC_SERVER})
            replaceValue(which, "original");
        loadedManager().resetForTest(std::move(user));
    }
    // The body runs before env is destroyed, so the record is dropped while FILESHARE_TEST still
    // has the test's value, and no account leaks into the next test through the singleton.
    ~ServiceScope() { loadedManager().resetForTest(); }
    ScopedEnv env;
};

// Counts the deliveries of userResolved while it lives. The observer is a member, so it exists
// before the constructor body subscribes it. It captures this, so it must be unsubscribed before
// the object goes.
struct ResolvedEvents {
    ResolvedEvents() { FeatureEvent::userResolved.subscribe(observer); }
    ~ResolvedEvents() { FeatureEvent::userResolved.unsubscribe(observer); }
    // Atomic because the event may be delivered on any of the threads that call user().
    std::atomic<int> count{0};
    ObserverPtr observer = makeObserver([this](const Payload& p) {
        EXPECT_TRUE(p.contains("serialNumber") && p.contains("user") &&
                    p.contains("settingsGetter"));
        ++count;
    });
};

TEST(FeatureManagerAccount, ConcurrentFirstAccessesLoadTheAccountOnce) {
    ServiceStandin service;
    service.control("POST", "user", Dict{{"serialNumber", "S1"}, {"user", "ann"},
                                         {"email", "ann@x.test"}});
    // The 0.3 s delay keeps the first lookup open while the other threads arrive, which is the
    // race under test. With "times" at 1, the lookup after refreshUserData() is no longer scripted
    // and gets the account posted above.
    service.script({{"path", "/api/user/S1"}, {"delay", 0.3}, {"times", 1},
                    {"json", Dict{{"result", true}, {"user", "ann"}, {"email", "ann@x.test"}}}});
    ServiceScope scope(service, std::make_shared<User>("S1", std::nullopt, std::nullopt));
    ResolvedEvents events;
    FeatureManager& manager = loadedManager();

    // Sized before the threads start and never resized: each thread writes only its own slot, so
    // no lock is needed, and the joins come before the first read.
    std::vector<std::shared_ptr<const UserBase>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = manager.user(); });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(service.count("/api/user/S1"), 1);
    EXPECT_EQ(service.count("/static/client/Logo.png"), 0); // STATIC_SERVER is not the stand-in
    EXPECT_EQ(events.count.load(), 1);
    for (const auto& u : seen) {
        ASSERT_TRUE(u);
        // The same object, not just equal values: every caller shares the one loaded record.
        EXPECT_EQ(u.get(), seen[0].get());
        EXPECT_EQ(u->name(), std::optional<std::string>("ann"));
        EXPECT_EQ(u->email(), std::optional<std::string>("ann@x.test"));
    }
    EXPECT_EQ(seen[0]->updateURL(), service.base() + "/download/S1/0/");
    // Loaded once: later reads ask nothing; a refresh asks again and fires again.
    manager.user();
    EXPECT_EQ(service.count("/api/user/S1"), 1);
    // The refresh and the read after it cost one request together: the count goes from 1 to 2, not
    // to 3.
    manager.refreshUserData();
    manager.user();
    EXPECT_EQ(service.count("/api/user/S1"), 2);
    EXPECT_EQ(events.count.load(), 2);
}

TEST(FeatureManagerAccount, WithoutAnAccountNothingIsAskedYetTheServiceValuesApply) {
    ServiceStandin service;
    ServiceScope scope(service);
    ResolvedEvents events;
    auto user = loadedManager().user();
    ASSERT_TRUE(user);
    // Without an account the serial number is an empty string, while name and e-mail are absent.
    EXPECT_EQ(user->serialNumber(), "");
    EXPECT_EQ(user->name(), std::nullopt);
    EXPECT_EQ(user->email(), std::nullopt);
    // The event fires even though there was no account to look up.
    EXPECT_EQ(events.count.load(), 1);
    // The map has an entry for each path asked, so an empty one rules out the logo and the version
    // document as well as the account.
    EXPECT_TRUE(service.control("GET", "counts").asDict().at("counts").asDict().empty());
    EXPECT_EQ(replaceableValue(Replaceable::SUPPORT_URL),
              std::string(PUBLIC_SERVICE_URL) + "/support/");
    EXPECT_NE(replaceableValue(Replaceable::COPYRIGHT), "original");
    EXPECT_EQ(replaceableValue(Replaceable::DOWNLOAD_NOTE),
              "<div class=\"border-button\"><p style=\"font-size: 14px; margin-top: 10px; "
              "line-height: 1.2;\"><span data-i18n=\"Download:downloadFooter.message\">PS: "
              "Wishing you a great day! Download your free file sharing app at</span> <a "
              "href=\"https://parcelwick.example/\" target=\"_blank\" "
              "data-i18n=\"Download:downloadFooter.linkText\">Parcelwick</a><span "
              "data-i18n=\"Common:period\">.</span></p></div>");
    EXPECT_EQ(replaceableValue(Replaceable::STATIC_SERVER), "original");
}

TEST(FeatureManagerAccount, FailedLookupsLeaveTheRecordAndNeverEscape) {
    struct Case {
        const char* name;
        Dict script; // for /api/user/S2
    };
    // One case for each layer that can fail: a refusal in a valid reply, an HTTP error, a broken
    // connection and a body that cannot be decoded.
    const Case cases[] = {
        {"result false", Dict{{"json", Dict{{"result", false}, {"message", "no such user"}}}}},
        {"status 500", Dict{{"status", 500}}},
        {"dropped connection", Dict{{"reset", true}}},
        {"not JSON", Dict{{"body", "<html>"}}},
    };
    for (const auto& c : cases) {
        ServiceStandin service;
        // The case is const, so the path is added to a copy. No "times" is given, so a repeated
        // request would meet the same failure.
        Dict script = c.script;
        script.set("path", "/api/user/S2");
        service.script(script);
        // Starting with a name and an e-mail lets the test tell a record left alone from one that
        // was cleared.
        ServiceScope scope(service, std::make_shared<User>("S2", "kept", "kept@x.test"));
        ::testing::internal::CaptureStdout();
        auto user = loadedManager().user();
        std::string shown = ::testing::internal::GetCapturedStdout();
        // Reported to the user with the service's reason and what to do.
        EXPECT_NE(shown.find("Please report this issue and serial number to us by email."),
                  std::string::npos)
            << c.name << ": " << shown;
        // Only this case has a reason worded by the service, so only here can its text be looked
        // for.
        if (std::string(c.name) == "result false") {
            EXPECT_NE(shown.find("no such user"), std::string::npos) << shown;
        }
        EXPECT_EQ(user->name(), std::optional<std::string>("kept")) << c.name;
        EXPECT_EQ(user->email(), std::optional<std::string>("kept@x.test")) << c.name;
        // Exactly one request: a failed lookup is not tried again within the same call.
        EXPECT_EQ(service.count("/api/user/S2"), 1) << c.name;
    }
}

TEST(FeatureManagerAccount, ALookupThatNeverAnswersEndsAtItsLimit) {
    ServiceStandin service;
    service.script({{"path", "/api/user/S4"}, {"hold", true}});
    ServiceScope scope(service, std::make_shared<User>("S4", std::nullopt, std::nullopt));
    ResolvedEvents events;
    // Without a limit this would wait for the service for ever.
    auto user = loadedManager().user();
    EXPECT_EQ(user->name(), std::nullopt);
    // A lookup that ran out of time still ends in the event, so its observers are not left
    // waiting.
    EXPECT_EQ(events.count.load(), 1);
    service.control("POST", "release", Dict{{"path", "/api/user/S4"}});
}

TEST(FeatureManagerAccount, StaticServerMovesOnlyOnALogoAnsweredInTime) {
    struct Case {
        const char* name;
        Dict script;
        bool moves;
    };
    const Case cases[] = {
        {"200", Dict{}, true},
        {"404", Dict{{"status", 404}}, false},
        {"after 4 s", Dict{{"delay", 4}}, false},
    };
    for (const auto& c : cases) {
        ServiceStandin service;
        if (!c.script.empty()) {
            Dict script = c.script;
            script.set("path", "/static/client/Logo.png");
            service.script(script);
        }
        ScopedEnv staticServer("STATIC_SERVER", service.base());
        settleServiceValues();
        ServiceScope scope(service, std::make_shared<User>("S3", std::nullopt, std::nullopt));
        loadedManager().user();
        // One request in each case, so neither an error nor a late answer leads to a second try.
        EXPECT_EQ(service.count("/static/client/Logo.png"), 1) << c.name;
        EXPECT_EQ(replaceableValue(Replaceable::STATIC_SERVER),
                  c.moves ? service.base() : std::string("original"))
            << c.name;
    }
    ScopedEnv none("STATIC_SERVER", std::nullopt);
    settleServiceValues();
}

TEST(FeatureManagerAccount, SignedRequestsNeedALogin) {
    ServiceStandin service;
    ServiceScope scope(service);
    // Caught by hand rather than with EXPECT_THROW, because the message is what the user reads and
    // is compared word for word.
    try {
        loadedManager().getDeviceAPIHandler();
        FAIL() << "a device handler without a login";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "You need to use this feature after login. (Please run pwk login)");
    }
    // The refusal comes before any request is sent.
    EXPECT_TRUE(service.control("GET", "counts").asDict().at("counts").asDict().empty());
}

TEST(FeatureManagerCompatibility, EveryFailureCountsAsCompatible) {
    // On any failure both version fields fall back to this value, so the result reads as a service
    // of the same version.
    const std::string current = publicVersion();
    struct Case {
        const char* name;
        Dict script; // for /version; empty: the stand-in's own document
        CompatibilityResult expected;
    };
    // Only a complete document can refuse: a minimum of 98.0.0 is above this program's version.
    // Without a minimum the reply is dropped as a whole, so its 99.0.0 does not show up in
    // serviceVersion either.
    const Case cases[] = {
        {"current enough", Dict{}, {true, "1.0.0", "0.1.0"}},
        {"too old", Dict{{"json", Dict{{"version", "99.0.0"}, {"minimum", "98.0.0"}}}},
         {false, "99.0.0", "98.0.0"}},
        {"no minimum", Dict{{"json", Dict{{"version", "99.0.0"}}}}, {true, current, current}},
        {"not JSON", Dict{{"body", "down for maintenance"}}, {true, current, current}},
        {"status 500", Dict{{"status", 500}}, {true, current, current}},
    };
    for (const auto& c : cases) {
        ServiceStandin service;
        if (!c.script.empty()) {
            Dict script = c.script;
            script.set("path", "/version");
            service.script(script);
        }
        ServiceScope scope(service);
        CompatibilityResult r = loadedManager().checkCompatibility();
        EXPECT_EQ(r.compatible, c.expected.compatible) << c.name;
        EXPECT_EQ(r.serviceVersion, c.expected.serviceVersion) << c.name;
        EXPECT_EQ(r.minimumVersion, c.expected.minimumVersion) << c.name;
    }
    // A refused connection.
    ScopedEnv closed("FILESHARE_TEST", test::closedServiceURL());
    // No ServiceScope is used here, so the changed variable has to be settled by hand before the
    // check.
    settleAPIServer();
    CompatibilityResult r = loadedManager().checkCompatibility();
    EXPECT_TRUE(r.compatible);
    EXPECT_EQ(r.serviceVersion, current);
}

TEST(FeatureManagerCompatibility, TheVersionDocumentIsAskedOncePerHour) {
    ServiceStandin service;
    ServiceScope scope(service);
    loadedManager().checkCompatibility();
    loadedManager().checkCompatibility();
    EXPECT_EQ(service.count("/version"), 1);
}

// One class-create event's deliveries.
struct CreateEvents {
    // Subscribes to both timings of one event, which is held by reference and must outlive this
    // object. Both observers capture this, so the destructor takes them off again.
    explicit CreateEvents(const Event& e) : event(e) {
        event.subscribe(before, EventTiming::BEFORE);
        event.subscribe(after, EventTiming::AFTER);
    }
    ~CreateEvents() {
        event.unsubscribe(before);
        event.unsubscribe(after);
    }
    const Event& event;
    std::vector<std::string> order;
    std::function<void(Dict&)> replace; // run AFTER on the context
    ObserverPtr before = makeObserver([this](const Payload& p) {
        order.push_back("BEFORE");
        // Before the class is made the context has no "return" entry, or an empty one; get() gives
        // an empty Value for either.
        EXPECT_EQ(p.get("context").asDict().get("return"), Value()) << "no result yet";
    });
    ObserverPtr after = makeObserver([this](const Payload& p) {
        order.push_back("AFTER");
        // The payload wraps the pointer itself, so objectAs() gives a pointer to that pointer. It
        // is tested before it is followed.
        const auto* sender = p.get("sender").objectAs<FeatureManager*>();
        EXPECT_TRUE(sender && *sender == &FeatureManager::getInstance());
        // The context is changed in place: the factory method reads "return" from it after this
        // delivery, which is how an observer swaps the result.
        if (replace) replace(p.get("context").asDict());
    });
};

// Adds nothing to its base; the test only needs an object it can recognise by its address.
class MarkerExtension : public DownloadHandler::Extension {};

TEST(FeatureManagerHooks, EachFactoryFiresItsKeyAndTakesAReplacedResult) {
    FeatureManager& manager = loadedManager();
    {
        // Each block has its own observers, so order holds the deliveries of that block's factory
        // only.
        CreateEvents events(FeatureEvent::downloadHandlerClassCreate);
        auto marker = std::make_shared<MarkerExtension>();
        events.replace = [&](Dict& context) {
            EXPECT_TRUE(context.contains("handlerClass"));
            // Copied, not referenced: the set() below replaces the entry this value lives in. The
            // new factory also captures it by value, because it runs after this observer has
            // returned.
            auto given = *context.at("return").objectAs<DownloadHandlerFactory>();
            context.set("return", Value::object(DownloadHandlerFactory(
                                      [given, marker](Server& s) {
                                          auto h = given(s);
                                          h->addExtension(marker);
                                          return h;
                                      })));
        };
        DownloadHandlerFactory factory = manager.getDownloadHandlerClass({});
        // Checked before the factory is called: the events belong to asking for the class, not to
        // making a handler.
        EXPECT_EQ(events.order, (std::vector<std::string>{"BEFORE", "AFTER"}));
        Server server(nullptr, "u", "d", "127.0.0.1", 0, {}, {}, std::nullopt);
        auto handler = factory(server);
        // The addon's own extension first, the observer's last (it runs first).
        ASSERT_EQ(handler->extensions().size(), 2u);
        EXPECT_EQ(handler->extensions()[1], marker);
    }
    {
        CreateEvents events(FeatureEvent::uidGeneratorClassCreate);
        UIDGeneratorFactory factory = manager.getUIDGeneratorClass({});
        EXPECT_EQ(events.order, (std::vector<std::string>{"BEFORE", "AFTER"}));
        // The usual length, as no alias is set at this point.
        EXPECT_EQ(factory()->generate().size(), UIDGenerator::UID_LEN);
    }
    {
        CreateEvents events(FeatureEvent::tunnelRunnerClassCreate);
        bool called = false;
        // A null runner will do, since this part only checks that the given factory is called.
        TunnelRunnerFactory given = [&](std::optional<std::int64_t>,
                                        const std::optional<ProxyConfig>&) {
            called = true;
            return std::unique_ptr<TunnelRunner>();
        };
        manager.getTunnelRunnerClass(given)(std::nullopt, std::nullopt);
        EXPECT_TRUE(called); // the given factory makes the runner the addon's runner wraps
        // Compared before the next getTunnelRunnerClass() call, which fires a second pair.
        EXPECT_EQ(events.order, (std::vector<std::string>{"BEFORE", "AFTER"}));
        // The size 5 goes through the addon's factory and must come back from fileSize() of the
        // wrapping runner.
        auto runner = manager.getTunnelRunnerClass(defaultTunnelRunnerFactory())(5, std::nullopt);
        ASSERT_TRUE(dynamic_cast<EnhancedTunnelRunner*>(runner.get()));
        EXPECT_EQ(runner->fileSize(), 5);
    }
}

TEST(FeatureManagerHooks, ForcedRelayRefusesOffersWithItsReason) {
    FeatureManager& manager = loadedManager();
    CreateEvents events(FeatureEvent::webrtcManagerClassCreate);
    bool baseMade = false;
    WebRTCManagerFactory base = [&](const WebRTCManagerCallbacks&) {
        baseMade = true;
        return std::make_unique<WebRTCManagerBase>();
    };
    manager.getWebRTCManagerClass(base, false)(WebRTCManagerCallbacks{});
    EXPECT_TRUE(baseMade);
    baseMade = false;
    // With relay forced the base factory is not called at all; the addon supplies a manager of its
    // own whose createOffer() throws.
    auto refusing = manager.getWebRTCManagerClass(base, true)(WebRTCManagerCallbacks{});
    EXPECT_FALSE(baseMade);
    try {
        refusing->createOffer(WebRTCOfferRequest{});
        FAIL() << "an offer under --force-relay";
    } catch (const WebRTCDisabledError& e) {
        EXPECT_EQ(e.reason, "WebRTC connections are disabled by server policy (--force-relay). "
                            "Please use HTTP download mode.");
    }
    // One pair for each of the two getWebRTCManagerClass() calls: the event fires whether relay is
    // forced or not.
    EXPECT_EQ(events.order, (std::vector<std::string>{"BEFORE", "AFTER", "BEFORE", "AFTER"}));
}

TEST(FeatureManagerHooks, TheAliasIsTheIdentifierUnlessTheShareUploads) {
    FeatureManager& manager = loadedManager();
    struct Case {
        std::optional<std::string> alias;
        std::optional<std::string> upload;
        std::optional<std::string> identifier; // absent: a generated one
    };
    // The alias is percent-encoded byte by byte: a space gives %20, a slash %2F, and the two UTF-8
    // bytes of the accented letter %C3%A9, while "~" stays. An empty alias counts as none, and
    // with an upload time set "a b" is ignored.
    const Case cases[] = {
        {"a b", std::nullopt, "a%20b"},
        {"x/y", std::nullopt, "x%2Fy"},
        {"caf\xc3\xa9~", std::nullopt, "caf%C3%A9~"},
        {"", std::nullopt, std::nullopt},
        {"a b", "6 hours", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Set before the class is asked for, and replaced as a whole in each turn, so no alias or
        // upload time carries over from the case before.
        manager.setShareValues({c.alias, c.upload, std::nullopt});
        std::string uid = manager.getUIDGeneratorClass({})()->generate();
        if (c.identifier)
            EXPECT_EQ(uid, *c.identifier);
        else
            EXPECT_EQ(uid.size(), UIDGenerator::UID_LEN) << c.alias.value_or("(none)");
    }
    // The values live in the singleton, so they are cleared here; otherwise a later test could get
    // an alias where it expects a generated identifier.
    manager.setShareValues({});
}

TEST(FeatureManagerHooks, TheHookChannelGetsOnlyTheContext) {
    // Called for its effect: the load sets up the addon's hooks, which the serializer needs for
    // this event.
    loadedManager();
    auto context = makeDict(Dict{{"handlerClass", Value::object(DownloadHandlerFactory())},
                                 {"event", "/feature/class/downloadhandler/create"}});
    // The payload has two entries, sender and context. The manager means nothing outside this
    // process, so the message data must keep one of them, the context.
    Dict message = HookEventSerializer::serialize(
        "/feature/class/downloadhandler/create",
        Payload{{"sender", Value::object(&FeatureManager::getInstance())},
                {"context", Value(context)}});
    const Dict& data = message.at("data").asDict();
    EXPECT_EQ(data.size(), 1u);
    EXPECT_TRUE(data.contains("context"));
}

} // namespace
} // namespace pwk
