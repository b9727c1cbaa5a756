/*
 * Gives the pair screen its server address: the process-wide test text when it is non-empty, else
 * the build's default, looked up on every url() call.
 */
#include "ui/pairing_address.h"

#include "app/server_address.h"

namespace obrisk::ui {

namespace {
QString& testAddress() {
    static QString address;
    return address;
}
}  // namespace

QString PairingAddress::url() const {
    return testAddress().isEmpty() ? QString::fromStdString(defaultServerUrl()) : testAddress();
}

void PairingAddress::setForTests(QString url) { testAddress() = std::move(url); }

}  // namespace obrisk::ui
