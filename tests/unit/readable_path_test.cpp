#include "app/readable_path.h"

#include <gtest/gtest.h>

namespace obrisk {
namespace {

const PathPlaces places{"/home/me", {"/media/me", "/run/media/me"}};

TEST(ReadablePath, HomeDrivesAndTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/me", "Home"},
        {"/home/me/", "Home"},
        {"/home/me/Pictures", "~/Pictures"},
        {"/home/me/Documents/Photos 2024", "~/Documents/Photos 2024"},
        {"/home/meg/Pictures", "/home/meg/Pictures"},  // another user's home
        {"/media/me/USB DISK", "USB DISK"},
        {"/media/me/USB DISK/Photos/2024", "USB DISK › Photos/2024"},
        {"/run/media/me/Backup/Work", "Backup › Work"},
        {"/media/me", "/media/me"},  // the folder of drives is no drive
        {"/media/meg/USB/x", "/media/meg/USB/x"},
        {"/srv/share", "/srv/share"},
    };
    for (const auto& [path, readable] : cases) EXPECT_EQ(readablePath(path, places), readable) << path;
    // No home known: full paths.
    EXPECT_EQ(readablePath("/home/me/Pictures", PathPlaces{}), "/home/me/Pictures");
    // A home of "/" would make every path "~/…": not shortened.
    EXPECT_EQ(readablePath("/srv/share", PathPlaces{"/", {}}), "/srv/share");
}

TEST(ReadablePath, FoldersInsideActivityTexts) {
    const QStringList roots{"/home/me/Pictures", "/home/me/Pictures/Raw", "/media/me/USB/Photos"};
    const std::pair<const char*, const char*> cases[] = {
        {"Scanning /home/me/Pictures… 120,000 items", "Scanning ~/Pictures… 120,000 items"},
        {"Scanning /home/me/Pictures/Raw…", "Scanning ~/Pictures/Raw…"},
        {"Waiting for /media/me/USB/Photos to be plugged in again", "Waiting for USB › Photos to be plugged in again"},
        {"/media/me/USB/Photos is back. Scanning it…", "USB › Photos is back. Scanning it…"},
        // Only whole folder names: a longer name that begins like a root stays.
        {"Scanning /home/me/Pictures2…", "Scanning /home/me/Pictures2…"},
        {"transfer_send ✓", "transfer_send ✓"},
        {"", ""},
    };
    for (const auto& [text, readable] : cases)
        EXPECT_EQ(readableText(QString::fromUtf8(text), roots, places), QString::fromUtf8(readable)) << text;
}

// The service's lines: the same forms with this user's own home.
TEST(ReadablePath, ServiceTextsUseThisUsersHome) {
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/home/someone");
    const std::vector<std::string> roots = {"/home/someone/Pictures", "/srv/data"};
    EXPECT_EQ(readableText(std::string("Scanning /home/someone/Pictures… 5 items"), roots),
              "Scanning ~/Pictures… 5 items");
    EXPECT_EQ(readableText(std::string("Scanning /srv/data… 5 items"), roots), "Scanning /srv/data… 5 items");
    qputenv("HOME", home);
}

}  // namespace
}  // namespace obrisk
