/*
 * Turns a caught exception into the short kind name that users and reports see. errorKindName
 * demangles the dynamic type, strips template arguments and namespaces, and then takes one of
 * three routes: classes of pwk keep their own name, listed library names map to a program kind,
 * and the remaining names are converted to camel case. The helpers share no state.
 */
#include "bases/Kernel/Errors.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace pwk {

namespace {

// Falls back to the mangled name when demangling fails. __cxa_demangle returns memory from malloc,
// hence std::free as the deleter.
std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(type.name());
}

// The standard library's and Boost's exceptions, by the program's kind for them.
const char* libraryKind(std::string_view name) {
    // Names are matched exactly and base classes are not consulted, so an unlisted class derived
    // from std::runtime_error goes on to camelCase.
    struct Entry {
        std::string_view name;
        const char* kind;
    };
    static constexpr Entry table[] = {
        {"runtime_error", "RuntimeError"},
        {"range_error", "RuntimeError"},
        {"overflow_error", "RuntimeError"},
        {"underflow_error", "RuntimeError"},
        {"logic_error", "RuntimeError"},
        {"exception", "RuntimeError"},
        {"invalid_argument", "ValueError"},
        {"domain_error", "ValueError"},
        {"length_error", "ValueError"},
        {"out_of_range", "ValueError"},
        {"system_error", "OSError"},
        {"filesystem_error", "OSError"},
        {"failure", "OSError"},
        {"bad_alloc", "MemoryError"},
        {"bad_array_new_length", "MemoryError"},
    };
    for (const auto& e : table)
        if (e.name == name) return e.kind;
    return nullptr;
}

// "parse_error" as "ParseError".
std::string camelCase(std::string_view name) {
    std::string out;
    bool upper = true;
    // Each underscore is dropped and raises the next letter, and an empty name, or one of
    // underscores alone, ends up as "Error".
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out.empty() ? std::string("Error") : out;
}

} // namespace

std::string errorKindName(const std::exception& e) {
    std::string full = demangled(typeid(e));
    std::string_view name = full;
    // Template arguments go first because they may hold "::" themselves: "a::Box<std::string>"
    // must become "a::Box" and then "Box", not "string>".
    if (auto angle = name.find('<'); angle != std::string_view::npos) name = name.substr(0, angle);
    // Has to be tested before the namespaces are cut off below.
    bool ours = name.starts_with("pwk::");
    if (auto colons = name.rfind("::"); colons != std::string_view::npos)
        name = name.substr(colons + 2);
    if (ours) return std::string(name);
    if (const char* kind = libraryKind(name)) return kind;
    return camelCase(name);
}

} // namespace pwk
