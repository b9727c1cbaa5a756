#include "platform/service_confinement.h"

#include "core/base/errors.h"
#include "core/files/fs.h"
#include "core/files/unix_trash.h"
#include "platform/agent_lock.h"
#include "platform/image_library.h"
#include "platform/keychain_helper.h"
#include "platform/settings_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace obrisk {
namespace {

Q_LOGGING_CATEGORY(lcConfinement, "obrisk.confinement", QtInfoMsg)

// Where programs and the libraries, plug-ins and modules they load live.
constexpr const char* kSystemPrograms[] = {"/usr/lib", "/usr/lib64", "/lib", "/lib64"};

// What TLS, name resolution, time zones and the system's name need to read.
constexpr const char* kSystemReadable[] = {
    "/etc/ssl",
    "/etc/ca-certificates",
    "/usr/share/ca-certificates",
    "/etc/pki",
    "/etc/resolv.conf",
    "/run/systemd/resolve",
    "/etc/hosts",
    "/etc/host.conf",
    "/etc/nsswitch.conf",
    "/etc/gai.conf",
    "/etc/services",
    "/etc/ld.so.cache",
    "/etc/localtime",
    "/usr/share/zoneinfo",
    "/etc/os-release",
    "/usr/share/locale",
    "/proc/self",
    "/proc/filesystems",
    "/dev/urandom",
    // User and group names, for the name resolution of the C library.
    "/etc/passwd",
    "/etc/group",
};

// Device files read and written as they are.
constexpr const char* kSystemDevices[] = {"/dev/null"};

std::string folderOf(const QString& file) { return QFileInfo(file).absolutePath().toStdString(); }

void addPort(std::vector<std::uint16_t>& ports, const QUrl& url, int fallback) {
    const int port = url.port(fallback);
    if (port > 0 && port < 65536 && std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(static_cast<std::uint16_t>(port));
}

}  // namespace

ConfinementPolicy servicePolicy(const std::vector<std::string>& roots, const std::string& serverUrl) {
    ConfinementPolicy policy;

    // Full rights: the shared folders, the trash their deletions go to, and
    // the configuration (rewritten through a new file beside it).
    policy.fullAccess = roots;
    for (auto& trash : prepareTrashes(roots)) policy.fullAccess.push_back(std::move(trash));
    const QString settingsFolder = QFileInfo(QString::fromStdString(SettingsStore().location())).absolutePath();
    QDir().mkpath(settingsFolder);
    policy.fullAccess.push_back(settingsFolder.toStdString());
    // The desktop's shared thumbnail cache, read and written with the file manager.
    if (const std::string thumbnails = thumbnailCacheFolder(); !thumbnails.empty()) {
        try {
            fs::makeFolders(thumbnails, 0700);
            policy.fullAccess.push_back(thumbnails);
        } catch (const FileSystemError& error) {
            qCWarning(lcConfinement).noquote() << "The thumbnail cache is left out:" << error.what();
        }
    }
    // The lock file that tells other programs the agent runs here.
    policy.readWriteFiles.push_back(AgentLock::lockPath());

    // Read and run: the system's libraries and plug-ins, this program's
    // folder, its modules and the credential store's helper.
    policy.readExecute.assign(std::begin(kSystemPrograms), std::end(kSystemPrograms));
    if (QCoreApplication::instance())
        policy.readExecute.push_back(QCoreApplication::applicationDirPath().toStdString());
    for (auto& folder : imageModuleFolders()) policy.readExecute.push_back(std::move(folder));
    policy.readExecute.push_back(folderOf(keychainHelperProgram()));

    policy.readOnly.assign(std::begin(kSystemReadable), std::end(kSystemReadable));
    policy.readWriteFiles.insert(policy.readWriteFiles.end(), std::begin(kSystemDevices), std::end(kSystemDevices));

    // TCP: the server, and the session's proxy, which tunnels to it.
    const QUrl server(QString::fromStdString(serverUrl));
    addPort(policy.connectPorts, server, server.scheme() == "https" ? 443 : 80);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        QUrl proxy = QUrl::fromUserInput(QString::fromUtf8(value));
        addPort(policy.connectPorts, proxy, proxy.scheme().startsWith("socks") ? 1080 : 8080);
    }

    // The credential store's helper reaches the session bus, which may listen
    // on an abstract socket.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    policy.scopeAbstractSockets = !(bus && std::string_view(bus).find("abstract=") != std::string_view::npos);
    return policy;
}

ConfinementOutcome confineService(const std::vector<std::string>& roots, const std::string& serverUrl) {
    ConfinementOutcome outcome = confineProcess(servicePolicy(roots, serverUrl));
#if defined(__linux__)
    // Elsewhere there is nothing to confine with, and nothing to warn about.
    if (outcome.confined())
        qCInfo(lcConfinement).noquote() << QString::fromStdString("Confined with " + confinementText(outcome));
    else
        qCWarning(lcConfinement).noquote() << QString::fromStdString("Not confined: " + outcome.reason +
                                                                     "; the agent runs with all of the user's rights.");
#endif
    return outcome;
}

std::string confinementText(const ConfinementOutcome& outcome) {
    if (!outcome.confined()) return "none (" + outcome.reason + ")";
    return "Landlock ABI " + std::to_string(outcome.abi) + ", to the shared folders and its own files";
}

}  // namespace obrisk
