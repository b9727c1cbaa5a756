#pragma once

// Folders as people read them: "Home" and "~/Pictures" for the home folder and
// the folders under it, a drive's
// name and the path inside it for removable drives ("USB DISK › Photos"),
// any other folder as its full path. The screens show the full path as a
// tooltip; the service's status lines use the same forms.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace obrisk {

struct PathPlaces {
    QString home;               // empty: none
    QStringList volumeFolders;  // where drives are mounted: /media/USER, ...
};

// This user's: HOME and the platform's volume folders.
PathPlaces userPlaces();

QString readablePath(const QString& path, const PathPlaces& places);

// `text` with every occurrence of one of `roots` (longest first, whole path
// components only) in its readable form: for the activity texts that name
// a shared folder.
QString readableText(const QString& text, const QStringList& roots, const PathPlaces& places);

// The same with this user's places.
std::string readableText(const std::string& text, const std::vector<std::string>& roots);

}  // namespace obrisk
