#pragma once

// The registry operations the Windows entries need, under HKEY_CURRENT_USER only, and an
// in-memory registry with the same behaviour (names compared without regard to case; an
// absent key or value reported as not found).
//
//   MemoryRegistry reg;
//   reg.createKey("Software\\Classes\\X");
//   reg.setValue("Software\\Classes\\X", "", {RegistryType::SZ, "text"});

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

enum class RegistryType { SZ, EXPAND_SZ };

struct RegistryValue {
    RegistryType type = RegistryType::SZ;
    std::string data; // UTF-8
    bool operator==(const RegistryValue&) const = default;
};

// Any registry failure; `code` is the system's error number.
class RegistryError : public Error {
public:
    RegistryError(std::string message, long code) : Error(std::move(message)), code_(code) {}
    long code() const { return code_; }

private:
    long code_;
};

// ERROR_FILE_NOT_FOUND: the key or value does not exist.
class RegistryNotFound : public RegistryError {
public:
    explicit RegistryNotFound(std::string what) : RegistryError(std::move(what), 2) {}
};

// Key paths are relative to HKEY_CURRENT_USER, with "\" between names.
class RegistryBackend {
public:
    virtual ~RegistryBackend() = default;
    // Creates the key and its missing parents.
    virtual void createKey(const std::string& path) = 0;
    // Throws RegistryNotFound when the key is absent.
    virtual void openKey(const std::string& path) = 0;
    virtual void setValue(const std::string& path, const std::string& name,
                          const RegistryValue& value) = 0;
    // Throws RegistryNotFound when the key or value is absent.
    virtual RegistryValue queryValue(const std::string& path, const std::string& name) = 0;
    virtual std::size_t subkeyCount(const std::string& path) = 0;
    // The name of the subkey at `index` in the registry's order.
    virtual std::string subkeyName(const std::string& path, std::size_t index) = 0;
    // Deletes a key that has no subkeys; RegistryNotFound when absent.
    virtual void deleteKey(const std::string& path) = 0;
};

// The real registry on Windows; nullptr in builds for other systems.
std::unique_ptr<RegistryBackend> createSystemRegistry();

class MemoryRegistry : public RegistryBackend {
public:
    MemoryRegistry();
    ~MemoryRegistry() override;

    void createKey(const std::string& path) override;
    void openKey(const std::string& path) override;
    void setValue(const std::string& path, const std::string& name,
                  const RegistryValue& value) override;
    RegistryValue queryValue(const std::string& path, const std::string& name) override;
    std::size_t subkeyCount(const std::string& path) override;
    std::string subkeyName(const std::string& path, std::size_t index) override;
    void deleteKey(const std::string& path) override;

    // Every value as "key | name | type | data", sorted (key paths as written).
    std::vector<std::string> dump() const;

private:
    struct Key;
    Key* find(const std::string& path) const;
    std::unique_ptr<Key> root_;
};

} // namespace pwk
