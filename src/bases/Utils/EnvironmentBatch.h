#pragma once

// Many new environment variables at once, in time linear in their number. setenv and getenv
// scan the whole environment on every call, so setting n variables one by one takes n * n.
//
//   EnvironmentBatch batch;                  // notes the names that are set now
//   if (!batch.isSet("A")) batch.set("A", "1");
//   batch.commit();                          // also done by the destructor
//
// Only while no other thread reads or changes the environment (start-up). Committed entries
// stay for the life of the process, as with putenv.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pwk {

class EnvironmentBatch {
public:
    EnvironmentBatch();
    ~EnvironmentBatch();
    EnvironmentBatch(const EnvironmentBatch&) = delete;
    EnvironmentBatch& operator=(const EnvironmentBatch&) = delete;

    // Set in the environment, or queued here.
    bool isSet(const std::string& name) const;
    // Queues the variable; false (nothing queued) for an empty name or one holding "=" or NUL.
    // A name queued already keeps its first value.
    bool set(const std::string& name, const std::string& value);
    // Adds the queued variables to the environment.
    void commit();

private:
    std::unordered_set<std::string> names_;
    std::vector<std::string> pending_; // "NAME=value"
};

} // namespace pwk
