/*
 * Keeps a tree of registry keys and values in memory, following the Windows registry's habits:
 * names match without regard to ASCII case, and a key with subkeys cannot be deleted. Paths are
 * split at backslashes and walked from an unnamed root. Only createKey() adds keys, so it must
 * come before setValue() on the same path. Nothing here locks, so threads that share an instance
 * must take turns.
 */
#include "addons/ShellIntegration/RegistryBackend.h"

#include <algorithm>

namespace pwk {

namespace {

// Bytes outside A to Z stay as they are, so accented letters match only in the same case.
std::string fold(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Empty parts are dropped: "\A\\B\" gives A and B, and an empty path gives no parts, which means
// the root.
std::vector<std::string> splitKeyPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

} // namespace

// A key owns its subkeys through pointers, so a Key* stays valid while its parent's list grows,
// until that key or one above it is destroyed.
struct MemoryRegistry::Key {
    std::string name;
    // By folded name: (name as written, value).
    std::map<std::string, std::pair<std::string, RegistryValue>> values;
    // In creation order, like an enumeration of a fresh key.
    std::vector<std::unique_ptr<Key>> children;

    Key* child(const std::string& n) const {
        std::string f = fold(n);
        for (const auto& c : children)
            if (fold(c->name) == f) return c.get();
        return nullptr;
    }
};

MemoryRegistry::MemoryRegistry() : root_(std::make_unique<Key>()) {}
// Defined here, where Key is complete, as destroying the tree requires.
MemoryRegistry::~MemoryRegistry() = default;

// The tree keeps ownership of the result; null means that some part of the path is missing.
MemoryRegistry::Key* MemoryRegistry::find(const std::string& path) const {
    Key* k = root_.get();
    for (const auto& part : splitKeyPath(path)) {
        k = k->child(part);
        if (!k) return nullptr;
    }
    return k;
}

// Adds each missing key along the path. Existing keys keep their first spelling: after "Software",
// creating "SOFTWARE\X" puts X under "Software".
void MemoryRegistry::createKey(const std::string& path) {
    Key* k = root_.get();
    for (const auto& part : splitKeyPath(path)) {
        Key* next = k->child(part);
        if (!next) {
            k->children.push_back(std::make_unique<Key>());
            next = k->children.back().get();
            next->name = part;
        }
        k = next;
    }
}

void MemoryRegistry::openKey(const std::string& path) {
    if (!find(path)) throw RegistryNotFound("key not found: " + path);
}

void MemoryRegistry::setValue(const std::string& path, const std::string& name,
                              const RegistryValue& value) {
    Key* k = find(path);
    if (!k) throw RegistryNotFound("key not found: " + path);
    // Replaces the written name along with the value, so the latest spelling is kept, unlike for
    // keys.
    k->values[fold(name)] = {name, value};
}

RegistryValue MemoryRegistry::queryValue(const std::string& path, const std::string& name) {
    Key* k = find(path);
    if (!k) throw RegistryNotFound("key not found: " + path);
    auto it = k->values.find(fold(name));
    if (it == k->values.end()) throw RegistryNotFound("value not found: " + name);
    return it->second.second;
}

std::size_t MemoryRegistry::subkeyCount(const std::string& path) {
    Key* k = find(path);
    if (!k) throw RegistryNotFound("key not found: " + path);
    return k->children.size();
}

std::string MemoryRegistry::subkeyName(const std::string& path, std::size_t index) {
    Key* k = find(path);
    if (!k) throw RegistryNotFound("key not found: " + path);
    // 259 is the Windows code for the end of an enumeration. Indexes shift after a deletion: with
    // A, B and C, deleting A moves B to index 0.
    if (index >= k->children.size()) throw RegistryError("no more items", 259);
    return k->children[index]->name;
}

// Removes one key with its values, so a caller must delete a subtree from the deepest keys up. The
// walk stops at the parent because the key is erased from the parent's list.
void MemoryRegistry::deleteKey(const std::string& path) {
    auto parts = splitKeyPath(path);
    if (parts.empty()) throw RegistryError("cannot delete the root key", 5);
    std::string last = parts.back();
    parts.pop_back();
    Key* parent = root_.get();
    for (const auto& part : parts) {
        parent = parent->child(part);
        if (!parent) throw RegistryNotFound("key not found: " + path);
    }
    std::string f = fold(last);
    auto it = std::find_if(parent->children.begin(), parent->children.end(),
                           [&](const auto& c) { return fold(c->name) == f; });
    if (it == parent->children.end()) throw RegistryNotFound("key not found: " + path);
    if (!(*it)->children.empty()) throw RegistryError("access denied: key has subkeys", 5);
    parent->children.erase(it);
}

std::vector<std::string> MemoryRegistry::dump() const {
    std::vector<std::string> lines;
    // The lambda receives itself as a parameter so that it can recurse. A key without values adds
    // no line of its own.
    auto walk = [&](auto& self, const Key& k, const std::string& path) -> void {
        for (const auto& [folded, entry] : k.values) {
            const auto& [name, value] = entry;
            lines.push_back(path + " | " + name + " | " +
                            (value.type == RegistryType::SZ ? "REG_SZ" : "REG_EXPAND_SZ") + " | " +
                            value.data);
        }
        for (const auto& c : k.children)
            self(self, *c, path.empty() ? c->name : path + "\\" + c->name);
    };
    walk(walk, *root_, "");
    // Sorting makes the result independent of the order in which keys were created.
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace pwk
