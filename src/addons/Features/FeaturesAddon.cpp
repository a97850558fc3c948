/*
 * Connects the command line to the feature manager and the receipt service through event
 * observers. The load step runs once and subscribes them; registration observers then add options
 * and commands to the parser, and store observers act on the parsed arguments. Account commands
 * run against the manager and leave an exit code in the policy dict, while share options become a
 * ShareValues record and, when there is somebody to notify, a ReceiptRun. Both the account and the
 * share observer listen to the same event, so each checks the command name itself. Results travel
 * back through dicts carried by the payload, not through return values.
 */
#include "addons/Features/FeaturesAddon.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "addons/API/APIServer.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Features/ReceiptRun.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Features"); }

// Keeps "absent" apart from "empty": a missing or non-string value gives nullopt, while "" comes
// back as an empty string. The receipt options depend on this, since "" means the option was given
// without a value.
std::optional<std::string> optionalText(const Dict& args, std::string_view key) {
    Value v = args.get(key);
    if (v.isString()) return v.asString();
    return std::nullopt;
}

void registerGlobalOption(const Payload& p) {
    ArgumentParser* parser = parserFromPayload(p);
    if (!parser) return;
    parser->addSwitch({"--enable-reporting"}, "enableReporting",
                      addonText("Enable error reporting to Parcelwick server for exception "
                                "diagnostics"));
}

// Acts only when the parsed switch is truthy. The last argument of setenv is 1, so a SENTRY_DSN
// already in the environment is replaced.
void applyReportingSwitch(const Payload& p) {
    Value args = p.get("args");
    if (!args.isDict() || !args.asDict().get("enableReporting").truthy()) return;
    // Into the environment only: the endpoint is never written to ".secret" or shown.
    ::setenv("SENTRY_DSN", serviceReportingDsn().c_str(), 1);
    getLogger("addons.Features", publicVersion(), true);
}

// "web" with the windowed form, else "cli".
std::string defaultLoginMode() {
    // peek() may give null, so the pointer is tested first; without settings the mode falls back
    // to "cli".
    SettingsGetter* settings = SettingsGetter::peek();
    return settings && settings->hasGUISupport() ? "web" : "cli";
}

void addLoginOptions(ArgumentParser& parser, const std::string& emailHelp) {
    parser.addValue({"--email"}, "email", "", emailHelp);
    std::string mode = defaultLoginMode();
    // The computed mode is used twice, in the help text and as the option's default value, so the
    // two can't disagree. The choices are set through the returned reference.
    Option& option = parser.addValue(
        {"--mode"}, "mode", "",
        "Login mode: 'web' for browser-based auth, 'cli' for command-line auth (default: " +
            mode + ")",
        Value(mode));
    option.choices = {Choice{"web", "web"}, Choice{"cli", "cli"}};
}

void registerCommands(const Payload& p) {
    Value registry = p.get("commandRegistry");
    if (!parserFromPayload(p) || !registry.isDict()) return;
    // The registry Value shares its dict with the payload, so entries set here are seen by whoever
    // raised the event. Each entry pairs the help text with a setup function that gets the
    // command's own parser.
    auto command = [&](const std::string& name, const std::string& help, CommandSetup setup) {
        registry.asDict().set(name, Value(Dict{{"help", help},
                                               {"setupFunction", Value::object(setup)}}));
    };
    command("login", addonText("Login to Parcelwick account"), [](ArgumentParser& parser) {
        addLoginOptions(parser,
                        "Email address for login (optional - will prompt if not provided)");
    });
    command("register", addonText("Register/Login to Parcelwick account (alias for login)"),
            [](ArgumentParser& parser) {
                addLoginOptions(
                    parser, "Email address for register (optional - will prompt if not provided)");
            });
    // These commands take no options, but the entry still carries a setup function, so every
    // command registered here has the same shape.
    command("logout", addonText("Logout and clear credentials"), [](ArgumentParser&) {});
    command("status", addonText("Show authentication status"), [](ArgumentParser&) {});
}

