/*
 * Classifies dashboard navigations by comparing each address with the server's base address.
 * sameSite compares scheme, host and effective port. decideNavigation tries, in order: invalid or
 * same-site, then local schemes, then sign-in hosts, then web schemes. Sub-frame decisions and
 * page-message checks reuse these same pieces.
 */
#include "ui/dashboard_policy.h"

namespace obrisk::ui {

namespace {
int effectivePort(const QUrl& url) {
    const int port = url.port(-1);
    if (port != -1) return port;
    const QString scheme = url.scheme();
    if (scheme == u"http" || scheme == u"ws") return 80;
    if (scheme == u"https" || scheme == u"wss") return 443;
    return -1;
}

bool isWebScheme(const QString& scheme) { return scheme == u"http" || scheme == u"https"; }
}  // namespace

QStringList defaultSignInHosts() {
    return {QStringLiteral("accounts.google.com"), QStringLiteral("login.microsoftonline.com"),
            QStringLiteral("login.live.com"), QStringLiteral("www.dropbox.com")};
}

bool sameSite(const QUrl& base, const QUrl& address) {
    // A base without a host matches nothing, so an empty-host base cannot make every empty-host
    // address same-site.
    if (!base.isValid() || !address.isValid() || base.host().isEmpty()) return false;
    // QUrl keeps schemes and hosts in lower case.
    return address.scheme() == base.scheme() && address.host() == base.host() &&
           effectivePort(address) == effectivePort(base);
}

Navigation decideNavigation(const QUrl& base, const QUrl& address, const QStringList& signInHosts) {
    // An invalid address stays Inside, so it never reaches an external opener.
    if (!address.isValid() || sameSite(base, address)) return Navigation::Inside;
    const QString scheme = address.scheme();
    if (scheme == u"about" || scheme == u"data" || scheme == u"blob") return Navigation::Inside;
    const QString host = address.host();
    // Tested before the web-scheme rule, so an https sign-in page is offered rather than opened
    // directly.
    if (!host.isEmpty() && signInHosts.contains(host, Qt::CaseInsensitive)) return Navigation::OfferBrowser;
    if (isWebScheme(scheme)) return Navigation::OpenExternally;
    return Navigation::Refuse;
}

Navigation decideFrameNavigation(const QUrl& base, const QUrl& address, const QStringList& signInHosts) {
    const Navigation main = decideNavigation(base, address, signInHosts);
    return main == Navigation::Inside ? Navigation::Inside : Navigation::Refuse;
}

bool isExternalWebAddress(const QUrl& address) {
    return address.isValid() && isWebScheme(address.scheme()) && !address.host().isEmpty();
}

}  // namespace obrisk::ui
