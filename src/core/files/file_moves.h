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
// Copies a file or a folder tree to `to`, which must not exist. Symbolic
// links, sockets, pipes and devices inside it are left out; asked for by
// name, they fail. Runs on a worker thread.
QCoro::Task<void> copyEntity(std::string from, std::string to);
// `path` when nothing is there, else the first free "base (n).ext" beside it.
QCoro::Task<std::string> freePath(std::string path);
// Moves `trashed` to the free form of `wanted`, creating missing parents.
QCoro::Task<std::string> putBack(std::string trashed, std::string wanted);

// The naming rule of freePath with a caller's test of "taken".
std::string firstFreePath(const std::string& path, const std::function<bool(const std::string&)>& taken);

enum class CopyRule {
    newCopy,  // the copy command: new items, links left out
    forMove,  // the move fallback (copy, then delete the source): links kept
              // as links, permission bits and times as a rename keeps them
};

// The blocking copy behind copyEntity and the move fallback.
void copyTree(const std::string& from, const std::string& to, CopyRule rule);

}  // namespace obrisk
