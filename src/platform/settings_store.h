#pragma once

// The preferences in QSettings' native store: an INI file under
// $XDG_CONFIG_HOME on Linux, the user defaults on macOS. Every operation
// reads the store afresh and every write syncs at once, so another
// process's changes (the headless service) are seen and nothing waits in a
// cache. A failed write fails that operation only; a damaged file is
// reported once and written anew by the next change.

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
    // Sets `key` to `value`, or removes it when `value` is invalid.
    void _write(const std::string& key, const QVariant& value);
    // QSettings keeps its first error for good: each operation opens its own.
    std::unique_ptr<QSettings> _open() const;

    bool _damageReported = false;
};

}  // namespace obrisk
