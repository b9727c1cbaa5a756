#include "platform/settings_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

#include <utility>

namespace obrisk {

namespace {
QString qt(const std::string& text) { return QString::fromStdString(text); }

// Whether a new file can be made in `folder` (made when missing), as
// QSettings makes one to replace the settings file.
bool canWriteIn(const QString& folder) {
    QDir().mkpath(folder);
    QTemporaryFile probe(folder + "/.obrisk-probe-XXXXXX");
    return probe.open();
}
}  // namespace

SettingsStore::SettingsStore() = default;

SettingsStore::~SettingsStore() = default;

std::unique_ptr<QSettings> SettingsStore::_open() const {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "obrisk", "agent");
}

std::string SettingsStore::location() const { return _open()->fileName().toStdString(); }

QVariant SettingsStore::_read(const std::string& key) {
    const auto settings = _open();
    settings->sync();
    if (settings->status() == QSettings::AccessError) {
        throw PreferencesError("The settings at " + location() + " could not be read.");
    }
    // Damaged: said once; what could be read is used until the next change
    // writes the file anew.
    if (settings->status() == QSettings::FormatError && !std::exchange(_damageReported, true)) {
        throw PreferencesError("The settings at " + location() + " are damaged. They will be written anew.");
    }
    return settings->value(qt(key));
}

void SettingsStore::_write(const std::string& key, const QVariant& value) {
    auto settings = _open();
    // QSettings keeps a change it failed to write pending in a cache the
    // whole process shares, and writes it with some later change: a write
    // that cannot succeed is not begun.
    if (!canWriteIn(QFileInfo(settings->fileName()).path())) {
        throw PreferencesError("The settings could not be saved to " + location() + ".");
    }
    settings->sync();
    if (settings->status() == QSettings::FormatError) {
        // QSettings keeps its first error: a failed write would go unseen.
        // What could be read goes into a new file.
        QVariantMap kept;
        for (const QString& name : settings->allKeys()) kept.insert(name, settings->value(name));
        QFile::remove(settings->fileName());
        settings = _open();
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) settings->setValue(it.key(), it.value());
    }
    const QVariant before = settings->value(qt(key));
    const auto put = [&settings, &key](const QVariant& wanted) {
        if (wanted.isValid()) {
            settings->setValue(qt(key), wanted);
        } else {
            settings->remove(qt(key));
        }
    };
    put(value);
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        put(before);  // what stays pending is what the file holds
        throw PreferencesError("The settings could not be saved to " + location() + ".");
    }
    _damageReported = false;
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
    _write(key, QVariant());
    co_return;
}

}  // namespace obrisk
