#include "service/commands.h"

#include "app/agent_controller.h"
#include "app/agent_service.h"
#include "app/readable_path.h"
#include "app/server_address.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/user_text.h"
#include "core/files/disk.h"
#include "core/files/paths.h"
#include "core/net/api.h"
#include "core/net/connection_errors.h"
#include "platform/agent_lock.h"
#include "platform/device_identity.h"
#include "platform/keychain_helper.h"
#include "platform/keychain_store.h"
#include "platform/memory.h"
#include "platform/network_policy.h"
#include "platform/runner_facilities.h"
#include "platform/service_confinement.h"
#include "platform/service_host.h"
#include "platform/settings_store.h"
#include "service/supervisor.h"

#include <QCoro/QCoroTask>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace obrisk::service {
namespace {

// A message of this program in the user's language, its %1, %2... filled in.
template <typename... Values>
std::string say(const char* source, const Values&... values) {
    return translatedText("Service", source, values...);
}

std::shared_ptr<ConfigStore> userStore() {
#if defined(__APPLE__)
    auto credentials = std::make_shared<KeychainStore>();
#else
    // The Secret Service's client libraries stay loaded once used: a helper
    // program holds them for each operation, never the service.
    auto credentials = std::make_shared<KeychainHelperStore>(kKeychainService);
#endif
    return std::make_shared<ConfigStore>(std::make_shared<SettingsStore>(), std::move(credentials));
}

// The commands change the stored configuration; they never run the agent
// (that is `run`'s, or the desktop program's).
class NoRunner final : public RunnerControl {
public:
    QCoro::Task<void> run() override { co_return; }
    void stop() override {}
};

std::shared_ptr<AgentController> makeController(std::shared_ptr<ConfigStore> store) {
    Timing timing;
    // A command says at once when the credential store does not answer.
    timing.credentialWaitMax = Millis(0);
    return std::make_shared<AgentController>(
        std::move(store), std::make_shared<NoAutostart>(),
        [](std::shared_ptr<AgentApi>, StatusCallback, std::vector<std::string>) {
            return std::make_shared<NoRunner>();
        },
        timing);
}

constexpr const char* kNotPaired =
    QT_TRANSLATE_NOOP("Service", "This computer is not paired. Pair it first: obrisk-service pair CODE");

// The controller over the user's stored configuration; null, having said
// so, when this computer is not paired.
QCoro::Task<std::shared_ptr<AgentController>> pairedController(Streams io) {
    auto controller = makeController(userStore());
    co_await controller->init();
    if (controller->config()) co_return controller;
    io.err << say(kNotPaired) << "\n";
    co_return std::shared_ptr<AgentController>();
}

// The connection texts the runner shows promise a retry; a command makes one
// attempt and says what to do instead.
std::string withoutRetry(std::string text) {
    for (const char* source : {kRetryingAutomatically, kRetryingShortly}) {
        const std::string promise = " " + translatedText("Agent", source);
        if (text.ends_with(promise)) {
            text.resize(text.size() - promise.size());
            return text + " " +
                   say(QT_TRANSLATE_NOOP("Service",
                                         "Nothing was changed; run the command again when the server can be reached."));
        }
    }
    return text;
}

// The sentence for a failure of the stores or of the server. What the
// server answered is told in its own words, as the window tells it; only a
// server that could not be reached gets the connection texts.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CredentialStoreError&) {
        return translatedText("Service", kNoSecretServiceMessage);
    } catch (const TransportError&) {
        return withoutRetry(describeConnectionError(failure, defaultServerUrl()));
    } catch (const TimeoutError&) {
        return withoutRetry(describeConnectionError(failure, defaultServerUrl()));
    } catch (...) {
        return errorText(failure);
    }
}

// A failure is told here and gives 1.
QCoro::Task<int> guarded(Streams io, QCoro::Task<int> steps) {
    try {
        co_return co_await std::move(steps);
    } catch (...) {
        io.err << forStderr(Priority::Error, describe(std::current_exception())) << "\n";
    }
    co_return 1;
}

