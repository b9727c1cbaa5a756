/*
 * Gives gtest readable output for the watcher's change events and folder change reports when an
 * expectation on them fails.
 */
#pragma once

// How failing expectations print the watcher's events and reports.

#include "core/index/watcher.h"

#include <ostream>
#include <string>
#include <vector>

namespace obrisk {

// The table is indexed by the kind's numeric value, so its order must follow the kind's
// enumerators.
inline void PrintTo(const ChangeEvent& e, std::ostream* os) {
    static const char* kinds[] = {"created", "modified", "deleted", "moved"};
    *os << kinds[static_cast<int>(e.kind)] << " " << e.path << (e.isFolder ? " (folder)" : "");
    if (e.destination) *os << " -> " << *e.destination;
}

// Prints each list as name{a;b;}, including empty ones.
inline void PrintTo(const FolderChanges& c, std::ostream* os) {
    const auto list = [os](const char* name, const std::vector<std::string>& v) {
        *os << name << "{";
        for (const auto& p : v) *os << p << ";";
        *os << "} ";
    };
    list("changed", c.changed);
    list("created", c.created);
    list("removed", c.removed);
}

}  // namespace obrisk
