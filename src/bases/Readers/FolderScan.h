#pragma once

// The folder walk behind an archive: one raw entry per file and directory below the root, in
// archive order, plus the checks every pass makes against it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/FileSystems/Types.h"
#include "bases/Readers/Types.h"

namespace pwk {

class FileSystem;

// The archive form of one file-system name. A backslash separates components, except where
// that would make an empty, "." or ".." component: then the name stays one component with "_"
// for each backslash, so no member can climb out of the folder it is extracted into.
std::string archiveComponent(const std::string& name);

// Walks `fileSystem` from its root; entries are sorted by archive name (byte order).
// Unreadable file status gives size 0 and no time, with a warning.
std::vector<RawEntry> scanFolder(const FileSystem& fileSystem, bool flatRoot,
                                 SourceReaderProgressReporter* progressReporter);

// Throws ValueError when an entry name is not strict UTF-8.
void checkEntryName(const std::string& arcname);

// The path change and read messages name: the operating-system path, else the file-system one.
std::string messagePath(const RawEntry& entry);

// Compares an entry with the file as it is now. Returns the message of the first difference,
// or nothing; `current` receives the status when it could be taken.
std::optional<std::string> changeOf(const FileSystem& fileSystem, const RawEntry& entry,
                                    std::optional<Stat>* current = nullptr);

// The same comparison with a status already taken (the open file's own).
std::optional<std::string> changeAgainst(const RawEntry& entry, const Stat& status);

// Acts on a change check's outcome: strict mode logs an error and throws
// FolderChangedException, lenient mode logs a warning and goes on.
void reportChange(const RawEntry& entry, const std::optional<std::string>& change, bool strict);

// Runs the change check: strict mode logs an error and throws FolderChangedException, lenient
// mode logs a warning and goes on.
void checkUnchanged(const FileSystem& fileSystem, const RawEntry& entry, bool strict,
                    std::optional<Stat>* current = nullptr);

} // namespace pwk