// Runs a command's steps on the event loop. Nothing may fail out of the
// awaited task: QCoro::waitFor never returns from a task that ends in an
// exception after it suspended.
int perform(Streams io, QCoro::Task<int> steps) { return QCoro::waitFor(guarded(io, std::move(steps))); }

// What to tell about another process that runs the agent now, or nothing.
std::optional<AgentLock::Holder> otherAgent() { return AgentLock::currentHolder(); }

QCoro::Task<int> pairSteps(Streams io, Pair command) {
    auto store = userStore();
    auto controller = makeController(store);
    co_await controller->init();
    if (const auto& config = controller->config()) {
        io.err << say(QT_TRANSLATE_NOOP(
                          "Service", "This computer is already paired with %1. Unpair it first: obrisk-service unpair"),
                      config->workspaceName)
               << "\n";
        co_return 1;
    }
    // Named values only in awaited calls (see docs/HACKING.md, coroutines).
    std::string name;
    if (command.name) {
        name = *command.name;
    } else {
        std::string computer = co_await defaultDeviceName();
        name = std::move(computer);
    }
    const std::string server = defaultServerUrl();
    co_await controller->pair(command.code, name, server);
    const auto& config = *controller->config();
    io.out << say(QT_TRANSLATE_NOOP("Service",
                                    "Paired with %1 as %2. Choose folders to share: obrisk-service share PATH..."),
                  config.workspaceName, config.deviceName)
           << "\n";
    co_return 0;
}

// The folders as absolute paths, or the first that is not an existing folder.
struct Folders {
    std::vector<std::string> paths;
    std::optional<std::string> refused;
};

Folders existingFolders(const std::vector<std::string>& args) {
    Folders folders;
    for (const auto& arg : args) {
        const std::string path = paths::absolute(arg);
        if (!folderExists(path)) {
            folders.refused = arg;
            return folders;
        }
        folders.paths.push_back(path);
    }
    return folders;
}

void tellRestart(Streams io) {
    if (const auto holder = otherAgent()) {
        io.out << say(QT_TRANSLATE_NOOP("Service",
                                        "%1 is running the agent; restart it to use the new folders (for the service: "
                                        "systemctl --user restart obrisk-service)."),
                      holder->name)
               << "\n";
    }
}

constexpr const char* kNothingShared = QT_TRANSLATE_NOOP("Service", "Nothing is shared.");
constexpr const char* kSharedFolders = QT_TRANSLATE_NOOP("Service", "Shared folders:");

void listRoots(Streams io, const std::vector<std::string>& roots) {
    if (roots.empty()) {
        io.out << say(kNothingShared) << "\n";
        return;
    }
    io.out << say(kSharedFolders) << "\n";
    for (const auto& root : roots) io.out << "  " << root << "\n";
}

QCoro::Task<int> shareSteps(Streams io, Share command) {
    const Folders folders = existingFolders(command.paths);
    if (folders.refused) {
        io.err << say(QT_TRANSLATE_NOOP("Service", "Not an existing folder: %1"), *folders.refused) << "\n";
        co_return 1;
    }
    const auto controller = co_await pairedController(io);
    if (!controller) co_return 1;
    std::vector<std::string> roots = controller->config()->roots;
    roots.insert(roots.end(), folders.paths.begin(), folders.paths.end());
    co_await controller->setRoots(roots);
    listRoots(io, controller->roots().isEmpty() ? std::vector<std::string>{} : roots);
    tellRestart(io);
    co_return 0;
}