// Runs an account command and reports its outcome as an exit code in argPolicy. For any other
// command, or none, it returns before touching the policy, which leaves the share path unaffected.
void runAccountCommand(const Payload& p) {
    Value argsValue = p.get("args");
    Value policy = p.get("argPolicy");
    if (!argsValue.isDict() || !policy.isDict()) return;
    const Dict& args = argsValue.asDict();
    auto command = optionalText(args, "command");
    if (!command ||
        (*command != "login" && *command != "register" && *command != "logout" &&
         *command != "status"))
        return;
    // Starts as failure, so only a branch that completes can turn the code into 0.
    int code = 1;
    try {
        FeatureManager& manager = FeatureManager::getInstance();
        if (*command == "login" || *command == "register") {
            auto email = optionalText(args, "email");
            // An empty --email counts as not given, so the manager receives nullopt instead of an
            // empty address.
            if (email && email->empty()) email.reset();
            code = manager.login(email, optionalText(args, "mode").value_or(defaultLoginMode()))
                       ? 0
                       : 1;
        } else if (*command == "logout") {
            code = manager.logout() ? 0 : 1;
        } else {
            manager.getStatus();
            code = 0;
        }
    } catch (const UserInterrupt&) {
        // Must stand before the std::exception handler, which could otherwise swallow the
        // interrupt and turn it into exit code 1. When it passes through, no exit code is stored.
        throw;
    } catch (const std::exception& e) {
        sendException(logger(), e);
        code = 1;
    }
    policy.asDict().set("exitCode", code);
}

void registerShareOptions(const Payload& p) {
    ArgumentParser* parser = parserFromPayload(p);
    if (!parser) return;
    parser
        ->addValue({"--alias"}, "alias", "ALIAS",
                   addonText("Use custom alias as UID for sharing link (e.g., --alias cool "
                             "creates link with 'cool' as UID)"))
        .type = [](const std::string& word) {
        // The alias is a path segment of the link: "." and ".." would make it the server's
        // root (or above it).
        if (word == "." || word == "..")
            throw ArgumentTypeError(formatAddonText("'{alias}' cannot be a link's identifier",
                                                    fmt::arg("alias", word)));
        return Value(word);
    };
    // The Value("") is what the option yields when it is named without a value; leaving the option
    // out is a different case, and storeShareOptions tells the two apart.
    parser->addOptionalValue(
        {"--receipt"}, "receipt", "EMAIL[,EMAIL...]", Value(""),
        addonText("Email a download receipt when a download completes: to your account's "
                  "address without a value, else to the given comma-separated addresses"));
    parser->addOptionalValue(
        {"--receipt-confirm"}, "receiptConfirm", "MESSAGE", Value(""),
        addonText("After the download, ask the recipient to confirm receipt in a dialog (a "
                  "default message without a value); the reply goes to the --receipt addresses "
                  "or to your account's address"));
}

// The account's e-mail address, looked up only when an option needs it.
std::optional<std::string> accountEmail() {
    // A failed lookup is treated like having no account: the error is only logged at debug level
    // and the caller gets nullopt, which it turns into a message for the user.
    try {
        if (auto user = FeatureManager::getInstance().user()) return user->email();
    } catch (const std::exception& e) {
        logger().debug("No account address: {}", e.what());
    }
    return std::nullopt;
}

