/*
 * Locates the dashboard's profile and cache folders and clears them when the computer is unpaired.
 * A process-wide count of live OpenDashboard objects tells whether the engine may have the files
 * open. If it may, clearing only leaves a ".clear" mark beside the folder. prepareDashboardProfile
 * later removes both the folder and the mark, before the next profile is made.
 */
#include "ui/dashboard_profile.h"

#include "app/agent_controller.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <memory>

namespace obrisk::ui {

namespace {

int& openDashboards() {
    static int count = 0;
    return count;
}

// Next to the folder, so removing the folder leaves it in place.
QString clearMark(const QString& folder) { return folder + QStringLiteral(".clear"); }

void removeNow(const QString& folder) {
    QDir(folder).removeRecursively();
    QFile::remove(clearMark(folder));
}

}  // namespace

QString dashboardProfileFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/obrisk/dashboard");
}

QString dashboardCacheFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/obrisk/dashboard");
}

void clearDashboardProfile(const QString& folder) {
    // With no dashboard open, nothing holds the files, so they are removed at once.
    if (openDashboards() == 0) {
        removeNow(folder);
        return;
    }
    // The engine has the files open: removing them under it would lose
    // nothing it keeps in memory.
    QDir().mkpath(QFileInfo(folder).path());
    QFile mark(clearMark(folder));
    // Only the mark's existence matters, so an empty file is enough. If opening fails, no clearing
    // is left waiting.
    if (mark.open(QIODevice::WriteOnly)) mark.close();
}

void prepareDashboardProfile(const QString& folder) {
    if (QFile::exists(clearMark(folder))) removeNow(folder);
}

OpenDashboard::OpenDashboard() { ++openDashboards(); }
OpenDashboard::~OpenDashboard() { --openDashboards(); }

void clearDashboardProfileOnUnpair(AgentController& controller, QString folder) {
    // Shared so that each copy of the lambda updates the same last-seen state. For example, paired
    // true then false clears once, and a later false-to-false change does nothing.
    auto paired = std::make_shared<bool>(controller.paired());
    QObject::connect(&controller, &AgentController::changed, &controller, [&controller, paired, folder] {
        const bool now = controller.paired();
        if (*paired && !now) clearDashboardProfile(folder);
        *paired = now;
    });
}

}  // namespace obrisk::ui