QCoro::Task<int> unshareSteps(Streams io, Unshare command) {
    const auto controller = co_await pairedController(io);
    if (!controller) co_return 1;
    std::vector<std::string> roots = controller->config()->roots;
    for (const auto& arg : command.paths) {
        // A folder on an unplugged drive can still be named as it was stored.
        const std::string path = paths::absolute(arg);
        const auto before = roots.size();
        std::erase_if(roots, [&](const std::string& root) { return root == path || root == arg; });
        if (roots.size() == before) {
            io.err << say(QT_TRANSLATE_NOOP("Service", "Not shared: %1"), arg) << "\n";
            co_return 1;
        }
    }
    co_await controller->setRoots(roots);
    listRoots(io, roots);
    tellRestart(io);
    co_return 0;
}

constexpr const char* kNotPairedState = QT_TRANSLATE_NOOP("Service", "Not paired");

std::string text(const std::optional<std::string>& value) { return value ? *value : std::string("—"); }

// The status of the agent running elsewhere, when it shares one.
std::optional<AgentStatus> liveStatus(const AgentLock::Holder& holder) {
    if (!holder.status) return std::nullopt;
    boost::system::error_code error;
    const json::value parsed = json::parse(*holder.status, error);
    if (error || !parsed.is_object()) return std::nullopt;
    const json::object& object = parsed.get_object();
    auto optionalText = [&](const char* key) -> std::optional<std::string> {
        const json::value* value = object.if_contains(key);
        if (!value || !value->is_string()) return std::nullopt;
        return std::string(value->get_string());
    };
    AgentStatus status;
    const auto state = optionalText("state").value_or("");
    for (const AgentState candidate :
         {AgentState::stopped, AgentState::starting, AgentState::online, AgentState::offline, AgentState::unpaired}) {
        if (state == stateName(candidate)) status.state = candidate;
    }
    status.message = optionalText("message");
    status.lastActivity = optionalText("lastActivity");
    if (const auto* n = object.if_contains("commandsRun"); n && n->is_int64()) status.commandsRun = n->get_int64();
    if (const auto* n = object.if_contains("indexed"); n && n->is_int64()) status.indexed = n->get_int64();
    if (const auto* missing = object.if_contains("missingRoots"); missing && missing->is_array()) {
        for (const auto& root : missing->get_array())
            if (root.is_string()) status.missingRoots.emplace_back(root.get_string());
    }
    return status;
}

