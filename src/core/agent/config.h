#pragma once

// The persisted configuration: the settings in a key-value preferences store,
// the bearer token in a credential store. Both stores are interfaces; the
// platform layer provides the real ones, tests/support in-memory ones.

#include "core/agent/agent_config.h"
#include "core/base/errors.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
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

}  // namespace obrisk
