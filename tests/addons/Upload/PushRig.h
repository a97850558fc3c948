#pragma once

// A signed-in device at the service stand-in and push strategies that talk through it, for the
// tests that drive PushUpload directly.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk::uploadtest {

namespace fs = std::filesystem;
using test::ServiceStandin;

constexpr std::uint64_t MiB = 1048576;

// A file that cannot be opened reads as an empty string, so a comparison fails on content and
// nothing is thrown here.
inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of this process's threads.
inline std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        // The kernel ends comm with a newline, which must go before names can be compared. A
        // thread that ends after the listing may leave an empty name.
        std::string name = readAll(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

inline bool anyUploadWorker() {
    auto names = threadNames();
    return std::find(names.begin(), names.end(), "UploadWorker") != names.end();
}

class PushRig : public ::testing::Test {
protected:
    void SetUp() override {
        UploadAddon::load();
        registerCryptoBackends();
        crypto = std::make_shared<CryptoInterface>();
        ECKeyPair pair = crypto->generateKeyPair();
        // Token and public key have to match what strategy() uses later: the same "session-1" and
        // the private half of this pair.
        service.control("POST", "device",
                        Dict{{"token", "session-1"}, {"publicKey", pair.publicKeyB64}});
        privateKey = pair.privateKeyB64;
    }

    fs::path makeSource(const std::string& name, std::size_t size) {
        fs::path p = service.dir().path() / name;
        // The size is the seed, so a size gives the same bytes in every run, and two sources of
        // equal size have equal content.
        std::mt19937 gen(static_cast<unsigned>(size));
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    PushUploadSettings settings(std::optional<std::uint64_t> chunkSize = std::nullopt) {
        PushUploadSettings s;
        s.chunkSizeOverride = chunkSize;
        // A fixed figure keeps the machine's real free memory out of the result.
        s.availableMemoryGiB = [] { return std::optional<double>(16.0); };
        return s;
    }

    std::unique_ptr<PushUpload> strategy(PushUploadSettings s, bool e2ee = false) {
        UploadServices u;
        u.deviceAPIHandler = std::make_shared<DeviceAPIHandler>(
            service.base(), "session-1", "device-1", privateKey, crypto, 1700000000);
        u.apiHandler = std::make_shared<DefaultAPIHandler>(service.base());
        // Returns at once and notes the delay, so a retry costs no time and its wait can be
        // checked afterwards.
        u.sleeper = [this](double d) {
            std::lock_guard lock(mutex);
            waits.push_back(d);
        };
        u.print = [this](const std::string& t) {
            std::lock_guard lock(mutex);
            printed.push_back(t);
        };
        u.copyToClipboard = [](const std::string&) {};
        u.settings = UploadAddon::load();
        return std::make_unique<PushUpload>("SN-1", e2ee, std::move(u), std::move(s),
                                            DeviceKeyAccess{privateKey, crypto});
    }

    BaseUpload::TellArgs tellArgs(const fs::path& source, const std::string& uid) const {
        BaseUpload::TellArgs a;
        a.uid = uid;
        a.filePath = source.string();
        a.t = "6 hours";
        return a;
    }

    // The options execute gets: the tell (or resume) reply, the path, the pause point.
    static Dict options(const Dict& reply, const fs::path& source,
                        std::optional<double> pause = std::nullopt) {
        Dict o = reply;
        o.set("filePath", source.string());
        if (pause) o.set("pausePercentage", *pause);
        return o;
    }

    Value chunkRecords() { return service.control("GET", "chunks"); }
    Dict chunksOf(const std::string& uid) {
        Value all = chunkRecords();
        // A uid without chunks gives an empty Dict, so a test sees a size of 0. The local `all`
        // keeps the found pointer valid until the copy is made.
        const Value* c = all.asDict().at("chunks").asDict().find(uid);
        return c ? c->asDict() : Dict();
    }

    bool printedContains(const std::string& needle) {
        std::lock_guard lock(mutex);
        for (const auto& p : printed)
            if (p.find(needle) != std::string::npos) return true;
        return false;
    }

    // Taken before a second run, this count serves as `from` in progressCounts() to leave out the
    // earlier lines.
    std::size_t printedCount() {
        std::lock_guard lock(mutex);
        return printed.size();
    }
    // The chunk counts of the progress lines printed so far (from the `from`th line on), in
    // order.
    std::vector<std::int64_t> progressCounts(std::size_t from = 0) {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> counts;
        const std::string mark = "Progress: ";
        // rfind at position 0 is a prefix test, and stoll stops at the first non-digit: "Progress:
        // 20/32 chunks" gives 20.
        for (std::size_t i = from; i < printed.size(); ++i)
            if (printed[i].rfind(mark, 0) == 0)
                counts.push_back(std::stoll(printed[i].substr(mark.size())));
        return counts;
    }
    // Both ends are included: 3 and 5 give 3, 4, 5. A first above last gives an empty list.
    static std::vector<std::int64_t> countsFrom(std::int64_t first, std::int64_t last) {
        std::vector<std::int64_t> counts;
        for (std::int64_t n = first; n <= last; ++n)
            counts.push_back(n);
        return counts;
    }

    // Everything printed so far, a line each: what a failed check shows.
    std::string printedText() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& p : printed)
            all += p + "\n";
        return all;
    }

    fs::path stateFile(const fs::path& source) {
        return ResumeTracker::defaultFolder() / ResumeTracker::stateFileName(source.string());
    }

    ServiceStandin service;
    std::shared_ptr<CryptoInterface> crypto;
    std::string privateKey;
    // Guards waits and printed. The helpers above lock it themselves and it is not recursive, so
    // don't call them while holding it.
    std::mutex mutex;
    std::vector<double> waits;
    std::vector<std::string> printed;
};

} // namespace pwk::uploadtest