// How the running agent is confined, when it says (only the service does).
std::optional<std::string> liveConfinement(const AgentLock::Holder& holder) {
    if (!holder.status) return std::nullopt;
    boost::system::error_code error;
    const json::value parsed = json::parse(*holder.status, error);
    if (error || !parsed.is_object()) return std::nullopt;
    const json::value* value = parsed.get_object().if_contains("confinement");
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

QCoro::Task<int> statusSteps(Streams io) {
    auto store = userStore();
    // Nothing stored answers without the credential store; otherwise the
    // token is asked first so an unreachable store is not taken for "not paired".
    const auto stored = co_await store->load();
    if (stored) co_await store->readTokenStrict();
    auto controller = makeController(store);
    co_await controller->init();
    const auto& config = controller->config();
    if (!config) {
        io.out << say(kNotPairedState) << "\n";
        co_return 0;
    }
    const auto holder = otherAgent();
    const auto live = holder ? liveStatus(*holder) : std::nullopt;
    io.out << say(QT_TRANSLATE_NOOP("Service", "Paired with %1 as %2"), config->workspaceName, config->deviceName)
           << "\n";
    if (holder && !live) {
        // A program that keeps its status to itself (the desktop program shows it in its window).
        io.out << say(QT_TRANSLATE_NOOP("Service", "Running in: %1, which shows its status itself"), holder->name)
               << "\n";
    } else {
        const AgentStatus status = live.value_or(controller->status());
        // The shared folders as the window names them ("~/Pictures").
        std::optional<std::string> activity = status.lastActivity;
        if (activity) activity = readableText(*activity, config->roots);
        io.out << say(QT_TRANSLATE_NOOP("Service", "State: %1"), stateText(status.state)) << "\n"
               << say(QT_TRANSLATE_NOOP("Service", "Message: %1"), text(status.message)) << "\n"
               << say(QT_TRANSLATE_NOOP("Service", "Last activity: %1"), text(activity)) << "\n"
               << say(QT_TRANSLATE_NOOP("Service", "Items indexed: %1"), std::to_string(status.indexed)) << "\n"
               << say(QT_TRANSLATE_NOOP("Service", "Operations run: %1"), std::to_string(status.commandsRun)) << "\n"
               << say(QT_TRANSLATE_NOOP("Service", "Running in: %1"),
                      holder ? holder->name : say(QT_TRANSLATE_NOOP("Service", "nothing (the agent is not running)")))
               << "\n";
        if (const auto confinement = holder ? liveConfinement(*holder) : std::nullopt)
            io.out << say(QT_TRANSLATE_NOOP("Service", "Confinement: %1"), *confinement) << "\n";
    }
    const std::vector<std::string> missing = live ? live->missingRoots : std::vector<std::string>{};
    if (config->roots.empty()) {
        io.out << say(kNothingShared) << "\n";
        co_return 0;
    }
    io.out << say(kSharedFolders) << "\n";
    for (const auto& root : config->roots) {
        const bool absent = std::find(missing.begin(), missing.end(), root) != missing.end();
        io.out << "  " << (absent ? say(QT_TRANSLATE_NOOP("Service", "%1 (not plugged in)"), root) : root) << "\n";
    }
    co_return 0;
}

QCoro::Task<int> unpairSteps(Streams io) {
    auto store = userStore();
    // Asked first: clearing ignores a failing credential store, which would
    // leave the token behind while saying it is gone.
    co_await store->readTokenStrict();
    auto controller = makeController(store);
    co_await controller->init();
    const bool wasPaired = controller->config().has_value();
    co_await controller->unpair();
    io.out << (wasPaired
                   ? say(QT_TRANSLATE_NOOP("Service", "Unpaired. Zenthra no longer sees this computer's folders."))
                   : say(kNotPairedState))
           << "\n";
    co_return 0;
}

// Pairing and unpairing change what a running agent relies on: they hold the
// per-user lock while they work, and refuse while an agent runs.
int withAgentStopped(Streams io, const std::function<int()>& work) {
    const auto lock = AgentLock::tryAcquire("obrisk-service");
    if (!lock) {
        const auto holder = otherAgent();
        io.err << say(QT_TRANSLATE_NOOP(
                          "Service",
                          "%1 is running the agent. Stop it first (for the service: systemctl --user stop "
                          "obrisk-service)."),
                      holder ? holder->name : say(QT_TRANSLATE_NOOP("Service", "Another program")))
               << "\n";
        return 1;
    }
    return work();
}

}  // namespace

namespace {

// Runs the agent in this process until it ends; `supervised`: started by
// `run`, which starts it again when asked to.
int runAgentHere(Streams io, AgentLock& lock, bool supervised) {
    ServiceHost host(io.out, io.err);
    // How the agent is confined, told with its status once it is.
    std::optional<std::string> confinement;
    host.onMessage = [&lock, &confinement](const json::object& message) {
        json::object status = message;
        if (confinement) status["confinement"] = *confinement;
        lock.setStatus(json::serialize(status));
    };
    // The C library gives back only the free top of a heap by itself; what
    // the periodic requests and finished work free inside the heaps and the
    // threads' arenas would stay with the idle service.
    QTimer trim;
    QObject::connect(&trim, &QTimer::timeout, &releaseFreeMemory);
    trim.start(std::chrono::minutes(1));
    RunnerOptions runner = platformRunnerOptions();
    // A folder that was not there when the rules were made (a drive plugged
    // in since) is out of this process's reach for good: the supervisor
    // starts the agent again, and commands on it wait meanwhile.
    if (supervised) runner.onUnreachableRoot = [&host](const std::string&) { host.restartService(); };
    agentServiceCallback(host, AgentServiceOptions{.makeStore = userStore,
                                                   .connectivity = std::make_shared<SystemConnectivity>(),
                                                   .runner = std::move(runner),
                                                   .beforeRunner = [&confinement](const AgentConfig& config) {
                                                       confinement = confinementText(
                                                           confineService(config.roots, serverFor(config.serverUrl)));
                                                   }});
    return host.exec();
}

}  // namespace

