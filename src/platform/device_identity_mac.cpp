#include <SystemConfiguration/SystemConfiguration.h>
#include <QString>

#include <string>

namespace obrisk {

// The computer name of System Settings, or "" when it cannot be read.
std::string computerName() {
    const CFStringRef name = SCDynamicStoreCopyComputerName(nullptr, nullptr);
    if (!name) return "";
    const QString text = QString::fromCFString(name);
    CFRelease(name);
    return text.toStdString();
}

}  // namespace obrisk
