// auth_driver: one account operation on the current folder's storage, after the start-up of
// pwk (signals, settings, ".env", the service addon).
//
//   auth_driver login EMAIL|- web|cli      sign in ("-": ask for the address, or the browser)
//   auth_driver authorize [N]              restore the account from ".credential" and
//                                          authorize from N threads at once (default 1)
//   auth_driver authorize-twice            two authorizations one after the other
//   auth_driver id                         print the raw device identifier
//
// Exit 0 when every operation gave true, else 1.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Shutdown.h"
#include "Core/Startup.h"
#include "addons/auth/AuthenticationManager.h"
#include "addons/auth/CredentialStore.h"
#include "addons/auth/Device.h"
#include "bases/Kernel/Errors.h"
#include "bases/Settings/Types.h"
#include "bases/Utils/Console.h"

namespace {

using namespace pwk;

int usage() {
    writeAllToFd(2, "usage: auth_driver login EMAIL|- web|cli | authorize [N] | "
                    "authorize-twice | id\n");
    return 2;
}

// The account of ".credential" in the current folder, as the feature manager restores it.
AuthenticationManager* restoreAccount() {
    std::filesystem::path here = std::filesystem::current_path();
    std::string deviceId = Device::generateId();
    CredentialStore store(std::make_shared<CryptoInterface>(), here);
    std::optional<Dict> info = store.getCredentialInfo();
    if (!info || !info->get("email").isString()) {
        writeAllToFd(2, "no account in .credential\n");
        return nullptr;
    }
    std::string email = info->get("email").asString();
    std::optional<Dict> creds = store.loadCredentials(deviceId, email);
    if (!creds) {
        writeAllToFd(2, "the account in .credential cannot be read\n");
        return nullptr;
    }
    AuthOptions options;
    options.storageDir = here;
    options.deviceId = deviceId;
    options.email = email;
    options.serverPublicKey = creds->get("serverPublicKey").asString();
    options.privateKey = creds->get("clientPrivateKey").asString();
    options.publicKey = creds->get("clientPublicKey").asString();
    options.serialNumber = creds->get("serialNumber").asString();
    return &AuthenticationManager::instance(std::move(options));
}

// 1 = true, 0 = false, -1 = UnauthorizedError.
int authorizeOnce(AuthenticationManager& auth) {
    try {
        return auth.authorize() ? 1 : 0;
    } catch (const UnauthorizedError& e) {
        writeAllToFd(2, std::string("UnauthorizedError: ") + e.what() + " (" +
                            std::to_string(e.statusCode().value_or(0)) + ")\n");
        return -1;
    }
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& command = args[0];
    if (command == "id" && args.size() == 1) {
        flushPrint(Device::generateId());
        return 0;
    }
    if (command == "login" && args.size() == 3) {
        std::optional<std::string> email;
        if (args[1] != "-") email = args[1];
        AuthOptions options;
        options.storageDir = std::filesystem::current_path();
        auto& auth = AuthenticationManager::instance(std::move(options));
        bool ok = auth.authenticate(email, args[2]);
        flushPrint(ok ? "login: true" : "login: false");
        return ok ? 0 : 1;
    }
    if (command == "authorize" && args.size() <= 2) {
        int threads = args.size() == 2 ? std::stoi(args[1]) : 1;
        AuthenticationManager* auth = restoreAccount();
        if (!auth) return 1;
        std::atomic<int> good{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&] { good += authorizeOnce(*auth) == 1; });
        for (auto& w : workers)
            w.join();
        flushPrint("authorize: " + std::to_string(good.load()) + "/" + std::to_string(threads));
        return good == threads ? 0 : 1;
    }
    if (command == "authorize-twice" && args.size() == 1) {
        AuthenticationManager* auth = restoreAccount();
        if (!auth) return 1;
        int first = authorizeOnce(*auth);
        int second = authorizeOnce(*auth);
        flushPrint("authorize: " + std::to_string(first) + " " + std::to_string(second));
        return first == 1 && second == 1 ? 0 : 1;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    pwk::prepareProcessSignals();
    int code = 1;
    try {
        pwk::startProcess(argc, argv);
        code = run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const pwk::UserInterrupt&) {
        code = 1;
    } catch (const std::exception& e) {
        pwk::writeAllToFd(2, std::string("auth_driver: ") + e.what() + "\n");
        code = 1;
    }
    pwk::finishProcess(code);
}
