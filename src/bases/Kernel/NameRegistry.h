#pragma once

// Dotted names for modules and their members, filled by explicit register calls at start-up.
//
//   NameRegistry::getInstance().registerMember("bases.crypto.OpenSSLBackend", Value::object(f));
//   classForName("bases.crypto.OpenSSLBackend");   // the registered value
//   classForName("bases.crypto");                  // the module itself (its name as a Value)

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class NameRegistry : public Singleton<NameRegistry> {
public:
    NameRegistry() = default;

    void registerModule(const std::string& module);
    // Registers `qualifiedName` = "module.member"; the module is registered with it.
    void registerMember(const std::string& qualifiedName, Value member);

    bool hasModule(const std::string& module) const;

    // A name without a dot names a module (returned as its name); otherwise the part before
    // the last dot names the module and the last part a member. Both failures raise
    // ImportError.
    Value resolve(const std::string& qualifiedName) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> modules_;
    std::map<std::string, Value> members_;
};

// resolve() on the process-wide registry.
Value classForName(const std::string& qualifiedName);
Value classForName(const Value& qualifiedName);

} // namespace pwk
