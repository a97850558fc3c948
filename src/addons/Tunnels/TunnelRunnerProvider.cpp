/*
 * Loads the tunnel entries from a JSON file, creating it with defaults when absent, and picks the
 * tunnel for a share. getTunnelRunnerClass() wraps a runner factory so that each new runner asks
 * chooseTunnel(), which combines the saved preference with what getAvailableTunnels() finds
 * usable. Entries are held in memory from construction on, while settings are read from the file
 * each time. The command-line hooks offer the available keys and save the selected one through
 * setPreferredTunnel().
 */
#include "addons/Tunnels/TunnelRunnerProvider.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "addons/Tunnels/ExternalTunnelRunner.h"
#include "addons/Tunnels/StaticURLTunnelClient.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/CLIParser.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& logger() { return getLogger("addons.Tunnels"); }

// The field names must match what getAvailableTunnels() and ExternalTunnelClient read; the timeout
// is in seconds. An enabled entry is still passed over while its program is not installed.
OrderedJson programEntry(const char* name, const char* binary, std::vector<std::string> args,
                         const char* pattern) {
    OrderedJson e = OrderedJson::object();
    e["name"] = name;
    e["binary"] = binary;
    e["args"] = args;
    e["url_pattern"] = pattern;
    e["timeout"] = 30;
    e["enabled"] = true;
    return e;
}

OrderedJson defaultConfig() {
    OrderedJson tunnels = OrderedJson::object();
    tunnels["cloudflare"] = programEntry("Cloudflare Tunnel", "cloudflared",
                                         {"tunnel", "--url", "http://127.0.0.1:{port}"},
                                         "https://[^\\s]+\\.trycloudflare\\.com");
    OrderedJson fixed = OrderedJson::object();
    fixed["name"] = "Cloudflare Fixed Domain";
    fixed["url"] = "https://share.example.com";
    // Off by default, so the sample address is not picked as a real tunnel.
    fixed["enabled"] = false;
    fixed["_comment"] =
        "Example of fixed URL tunnel, just specify the URL. Enable and set your own domain.";
    tunnels["cloudflare-fixed"] = fixed;
    tunnels["ngrok"] = programEntry("ngrok", "ngrok", {"http", "{port}", "--log", "stdout"},
                                    "https://[^\\s]+\\.ngrok[^\\s]*");
    tunnels["localtunnel"] =
        programEntry("LocalTunnel", "lt", {"--port", "{port}"}, "https://[^\\s]+\\.loca\\.lt");
    tunnels["loophole"] = programEntry("loophole", "loophole", {"http", "{port}"},
                                       "https://[^\\s]+\\.loophole\\.site");
    tunnels["devtunnel"] = programEntry("Dev Tunnel", "devtunnel", {"host", "-p", "{port}"},
                                        "https://[^\\s]+\\.devtunnels\\.ms");
    tunnels["bore"] =
        programEntry("bore", "bore", {"local", "{port}", "--to", "bore.pub"}, "bore\\.pub:\\d+");
    OrderedJson settings = OrderedJson::object();
    settings["preferred_tunnel"] = "cloudflare";
    // The closing "default" sends a share to the built-in runner when none of the programs before
    // it is available.
    settings["fallback_order"] = {"cloudflare", "ngrok", "localtunnel", "loophole",
                                  "devtunnel",  "bore",  "default"};
    OrderedJson root = OrderedJson::object();
    root["tunnels"] = tunnels;
    root["settings"] = settings;
    return root;
}

std::string readFile(const fs::path& path) { return readStoredFile(path, StoredFile::TUNNELS); }

// The file's own layout: two-space indent, ASCII with \u escapes, no final newline.
void writeFile(const fs::path& path, const OrderedJson& json) {
    // Made before the file is opened, because opening empties it; a failure to produce the text
    // then leaves the old content in place.
    std::string text = dumpJson(json, JSON_INDENT2_ASCII);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("Cannot write " + path.string());
    out << text;
    // Pushes buffered text out now, so that a full disk is caught by the test below and not lost
    // when the stream closes.
    out.flush();
    if (!out) throw OSError("Cannot write " + path.string());
}

// Throws on malformed JSON, so callers need a try block. The ordered type keeps the keys in file
// order when the document is written again.
OrderedJson parseFile(const fs::path& path) { return OrderedJson::parse(readFile(path)); }

