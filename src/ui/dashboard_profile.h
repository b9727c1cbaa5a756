#pragma once

// The dashboard's web profile on disk: cookies and local storage under the
// program's data folder, so a sign-in to the web app lasts across restarts,
// and the web cache under the user's cache folder, which may be emptied at
// any time; both forgotten when the computer is unpaired.

#include <QString>

namespace obrisk {
class AgentController;
}

namespace obrisk::ui {

// $XDG_DATA_HOME/obrisk/dashboard (the platform's data folder elsewhere).
QString dashboardProfileFolder();
// $XDG_CACHE_HOME/obrisk/dashboard (the platform's cache folder elsewhere).
QString dashboardCacheFolder();

// Forgets what the dashboard stored in `folder` (its profile or cache folder): at once when no dashboard
// is open, else as soon as the next profile is made on it.
void clearDashboardProfile(const QString& folder);
// Carries out a clearing that had to wait; call before a profile is made on `folder`.
void prepareDashboardProfile(const QString& folder);

// While one exists, a dashboard is open and its profile folder is in use.
class OpenDashboard {
public:
    OpenDashboard();
    ~OpenDashboard();
    OpenDashboard(const OpenDashboard&) = delete;
    OpenDashboard& operator=(const OpenDashboard&) = delete;
};

// Clears the dashboard's profile whenever `controller` goes from paired to
// not paired (unpaired here, or revoked by the server).
void clearDashboardProfileOnUnpair(AgentController& controller, QString folder = dashboardProfileFolder());

}  // namespace obrisk::ui
