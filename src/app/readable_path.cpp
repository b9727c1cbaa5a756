/*
 * Turns absolute paths into the forms people read: a path under a drive's mount folder becomes the
 * drive name and the rest joined by " › ", a path under HOME becomes "Home" or "~/…", and any
 * other path stays as it is. readableText applies the same rule to every shared-folder root named
 * inside a longer text. The std::string overload reads this user's places on each call.
 */
#include "app/readable_path.h"

#include "platform/device_identity.h"

#include <algorithm>

namespace obrisk {

namespace {

// The part of `path` below `folder` ("" for the folder itself), or nothing
// when `path` is not inside it.
std::optional<QString> below(const QString& path, QString folder) {
    while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
    if (folder.isEmpty()) return std::nullopt;
    if (path == folder) return QString();
    if (folder == QLatin1String("/")) return path.startsWith('/') ? std::optional(path.mid(1)) : std::nullopt;
    if (path.startsWith(folder) && path.at(folder.size()) == '/') return path.mid(folder.size() + 1);
    return std::nullopt;
}

}  // namespace

PathPlaces userPlaces() {
    PathPlaces places;
    places.home = qEnvironmentVariable("HOME");
    for (const auto& folder : volumeFolders()) places.volumeFolders << QString::fromStdString(folder);
    return places;
}

QString readablePath(const QString& path, const PathPlaces& places) {
    for (const auto& folder : places.volumeFolders) {
        const auto inside = below(path, folder);
        // The mount folder itself (an empty rest) is not a drive, so the next folder or the home
        // rule is tried.
        if (!inside || inside->isEmpty()) continue;
        // Example: rest "USB DISK/Photos/2020" has its first slash at 8 and gives "USB DISK ›
        // Photos/2020". A rest with no slash is the drive name alone.
        const qsizetype slash = inside->indexOf('/');
        if (slash < 0) return *inside;
        return inside->left(slash) + QStringLiteral(" › ") + inside->mid(slash + 1);
    }
    // With HOME set to "/", every absolute path would count as being under home, so that case is
    // skipped. An empty HOME already gives nothing in below.
    if (places.home != QLatin1String("/")) {
        if (const auto inside = below(path, places.home))
            return inside->isEmpty() ? QStringLiteral("Home") : QStringLiteral("~/") + *inside;
    }
    return path;
}

QString readableText(const QString& text, const QStringList& roots, const PathPlaces& places) {
    // Sorted longest first so that, where one root is a prefix of another ("/a" and "/a/b"), the
    // longer root wins at the same position.
    QStringList longestFirst = roots;
    std::sort(longestFirst.begin(), longestFirst.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QString out;
    qsizetype at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& root : longestFirst) {
            if (root.isEmpty() || !QStringView(text).mid(at).startsWith(root)) continue;
            // A whole path: not the start of a longer name ("/a/Pic" in "/a/Pictures").
            const qsizetype end = at + root.size();
            // A following '/' or space still counts as a match, so "/a/Pic/x" becomes the readable
            // form of "/a/Pic" followed by "/x". Only a following letter, digit, '_' or '-'
            // rejects it.
            if (end < text.size() && (text.at(end).isLetterOrNumber() || text.at(end) == '_' || text.at(end) == '-'))
                continue;
            out += readablePath(root, places);
            at = end;
            replaced = true;
            break;
        }
        // Text that matches no root is copied one character at a time.
        if (!replaced) out += text.at(at++);
    }
    return out;
}

std::string readableText(const std::string& text, const std::vector<std::string>& roots) {
    QStringList rootTexts;
    for (const auto& root : roots) rootTexts << QString::fromStdString(root);
    return readableText(QString::fromStdString(text), rootTexts, userPlaces()).toStdString();
}

}  // namespace obrisk
