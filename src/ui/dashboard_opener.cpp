/*
 * Sends every browser open through one replaceable function, the system opener by default.
 * ScopedUrlOpener swaps in its own and restores the previous one when destroyed, so scopes must
 * nest.
 */
#include "ui/dashboard_opener.h"

#include <QDesktopServices>

namespace obrisk::ui {

namespace {
UrlOpener& currentOpener() {
    static UrlOpener opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}
}  // namespace

bool openInBrowser(const QUrl& url) { return currentOpener()(url); }

ScopedUrlOpener::ScopedUrlOpener(UrlOpener opener) : _previous(std::exchange(currentOpener(), std::move(opener))) {}

ScopedUrlOpener::~ScopedUrlOpener() { currentOpener() = std::move(_previous); }

}  // namespace obrisk::ui
