#pragma once

// Starting the agent at sign-in: a launchd agent on macOS, an XDG autostart
// entry on Linux, each starting the program with "--background".

#include <QCoroTask>

#include <string>

namespace obrisk {

// Whether the agent starts at sign-in is the user's choice: on at pairing,
// off by the window's switch, by the desktop's settings or by deleting the
// entry, and never turned back on behind the user's back.
class Autostart {
public:
    virtual ~Autostart() = default;
    // Writes an entry that starts the agent at sign-in.
    virtual QCoro::Task<void> enable() = 0;
    // Deletes the entry if there is one.
    virtual QCoro::Task<void> disable() = 0;
    // Whether an entry is there and not turned off.
    virtual QCoro::Task<bool> enabled() = 0;
    // Points an entry that is on at the running program (which may have
    // moved since it was written); creates none and leaves one turned off.
    virtual QCoro::Task<void> refresh() = 0;
};

// For the headless service, which its service manager starts.
class NoAutostart final : public Autostart {
public:
    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
    QCoro::Task<bool> enabled() override;
    QCoro::Task<void> refresh() override;
};

class DesktopAutostart final : public Autostart {
public:
    // HOME (or "/"), the running executable with links resolved, and on
    // Linux $XDG_CONFIG_HOME (or HOME/.config).
    DesktopAutostart();
    // An empty `configHome` means home/.config.
    DesktopAutostart(std::string home, std::string program, std::string configHome = {});

    // Writes the entry, replacing an existing one; file-system failures throw.
    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
    // Linux: an entry with Hidden=true or X-GNOME-Autostart-enabled=false is
    // off, as the desktops' own settings write it.
    QCoro::Task<bool> enabled() override;
    // Rewrites an entry that is on when its text is not this program's own
    // (the program moved, an older version wrote it).
    QCoro::Task<void> refresh() override;

    const std::string& home() const { return _home; }
    const std::string& program() const { return _program; }

    // The launch agent property list for `program`.
    static std::string launchAgentPlist(const std::string& program);
    // The autostart desktop entry for `program`.
    static std::string desktopEntry(const std::string& program);
    // Whether an entry's text leaves it on.
    static bool entryIsOn(const std::string& entry);

private:
    friend struct DesktopAutostartTest;  // the tests' access

    // macOS: home/Library/LaunchAgents/com.obrisk.agent.plist;
    // Linux: configHome/autostart/com.obrisk.agent.desktop.
    std::string _entry() const;
    // The entry's text for this platform.
    std::string _content() const;
    // `text` escaped for XML element content.
    static std::string _xml(const std::string& text);
    // `argument` quoted for an Exec key as the Desktop Entry Specification
    // requires, before the string escapes of the key's value.
    static std::string _execArgument(const std::string& argument);

    std::string _home;
    std::string _program;
    std::string _configHome;
};

}  // namespace obrisk
