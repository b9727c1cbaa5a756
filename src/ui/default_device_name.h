#pragma once

// The computer's default name for the pair screen, looked up once when the
// element is created. It lives inside the screen, so an answer that comes
// after the screen is gone reaches nobody.

#include <QtQml/qqml.h>
#include <QObject>
#include <QString>

namespace obrisk::ui {

class DefaultDeviceName : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

public:
    using QObject::QObject;

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void arrived(const QString& name);
};

}  // namespace obrisk::ui
