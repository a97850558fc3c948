#include "Core/ShareDriver.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Core/ShareLinkOutputs.h"
#include "Core/Shutdown.h"
#include "Core/VFSDriver.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Tunnels/TunnelsAddon.h"
#include "addons/Upload/UploadProcessor.h"
#include "bases/Auth/RecipientAuth.h"
#include "bases/CLI/Arguments.h"
#include "bases/FileSystems/ExcludeFilter.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Progress/Progress.h"
#include "bases/Progress/UIDGenerator.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Tor/TorProxy.h"
#include "bases/Tunnel/TunnelRunner.h"
#include "bases/Utils/Clipboard.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Size.h"
#include "bases/WebRTC/WebRTCManagerFactory.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("Core.ShareDriver"); }

bool isLocalPath(const std::string& path) { return path != "-" && path.rfind("vfs://", 0) != 0; }

bool isFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) && !ec;
}

std::string withThousands(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// Shows how far the scan of a folder or a list of paths has come while its size is worked out.
class ScanFolderProgressReporter : public SourceReaderProgressReporter {
public:
    static constexpr const char* LABEL =
        N_("Scanning folder. Calculating size may take some time...");

    // Absent for standard input and for anything that is not a folder or a list of paths.
    static std::shared_ptr<ScanFolderProgressReporter> create(const Value& path) {
        if (path.isList()) return std::make_shared<ScanFolderProgressReporter>();
        if (!path.isString()) return nullptr;
        const std::string& p = path.asString();
        if (p == "-" || !isLocalPath(p) || !isFolder(p)) return nullptr;
        return std::make_shared<ScanFolderProgressReporter>();
    }

    ScanFolderProgressReporter() {
        try {
            useBar_ = SettingsGetter::getInstance().isCLIMode();
        } catch (const std::exception&) {
            useBar_ = false;
        }
    }

    void start(const std::string&, std::optional<std::int64_t>, const std::string&) override {
        started_ = true;
        count_ = 0;
        if (useBar_) {
            ProgressOptions options;
            options.useBar = true;
            options.description = _("Scanning folder");
            options.leave = false;
            options.sizeFormatter = [](double n) {
                return withThousands(static_cast<std::int64_t>(n));
            };
            options.loggerCallback = [](const std::string&) {};
            progress_ = std::make_unique<Progress>(options);
        } else {
            flushPrint(_(LABEL));
        }
    }

    void advance(std::int64_t amount, std::optional<std::int64_t> processedBytes) override {
        if (!started_) return;
        count_ += amount;
        if (!progress_) return;
        std::string extra;
        if (processedBytes && *processedBytes > 0)
            extra = formatTranslation(
                "Scanned {size}",
                fmt::arg("size", formatSize(static_cast<double>(*processedBytes))));
        progress_->update(count_, false, extra);
    }

    void finish() override {
        if (!started_) return;
        started_ = false;
        if (progress_) progress_->finishBar(false);
        progress_.reset();
    }

private:
    bool useBar_ = false;
    bool started_ = false;
    std::int64_t count_ = 0;
    std::unique_ptr<Progress> progress_;
};

// The link observer: invite page, QR code and JSON file, each only when its option is set.
void onShareLinkCreate(const Arguments& args, const Payload& p) {
    std::string link = p.get("link").isString() ? p.get("link").asString() : std::string();
    if (args.flag("invite")) {
        flushPrint(_("Opening invite page in browser..."));
        try {
            SettingsGetter::getInstance().getFeatureManager()->invite(link);
        } catch (const std::exception& e) {
            logger().debug("Invite failed: {}", e.what());
        }
    }
    if (args.has("qr")) outputShareQRCode(link, args.get("qr"));
    if (auto json = args.str("json"); json && !json->empty()) {
        ShareJsonFields fields;
        fields.file = p.get("filePath");
        const SourceReader* reader = nullptr;
        if (const auto* r = p.get("reader").objectAs<std::shared_ptr<SourceReader>>())
            reader = r->get();
        fields.contentName = reader ? reader->contentName() : contentNameOfPath(fields.file);
        if (p.get("fileSize").isInt()) fields.fileSize = p.get("fileSize").asInt();
        fields.serverUpload = p.get("upload").truthy();
        if (p.get("tunnelType").isString()) fields.tunnelType = p.get("tunnelType").asString();
        fields.link = link;
        fields.e2ee = p.get("e2ee").truthy();
        if (const auto* auth =
                p.get("recipientAuth").objectAs<std::shared_ptr<const RecipientAuth>>()) {
            if (*auth && (*auth)->requiresPickup()) fields.pickupCode = (*auth)->pickupCode;
            fields.pubkeyEnabled = *auth && (*auth)->requiresPubkey();
        }
        try {
            if (auto user = SettingsGetter::getInstance().getFeatureManager()->user()) {
                fields.user = user->name();
                fields.email = user->email();
                fields.serialNumber = user->serialNumber();
            }
        } catch (const std::exception& e) {
            logger().debug("No account for the JSON file: {}", e.what());
        }
        outputShareJson(*json, fields);
    }
}

// Leaves the link observer subscribed only for the length of one share, so a process that runs
// several shares does not rewrite earlier shares' outputs with later links.
class ScopedSubscription {
public:
    ScopedSubscription(const Event& event, ObserverPtr observer)
        : event_(event), observer_(std::move(observer)) {
        event_.subscribe(observer_);
    }
    ~ScopedSubscription() {
        try {
            event_.unsubscribe(observer_);
        } catch (...) {
        }
    }
    ScopedSubscription(const ScopedSubscription&) = delete;
    ScopedSubscription& operator=(const ScopedSubscription&) = delete;

private:
    const Event& event_;
    ObserverPtr observer_;
};

// A file the program may not read would be shared anyway and fail every download: refuse it
// before any tunnel opens. Returns the paths' first unreadable file and why.
// The message for the first shared path that cannot be read: a file that does not open, a
// folder whose entries cannot be listed.
std::optional<std::string> unreadablePath(const Value& file) {
    std::vector<std::string> paths;
    if (file.isString()) paths.push_back(file.asString());
    if (file.isList())
        for (const auto& item : file.asList())
            if (item.isString()) paths.push_back(item.asString());
    for (const auto& p : paths) {
        std::error_code ec;
        if (!isLocalPath(p)) continue;
        if (std::filesystem::is_directory(p, ec)) {
            DIR* dir = ::opendir(p.c_str());
            if (!dir) {
                std::string reason = std::strerror(errno);
                if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
                return formatTranslation("Cannot read the folder {path}: {reason}",
                                         fmt::arg("path", p), fmt::arg("reason", reason));
            }
            ::closedir(dir);
            continue;
        }
        if (!std::filesystem::is_regular_file(p, ec)) continue;
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return formatTranslation("Error: Cannot read {path}: {reason}", fmt::arg("path", p),
                                     fmt::arg("reason", std::strerror(errno)));
        ::close(fd);
    }
    return std::nullopt;
}

int reportInterrupt() {
    flushPrint(exitLineText());
    PWKEvent::applicationInterrupted.trigger({{"reason", "user-interrupt"}});
    return 0;
}

// The feature addon's manager, whose class hooks extend the share's classes; null without it.
std::shared_ptr<FeatureManager> featureManager() {
    SettingsGetter* settings = SettingsGetter::peek();
    if (!settings || !settings->hasFeaturesSupport()) return nullptr;
    return std::dynamic_pointer_cast<FeatureManager>(settings->getFeatureManager());
}

TunnelRunnerFactory tunnelRunnerFactory(SettingsGetter& settings) {
    TunnelRunnerFactory factory = defaultTunnelRunnerFactory();
    if (auto features = featureManager()) factory = features->getTunnelRunnerClass(factory);
    if (!settings.hasTunnelsSupport()) return factory;
    try {
        auto object =
            settings.addonsManager().getAddonObject("Tunnels", "createTunnelRunnerFactory");
        if (object) {
            if (const auto* wrap = object->objectAs<WrapTunnelRunnerFactoryFn>())
                factory = (*wrap)(factory);
        }
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger().debug("Tunnel configuration failed: {}", e.what());
        sendException(logger(), _("Unable to create tunnel by your tunnel configuration."));
    }
    return factory;
}

// The reader of what the user gave: a file, standard input, a folder or a list of paths.
std::shared_ptr<SourceReader> buildShareReader(Arguments& args, const Value& file) {
    SourceReader::BuildOptions options;
    if (auto name = args.str("fileName")) options.fileName = *name;
    if (auto exclude = args.str("exclude"); exclude && !exclude->empty())
        options.excludeFilter = std::make_shared<const ExcludeFilter>(*exclude);
    options.progressReporter = ScanFolderProgressReporter::create(file);
    options.stdinCache = args.strOr("stdinCache", "on") != "off";
    SourceReader::BuildPath path;
    if (file.isList()) {
        std::vector<std::string> paths;
        for (const auto& item : file.asList())
            paths.push_back(item.asString());
        path = paths;
    } else {
        path = file.asString();
    }
    return SourceReader::build(path, options);
}

// A proxy that proves to be Tor turns relayed transfer on (and says so); a failed check
// leaves the options as they are.
bool torProxyForcesRelay(Arguments& args, const std::optional<ProxyConfig>& proxyConfig) {
    if (!proxyConfig) return false;
    try {
        if (!verifyTorProxy(*proxyConfig, true)) return false;
        args.set("forceRelay", true);
        logger().info("Tor proxy detected at {}:{}; --force-relay is now on", proxyConfig->host,
                      proxyConfig->port);
        flushPrint(_("🧅 Tor Privacy Mode Active"));
        return true;
    } catch (const RuntimeError& e) {
        logger().debug("{}", e.what());
        return false;
    }
}

// What preparing the source hands on: the shared paths, their reader and how to carry them.
struct ShareSource {
    Value file;
    std::shared_ptr<SourceReader> reader;
    std::optional<std::int64_t> size;
    bool e2ee = false;
    bool torEnabled = false;
    bool forceRelay = false;
    WebRTCManagerFactory webRTCFactory;
};

// What the upload-or-serve stage hands on. The runner holds the tunnel open while it lives, so
// this outlives the server and is outlived by the source.
struct ShareTransport {
    std::optional<UploadProcessor> upload;
    std::string uid;
    int port = 0;
    TunnelRunnerFactory factory;
    std::unique_ptr<TunnelRunner> runner;
    std::string tunnelType;
    std::string domain;
    std::string link;
};

// The server and the announcement it serves under; gone before the tunnel closes.
struct ShareServing {
    std::shared_ptr<const RecipientAuth> recipientAuth;
    std::unique_ptr<Server> server;
    Payload payload;
};

// Owns the refusals before any work, the reader and its size, and the encryption and Tor
// choices. Returns the exit code when the share ends here.
std::optional<int> prepareShareSource(Arguments& args,
                                      const std::optional<ProxyConfig>& proxyConfig,
                                      SettingsGetter& settings, ShareSource& source) {
    if (args.has("upload") && !settings.hasUploadSupport()) {
        flushPrint(_("Error: Upload functionality requires Upload addon (addons/Upload)"));
        return 1;
    }
    if (args.flag("vfs")) return processVFS(args);
    if (!settings.isCLIMode())
        flushPrint(
            _("If a firewall notification appears, please allow the application to connect.\n"));

    source.file = args.get("file");
    const Value& file = source.file;
    if (auto refused = unreadablePath(file)) {
        flushPrint(*refused);
        return 1;
    }
    if (file.isString() && isLocalPath(file.asString()) && isFolder(file.asString()))
        flushPrint(
            _("📁 Sharing folder as ZIP - please keep folder contents unchanged during transfer\n"));

    source.reader = buildShareReader(args, file);
    if (auto s = source.reader->size()) source.size = static_cast<std::int64_t>(*s);

    source.e2ee = args.flag("e2ee");
    if (source.e2ee) flushPrint(_("🔐 End-to-end encryption enabled\n"));

    source.torEnabled = torProxyForcesRelay(args, proxyConfig);
    source.forceRelay = source.torEnabled || args.flag("forceRelay");
    // Chosen before the tunnel: the first look at the WebRTC stack loads its plugins, which may
    // take seconds on a fresh profile.
    source.webRTCFactory = chooseWebRTCManagerFactory(source.torEnabled, source.forceRelay);
    return std::nullopt;
}

// Owns the upload driver's run, the identifier, the port and the tunnel up to its link.
// Returns the exit code when the share ends here.
std::optional<int> startUploadOrTunnel(Arguments& args,
                                       const std::optional<ProxyConfig>& proxyConfig,
                                       SettingsGetter& settings, const ShareSource& source,
                                       ShareTransport& transport) {
    // An upload finished, paused, refused or failed ends the share before any identifier,
    // port or tunnel exists.
    // Otherwise it is a pull upload (perhaps a failed push's fallback) that this share carries.
    auto& upload = transport.upload;
    if (args.has("upload")) {
        upload =
            processUpload(args, source.reader, proxyConfig,
                          UploadDriverServices::standard(generateUid, determineAuthentication));
        if (upload->isDone()) return *upload->exitCode;
    }

    transport.uid = upload && upload->uid ? *upload->uid : generateUid();
    std::optional<int> wantedPort;
    if (auto p = args.integer("port")) wantedPort = static_cast<int>(*p);
    try {
        transport.port = getAvailablePort(wantedPort);
    } catch (const OSError&) {
        if (!wantedPort) throw;
        throw PlainError(
            formatTranslation("Port {port} is already in use", fmt::arg("port", *wantedPort)));
    }

    transport.factory = tunnelRunnerFactory(settings);
    auto& runner = transport.runner;
    runner = transport.factory(source.size, proxyConfig);
    transport.tunnelType = runner->getTunnelType();
    const std::string& tunnelType = transport.tunnelType;
    if (tunnelType != "default")
        flushPrint(
            formatTranslation("Using tunnel: {tunnelType}", fmt::arg("tunnelType", tunnelType)));
    if (auto proxyInfo = runner->getProxyInfo())
        flushPrint(formatTranslation("Establishing tunnel connection via proxy {proxyInfo}...\n",
                                     fmt::arg("proxyInfo", *proxyInfo)));
    else
        flushPrint(_("Establishing tunnel connection...\n"));

    auto [domain, tunnelLink] = runner->start(transport.port);
    transport.domain = domain;
    transport.link = tunnelLink + transport.uid;
    return std::nullopt;
}

// The recipient checks for the share, from its options.
std::shared_ptr<const RecipientAuth> shareRecipientAuth(const Arguments& args) {
    std::optional<std::string> otpRequest, otpVerify;
    if (auto base = args.str("recipientOTPAPIBase"); base && !base->empty()) {
        otpRequest = *base + "/otp/email/request/";
        otpVerify = *base + "/otp/email/verify/";
    }
    return std::make_shared<const RecipientAuth>(RecipientAuth::create(
        args.str("recipientAuth"), args.str("recipientPublicKey"), args.str("pickupCode"),
        args.str("recipientEmail"), otpRequest, otpVerify));
}

// Owns the link and its outputs: the server built on the tunnel's port, the link announced (a
// plain share only) and the password and pickup prompts. Returns the exit code when the share
// ends here.
std::optional<int> announceShareLink(Arguments& args, SettingsGetter& settings, ShareSource& source,
                                     ShareTransport& transport, ShareServing& serving) {
    const std::string& link = transport.link;
    const std::string& uid = transport.uid;
    auto& upload = transport.upload;
    serving.recipientAuth = shareRecipientAuth(args);
    const auto& recipientAuth = serving.recipientAuth;

    auto [authUser, authPassword] = determineAuthentication(args);
    // The server binds its port before the link is printed, so the link answers from the
    // moment anyone can read it.
    ServerConfig config;
    config.maxDownloads = args.integer("maxDownloads").value_or(0);
    config.timeout = args.integer("timeout").value_or(0);
    config.authUser = authUser;
    config.authPassword = authPassword;
    config.defaultWebRTC = !source.forceRelay;
    config.e2eeEnabled = source.e2ee;
    config.torEnabled = source.torEnabled;
    config.recipientAuth = recipientAuth;

    // A pull upload tells the service the link and serves its fetch; no link is announced
    // before the upload is over.
    DownloadHandlerFactory handlerFactory;
    if (upload) {
        try {
            handlerFactory = upload->getDownloadHandlerClass(link, uid);
        } catch (const RuntimeError& e) {
            flushPrint(formatTranslation("Upload failed: {error}", fmt::arg("error", e.what())));
            sendException(logger(), e.what());
            return 1;
        }
        if (upload->isDone()) return *upload->exitCode;
    }
    if (auto features = featureManager()) {
        handlerFactory = features->getDownloadHandlerClass(handlerFactory);
        source.webRTCFactory =
            features->getWebRTCManagerClass(source.webRTCFactory, source.forceRelay);
    }
    serving.server = createServer(source.reader, static_cast<std::uint16_t>(transport.port), uid,
                                  transport.domain, handlerFactory, source.webRTCFactory, config);
    serving.server->setStaticRoot(settings.staticRoot());
    serving.payload = Payload{{"link", link},
                              {"filePath", source.file},
                              {"fileSize", source.size ? Value(*source.size) : Value()},
                              {"tunnelType", transport.tunnelType},
                              {"e2ee", source.e2ee},
                              {"reader", Value::object(source.reader, "SourceReader")},
                              {"recipientAuth", Value::object(recipientAuth, "RecipientAuth")},
                              {"upload", args.get("upload")}};
    if (!upload) {
        flushPrint(
            _("Please share the link below with the person you'd like to share the file with."));
        flushPrint(link + "\n");
        copy2Clipboard(link);
        PWKEvent::shareLinkCreate.trigger(serving.payload);
        flushPrint(
            _("Please keep the application running so the recipient can download the file."));
        flushPrint(settings.isCLIMode() ? _("Press Ctrl+C to terminate the program when done.\n")
                                        : std::string());
    }

    if (authPassword)
        flushPrint(formatTranslation("Authentication enabled - Username: {authUser}\n",
                                     fmt::arg("authUser", authUser.value_or(""))));
    if (recipientAuth->requiresPickup())
        flushPrint(formatTranslation("Pickup code: {code}\n",
                                     fmt::arg("code", recipientAuth->pickupCode.value_or(""))));
    return std::nullopt;
}

// Owns the wait while the server serves and what follows its stop: for a pull upload, the
// uploaded link announced. Returns the share's exit code.
int waitAndShutDown(ShareTransport& transport, ShareServing& serving) {
    auto& upload = transport.upload;
    auto& server = serving.server;
    // Ctrl+C reaches the request loop through the server's own async-safe flag.
    auto interruptHandle = Interrupt::onInterrupt([] { Server::requestInterrupt(); });
    if (!upload) {
        server->start();
        Interrupt::throwIfRequested();
        return 0;
    }
    try {
        server->start();
    } catch (const ServerFailure&) {
        // The service reported an error, which the handler has shown already.
        Interrupt::throwIfRequested();
        return 1;
    }
    Interrupt::throwIfRequested();
    std::optional<std::string> uploaded = upload->publish();
    if (!uploaded) {
        sendException(logger(), _("Unable to get uploaded link"));
        return 1;
    }
    serving.payload.set("link", *uploaded);
    PWKEvent::shareLinkCreate.trigger(serving.payload);
    return 0;
}

// One share in its stages; the state lives here so that on any exit the server goes first,
// then the tunnel, then the upload and the reader.
int runShare(Arguments& args, const std::optional<ProxyConfig>& proxyConfig) {
    auto& settings = SettingsGetter::getInstance();
    ShareSource source;
    if (auto exit = prepareShareSource(args, proxyConfig, settings, source)) return *exit;
    ShareTransport transport;
    if (auto exit = startUploadOrTunnel(args, proxyConfig, settings, source, transport))
        return *exit;
    ShareServing serving;
    if (auto exit = announceShareLink(args, settings, source, transport, serving)) return *exit;
    return waitAndShutDown(transport, serving);
}

} // namespace

std::pair<std::optional<std::string>, std::optional<std::string>>
determineAuthentication(const Arguments& args) {
    std::optional<std::string> password = args.str("authPassword");
    if (!password || password->empty()) {
        password = getEnvRaw("PWK_AUTH_PASSWORD");
        if (password && password->empty()) password.reset();
    }
    std::optional<std::string> user;
    if (password) user = args.str("authUser");
    return {user, password};
}

std::string generateUid() {
    if (auto features = featureManager()) {
        UIDGeneratorFactory makeGenerator = features->getUIDGeneratorClass({});
        if (makeGenerator) return makeGenerator()->generate();
    }
    return UIDGenerator().generate();
}

int processSharing(Arguments& args, const std::optional<ProxyConfig>& proxyConfig) {
    if (!args.has("file")) {
        flushPrint(_("Error: Please select a file or folder to share"));
        return 1;
    }
    Arguments bound = args;
    ScopedSubscription linkObserver(
        PWKEvent::shareLinkCreate,
        makeObserver([bound](const Payload& p) { onShareLinkCreate(bound, p); }));
    try {
        return runShare(args, proxyConfig);
    } catch (const UserInterrupt&) {
        return reportInterrupt();
    }
}

} // namespace pwk
