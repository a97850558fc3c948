/*
 * Keeps a locked table of dotted names and looks values up in it. Registration fills a set of
 * modules and a map of members, and resolve() reads both under the same mutex, so a name must be
 * registered before classForName() can find it.
 */
#include "bases/Kernel/NameRegistry.h"

#include "bases/Kernel/Errors.h"

namespace pwk {

void NameRegistry::registerModule(const std::string& module) {
    std::lock_guard<std::mutex> guard(mutex_);
    modules_.insert(module);
}

void NameRegistry::registerMember(const std::string& qualifiedName, Value member) {
    auto dot = qualifiedName.rfind('.');
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the immediate parent is added: "a.b.c" registers "a.b" but not "a".
    if (dot != std::string::npos) modules_.insert(qualifiedName.substr(0, dot));
    members_[qualifiedName] = std::move(member);
}

bool NameRegistry::hasModule(const std::string& module) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return modules_.count(module) > 0;
}

Value NameRegistry::resolve(const std::string& qualifiedName) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto dot = qualifiedName.rfind('.');
    std::string module = dot == std::string::npos ? qualifiedName : qualifiedName.substr(0, dot);
    // The module is checked first, so an unknown module and an unknown member give different
    // messages.
    if (!modules_.count(module)) throw ImportError("No module named '" + module + "'");
    if (dot == std::string::npos) return Value(module);
    auto it = members_.find(qualifiedName);
    if (it == members_.end()) throw ImportError("Unable to import '" + qualifiedName + "'.");
    return it->second;
}

Value classForName(const std::string& qualifiedName) {
    return NameRegistry::getInstance().resolve(qualifiedName);
}

// Goes through toString(), so a null Value is looked up as "None".
Value classForName(const Value& qualifiedName) { return classForName(qualifiedName.toString()); }

} // namespace pwk
