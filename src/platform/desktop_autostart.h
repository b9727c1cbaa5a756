#pragma once

// Starting the agent at sign-in: a launchd agent on macOS, an XDG autostart
// entry on Linux, each starting the program with "--background".

#include <QCoroTask>

#include <string>

namespace obrisk {

// What the controller enables whenever it starts the agent and disables when
// the device is unpaired.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual QCoro::Task<void> enable() = 0;
    virtual QCoro::Task<void> disable() = 0;
};

// For the headless service, which its service manager starts.
class NoAutostart final : public Autostart {
public:
    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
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
    // Deletes the entry if there is one.
    QCoro::Task<void> disable() override;

    const std::string& home() const { return _home; }
    const std::string& program() const { return _program; }

    // The launch agent property list for `program`.
    static std::string launchAgentPlist(const std::string& program);
    // The autostart desktop entry for `program`.
    static std::string desktopEntry(const std::string& program);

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
