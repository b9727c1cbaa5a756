#pragma once

// Moving and copying files, folders and links: the executor's move and copy
// commands, the trash's moves, and the rule for a free name beside a taken one.

#include <QCoroTask>

#include <functional>
#include <string>

namespace obrisk {

// Renames a file, folder or link; across volumes (or wherever the rename
// fails) copies with times and permissions kept, then deletes the source.
// A partial copy stays and the source stays when the copy fails.
QCoro::Task<void> moveEntity(std::string from, std::string to);
// Copies a file, a link (as a link) or a folder tree to `to`, which must not
// exist. Sockets, pipes and devices are skipped. Runs on a worker thread.
QCoro::Task<void> copyEntity(std::string from, std::string to);
// `path` when nothing is there, else the first free "base (n).ext" beside it.
QCoro::Task<std::string> freePath(std::string path);
// Moves `trashed` to the free form of `wanted`, creating missing parents.
QCoro::Task<std::string> putBack(std::string trashed, std::string wanted);

// The naming rule of freePath with a caller's test of "taken".
std::string firstFreePath(const std::string& path, const std::function<bool(const std::string&)>& taken);

// The blocking copy behind copyEntity and the move fallback. `keepAttributes`
// sets permission bits and modification times as a rename would keep them.
void copyTree(const std::string& from, const std::string& to, bool keepAttributes);

}  // namespace obrisk
