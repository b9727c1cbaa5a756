/*
 * Works out what the screens say about this computer: its name and the folders offered as shares.
 * defaultDeviceName awaits computerName through onWorker. On macOS that reads the system's
 * computer name; elsewhere it reads /etc/machine-info and takes PRETTY_HOSTNAME through
 * _prettyHostname, which parses environment-file syntax with trim and unquote. An empty or failed
 * result falls back to Qt's host name. suggestedRoots puts HOME first, then the sorted folders
 * found inside each of volumeFolders.
 */
#include "platform/device_identity.h"
#include "platform/device_identity_detail.h"

#include "core/base/errors.h"
#include "core/base/worker.h"
#include "core/files/fs.h"
#include "core/files/paths.h"

#include <QFile>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>

namespace obrisk {

namespace {

std::string hostName() { return QSysInfo::machineHostName().toStdString(); }

std::string userName() {
    // A set but empty USER falls through to the password database. When neither gives a name the
    // result is "", and volumeFolders then offers no folders.
    if (const char* user = std::getenv("USER"); user && *user) return user;
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return "";
}

// One value of an environment file: quotes removed, escapes applied.
std::string unquote(std::string_view value) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out.push_back(c);
            }
        } else if (c == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            // Inside double quotes only \", \\, \` and \$ are escapes. For example, "a\nb" keeps
            // both characters of \n, while "\$5" becomes $5.
            if (quote == '"' && std::string_view("\"\\`$").find(next) == std::string_view::npos) {
                out.push_back(c);
            } else {
                out.push_back(next);
                ++i;
            }
        } else if (c == '"' || (c == '\'' && !quote)) {
            // A double quote toggles double quoting. A single quote starts single quoting only
            // outside any quotes, so 'My "Mac"' gives My "Mac", and "it's" gives it's.
            quote = quote == c ? 0 : c;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    // Only spaces, tabs and carriage returns are stripped; an all-blank line becomes empty.
    return text.substr(first, last - first + 1);
}

#ifndef Q_OS_MACOS
std::string computerName() {
    QFile file("/etc/machine-info");
    if (!file.open(QIODevice::ReadOnly)) return "";
    // A missing or unreadable file gives "", so the caller falls back to the host name.
    return _prettyHostname(file.readAll().toStdString());
}
#endif

}  // namespace

#ifdef Q_OS_MACOS
// device_identity_mac.cpp
std::string computerName();
#endif

std::string _prettyHostname(const std::string& machineInfo) {
    std::string name;
    std::string_view rest = machineInfo;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto eq = line.find('=');
        // Lines without '=', and comment lines starting with # or ;, are skipped. A later
        // PRETTY_HOSTNAME overwrites an earlier one, so the last wins. For example, the line
        // PRETTY_HOSTNAME = "Study PC" trims to the key, and its value unquotes to Study PC.
        if (eq == std::string_view::npos || line.starts_with('#') || line.starts_with(';')) continue;
        if (trim(line.substr(0, eq)) == "PRETTY_HOSTNAME") name = unquote(trim(line.substr(eq + 1)));
    }
    return name;
}

QCoro::Task<std::string> defaultDeviceName() {
    try {
        auto query = onWorker([] { return computerName(); });
        std::string name = co_await std::move(query);
        if (!name.empty()) co_return name;
    } catch (...) {
        // Any failure of the query falls back to the host name.
    }
    // Reached when the computer name is empty or its query threw.
    co_return hostName();
}

std::vector<std::string> _subfolders(const std::vector<std::string>& parents) {
    std::vector<std::string> folders;
    for (const std::string& parent : parents) {
        try {
            for (const fs::Entry& entry : fs::list(parent)) {
                if (entry.kind == fs::Kind::Folder) folders.push_back(paths::join(parent, entry.name));
            }
        } catch (const FileSystemError&) {
            // A missing or unreadable folder offers no volumes.
        }
    }
    // All parents' folders are sorted as one list, not per parent.
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::vector<std::string> volumeFolders() {
#ifdef Q_OS_MACOS
    return {"/Volumes"};
#else
    const std::string user = userName();
    // Without a user name the Linux folders cannot be built, so none are offered.
    if (user.empty()) return {};
    return {"/media/" + user, "/run/media/" + user};
#endif
}

std::vector<std::string> _subfolders() { return _subfolders(volumeFolders()); }

std::vector<std::string> suggestedRoots() {
    std::vector<std::string> roots;
    if (const char* home = std::getenv("HOME")) roots.emplace_back(home);
    for (auto& folder : _subfolders()) roots.push_back(std::move(folder));
    return roots;
}

}  // namespace obrisk
