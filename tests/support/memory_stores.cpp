/*
 * Keeps preferences and credentials in maps so tests can drive the configuration's stores without
 * a real backend. Each preference operation first passes _check, which throws PreferencesError
 * while failing is set; the setters and remove then log the key before they change the map.
 * Credential operations likewise throw CredentialStoreError while the store is unreachable. Reads
 * of an absent key give nullopt.
 */
#include "support/memory_stores.h"

namespace obrisk::test {

// --- MemoryPreferences

void MemoryPreferences::_check() const {
    if (_failing) throw PreferencesError("The settings could not be read or written.");
}

void MemoryPreferences::_set(std::string key, Value value) {
    _check();
    _log.push_back("set " + key);
    // The log line is built from the key before the key is moved into the map, which would leave
    // it empty.
    _values[std::move(key)] = std::move(value);
}

template <typename T>
std::optional<T> MemoryPreferences::_get(const std::string& key) const {
    _check();
    const auto found = _values.find(key);
    if (found == _values.end()) return std::nullopt;
    // A key stored under another type reads as absent. For example, after setBool("k", true),
    // getString("k") gives nullopt rather than throwing.
    if (const T* value = std::get_if<T>(&found->second)) return *value;
    return std::nullopt;
}

QCoro::Task<std::optional<std::string>> MemoryPreferences::getString(std::string key) {
    co_return _get<std::string>(key);
}

QCoro::Task<std::optional<std::vector<std::string>>> MemoryPreferences::getStringList(std::string key) {
    co_return _get<std::vector<std::string>>(key);
}

QCoro::Task<std::optional<bool>> MemoryPreferences::getBool(std::string key) { co_return _get<bool>(key); }

QCoro::Task<void> MemoryPreferences::setString(std::string key, std::string value) {
    _set(std::move(key), std::move(value));
    co_return;
}

QCoro::Task<void> MemoryPreferences::setStringList(std::string key, std::vector<std::string> value) {
    _set(std::move(key), std::move(value));
    co_return;
}

QCoro::Task<void> MemoryPreferences::setBool(std::string key, bool value) {
    _set(std::move(key), value);
    co_return;
}

QCoro::Task<void> MemoryPreferences::remove(std::string key) {
    _check();
    _log.push_back("remove " + key);
    _values.erase(key);
    co_return;
}

// --- MemoryCredentials

void MemoryCredentials::_check() const {
    if (!_reachable) throw CredentialStoreError("The credential store is not available.");
}

QCoro::Task<std::optional<std::string>> MemoryCredentials::read(std::string key) {
    // Counted before the check, so reads() also counts attempts made while the store is
    // unreachable.
    ++_reads;
    _check();
    const auto found = _values.find(key);
    if (found == _values.end()) co_return std::nullopt;
    // A copy: co_return of an lvalue of another type moves from it.
    co_return std::optional<std::string>(found->second);
}

QCoro::Task<void> MemoryCredentials::write(std::string key, std::string value) {
    _check();
    _values[std::move(key)] = std::move(value);
    co_return;
}

QCoro::Task<void> MemoryCredentials::remove(std::string key) {
    _check();
    _values.erase(key);
    co_return;
}

}  // namespace obrisk::test
