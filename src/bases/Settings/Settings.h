#pragma once

// Settings shared by several subsystems.
//
// Two kinds of values:
// - read at load: STATIC_SERVER and TRANSFER_CHUNK_SIZE come from the environment once, when
//   the entry point calls loadSettingsAtStartup() (before ".env" is read, so ".env" cannot set
//   them); until then they hold their defaults;
// - replaceable: the support link, invite page, copyright line, download-page footer and static
//   server, which addons may replace while they load. Readers ask at each use:
//
//   replaceValue(Replaceable::INVITE_URL, server + "/invite");   // an addon, while loading
//   SettingsGetter::getInstance().getInviteURL();                 // everyone else

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pwk {

inline constexpr const char* DEFAULT_STATIC_ROOT = "static";
inline constexpr const char* DEFAULT_AUTH_USER_NAME = "pwk";
inline constexpr const char* DEFAULT_UPLOAD_DURATION = "6 hours";
inline constexpr std::int64_t DEFAULT_TRANSFER_CHUNK_SIZE = 262144;
inline constexpr std::int64_t MAX_TRANSFER_CHUNK_SIZE = 64 * 1024 * 1024;

// Build settings: the service pages and the project page linked from the download page.
// The public service's base URL, without a trailing slash.
inline constexpr const char* PUBLIC_SERVICE_URL = "https://parcelwick.example";
inline constexpr const char* DEFAULT_SUPPORT_URL = "https://parcelwick.example/support/";
inline constexpr const char* DEFAULT_INVITE_URL = "https://parcelwick.example/invite";
inline constexpr const char* DEFAULT_COPYRIGHT = "Copyright (c) Parcelwick. All rights reserved.";
inline constexpr const char* PROJECT_PAGE_URL = "https://parcelwick.example/";
inline constexpr const char* PROJECT_PAGE_TEXT = "Parcelwick";
// Path of the update page under DEFAULT_SERVER.
inline constexpr const char* UPDATE_PAGE_PATH = "/download";
inline constexpr const char* SERVICE_REPORTING_DSN =
    "https://5f0e2c8b9a7d4e1f@reports.parcelwick.example/2";

// The default download-page footer (HTML for the page's {{ DOWNLOAD_NOTE_HTML }}).
const std::string& defaultDownloadNote();

// Upload retention choices, in display order. Labels are untranslated user texts.
struct RetentionTime {
    std::string label;
    std::chrono::seconds duration;
};
const std::vector<RetentionTime>& retentionTimes();

enum class Replaceable { SUPPORT_URL, INVITE_URL, COPYRIGHT, DOWNLOAD_NOTE, STATIC_SERVER };
// The current value; safe against a concurrent replaceValue.
std::string replaceableValue(Replaceable which);
void replaceValue(Replaceable which, std::string value);

// The values read at load, as the environment gives them now.
struct StartupSettings {
    std::string staticServer = ".";
    std::int64_t transferChunkSize = DEFAULT_TRANSFER_CHUNK_SIZE;
    // Set when TRANSFER_CHUNK_SIZE was given but unusable (not a whole number, or below 1).
    std::optional<std::string> chunkSizeProblem;
};
StartupSettings readStartupSettings();

// Reads the values "read at load" once; later calls do nothing. Logs a warning when
// TRANSFER_CHUNK_SIZE is unusable and the default is used instead.
void loadSettingsAtStartup();

// TRANSFER_CHUNK_SIZE: always at least 1.
std::int64_t transferChunkSize();

// The error-reporting endpoint that reporting turns on: PWK_REPORTING_DSN, else the
// service's own.
std::string serviceReportingDsn();
// DEFAULT_SERVER: STATIC_SERVER as read at load (not replaceable).
std::string defaultServer();

} // namespace pwk