// Only a real JSON true counts: a missing key or the string "true" leaves the entry disabled.
bool isEnabled(const Dict& entry) {
    Value v = entry.get("enabled");
    return v.isBool() && v.asBool();
}

std::string textOf(const Dict& entry, std::string_view key) {
    Value v = entry.get(key);
    return v.isString() ? v.asString() : std::string();
}

} // namespace

// Built on first use and kept; the same text that writeFile() stores for a new file.
const std::string& defaultTunnelsConfigText() {
    static const std::string text = dumpJson(defaultConfig(), JSON_INDENT2_ASCII);
    return text;
}

// Problems with the file are logged, not thrown, and leave the provider without entries, so shares
// use the built-in runner. A missing file is created at the given path, or in the home storage
// directory when no path was given.
TunnelRunnerProvider::TunnelRunnerProvider(std::optional<fs::path> configPath,
                                           const StorageLocator* locator) {
    const StorageLocator& loc = locator ? *locator : StorageLocator::getInstance();
    try {
        configPath_ = configPath
                          ? *configPath
                          : loc.findConfig(TUNNELS_CONFIG_FILE, StorageLocator::Location::CURRENT);
        std::error_code ec;
        if (!fs::exists(configPath_, ec)) {
            try {
                if (!configPath)
                    configPath_ =
                        loc.ensureStorageDir(StorageLocator::Location::HOME) / TUNNELS_CONFIG_FILE;
                writeFile(configPath_, defaultConfig());
                logger().info("Created default tunnel configuration: {}", configPath_.string());
            } catch (const std::exception& e) {
                logger().warning("Failed to write default tunnel configuration: {}", e.what());
                // An empty path marks that there is no file: settings() then returns nothing and
                // setPreferredTunnel() refuses to save.
                configPath_.clear();
                return;
            }
        }
        // A file just created is read back as well, so defaults and user files go through the same
        // parsing.
        OrderedJson root = parseFile(configPath_);
        if (root.is_object() && root.contains("tunnels") && root["tunnels"].is_object()) {
            Value tunnels = fromOrderedJson(root["tunnels"]);
            tunnelConfigs_ = tunnels.asDict();
        }
    } catch (const std::exception& e) {
        logger().error("Failed to load tunnel configs: {}", e.what());
        // The path is kept here, unlike after a failed write, so settings() still tries the file
        // on each call.
        tunnelConfigs_ = Dict();
    }
}

// Lists the keys of enabled entries that look usable. An entry with a URL is judged by that alone
// and its "binary" is not looked up. Programs are searched for on each call, so one installed
// later is noticed without a new provider.
std::vector<std::string> TunnelRunnerProvider::getAvailableTunnels(bool includeDefault) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : tunnelConfigs_) {
        if (!value.isDict()) continue;
        const Dict& entry = value.asDict();
        if (!isEnabled(entry)) continue;
        std::string url = textOf(entry, "url");
        if (!url.empty()) {
            if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
                url.find("{port}") != std::string::npos)
                out.push_back(key);
            continue;
        }
        std::string binary = textOf(entry, "binary");
        if (!binary.empty() && !findExecutable(binary)) continue;
        out.push_back(key);
    }
    // Added for the command-line choices; chooseTunnel() leaves it out because it treats "default"
    // on its own.
    if (includeDefault) out.push_back("default");
    return out;
}

// Does not test whether the entry is enabled or usable; that is left to getAvailableTunnels().
std::optional<Dict> TunnelRunnerProvider::getTunnelConfig(const std::string& key) const {
    const Value* v = tunnelConfigs_.find(key);
    if (!v || !v->isDict()) return std::nullopt;
    return v->asDict();
}

// Reads the file on each call, so a preference saved by setPreferredTunnel() counts for the next
// choice. An unreadable file gives empty settings.
Dict TunnelRunnerProvider::settings() const {
    if (configPath_.empty()) return {};
    try {
        OrderedJson root = parseFile(configPath_);
        if (root.is_object() && root.contains("settings") && root["settings"].is_object())
            return fromOrderedJson(root["settings"]).asDict();
    } catch (const std::exception& e) {
        logger().debug("Cannot read tunnel settings: {}", e.what());
    }
    return {};
}

