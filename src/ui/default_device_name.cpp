#include "ui/default_device_name.h"

#include "platform/device_identity.h"

#include <QCoroTask>
#include <QPointer>

namespace obrisk::ui {

namespace {

QCoro::Task<void> lookUp(QPointer<DefaultDeviceName> element) {
    std::string name;
    try {
        name = co_await defaultDeviceName();
    } catch (...) {
        co_return;  // no name to offer: the field stays as it is
    }
    if (element) Q_EMIT element->arrived(QString::fromStdString(name));
}

}  // namespace

void DefaultDeviceName::componentComplete() { lookUp(this); }

}  // namespace obrisk::ui
