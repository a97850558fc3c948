/*
 * Holds the process-wide map from type to singleton instance, with two separate locks.
 * Singleton<T>::instance() holds the creation lock while it calls the find and store functions,
 * which take the map lock themselves. One shared non-recursive mutex would deadlock there.
 */
#include "bases/Kernel/Singleton.h"

#include <unordered_map>

namespace pwk::detail {

namespace {
std::unordered_map<std::type_index, void*>& instances() {
    // Never deleted, so singletons can still be looked up during static destruction.
    static auto* map = new std::unordered_map<std::type_index, void*>();
    return *map;
}
// Guards the map itself, so lookups need not take the creation lock.
std::mutex& mapLock() {
    static auto* lock = new std::mutex();
    return *lock;
}
} // namespace

std::mutex& singletonLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

void* findSingleton(std::type_index type) {
    std::lock_guard<std::mutex> guard(mapLock());
    auto& map = instances();
    auto it = map.find(type);
    return it == map.end() ? nullptr : it->second;
}

void storeSingleton(std::type_index type, void* instance) {
    std::lock_guard<std::mutex> guard(mapLock());
    instances()[type] = instance;
}

} // namespace pwk::detail
