#pragma once

// The persisted configuration: the settings in a key-value preferences store,
// the bearer token in a credential store. Both stores are interfaces; the
// platform layer provides the real ones, this module in-memory ones.

#include "core/agent/agent_config.h"
#include "core/base/errors.h"

#include <QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace obrisk {

// The preferences store failed to read or write.
class PreferencesError : public Error {
public:
    using Error::Error;
};

// The credential store could not be reached or refused the operation.
// A missing item is not an error.
class CredentialStoreError : public Error {
public:
    using Error::Error;
};

// Key-value preferences; keys are stored exactly as given. Failures throw
// PreferencesError.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    virtual QCoro::Task<std::optional<std::string>> getString(std::string key) = 0;
    virtual QCoro::Task<std::optional<std::vector<std::string>>> getStringList(std::string key) = 0;
    virtual QCoro::Task<std::optional<bool>> getBool(std::string key) = 0;
    virtual QCoro::Task<void> setString(std::string key, std::string value) = 0;
    virtual QCoro::Task<void> setStringList(std::string key, std::vector<std::string> value) = 0;
    virtual QCoro::Task<void> setBool(std::string key, bool value) = 0;
    virtual QCoro::Task<void> remove(std::string key) = 0;
};

// Secret texts. read gives nothing for a missing item; failures of the
// store throw CredentialStoreError. remove of a missing item succeeds.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
    virtual QCoro::Task<void> remove(std::string key) = 0;
};

namespace keys {
inline constexpr const char* serverUrl = "ob.serverUrl";
inline constexpr const char* deviceId = "ob.deviceId";
inline constexpr const char* deviceName = "ob.deviceName";
inline constexpr const char* workspaceName = "ob.workspaceName";
inline constexpr const char* roots = "ob.roots";
inline constexpr const char* allowMobileData = "ob.allowMobileData";
inline constexpr const char* paused = "ob.paused";
inline constexpr const char* rootVolumes = "ob.rootVolumes";
inline constexpr const char* knownVolumes = "ob.knownVolumes";
inline constexpr const char* deviceToken = "ob.deviceToken";
}  // namespace keys

// Reads, writes and clears the configuration and the token. Keep it alive
// (shared_ptr) while one of its operations runs.
class ConfigStore {
public:
    ConfigStore(std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<CredentialStore> credentials);

    // Nothing when ob.serverUrl or ob.deviceId is missing.
    QCoro::Task<std::optional<AgentConfig>> load();
    // Writes all seven keys, one after the other.
    QCoro::Task<void> save(AgentConfig config);
    // Deletes the token (its failure ignored) and the agent's nine keys.
    QCoro::Task<void> clear();
    // Nothing when the token is missing or the credential store fails.
    QCoro::Task<std::optional<std::string>> readToken();
    // Nothing when the token is missing; throws CredentialStoreError when the
    // credential store fails, so a caller can tell "not reachable" from "absent".
    QCoro::Task<std::optional<std::string>> readTokenStrict();
    QCoro::Task<void> writeToken(std::string token);

private:
    std::shared_ptr<PreferencesStore> _preferences;
    std::shared_ptr<CredentialStore> _credentials;
};

// Preferences in memory, for tests and tools. Every set and remove is logged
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

// Credentials in memory, for tests and tools. An unreachable store throws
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

}  // namespace obrisk