// An absent result means the built-in runner. With "cloudflare" preferred but not installed and
// "ngrok" installed, the default order gives "ngrok". If the order runs out without reaching
// "default", the first available tunnel is taken.
std::optional<std::string> TunnelRunnerProvider::chooseTunnel() const {
    Dict s = settings();
    Value preferred = s.get("preferred_tunnel");
    std::string key = preferred.isString() ? preferred.asString() : "default";
    if (key == "default") return std::nullopt;
    auto available = getAvailableTunnels();
    auto isAvailable = [&](const std::string& k) {
        return std::find(available.begin(), available.end(), k) != available.end();
    };
    if (isAvailable(key)) return key;
    Value order = s.get("fallback_order");
    if (order.isList()) {
        for (const Value& v : order.asList()) {
            if (!v.isString()) continue;
            // Ends the search, so names after "default" in the list are not considered.
            if (v.asString() == "default") return std::nullopt;
            if (isAvailable(v.asString())) return v.asString();
        }
    }
    if (!available.empty()) return available.front();
    return std::nullopt;
}

TunnelRunnerFactory TunnelRunnerProvider::getTunnelRunnerClass(TunnelRunnerFactory base) {
    // A provider not owned by a shared_ptr hands the runners a copy of itself.
    std::shared_ptr<const TunnelRunnerProvider> self = weak_from_this().lock();
    // The returned factory can outlive this object, so it has to hold shared ownership of a
    // provider.
    if (!self) self = std::make_shared<TunnelRunnerProvider>(*this);
    return [base = std::move(base),
            self](std::optional<std::int64_t> fileSize,
                  std::optional<ProxyConfig> proxyConfig) -> std::unique_ptr<TunnelRunner> {
        // The base factory runs for every runner, giving each one a base of its own to fall back
        // on.
        return std::make_unique<ExternalTunnelRunner>(fileSize, proxyConfig,
                                                      base(fileSize, proxyConfig), self);
    };
}

void TunnelRunnerProvider::registerCLIArguments(const Payload& payload) {
    ArgumentParser* parser = parserFromPayload(payload);
    if (!parser) return;
    // The choices are fixed at this moment; a tunnel that is disabled or lacks its program is not
    // offered.
    auto choices = getAvailableTunnels(true);
    std::string joined;
    for (std::size_t i = 0; i < choices.size(); ++i)
        joined += (i ? ", " : "") + choices[i];
    std::string help =
        replaceAll(addonText("Set preferred tunnel for future runs. Available: {tunnels}"),
                   "{tunnels}", joined);
    Option& option = parser->addValue({"--preferred-tunnel"}, "preferredTunnel", "", help);
    for (const auto& c : choices)
        option.choices.push_back(Choice{c, c});
}

// A missing or empty option leaves the file untouched. An error from saving passes through to the
// caller.
void TunnelRunnerProvider::handlePreferredTunnelSetting(const Payload& payload) {
    Value args = payload.get("args");
    if (!args.isDict()) return;
    Value wanted = args.asDict().get("preferredTunnel");
    if (!wanted.isString() || wanted.asString().empty()) return;
    setPreferredTunnel(wanted.asString());
}

// Works on a fresh read of the whole document, so entries and other settings survive the rewrite.
// The key is not compared with the known tunnels; chooseTunnel() deals with one that is
// unavailable. Runners that already exist keep their choice.
void TunnelRunnerProvider::setPreferredTunnel(const std::string& key) {
    try {
        if (configPath_.empty()) throw OSError("No tunnel configuration file");
        OrderedJson root = parseFile(configPath_);
        if (!root.is_object()) throw ValueError("Invalid tunnel configuration");
        // Without this, a "settings" value of another type would make the assignment below throw.
        if (!root.contains("settings") || !root["settings"].is_object())
            root["settings"] = OrderedJson::object();
        root["settings"]["preferred_tunnel"] = key;
        writeFile(configPath_, root);
        logger().info("Preferred tunnel set to {} in {}", key, configPath_.string());
    } catch (const std::exception& e) {
        logger().error("Failed to save preferred tunnel: {}", e.what());
        // Logged here and passed on, so the caller learns that the preference was not saved.
        throw;
    }
}

std::shared_ptr<TunnelRunnerProvider>
createTunnelRunnerProvider(std::optional<fs::path> configPath) {
    // Shared ownership lets getTunnelRunnerClass() hand out this very provider instead of a copy.
    return std::make_shared<TunnelRunnerProvider>(std::move(configPath));
}

} // namespace pwk
