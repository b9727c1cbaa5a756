#pragma once

#include <string>

namespace obrisk {

// Tells the service manager that started us (a Type=notify unit) about our
// state: "READY=1", "STATUS=...", "STOPPING=1". Does nothing when we were
// not started that way.
void notifyServiceManager(const std::string& state);

}  // namespace obrisk
