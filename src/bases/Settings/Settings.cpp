/*
 * Holds process-wide settings in one lazily built state object that starts with built-in defaults.
 * loadSettingsAtStartup copies the environment's values into it once, and replaceValue may then
 * change single texts at any time. A mutex guards the texts, which readers receive as copies,
 * while the chunk size is atomic and read without the lock. Loading has to come before
 * replacements, because it overwrites the static server text.
 */
#include "bases/Settings/Settings.h"

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

struct SettingsState {
    std::mutex mutex;
    bool loaded = false;
    // Indexed by the numeric value of Replaceable, so a new enumerator needs a larger array and a
    // default in the constructor.
    std::array<std::string, 5> replaceable;
    std::string defaultServer = ".";
    std::atomic<std::int64_t> chunkSize{DEFAULT_TRANSFER_CHUNK_SIZE};

    SettingsState() {
        replaceable[static_cast<int>(Replaceable::SUPPORT_URL)] = DEFAULT_SUPPORT_URL;
        replaceable[static_cast<int>(Replaceable::INVITE_URL)] = DEFAULT_INVITE_URL;
        replaceable[static_cast<int>(Replaceable::COPYRIGHT)] = DEFAULT_COPYRIGHT;
        replaceable[static_cast<int>(Replaceable::DOWNLOAD_NOTE)] = defaultDownloadNote();
        replaceable[static_cast<int>(Replaceable::STATIC_SERVER)] = ".";
    }
};

SettingsState& state() {
    // Never destroyed, so settings can still be read while other statics are torn down.
    static auto* s = new SettingsState();
    return *s;
}

// A whole number as a script's int() reads it: blanks around, one sign, digits only.
std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    // from_chars accepts a leading minus but no plus, so the plus is removed by hand: " +42 "
    // becomes "42" and gives 42.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping before the end means trailing text, so "12k" is refused rather than read as 12. A
    // number too large for 64 bits is refused through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

const std::string& defaultDownloadNote() {
    static const auto* note = new std::string(fmt::format(
        "<div class=\"border-button\"><p style=\"font-size: 14px; margin-top: 10px; "
        "line-height: 1.2;\"><span data-i18n=\"Download:downloadFooter.message\">PS: Wishing you "
        "a great day! Download your free file sharing app at</span> <a href=\"{}\" "
        "target=\"_blank\">{}</a><span data-i18n=\"Common:period\">.</span></p></div>",
        PROJECT_PAGE_URL, PROJECT_PAGE_TEXT));
    return *note;
}

const std::vector<RetentionTime>& retentionTimes() {
    using std::chrono::hours;
    // Durations are stored in seconds, converted from hours: "3 days" is 72 hours, or 259200
    // seconds.
    static const auto* times = new std::vector<RetentionTime>{
        {N_("3 hours"), hours(3)},       {N_("6 hours"), hours(6)},
        {N_("12 hours"), hours(12)},     {N_("1 day"), hours(24)},
        {N_("3 days"), hours(24 * 3)},   {N_("7 days"), hours(24 * 7)},
        {N_("14 days"), hours(24 * 14)}, {N_("30 days"), hours(24 * 30)},
    };
    return *times;
}

std::string replaceableValue(Replaceable which) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.replaceable[static_cast<int>(which)];
}

void replaceValue(Replaceable which, std::string value) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.replaceable[static_cast<int>(which)] = std::move(value);
}

StartupSettings readStartupSettings() {
    StartupSettings out;
    // Taken as given, with no check of the text. Only an absent variable leaves the default ".".
    if (auto server = getEnvRaw("STATIC_SERVER")) out.staticServer = *server;
    if (auto raw = getEnvRaw("TRANSFER_CHUNK_SIZE")) {
        auto value = parseWholeNumber(*raw);
        // A chunk size below 1 would make every chunked read and send loop on empty chunks; a
        // huge one would make every transfer allocate it (and fail) per chunk.
        if (value && *value >= 1 && *value <= MAX_TRANSFER_CHUNK_SIZE) {
            out.transferChunkSize = *value;
        } else {
            out.chunkSizeProblem = fmt::format(
                "TRANSFER_CHUNK_SIZE must be a whole number from 1 to {}, got '{}'; using {}.",
                MAX_TRANSFER_CHUNK_SIZE, *raw, DEFAULT_TRANSFER_CHUNK_SIZE);
        }
    }
    return out;
}

void loadSettingsAtStartup() {
    auto& s = state();
    StartupSettings read;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.loaded) return;
        // Set under the lock, so of two threads starting together one loads, and the other waits
        // and then returns at the test above.
        s.loaded = true;
        read = readStartupSettings();
        // The same text goes to two places: replaceValue can change this one later, while
        // defaultServer keeps what was loaded.
        s.replaceable[static_cast<int>(Replaceable::STATIC_SERVER)] = read.staticServer;
        s.defaultServer = read.staticServer;
        s.chunkSize = read.transferChunkSize;
    }
    // Logged after the lock is released, so a logger that reads a setting such as defaultServer
    // does not block on this mutex.
    if (read.chunkSizeProblem) {
        getLogger("bases.Settings.Settings").warning(std::string_view(*read.chunkSizeProblem));
    }
}

// Takes no lock, so transfers can ask often. Before loading it gives 262144.
std::int64_t transferChunkSize() { return state().chunkSize.load(); }

std::string serviceReportingDsn() {
    // Read from the environment on each call, unlike the values loaded at startup, so a later
    // change is seen. An empty variable counts as unset.
    auto configured = getEnvRaw("PWK_REPORTING_DSN");
    return configured && !configured->empty() ? *configured : std::string(SERVICE_REPORTING_DSN);
}

std::string defaultServer() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.defaultServer;
}

} // namespace pwk
