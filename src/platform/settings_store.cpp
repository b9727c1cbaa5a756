#include "platform/settings_store.h"

#include <QSettings>
#include <QStringList>

namespace obrisk {

namespace {
QString qt(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

SettingsStore::SettingsStore()
    : _settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "obrisk", "agent")) {}

SettingsStore::~SettingsStore() = default;

std::string SettingsStore::location() const { return _settings->fileName().toStdString(); }

void SettingsStore::_sync() {
    _settings->sync();
    if (_settings->status() == QSettings::AccessError) {
        throw PreferencesError("The settings at " + location() + " could not be read or written.");
    }
    if (_settings->status() == QSettings::FormatError) {
        throw PreferencesError("The settings at " + location() + " are damaged.");
    }
}

QVariant SettingsStore::_read(const std::string& key) {
    _sync();
    return _settings->value(qt(key));
}

void SettingsStore::_write(const std::string& key, const QVariant& value) {
    _settings->setValue(qt(key), value);
    _sync();
}

QCoro::Task<std::optional<std::string>> SettingsStore::getString(std::string key) {
    const QVariant value = _read(key);
    if (!value.isValid()) co_return std::nullopt;
    co_return value.toString().toStdString();
}

QCoro::Task<std::optional<std::vector<std::string>>> SettingsStore::getStringList(std::string key) {
    const QVariant value = _read(key);
    if (!value.isValid()) co_return std::nullopt;
    // The INI format gives a one-element list back as a plain text.
    std::vector<std::string> list;
    for (const QString& item : value.toStringList()) list.push_back(item.toStdString());
    co_return list;
}

QCoro::Task<std::optional<bool>> SettingsStore::getBool(std::string key) {
    const QVariant value = _read(key);
    if (!value.isValid()) co_return std::nullopt;
    co_return value.toBool();
}

QCoro::Task<void> SettingsStore::setString(std::string key, std::string value) {
    _write(key, qt(value));
    co_return;
}

QCoro::Task<void> SettingsStore::setStringList(std::string key, std::vector<std::string> value) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(value.size()));
    for (const auto& item : value) list.push_back(qt(item));
    _write(key, list);
    co_return;
}

QCoro::Task<void> SettingsStore::setBool(std::string key, bool value) {
    _write(key, value);
    co_return;
}

QCoro::Task<void> SettingsStore::remove(std::string key) {
    _settings->remove(qt(key));
    _sync();
    co_return;
}

}  // namespace obrisk
