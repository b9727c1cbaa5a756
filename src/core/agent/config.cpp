/*
 * Keeps the agent's configuration across runs. The settings go to the preferences store under the
 * ob.* keys and the device token to the credential store. load, save and clear each await one key
 * at a time. The token readers differ only in whether a failure of the credential store is
 * swallowed or passed on.
 */
#include "core/agent/config.h"

namespace obrisk {

ConfigStore::ConfigStore(std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<CredentialStore> credentials)
    : _preferences(std::move(preferences)), _credentials(std::move(credentials)) {}

QCoro::Task<std::optional<AgentConfig>> ConfigStore::load() {
    auto serverUrl = co_await _preferences->getString(keys::serverUrl);
    auto deviceId = co_await _preferences->getString(keys::deviceId);
    // Without a server URL and device ID the device counts as unpaired. The other keys fall back
    // to empty strings, no roots and false.
    if (!serverUrl || !deviceId) co_return std::nullopt;
    AgentConfig config;
    config.serverUrl = std::move(*serverUrl);
    config.deviceId = std::move(*deviceId);
    config.deviceName = (co_await _preferences->getString(keys::deviceName)).value_or("");
    config.workspaceName = (co_await _preferences->getString(keys::workspaceName)).value_or("");
    auto roots = co_await _preferences->getStringList(keys::roots);
    if (roots) config.roots = std::move(*roots);
    config.allowMobileData = (co_await _preferences->getBool(keys::allowMobileData)).value_or(false);
    config.paused = (co_await _preferences->getBool(keys::paused)).value_or(false);
    co_return config;
}

QCoro::Task<void> ConfigStore::save(AgentConfig config) {
    // Writes go one after the other, so a PreferencesError thrown partway leaves the keys before
    // it written and the rest as they were.
    co_await _preferences->setString(keys::serverUrl, config.serverUrl);
    co_await _preferences->setString(keys::deviceId, config.deviceId);
    co_await _preferences->setString(keys::deviceName, config.deviceName);
    co_await _preferences->setString(keys::workspaceName, config.workspaceName);
    co_await _preferences->setStringList(keys::roots, config.roots);
    co_await _preferences->setBool(keys::allowMobileData, config.allowMobileData);
    co_await _preferences->setBool(keys::paused, config.paused);
}

QCoro::Task<void> ConfigStore::clear() {
    // The token is removed first. Its failure is swallowed, so the settings below are removed in
    // any case.
    try {
        co_await _credentials->remove(keys::deviceToken);
    } catch (const CredentialStoreError&) {
        // The token may stay behind in a store we cannot reach; the settings
        // still go, so the agent counts as unpaired.
    }
    // Also removes ob.rootVolumes and ob.knownVolumes, which load and save do not handle here.
    for (const char* key : {keys::serverUrl, keys::deviceId, keys::deviceName, keys::workspaceName, keys::roots,
                            keys::allowMobileData, keys::paused, keys::rootVolumes, keys::knownVolumes}) {
        co_await _preferences->remove(key);
    }
}

QCoro::Task<std::optional<std::string>> ConfigStore::readToken() {
    try {
        // A CredentialStoreError turns into nothing, just like a missing token. readTokenStrict
        // lets the caller tell the two apart.
        co_return co_await _credentials->read(keys::deviceToken);
    } catch (const CredentialStoreError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<std::string>> ConfigStore::readTokenStrict() {
    co_return co_await _credentials->read(keys::deviceToken);
}

// Failures of the credential store propagate to the caller.
QCoro::Task<void> ConfigStore::writeToken(std::string token) {
    co_await _credentials->write(keys::deviceToken, std::move(token));
}

}  // namespace obrisk
