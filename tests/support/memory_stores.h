#pragma once

// The configuration's stores in memory, for tests about other logic.

#include "core/agent/config.h"

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace obrisk::test {

// Preferences in memory, for tests. Every set and remove is logged
// as "set KEY" / "remove KEY"; setFailing makes every operation throw.
class MemoryPreferences final : public PreferencesStore {
public:
    using Value = std::variant<std::string, std::vector<std::string>, bool>;

    QCoro::Task<std::optional<std::string>> getString(std::string key) override;
    QCoro::Task<std::optional<std::vector<std::string>>> getStringList(std::string key) override;
    QCoro::Task<std::optional<bool>> getBool(std::string key) override;
    QCoro::Task<void> setString(std::string key, std::string value) override;
    QCoro::Task<void> setStringList(std::string key, std::vector<std::string> value) override;
    QCoro::Task<void> setBool(std::string key, bool value) override;
    QCoro::Task<void> remove(std::string key) override;

    const std::map<std::string, Value>& values() const { return _values; }
    const std::vector<std::string>& log() const { return _log; }
    void setFailing(bool failing) { _failing = failing; }

private:
    void _check() const;
    void _set(std::string key, Value value);
    template <typename T>
    std::optional<T> _get(const std::string& key) const;

    std::map<std::string, Value> _values;
    std::vector<std::string> _log;
    bool _failing = false;
};

// Credentials in memory, for tests. An unreachable store throws
// CredentialStoreError from every operation, like a Secret Service that is
// not running yet.
class MemoryCredentials final : public CredentialStore {
public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

    const std::map<std::string, std::string>& values() const { return _values; }
    void setReachable(bool reachable) { _reachable = reachable; }
    // Reads made so far, reachable or not.
    int reads() const { return _reads; }

private:
    void _check() const;

    std::map<std::string, std::string> _values;
    bool _reachable = true;
    int _reads = 0;
};

}  // namespace obrisk::test
