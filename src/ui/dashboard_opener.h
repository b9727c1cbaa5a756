#pragma once

// Opens an address in the user's default browser. Everything the dashboard
// sends outside goes through here, so tests can put a recorder in place of
// the real browser.

#include <QUrl>

#include <functional>

namespace obrisk::ui {

using UrlOpener = std::function<bool(const QUrl&)>;

// Opens `url` with the current opener; false when it could not.
bool openInBrowser(const QUrl& url);

// Puts `opener` in place of the system's browser until destroyed.
class ScopedUrlOpener {
public:
    explicit ScopedUrlOpener(UrlOpener opener);
    ~ScopedUrlOpener();
    ScopedUrlOpener(const ScopedUrlOpener&) = delete;
    ScopedUrlOpener& operator=(const ScopedUrlOpener&) = delete;

private:
    UrlOpener _previous;
};

}  // namespace obrisk::ui
