/*
 * Finds a working crypto back end by name and keeps it for the facade. registerCryptoBackends puts
 * a factory into the name registry; a later constructor call tries its names in turn through
 * loadBackend, which throws when a name gives no back end, and stops at the first success.
 */
#include "bases/crypto/CryptoInterface.h"

#include "bases/Kernel/Logging.h"
#include "bases/Kernel/NameRegistry.h"
#include "bases/crypto/CryptographyBackend.h"

namespace pwk {

namespace {

constexpr const char* OPENSSL_BACKEND = "bases.crypto.CryptographyBackend";
constexpr const char* MBEDTLS_BACKEND = "bases.crypto.MbedTLSBackend";

std::unique_ptr<CryptoBackend> loadBackend(const std::string& name) {
    Value found = classForName(name);
    const auto* factory = found.objectAs<CryptoBackendFactory>();
    // The second test catches an empty std::function, which would throw bad_function_call when
    // called.
    if (!factory || !*factory) throw ImportError(name + " is not a crypto back end");
    auto backend = (*factory)();
    if (!backend) throw ImportError(name + " made no back end");
    return backend;
}

} // namespace

void registerCryptoBackends() {
    // Declared as CryptoBackendFactory and not auto, so that the stored type is the one
    // loadBackend asks for.
    CryptoBackendFactory make = [] { return std::make_unique<CryptographyBackend>(); };
    NameRegistry::getInstance().registerMember(OPENSSL_BACKEND,
                                               Value::object(make, "CryptoBackendFactory"));
}

const std::vector<std::string>& CryptoInterface::defaultBackendNames() {
    static const std::vector<std::string> names{OPENSSL_BACKEND, MBEDTLS_BACKEND};
    return names;
}

CryptoInterface::CryptoInterface() : CryptoInterface(defaultBackendNames()) {}

CryptoInterface::CryptoInterface(const std::vector<std::string>& backendNames) {
    for (const auto& name : backendNames) {
        try {
            backend_ = loadBackend(name);
            return;
        } catch (const std::exception& e) {
            // A failure is only logged, so the next name gets its turn. An empty list goes
            // straight to the throw below.
            getLogger("bases.crypto.CryptoInterface")
                .debug("Failed to load crypto backend {}: {}", name, e.what());
        }
    }
    throw RuntimeError("No crypto backend available");
}

CryptoInterface::CryptoInterface(std::unique_ptr<CryptoBackend> backend)
    : backend_(std::move(backend)) {
    if (!backend_) throw RuntimeError("No crypto backend available");
}

std::string CryptoInterface::getBackendName() const { return backend_->getName(); }

} // namespace pwk
