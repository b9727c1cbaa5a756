/*
 * Manages the per-user login entry that starts the running program with --background: a
 * LaunchAgent plist on macOS, an XDG autostart desktop file elsewhere. The entry's path comes from
 * the home folder or the XDG config home, and its content from the resolved path of the running
 * program. enable, disable, enabled and refresh each build their file work as a task on a worker
 * and then await it. Writes go to a fresh temporary file that is renamed over the entry.
 * NoAutostart does nothing and reports the entry as off.
 */
#include "platform/desktop_autostart.h"

#include "core/base/errors.h"
#include "core/base/worker.h"
#include "core/files/fs.h"
#include "core/files/paths.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace obrisk {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable reads as empty, the same as one set to "".
    return value ? value : "";
}

// $XDG_CONFIG_HOME when it is an absolute path, else "" (home/.config).
std::string configHomeFromEnvironment() {
    const std::string value = environment("XDG_CONFIG_HOME");
    // A relative value such as "cfg" is ignored, so the entry falls back to home/.config.
    return value.starts_with('/') ? value : "";
}

std::string runningProgram() {
    const QString path = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    // Links are resolved so the entry names the real file; when resolution yields nothing, the
    // path Qt reports is used as is.
    return (resolved.isEmpty() ? path : resolved).toStdString();
}

void replaceText(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again: "a&b" becomes "a&amp;b" once.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Writes `content` to `path` through a fresh file renamed over it, so the
// entry is never seen half-written.
void replaceFile(const std::string& path, const std::string& content) {
    // The counter and the process id together make each temporary name distinct across threads and
    // across processes.
    static std::atomic<unsigned> counter{0};
    fs::makeFolders(paths::parent(path));
    const std::string temporary =
        path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fs::writeNewFile(temporary, content, 0644);
    // errno is saved before unlink, which could overwrite it, so the reported error is the
    // rename's own.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwErrno(error, path);
    }
}

void removeIfThere(const std::string& path) {
    if (fs::exists(path)) fs::removeFile(path);
}

// The entry's text, or nothing when there is none.
std::optional<std::string> readEntry(const std::string& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    // An entry that exists but cannot be opened throws.
    if (!file) throwErrno(errno, path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string trimmedText(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    // "  Hidden \r" trims to "Hidden"; text made only of blanks gives "".
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1));
}

}  // namespace

QCoro::Task<void> NoAutostart::enable() { co_return; }
QCoro::Task<void> NoAutostart::disable() { co_return; }
QCoro::Task<bool> NoAutostart::enabled() { co_return false; }
QCoro::Task<void> NoAutostart::refresh() { co_return; }

// Without HOME the home folder is "/".
DesktopAutostart::DesktopAutostart()
    : DesktopAutostart(std::getenv("HOME") ? environment("HOME") : "/", runningProgram(), configHomeFromEnvironment()) {
}

DesktopAutostart::DesktopAutostart(std::string home, std::string program, std::string configHome)
    : _home(std::move(home)), _program(std::move(program)), _configHome(std::move(configHome)) {
    // For example, home "/home/u" with no config home gives "/home/u/.config".
    if (_configHome.empty()) _configHome = paths::join(_home, ".config");
}

std::string DesktopAutostart::_entry() const {
#ifdef Q_OS_MACOS
    return paths::join(paths::join(paths::join(_home, "Library"), "LaunchAgents"), "com.obrisk.agent.plist");
#else
    return paths::join(paths::join(_configHome, "autostart"), "com.obrisk.agent.desktop");
#endif
}

std::string DesktopAutostart::_content() const {
#ifdef Q_OS_MACOS
    return launchAgentPlist(_program);
#else
    return desktopEntry(_program);
#endif
}

// The work is named before it is awaited (see docs/HACKING.md, coroutines).
QCoro::Task<void> DesktopAutostart::enable() {
    // Canonical, as every path the file calls act on must be.
    auto write = onWorker([path = _entry(), content = _content()] { replaceFile(paths::canonical(path), content); });
    co_await std::move(write);
}

QCoro::Task<void> DesktopAutostart::disable() {
    auto remove = onWorker([path = _entry()] { removeIfThere(paths::canonical(path)); });
    co_await std::move(remove);
}