int runAgent(Streams io) {
    const auto lock = AgentLock::tryAcquire("obrisk-service");
    if (!lock) {
        const auto holder = otherAgent();
        io.err << forStderr(Priority::Error,
                            alreadyRunningMessage(holder ? holder->name
                                                         : say(QT_TRANSLATE_NOOP("Service", "another program"))))
               << "\n";
        return 1;
    }
    // Confined, the agent runs in a child that can be started again with
    // new rules; without Landlock there is nothing to widen.
    if (landlockAbi() > 0) {
        Supervisor supervisor(*lock, userStore());
        return supervisor.exec();
    }
    return runAgentHere(io, *lock, false);
}

int runWorker(Streams io) {
    const auto lock = AgentLock::adopt(3, "obrisk-service", static_cast<long>(::getppid()));
    if (!lock) {
        io.err << "obrisk-service: \"agent-worker\" is started by \"obrisk-service run\".\n";
        return 2;
    }
    return runAgentHere(io, *lock, true);
}

int pair(Streams io, const Pair& command) {
    return withAgentStopped(io, [&] { return perform(io, pairSteps(io, command)); });
}

int share(Streams io, const Share& command) { return perform(io, shareSteps(io, command)); }

int unshare(Streams io, const Unshare& command) { return perform(io, unshareSteps(io, command)); }

int status(Streams io) { return perform(io, statusSteps(io)); }

int unpair(Streams io) {
    return withAgentStopped(io, [&] { return perform(io, unpairSteps(io)); });
}

namespace {

// The outcome of one access: "ok" or the error's name (EACCES).
std::string outcomeOf(int result) { return result == 0 ? "ok" : strerrorname_np(errno); }

int tryRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return n < 0 ? -1 : 0;
}

int tryWrite(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const ssize_t n = ::write(fd, "x", 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return n < 0 ? -1 : 0;
}

int tryList(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return -1;
    ::closedir(folder);
    return 0;
}

// Runs the program; its exit status does not matter, only whether it ran.
int tryExec(const std::string& path) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Nothing to read: a shell that ran would end at once.
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        char* const envp[] = {nullptr};
        ::execve(path.c_str(), argv, envp);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    const ssize_t n = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (n == sizeof error) {
        errno = error;
        return -1;
    }
    return 0;
}

int tryConnect(const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int done = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
}

}  // namespace

int checkConfinement(Streams io, const ConfinementCheck& command) {
    auto store = userStore();
    const auto config = QCoro::waitFor(store->load());
    if (!config) {
        io.err << say(kNotPaired) << "\n";
        return 1;
    }
    const ConfinementOutcome outcome = confineService(config->roots, serverFor(config->serverUrl));
    io.out << "confinement " << confinementText(outcome) << "\n";
    const std::map<std::string, int (*)(const std::string&)> accesses = {
        {"read", &tryRead}, {"write", &tryWrite}, {"list", &tryList}, {"exec", &tryExec}, {"connect", &tryConnect}};
    for (size_t i = 0; i + 1 < command.accesses.size(); i += 2) {
        const auto& kind = command.accesses[i];
        const auto& target = command.accesses[i + 1];
        const auto access = accesses.find(kind);
        io.out << kind << " " << target << " "
               << (access == accesses.end() ? std::string("unknown") : outcomeOf(access->second(target))) << "\n";
    }
    return outcome.confined() ? 0 : 1;
}

}  // namespace obrisk::service
