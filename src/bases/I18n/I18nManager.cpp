/*
 * Chooses the interface language, remembers it in a JSON config file and translates messages
 * through catalogues loaded on demand. initialize() sets the paths and the starting language; each
 * later lookup goes through catalog(), which caches one catalogue per language and domain, and
 * falls back to the caller's own text when there is no translation. The mutex guards the current
 * language and the cache, while file work happens outside it. DummyI18nManager offers the same
 * calls without catalogues, and the free functions at the end forward to the shared instance.
 */
#include "bases/I18n/I18nManager.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "bases/I18n/MoCatalog.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/JsonNlohmann.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& log = getLogger("bases.I18n.I18nManager");
    return log;
}

// Resolving the empty domain first lets it share a cache entry with MESSAGES_DOMAIN given by name.
std::string domainOrDefault(std::string_view domain) {
    return domain.empty() ? std::string(MESSAGES_DOMAIN) : std::string(domain);
}

OrderedJson defaultConfig() {
    OrderedJson config = OrderedJson::object();
    config["language"] = DEFAULT_LANGUAGE;
    config["auto_detect"] = true;
    config["supported_languages"] = supportedLanguages();
    return config;
}

OrderedJson readJsonObject(const std::filesystem::path& path) {
    OrderedJson json = OrderedJson::parse(readStoredFile(path, StoredFile::CONFIG));
    // Valid JSON such as a list is refused too, because the callers look up and set keys on the
    // result.
    if (!json.is_object()) throw ValueError("the top level is not a JSON object");
    return json;
}

// "i18n.json" with or without the defaults: without them, nothing for a missing or broken file.
std::optional<OrderedJson> loadConfig(const std::filesystem::path& path, bool withDefaults) {
    // With an error code, a check that fails (say, on a folder without access) counts as a missing
    // file instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (!withDefaults) return std::nullopt;
        logger().debug("i18n config not found at {}, using defaults", path.string());
        return defaultConfig();
    }
    try {
        return readJsonObject(path);
    } catch (const std::exception& e) {
        logger().warning("Failed to load i18n config: {}, using defaults", e.what());
        if (!withDefaults) return std::nullopt;
        return defaultConfig();
    }
}

// A JSON value as a switch, the way a loosely written settings file means it.
bool truthy(const OrderedJson& v) {
    // Text is judged only by being empty or not, so the string "false" counts as true, while "",
    // 0, null, [] and {} count as false.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

} // namespace

namespace detail {
void logFormatFailure(std::string_view msgid, const char* what) {
    logger().warning("Broken translation of '{}': {}; using the English text", msgid, what);
}
} // namespace detail

I18nManager& I18nManager::getInstance() { return CatalogI18nManager::getInstance(); }

CatalogI18nManager::CatalogI18nManager() = default;
CatalogI18nManager::~CatalogI18nManager() = default;

