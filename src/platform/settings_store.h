#pragma once

// The preferences in QSettings' native store: an INI file under
// $XDG_CONFIG_HOME on Linux, the user defaults on macOS. Every read syncs
// first and every write syncs after, so another process's changes (the
// headless service) are seen and nothing waits in a cache.

#include "core/agent/config.h"

#include <QVariant>

#include <memory>

class QSettings;

namespace obrisk {

class SettingsStore final : public PreferencesStore {
public:
    SettingsStore();
    ~SettingsStore() override;

    QCoro::Task<std::optional<std::string>> getString(std::string key) override;
    QCoro::Task<std::optional<std::vector<std::string>>> getStringList(std::string key) override;
    QCoro::Task<std::optional<bool>> getBool(std::string key) override;
    QCoro::Task<void> setString(std::string key, std::string value) override;
    QCoro::Task<void> setStringList(std::string key, std::vector<std::string> value) override;
    QCoro::Task<void> setBool(std::string key, bool value) override;
    QCoro::Task<void> remove(std::string key) override;

    // Where the settings live (a file path on Linux).
    std::string location() const;

private:
    QVariant _read(const std::string& key);
    void _write(const std::string& key, const QVariant& value);
    void _sync();

    std::unique_ptr<QSettings> _settings;
};

}  // namespace obrisk
