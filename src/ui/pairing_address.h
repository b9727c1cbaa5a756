#pragma once

// The server address the pair screen pairs with: the build's default server,
// unless a test points the screens at its own development server.

#include <QtQml/qqml.h>
#include <QObject>
#include <QString>

namespace obrisk::ui {

class PairingAddress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString url READ url CONSTANT)

public:
    using QObject::QObject;

    QString url() const;

    // For tests, before the screens are loaded; an empty text restores the default.
    static void setForTests(QString url);
};

}  // namespace obrisk::ui