QCoro::Task<bool> DesktopAutostart::enabled() {
    auto read = onWorker([path = _entry()] { return readEntry(paths::canonical(path)); });
    const std::optional<std::string> entry = co_await std::move(read);
    // A missing entry counts as off. On macOS any existing entry counts as on.
    co_return entry&& entryIsOn(*entry);
}

QCoro::Task<void> DesktopAutostart::refresh() {
    auto rewrite = onWorker([path = _entry(), content = _content()] {
        const std::string entry = paths::canonical(path);
        const std::optional<std::string> current = readEntry(entry);
        // Only an existing entry that is still on and differs is rewritten, for example after the
        // program moved. Rewriting an entry the user switched off would switch it back on.
        if (current && *current != content && entryIsOn(*current)) replaceFile(entry, content);
    });
    co_await std::move(rewrite);
}

bool DesktopAutostart::entryIsOn(const std::string& entry) {
#ifdef Q_OS_MACOS
    (void)entry;
    return true;
#else
    // Keys of the main group only; a later group (an action) has its own.
    bool inMainGroup = false;
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        // A group header switches groups: keys count only between "[Desktop Entry]" and the next
        // header. Lines before any header are skipped.
        if (line.starts_with('[')) {
            inMainGroup = trimmedText(line) == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        // Lines without "=" (comments, blanks) are skipped.
        if (!inMainGroup || equals == std::string::npos) continue;
        const std::string key = trimmedText(std::string_view(line).substr(0, equals));
        const std::string value = trimmedText(std::string_view(line).substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // No disabling key in the main group means the entry is on.
    return true;
#endif
}

// "&" is replaced first; otherwise the "&" of "&lt;" would be escaped again.
std::string DesktopAutostart::_xml(const std::string& text) {
    std::string escaped = text;
    replaceText(escaped, "&", "&amp;");
    replaceText(escaped, "<", "&lt;");
    replaceText(escaped, ">", "&gt;");
    return escaped;
}

std::string DesktopAutostart::launchAgentPlist(const std::string& program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key>\n"
           "  <string>com.obrisk.agent</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>\n"
           "    <string>" +
           _xml(program) +
           "</string>\n"
           "    <string>--background</string>\n"
           "  </array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "  <key>KeepAlive</key>\n"
           "  <dict>\n"
           "    <key>SuccessfulExit</key>\n"
           "    <false/>\n"
           "  </dict>\n"
           "  <key>LimitLoadToSessionType</key>\n"
           "  <string>Aqua</string>\n"
           "  <key>ProcessType</key>\n"
           "  <string>Interactive</string>\n"
           "</dict>\n"
           "</plist>\n";
}

std::string DesktopAutostart::_execArgument(const std::string& argument) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // A plain path is left bare. An empty argument is still quoted, as "", so it does not vanish.
    if (!argument.empty() && argument.find_first_of(reserved) == std::string::npos) return argument;
    std::string quoted = "\"";
    for (const char c : argument) {
        // Inside double quotes only these four characters take a backslash: a"b becomes "a\"b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string DesktopAutostart::desktopEntry(const std::string& program) {
    std::string exec = _execArgument(program) + " --background";
    // GLib looks the program up before it expands "%%", so a program whose
    // path holds "%" is started through env.
    if (program.find('%') != std::string::npos) exec = "/usr/bin/env " + exec;
    // Every "%" is doubled after the env prefix, for example /opt/100%/app becomes "/usr/bin/env
    // /opt/100%%/app --background".
    replaceText(exec, "%", "%%");
    // The string escapes of a key's value come on top of the quoting.
    std::string value;
    // Backslashes are doubled once more at the value level: the quoted "a\"b" is written as
    // "a\\"b".
    for (const char c : exec) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value.push_back(c);
        }
    }
    // The entry carries X-GNOME-Autostart-enabled=true and no Hidden key, so entryIsOn reads a
    // freshly written entry as on.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zenthra\n"
           "Comment=Keeps this computer connected to Zenthra\n"
           "Comment[de]=Hält diesen Computer mit Zenthra verbunden\n"
           "Exec=" +
           value +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace obrisk
