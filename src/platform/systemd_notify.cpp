#include "platform/systemd_notify.h"

#ifdef OBRISK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace obrisk {

void notifyServiceManager([[maybe_unused]] const std::string& state) {
#ifdef OBRISK_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#endif
}

}  // namespace obrisk