// An environment language wins and skips both the config file and the support check. paths_ is set
// outside the lock and read without it by catalog() and setLanguage(), so this must finish before
// other threads use the manager.
void CatalogI18nManager::initialize(I18nPaths paths) {
    paths_ = std::move(paths);
    std::string language;
    if (auto env = environmentLanguage()) {
        language = *env;
    } else {
        // Loaded without defaults because defaultConfig() carries a language, which would pass for
        // a saved choice and keep system detection from running when there is no file.
        std::optional<OrderedJson> config = loadConfig(paths_.configPath, false);
        const OrderedJson* saved = nullptr;
        if (config && config->contains("language")) saved = &(*config)["language"];
        // A language that is empty or not a string counts as none. Then {"language": "",
        // "auto_detect": false} gives DEFAULT_LANGUAGE, while {"language": ""} alone leads to
        // detection, since a missing switch means on.
        if (saved && saved->is_string() && !saved->get<std::string>().empty()) {
            language = saved->get<std::string>();
        } else if (!config || config->empty() || !config->contains("auto_detect") ||
                   truthy((*config)["auto_detect"])) {
            language = detectSystemLanguage();
        } else {
            language = DEFAULT_LANGUAGE;
        }
        if (!isSupportedLanguage(language)) {
            logger().warning("Language '{}' is not supported, falling back to '{}'", language,
                             DEFAULT_LANGUAGE);
            language = DEFAULT_LANGUAGE;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        currentLanguage_ = language;
        // Cache keys hold only language and domain, so catalogues from an earlier locale folder
        // would otherwise still be served.
        cache_.clear();
    }
    logger().info("Using language {} (locale folder: {})", language, paths_.localeDir.string());
}

// Never returns null: a missing or broken file yields an empty catalogue, which is cached too, so
// the disk is not tried again for that pair until initialize(). The shared pointer keeps a
// catalogue alive for its caller even if the cache is cleared meanwhile.
std::shared_ptr<const MoCatalog> CatalogI18nManager::catalog(std::string_view domainView) {
    std::string domain = domainOrDefault(domainView);
    std::pair<std::string, std::string> key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The language is copied under the lock and used for both the file path and the cache key,
        // so a setLanguage() during the load cannot file the catalogue under the wrong language.
        key = {currentLanguage_, domain};
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
    }
    const std::string& language = key.first;
    // Loaded outside the lock: two threads may both load it, and either copy is kept.
    auto loaded = std::make_shared<MoCatalog>();
    // Both names become parts of the file path below, so they are checked before it is built.
    if (!isCatalogName(language) || !isCatalogName(domain)) {
        logger().debug("No catalogue can exist for language '{}' (domain: {}), using fallback",
                       language, domain);
    } else {
        std::filesystem::path moFile =
            paths_.localeDir / language / "LC_MESSAGES" / (domain + ".mo");
        std::error_code ec;
        if (!std::filesystem::exists(moFile, ec)) {
            logger().debug("Translation file not found: {}, using fallback", moFile.string());
        } else {
            try {
                *loaded = MoCatalog::load(moFile);
            } catch (const std::exception& e) {
                // The assignment did not happen when load() threw, so `loaded` is still the empty
                // catalogue and gets cached as such.
                logger().warning("Failed to load translation for {} (domain: {}): {}", language,
                                 domain, e.what());
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace() leaves an entry that another thread stored first in place and returns that one, so
    // both callers share it.
    return cache_.emplace(std::move(key), std::move(loaded)).first->second;
}

std::string CatalogI18nManager::_(std::string_view message, std::string_view domain) {
    // In a MO file the empty msgid holds the catalogue's header, so looking it up could return
    // metadata as if it were text.
    if (message.empty()) return {};
    auto cat = catalog(domain);
    // `t` points into the catalogue, which `cat` keeps alive until the text has been copied.
    if (const std::string* t = cat->gettext(message)) return *t;
    return std::string(message);
}

std::string CatalogI18nManager::ngettext(std::string_view singular, std::string_view plural,
                                         std::int64_t n, std::string_view domain) {
    auto cat = catalog(domain);
    // The singular alone is the lookup key; the plural serves only the fallback, which follows the
    // English rule: 1 takes the singular, 0 and 5 the plural.
    if (const std::string* t = cat->ngettext(singular, n)) return *t;
    return std::string(n == 1 ? singular : plural);
}

// An unsupported code changes nothing. Otherwise the language switches in memory first and is then
// saved; a failed save is only logged, so the switch still holds for this run. The cache needs no
// clearing because its keys include the language.
void CatalogI18nManager::setLanguage(std::string_view langCode) {
    std::string normalized = normalizeLanguageCode(langCode);
    if (!isSupportedLanguage(normalized)) {
        logger().warning("Unsupported language: {}, ignoring", langCode);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        currentLanguage_ = normalized;
    }
    try {
        // With defaults requested loadConfig() returns a value on every path, so the dereference
        // holds. Starting from the loaded file keeps its other keys.
        OrderedJson config = *loadConfig(paths_.configPath, true);
        config["language"] = normalized;
        std::string text = dumpJson(config, JSON_INDENT2_UTF8);
        if (paths_.ensureStorageDir) paths_.ensureStorageDir();
        if (paths_.configPath.has_parent_path()) {
            std::filesystem::create_directories(paths_.configPath.parent_path());
        }
        std::ofstream file(paths_.configPath, std::ios::binary | std::ios::trunc);
        if (!file) throw OSError("cannot open " + paths_.configPath.string() + " for writing");
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        // Buffered bytes may reach the disk only at close(), so a full disk can show up here
        // rather than at write().
        if (!file) throw OSError("cannot write " + paths_.configPath.string());
    } catch (const std::exception& e) {
        logger().error("Failed to save i18n config: {}", e.what());
    }
    logger().info("Language changed to: {}", normalized);
}

std::string CatalogI18nManager::getLanguage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentLanguage_;
}

std::vector<std::string> CatalogI18nManager::getSupportedLanguages() const {
    return supportedLanguages();
}

// The environment language is only reported by getLanguage(); texts come back untranslated
// whatever it is, and setLanguage() leaves it as it was.
DummyI18nManager::DummyI18nManager()
    : currentLanguage_(environmentLanguage().value_or(DEFAULT_LANGUAGE)) {}

std::string DummyI18nManager::_(std::string_view message, std::string_view) {
    return std::string(message);
}

std::string DummyI18nManager::ngettext(std::string_view singular, std::string_view plural,
                                       std::int64_t n, std::string_view) {
    return std::string(n == 1 ? singular : plural);
}

void DummyI18nManager::setLanguage(std::string_view langCode) {
    if (normalizeLanguageCode(langCode) != DEFAULT_LANGUAGE) {
        logger().warning("Only English is available; ignoring language {}", langCode);
    }
}

std::string DummyI18nManager::getLanguage() const { return currentLanguage_; }

std::vector<std::string> DummyI18nManager::getSupportedLanguages() const { return {"en"}; }

std::string _(std::string_view message, std::string_view domain) {
    return I18nManager::getInstance()._(message, domain);
}

std::string ngettext(std::string_view singular, std::string_view plural, std::int64_t n,
                     std::string_view domain) {
    return I18nManager::getInstance().ngettext(singular, plural, n, domain);
}

// Add-on texts are looked up in their own domain, so the same English message can be translated
// differently there.
std::string addonText(std::string_view message) { return _(message, ADDONS_DOMAIN); }

std::string addonNgettext(std::string_view singular, std::string_view plural, std::int64_t n) {
    return ngettext(singular, plural, n, ADDONS_DOMAIN);
}

void installUtilsTranslator() {
    // The lookup runs at each call, not at installation, so a later language change reaches these
    // texts too.
    setTranslator([](std::string_view msgid) { return _(msgid); });
}

} // namespace pwk
