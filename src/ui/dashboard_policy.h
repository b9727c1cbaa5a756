#pragma once

// Where a navigation of the dashboard's web view may go. The server's own
// site and the local schemes (about, data, blob) open inside; the sign-in
// pages of a few providers refuse to work in an embedded browser, so the
// user is offered the external browser instead; any other web address opens
// in the external browser; every other scheme (mailto:, file:, ...) goes
// nowhere.

#include <QStringList>
#include <QUrl>

namespace obrisk::ui {

// The sign-in hosts that refuse embedded browsers: Google accounts,
// Microsoft work or school accounts, Microsoft personal accounts, Dropbox.
QStringList defaultSignInHosts();

// Whether `address` has the scheme, host and port of `base`; an absent
// port counts as the scheme's default one.
bool sameSite(const QUrl& base, const QUrl& address);

enum class Navigation {
    Inside,          // load it in the web view
    OfferBrowser,    // refuse, and offer to continue in the external browser
    OpenExternally,  // refuse, and open it in the external browser
    Refuse,          // refuse, open nothing
};

// The decision for a navigation of the main frame to `address`.
Navigation decideNavigation(const QUrl& base, const QUrl& address, const QStringList& signInHosts);

// Sub-frames (frames the server's page embeds) never open anything outside:
// they load where the main frame could, and are refused otherwise.
Navigation decideFrameNavigation(const QUrl& base, const QUrl& address, const QStringList& signInHosts);

// Whether a page message may ask for `address` to open in the external
// browser: a parsable http or https address with a host.
bool isExternalWebAddress(const QUrl& address);

}  // namespace obrisk::ui