// Turns the parsed options into the manager's share values and, if there are notice addresses, a
// new ReceiptRun. The old state is cleared before the command is checked, so an account command
// also ends an earlier run. A command that is absent is handled like "share".
void storeShareOptions(const Payload& p) {
    Value argsValue = p.get("args");
    Value policyValue = p.get("argPolicy");
    if (!argsValue.isDict()) return;
    // Takes the shared pointer itself, not a copy of the dict, because the run keeps it and must
    // see later changes to the same record.
    DictPtr args = std::get<DictPtr>(argsValue.storage());
    FeatureManager& manager = FeatureManager::getInstance();
    // Every run starts clean: nothing of an earlier share in this process carries over.
    manager.setShareValues({});
    ReceiptService::getInstance().finish();
    auto command = optionalText(*args, "command");
    if (command && *command != "share") return;

    FeatureManager::ShareValues values;
    values.uidAlias = optionalText(*args, "alias");
    values.upload = optionalText(*args, "upload");
    // Fills the gap in the shared record only when the entry is missing or otherwise not truthy,
    // so a value that was given is kept.
    if (!args->get("recipientOTPAPIBase").truthy())
        args->set("recipientOTPAPIBase", apiServer() + "/api");

    auto receipt = optionalText(*args, "receipt");
    auto receiptConfirm = optionalText(*args, "receiptConfirm");
    ReceiptPlan plan;
    std::optional<std::string> ownAddress;
    bool ownAddressLooked = false;
    // Looks the account address up at most once per call and remembers a failed lookup too, hence
    // the separate flag: an empty optional alone couldn't tell "not looked up" from "none known".
    auto own = [&]() -> const std::optional<std::string>& {
        if (!ownAddressLooked) ownAddress = accountEmail();
        ownAddressLooked = true;
        return ownAddress;
    };
    // The addresses are always given with --receipt, also for --receipt-confirm (whose value
    // is its message).
    auto refuse = [&](const std::string& option) {
        // Every use returns straight after this, before setShareValues and replace, so a refused
        // run keeps the cleared values and has no receipts. The caller learns of it through
        // exitCode 1.
        flushPrint(formatAddonText("Error: {option} without addresses sends to your account's "
                                   "e-mail address, and none is known. Run 'pwk login', or give "
                                   "the addresses: --receipt=EMAIL[,EMAIL...]",
                                   fmt::arg("option", option)));
        if (policyValue.isDict()) policyValue.asDict().set("exitCode", 1);
    };
    std::vector<std::string> receiptEmails;
    if (receipt) {
        if (receipt->empty()) {
            // Here own() is tested as an optional: it fails when no address is known, and the
            // dereference on the following line relies on that test.
            if (!own()) return refuse("--receipt");
            receiptEmails = {*own()};
        } else {
            receiptEmails = splitReceiptAddresses(*receipt);
            if (receiptEmails.empty())
                flushPrint(formatAddonText("Warning: --receipt={value} leaves no address; no "
                                           "receipt notice is sent for it",
                                           fmt::arg("value", *receipt)));
        }
    }
    // With --receipt=A --receipt-confirm the reply goes to A; with --receipt-confirm alone it goes
    // to the account's address. The option's own value is used only as the message, and an empty
    // one selects the default text.
    if (receiptConfirm) {
        plan.confirmMessage =
            receiptConfirm->empty()
                ? addonText("The sender has requested a download receipt. Do you want to send a "
                            "receipt?")
                : *receiptConfirm;
        if (!receiptEmails.empty()) {
            plan.confirmEmails = receiptEmails;
        } else {
            if (!own()) return refuse("--receipt-confirm");
            plan.confirmEmails = {*own()};
        }
        values.receiptConfirmMessage = plan.confirmMessage;
    }
    plan.language = I18nManager::getInstance().getLanguage();
    // Asking for a confirmation also implies a plain notice. With only --receipt-confirm,
    // noticeEmails becomes the account address taken from confirmEmails; with --receipt=A,B it is
    // A and B whether or not a confirmation is asked for; with neither option both lists stay
    // empty and no run is created.
    plan.noticeEmails =
        (plan.confirmMessage && receiptEmails.empty()) ? plan.confirmEmails : receiptEmails;
    manager.setShareValues(values);
    if (!plan.noticeEmails.empty())
        ReceiptService::getInstance().replace(std::make_unique<ReceiptRun>(plan, args));
}

} // namespace

void loadFeaturesAddon() {
    static std::once_flag once;
    // Guards against double loading: a second pass would subscribe further observers, and commands
    // or receipts would then be handled twice.
    std::call_once(once, [] {
        // Precedes the subscriptions, so the service values are settled before any observer
        // registered below can use them.
        settleServiceValues();
        EventService& events = EventService::getInstance();
        registerEventClass(events, FeatureEvent::catalogue());
        FeatureManager::getInstance().attachClassHooks(events);
        HookEventSerializer::registerExtractorPrefix("/feature/class/", [](const Payload& p) {
            return extractTypeValues(p, "context");
        });

        // Static storage keeps the observers alive after this lambda returns, for the rest of the
        // process.
        static ObserverPtr globalOption = makeObserver(registerGlobalOption);
        static ObserverPtr reporting = makeObserver(applyReportingSwitch);
        static ObserverPtr shareOptions = makeObserver(registerShareOptions);
        static ObserverPtr commands = makeObserver(registerCommands);
        static ObserverPtr account = makeObserver(runAccountCommand);
        static ObserverPtr store = makeObserver(storeShareOptions);
        // Ends the current run at shutdown, which sends its queued notices before the process goes
        // away.
        static ObserverPtr shutdown =
            makeObserver([](const Payload&) { ReceiptService::getInstance().finish(); });
        PWKEvent::cliArgumentsGlobalOptionsRegister.subscribe(globalOption);
        PWKEvent::cliArgumentsGlobalOptionsStore.subscribe(reporting);
        PWKEvent::cliArgumentsShareOptionsRegister.subscribe(shareOptions);
        PWKEvent::cliArgumentsCommandsRegister.subscribe(commands);
        // The account commands first, then the share's alias and receipts.
        PWKEvent::cliArgumentsStore.subscribe(account);
        PWKEvent::cliArgumentsStore.subscribe(store);
        PWKEvent::applicationShutdown.subscribe(shutdown);
    });
}

AddonDescriptor featuresAddon() {
    // Giving the lambda the declared function type first means the object is stored as
    // CreateFeatureManagerFn and not as the lambda's own unnamed type.
    CreateFeatureManagerFn create = [](SettingsGetter& settings) {
        return createFeatureManager(settings);
    };
    return AddonDescriptor{
        .name = "Features",
        .required = {"API"},
        .init = {},
        .load = loadFeaturesAddon,
        .objects = {{"createFeatureManager", Value::object(create, "CreateFeatureManagerFn")}},
    };
}

} // namespace pwk
