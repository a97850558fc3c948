#pragma once

// Translation of user texts.
//
//   flushPrint(_("Please try again or try later."));
//   ngettext("{n} file", "{n} files", count);
//   addonText("Open");                                         // an addon's text
//   formatTranslation("Progress bar error: {e}", fmt::arg("e", e.what()));
//
// The language is fixed at the first lookup (PWK_LANGUAGE, else "i18n.json", else the system's
// language), so never translate in static initialisers or before ".env" is read. Catalogues are
// compiled .mo files in "{localeDir}/{code}/LC_MESSAGES/{domain}.mo", loaded once per language
// and domain. Every failure (missing or broken catalogue, unreadable settings) gives the
// English text and a log line, never an exception. Safe to use from every thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bases/I18n/Language.h"
#include "bases/Kernel/Singleton.h"

namespace pwk {

class MoCatalog;

// The operations of every translation manager.
class I18nManager {
public:
    virtual ~I18nManager() = default;

    // The active manager: the catalogue manager, created on first use.
    static I18nManager& getInstance();

    // The translation of `message` in the current language; `message` itself when there is
    // none. An empty domain means "messages".
    virtual std::string _(std::string_view message, std::string_view domain = {}) = 0;
    // The form for the count n by the catalogue's plural rule; without a translation,
    // `singular` when n is 1, else `plural`.
    virtual std::string ngettext(std::string_view singular, std::string_view plural, std::int64_t n,
                                 std::string_view domain = {}) = 0;
    // Changes (and saves) the language; an unsupported code changes nothing.
    virtual void setLanguage(std::string_view langCode) = 0;
    virtual std::string getLanguage() const = 0;
    virtual std::vector<std::string> getSupportedLanguages() const = 0;
};

// Where the catalogue manager keeps its settings and finds its catalogues.
struct I18nPaths {
    std::filesystem::path configPath; // "i18n.json"
    std::filesystem::path localeDir;  // the folder holding "{code}/LC_MESSAGES/{domain}.mo"
    // Makes sure a storage folder exists before "i18n.json" is written.
    std::function<void()> ensureStorageDir;
};

// The paths of this installation: "i18n.json" from the storage locator, and the first of the
// storage locator's "locales" (program folder first), the executable's folder's "locales" and
// the build tree's compiled catalogues that holds a compiled catalogue.
I18nPaths defaultI18nPaths();

// The manager over compiled catalogues: English, Traditional and Simplified Chinese.
class CatalogI18nManager : public I18nManager, public Singleton<CatalogI18nManager> {
public:
    using Singleton<CatalogI18nManager>::getInstance;
    CatalogI18nManager();
    ~CatalogI18nManager() override;

    // Fixes the paths and chooses the language: PWK_LANGUAGE (taken as it is), else the
    // saved `language`, else (with `auto_detect` true or no usable file) the system's language,
    // else "en"; a saved or detected code that is not supported gives "en" with a warning.
    void initialize(I18nPaths paths);
    void initialize() { initialize(defaultI18nPaths()); }

    std::string _(std::string_view message, std::string_view domain = {}) override;
    std::string ngettext(std::string_view singular, std::string_view plural, std::int64_t n,
                         std::string_view domain = {}) override;
    void setLanguage(std::string_view langCode) override;
    std::string getLanguage() const override;
    std::vector<std::string> getSupportedLanguages() const override;

    const I18nPaths& paths() const { return paths_; }

private:
    std::shared_ptr<const MoCatalog> catalog(std::string_view domain);

    I18nPaths paths_;
    mutable std::mutex mutex_;
    std::string currentLanguage_ = DEFAULT_LANGUAGE;
    // By (language, domain); a catalogue that failed stays empty for the process.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const MoCatalog>> cache_;
};

// English only, translating nothing.
class DummyI18nManager : public I18nManager, public Singleton<DummyI18nManager> {
public:
    using Singleton<DummyI18nManager>::getInstance;
    DummyI18nManager();

    std::string _(std::string_view message, std::string_view domain = {}) override;
    std::string ngettext(std::string_view singular, std::string_view plural, std::int64_t n,
                         std::string_view domain = {}) override;
    void setLanguage(std::string_view langCode) override;
    std::string getLanguage() const override;
    std::vector<std::string> getSupportedLanguages() const override;

private:
    std::string currentLanguage_;
};

// The same operations on the active manager.
std::string _(std::string_view message, std::string_view domain = {});
std::string ngettext(std::string_view singular, std::string_view plural, std::int64_t n,
                     std::string_view domain = {});

// Lets the utilities below this module (the error block, the clipboard line) translate their
// texts through `_`. Called once at start-up.
void installUtilsTranslator();

namespace detail {
void logFormatFailure(std::string_view msgid, const char* what);
}

// The translation of `msgid` with its named fields filled in. A translation whose
// placeholders do not fit the arguments is logged and the English text is formatted instead,
// so a typo in a catalogue never ends a transfer.
template <class... Args>
std::string formatTranslationIn(std::string_view domain, std::string_view msgid,
                                const Args&... args) {
    std::string translated = _(msgid, domain);
    if (translated != msgid) {
        try {
            return fmt::format(fmt::runtime(translated), args...);
        } catch (const fmt::format_error& e) {
            detail::logFormatFailure(msgid, e.what());
        }
    }
    return fmt::format(fmt::runtime(msgid), args...);
}

template <class... Args>
std::string formatTranslation(std::string_view msgid, const Args&... args) {
    return formatTranslationIn(MESSAGES_DOMAIN, msgid, args...);
}

// Addon code translates in the domain "addons"; `scripts/translations` finds these calls
// (and N_ADDON) for that domain's catalogue, the plain `_` family for "messages".
std::string addonText(std::string_view message);
std::string addonNgettext(std::string_view singular, std::string_view plural, std::int64_t n);
template <class... Args>
std::string formatAddonText(std::string_view msgid, const Args&... args) {
    return formatTranslationIn(ADDONS_DOMAIN, msgid, args...);
}
// Marks an addon's text kept untranslated in a table; addonText translates it where shown.
constexpr const char* N_ADDON(const char* text) { return text; }

} // namespace pwk
