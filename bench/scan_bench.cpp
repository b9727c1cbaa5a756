// Full scan, watch set-up and change-report latency on a tree just under the
// indexer's cap, against the development server in count-only mode.
//
//   scan_bench run [--tree DIR] [--fresh]   everything, with a table at the end
//
// The full scan is the agent as users run it: `obrisk-service run`, paired
// with the development server (on the build's default server address) and
// sharing the tree, timed from its start until the server received the last
// index batch of its first scan. The run needs a Secret Service for the
// token: bench/scan.sh runs it inside scripts/with-keyring, with a private
// home beside the tree.
//
// The run starts this program again for each side, so that the agent side's
// memory is measured alone:
//   scan_bench serve PORT                    the server; prints "URL TOKEN DEVICE CODE"
//   scan_bench watch ROOT                    prints "seconds"
//   scan_bench burst URL TOKEN ROOT          prints "reports seconds_after_last_write
//                                            last_event_after_last_write report_seconds"

#include "core/files/sandbox.h"
#include "core/index/change_report.h"
#include "core/index/indexer.h"
#include "core/index/watcher.h"
#include "core/net/api.h"
#include "devserver/dev_server.h"
#include "platform/inotify_change_source.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <httplib.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 50 folders of 999 subfolders each (50,000 folders) with 19 files in every
// subfolder (949,050 files): 999,051 entries with the root, under the cap.
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 999;
constexpr int kFilesPerFolder = 19;
constexpr const char* kExtensions[] = {".jpg", ".txt", ".pdf", ".mp4", ".docx", "", ".json", ".png"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string shape() {
    return std::to_string(kTopFolders) + "x" + std::to_string(kSubFolders) + "x" + std::to_string(kFilesPerFolder);
}

// The marker lives beside the tree, so that it is no entry of it.
bool generated(const std::string& tree) {
    std::ifstream in(tree + ".generated");
    std::string line;
    return std::getline(in, line) && line == shape() && fs::is_directory(tree);
}

void generate(const std::string& tree) {
    std::cerr << "Generating the tree in " << tree << " (kept for later runs)...\n";
    fs::remove(tree + ".generated");
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (int a = 0; a < kTopFolders; ++a) {
        const std::string top = tree + "/album-" + std::to_string(a);
        ::mkdir(top.c_str(), 0755);
        for (int b = 0; b < kSubFolders; ++b) {
            const std::string folder = top + "/set-" + std::to_string(b);
            ::mkdir(folder.c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const std::string file =
                    folder + "/item-" + std::to_string(f) + kExtensions[f % std::size(kExtensions)];
                const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    if (f % 3 == 0) (void)!::write(fd, "some bytes", 10);
                    ::close(fd);
                }
            }
        }
    }
    std::ofstream(tree + ".generated") << shape() << "\n";
}

// A child process of this program, with its standard output readable.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
    int status = 0;  // once waited for

    // With `quiet`, the output goes to /dev/null instead; with a log, the
    // output and the errors go there.
    static Child start(std::vector<std::string> args, bool quiet = false, const std::string& log = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!log.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else if (quiet) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Child child;
        if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        child.out = ::fdopen(fds[0], "r");
        return child;
    }

    std::string line() {
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, out)) return {};
        std::string text(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    // Gives the CPU seconds (user and system) the child used.
    double wait() {
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        if (out) std::fclose(out);
        out = nullptr;
        const auto secondsOf = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    }

    void stop() {
        if (pid > 0) ::kill(pid, SIGTERM);
        wait();
    }
};

std::string self() { return fs::read_symlink("/proc/self/exe"); }

// CPU seconds (user and system) a running process has used so far.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The fields of /proc/PID/stat after the command name (the state is [0]), or
// none when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream stream(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

// A process and every process below it, the process first.
std::vector<pid_t> processTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            const auto fields = statFields(pid);
            if (fields.size() > 1) children.emplace(static_cast<pid_t>(std::stol(fields[1])), pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

// CPU seconds (user and system) of a process tree so far, the children its
// processes have reaped included (a helper that has ended), so that the sum
// stays whole while processes come and go.
double treeCpuSeconds(pid_t root) {
    long ticks = 0;
    for (const pid_t pid : processTree(root)) {
        const auto fields = statFields(pid);
        if (fields.size() < 15) continue;
        for (int i = 11; i <= 14; ++i) ticks += std::stol(fields[i]);  // utime stime cutime cstime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in KiB ("VmHWM"), or -1.
long statusKib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

struct Timed {
    double wall = 0;
    double cpu = 0;
    double server = 0;  // the development server's CPU for the same scan
};

// find's wall and CPU time, warm: the median of three runs after one more.
Timed timeFind(const std::string& tree) {
    const auto once = [&] {
        const auto start = Clock::now();
        Child find = Child::start({"/usr/bin/find", tree, "-printf", "%p %s %T@\n"}, true);
        const double cpu = find.wait();
        return Timed{seconds(Clock::now() - start), cpu};
    };
    once();
    std::vector<Timed> runs{once(), once(), once()};
    std::sort(runs.begin(), runs.end(), [](const Timed& a, const Timed& b) { return a.wall < b.wall; });
    return runs[1];
}

// ---- agent sides (each its own process) -------------------------------------

// When each report began and ended.
struct Reports {
    std::vector<Clock::time_point> begun;
    std::vector<Clock::time_point> done;
};

QCoro::Task<void> burstReport(std::shared_ptr<obrisk::AgentApi> api, std::shared_ptr<obrisk::Indexer> indexer,
                              std::shared_ptr<const obrisk::Sandbox> sandbox, obrisk::FolderChanges changes,
                              std::shared_ptr<Reports> reports) {
    reports->begun.push_back(Clock::now());
    co_await obrisk::reportChanges(std::move(changes), api, indexer, sandbox);
    reports->done.push_back(Clock::now());
}

// The platform source, telling when the tree is watched in full and when
// its last event came.
struct ReadyTracking : obrisk::ChangeSource {
    obrisk::InotifyChangeSource inner;
    std::shared_ptr<bool> ready = std::make_shared<bool>(false);
    std::shared_ptr<Clock::time_point> lastEvent = std::make_shared<Clock::time_point>();

    std::unique_ptr<obrisk::ChangeSubscription> subscribe(const std::string& root,
                                                          obrisk::ChangeHandlers handlers) override {
        handlers.onReady = [flag = ready, next = handlers.onReady] {
            *flag = true;
            if (next) next();
        };
        handlers.onEvent = [when = lastEvent, next = handlers.onEvent](obrisk::ChangeEvent event) {
            *when = Clock::now();
            next(std::move(event));
        };
        return inner.subscribe(root, std::move(handlers));
    }
};

int runSide(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string mode = argv[1];
    if (mode == "watch" && argc == 3) {
        obrisk::InotifyChangeSource source;
        bool ready = false;
        obrisk::ChangeHandlers handlers;
        handlers.onReady = [&] { ready = true; };
        const auto start = Clock::now();
        auto subscription = source.subscribe(argv[2], handlers);
        while (!ready) app.processEvents(QEventLoop::WaitForMoreEvents);
        std::cout << seconds(Clock::now() - start) << std::endl;
        return 0;
    }
    if (mode == "burst" && argc == 5) {
        const std::string root = argv[4];
        auto api = std::make_shared<obrisk::AgentApi>(argv[2], argv[3]);
        auto sandbox = std::make_shared<const obrisk::Sandbox>(std::vector{root});
        auto indexer = std::make_shared<obrisk::Indexer>(api, sandbox);
        auto reports = std::make_shared<Reports>();
        auto source = std::make_shared<ReadyTracking>();
        auto watcher = std::make_shared<obrisk::RootWatcher>(
            [=](obrisk::FolderChanges changes) {
                return burstReport(api, indexer, sandbox, std::move(changes), reports);
            },
            source);
        const std::string incoming = root + "/incoming";
        fs::remove_all(incoming);
        fs::create_directories(incoming);
        // The loops below wait for events, woken by this timer to look at
        // the clock: a loop that polled would take a core from the agent.
        QTimer tick;
        tick.start(20);
        const auto runEvents = [&app] { app.processEvents(QEventLoop::WaitForMoreEvents); };
        watcher->watch({root});
        // The whole tree is watched before the burst, and its own events are reported.
        while (!*source->ready) runEvents();
        const auto settle = Clock::now() + 3s;
        while (Clock::now() < settle) runEvents();
        *reports = {};
        std::atomic<bool> written{false};
        Clock::time_point lastWrite;
        std::thread writer([&] {
            for (int d = 0; d < 1000; ++d) {
                const std::string folder = incoming + "/new-" + std::to_string(d);
                ::mkdir(folder.c_str(), 0755);
                for (int f = 0; f < 10; ++f) {
                    const int fd = ::open((folder + "/file-" + std::to_string(f) + ".txt").c_str(),
                                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                    (void)!::write(fd, "hello", 5);
                    ::close(fd);
                }
            }
            lastWrite = Clock::now();
            written = true;
        });
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline && (!written || reports->done.empty())) runEvents();
        writer.join();
        // Any further report of the same burst would come within a few seconds.
        const auto extra = Clock::now() + 4s;
        while (Clock::now() < extra) runEvents();
        if (reports->done.empty()) {
            std::cout << "0 -1 -1 -1" << std::endl;
        } else {
            // Where the time went: the events' tail, the quiet wait, the report.
            std::cout << reports->done.size() << " " << seconds(reports->done.front() - lastWrite) << " "
                      << seconds(*source->lastEvent - lastWrite) << " "
                      << seconds(reports->done.front() - reports->begun.front()) << std::endl;
        }
        QCoro::waitFor(watcher->stop());
        fs::remove_all(incoming);
        return 0;
    }
    std::cerr << "bad arguments\n";
    return 2;
}

// The server answers index batches at once and only counts their entries,
// so that it is never what the scan waits for.
int serve(int port) {
    obrisk::devserver::Options options;
    options.port = port;
    options.keepIndexEntries = false;
    options.countIndexOnly = true;
    options.recordRequests = false;
    obrisk::devserver::DevServer server(options);
    server.start();
    const auto device = server.createDevice("Bench");
    std::cout << server.url() << " " << device.token << " " << device.deviceId << " " << server.issuePairingCode()
              << std::endl;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    sigwait(&stop, &signal);
    const auto stats = server.indexStats(device.deviceId);
    std::cerr << "server: " << stats.batches << " batches, " << stats.entriesReceived << " entries\n";
    return 0;
}

// ---- the full scan by the service ---------------------------------------

// The index figures of the service's device (the last one paired) as the
// server has them.
struct ServerIndex {
    std::uint64_t batches = 0;
    std::uint64_t entries = 0;
    Clock::time_point lastBatch;  // the server's own time, on the clock this process reads too
};

std::optional<ServerIndex> serverIndex(httplib::Client& client) {
    auto res = client.Get("/dev/index");
    if (!res || res->status != 200) return std::nullopt;
    boost::json::error_code error;
    const boost::json::value value = boost::json::parse(res->body, error);
    if (error) return std::nullopt;
    const boost::json::value& stats = value.at("stats");
    ServerIndex index;
    index.batches = stats.at("batches").to_number<std::uint64_t>();
    index.entries = stats.at("entriesReceived").to_number<std::uint64_t>();
    index.lastBatch =
        Clock::time_point(std::chrono::microseconds(stats.at("lastBatchMonotonicUs").to_number<std::int64_t>()));
    return index;
}

struct ServiceScan {
    double wall = 0;
    double cpu = 0;     // the service's processes, helpers they ran included
    double server = 0;  // the development server's CPU for the same scan
    std::uint64_t entries = 0;
    long agentKib = -1;       // VmHWM of the confined agent (agent-worker), -1 when there was none
    long supervisorKib = -1;  // VmHWM of the process `run` started
};

// One fresh `obrisk-service run`, from its start until the server has had the
// last index batch of its scan: `expected` more entries and then no batch for
// a second. The server is asked every 100 ms, and the service's CPU read at
// the same moments; the scan's CPU is read off those samples at the time the
// server recorded for the last batch.
ServiceScan scanByService(const std::string& service, pid_t serverPid, httplib::Client& client, std::uint64_t expected,
                          const std::string& log) {
    const std::optional<ServerIndex> before = serverIndex(client);
    if (!before) throw std::runtime_error("the development server gives no index figures");
    struct Sample {
        Clock::time_point time;
        double cpu;
    };
    std::vector<Sample> samples;
    ServiceScan scan;
    const double serverBefore = cpuSecondsOf(serverPid);
    const auto start = Clock::now();
    Child agent = Child::start({service, "run"}, false, log);
    samples.push_back({start, 0.0});
    ServerIndex latest = *before;
    auto moved = start;  // when the batch count last changed
    pid_t worker = -1;
    for (auto tick = start + 100ms;; tick += 100ms) {
        std::this_thread::sleep_until(tick);
        if (::waitpid(agent.pid, &agent.status, WNOHANG) == agent.pid) {
            throw std::runtime_error("obrisk-service ended during the scan (exit status " +
                                     std::to_string(agent.status) + "), see " + log);
        }
        const double cpu = treeCpuSeconds(agent.pid);
        const auto sampled = Clock::now();
        samples.push_back({sampled, cpu});
        if (worker < 0) {
            for (const pid_t pid : processTree(agent.pid)) {
                if (pid != agent.pid && commandLineOf(pid).find("agent-worker") != std::string::npos) worker = pid;
            }
        }
        scan.supervisorKib = std::max(scan.supervisorKib, statusKib(agent.pid, "VmHWM"));
        if (worker > 0) scan.agentKib = std::max(scan.agentKib, statusKib(worker, "VmHWM"));
        if (const auto index = serverIndex(client); index && index->batches != latest.batches) {
            latest = *index;
            moved = sampled;
        }
        if (latest.entries - before->entries >= expected && sampled - moved >= 1s) break;
        if (sampled - start > 600s) {
            agent.stop();
            throw std::runtime_error("the server had " + std::to_string(latest.entries - before->entries) + " of " +
                                     std::to_string(expected) + " entries after 10 minutes, see " + log);
        }
    }
    scan.server = cpuSecondsOf(serverPid) - serverBefore;
    agent.stop();
    scan.wall = seconds(latest.lastBatch - start);
    scan.entries = latest.entries - before->entries;
    // The service's CPU at the last batch, between the samples around it.
    const auto after = std::find_if(samples.begin(), samples.end(),
                                    [&](const Sample& sample) { return sample.time >= latest.lastBatch; });
    if (after == samples.begin() || after == samples.end())
        throw std::runtime_error("the last batch is off the samples");
    const Sample& a = *(after - 1);
    const Sample& b = *after;
    scan.cpu = a.cpu + (b.cpu - a.cpu) * seconds(latest.lastBatch - a.time) / seconds(b.time - a.time);
    return scan;
}

struct Row {
    std::string scenario;
    std::string ours;
    std::string baseline;
    std::string ratio;
    std::string target;
    bool met;
};

std::string fixed(double value, int digits = 2) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
}

int run(int argc, char** argv) {
    std::string tree = "/var/tmp/obrisk-bench/scan-tree";
    bool fresh = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tree" && i + 1 < argc) {
            tree = argv[++i];
        } else if (arg == "--fresh") {
            fresh = true;
        }
    }
    if (fresh || !generated(tree)) generate(tree);
    tree = fs::canonical(tree);
    const std::string exe = self();
    std::vector<Row> rows;

    std::cerr << "Timing find...\n";
    const Timed find = timeFind(tree);

    // The service, paired and sharing the tree, in a home of its own beside
    // the tree; its token goes to the Secret Service of scripts/with-keyring.
    if (!std::getenv("OBRISK_KEYRING")) {
        std::cerr << "scan_bench: run it inside scripts/with-keyring (bench/scan.sh does)\n";
        return 2;
    }
    const std::string home = tree + ".home";
    fs::remove_all(home);
    for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home + "/" + sub);
    fs::permissions(home + "/runtime", fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    const std::string defaultUrl = OBRISK_DEFAULT_SERVER_URL;
    const std::string loopback = "http://127.0.0.1:";
    if (defaultUrl.rfind(loopback, 0) != 0) {
        std::cerr << "scan_bench: the build's default server is " << defaultUrl
                  << "; the benchmark needs http://127.0.0.1:PORT\n";
        return 2;
    }
    Child server = Child::start({exe, "serve", defaultUrl.substr(loopback.size())});
    std::istringstream address(server.line());
    std::string url, token, deviceId, code;
    address >> url >> token >> deviceId >> code;
    if (code.empty()) {
        std::cerr << "scan_bench: the development server did not start on " << defaultUrl << " (taken?)\n";
        server.wait();
        return 1;
    }
    const std::string service = OBRISK_SERVICE_PROGRAM;
    const std::string log = home + "/service.log";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{service, "pair", code, "--name", "Scan benchmark"},
          std::vector<std::string>{service, "share", tree}}) {
        Child once = Child::start(step, false, log);
        once.wait();
        if (!WIFEXITED(once.status) || WEXITSTATUS(once.status) != 0) {
            std::cerr << "scan_bench: " << step[1] << " failed, see " << log << "\n";
            server.stop();
            return 1;
        }
    }
    httplib::Client control(url);
    control.set_read_timeout(std::chrono::seconds(5));
    const std::uint64_t expected =
        1 + static_cast<std::uint64_t>(kTopFolders) * (1 + kSubFolders * (1 + kFilesPerFolder));

    // The median of three scans, each a fresh service, like find's.
    std::vector<ServiceScan> scans;
    long agentKib = -1, supervisorKib = -1;
    for (int i = 0; i < 3; ++i) {
        std::cerr << "Scanning with obrisk-service run (" << i + 1 << "/3)...\n";
        try {
            scans.push_back(scanByService(service, server.pid, control, expected, log));
        } catch (const std::exception& error) {
            std::cerr << "scan_bench: " << error.what() << "\n";
            server.stop();
            return 1;
        }
        const ServiceScan& last = scans.back();
        std::cerr << "  " << last.entries << " entries, last batch after " << fixed(last.wall) << " s; CPU "
                  << fixed(last.cpu) << " s, server CPU " << fixed(last.server) << " s; peak RSS (KiB) agent-worker "
                  << last.agentKib << ", supervisor " << last.supervisorKib << "\n";
        agentKib = std::max(agentKib, scans.back().agentKib);
        supervisorKib = std::max(supervisorKib, scans.back().supervisorKib);
    }
    std::sort(scans.begin(), scans.end(), [](const ServiceScan& a, const ServiceScan& b) { return a.wall < b.wall; });
    const ServiceScan scan = scans[1];
    const std::string entries = std::to_string(scan.entries);
    rows.push_back({"full scan, " + entries + " entries, wall (s)", fixed(scan.wall), fixed(find.wall) + " (find)",
                    fixed(scan.wall / find.wall), "<= 1.0x", scan.wall / find.wall <= 1.0});
    rows.push_back({"full scan, service CPU user+sys (s)", fixed(scan.cpu), fixed(find.cpu) + " (find)",
                    fixed(scan.cpu / find.cpu), "<= 1.2x", scan.cpu / find.cpu <= 1.2});
    rows.push_back({"full scan, development server CPU (s)", fixed(scan.server), "-", "-", "-", true});
    // Each process's own peak; resident sizes count the libraries both map twice.
    const auto mib = [](long kib) { return kib < 0 ? std::string("none") : fixed(kib / 1024.0, 1); };
    rows.push_back({"peak RSS in the scan, agent-worker / supervisor (MiB)", mib(agentKib) + " / " + mib(supervisorKib),
                    "-", "-", "<= 32 each", agentKib <= 32 * 1024 && supervisorKib <= 32 * 1024});

    std::cerr << "Watching...\n";
    Child watch = Child::start({exe, "watch", tree});
    const double watchSeconds = std::stod(watch.line());
    const double watchCpu = watch.wait();
    rows.push_back(
        {"watch set-up, 50,000 folders, wall (s)", fixed(watchSeconds), "-", "-", "< 2", watchSeconds < 2.0});
    rows.push_back({"watch set-up, CPU user+sys (s)", fixed(watchCpu), "-", "-", "-", true});

    std::cerr << "Burst of 10,000 files in 1,000 new folders...\n";
    Child burst = Child::start({exe, "burst", url, token, tree});
    std::istringstream burstResult(burst.line());
    int reports = 0;
    double latency = -1, lastEvent = -1, reporting = -1;
    burstResult >> reports >> latency >> lastEvent >> reporting;
    burst.wait();
    rows.push_back({"burst: reports / uploads done after last write (s)",
                    std::to_string(reports) + " / " + fixed(latency), "-", "-", "1 / <= 2.3",
                    reports == 1 && latency >= 0 && latency <= 2.3});
    rows.push_back({"burst: last event after last write (s)", fixed(lastEvent), "-", "-", "-", true});
    rows.push_back({"burst: the report itself, 1,001 folders (s)", fixed(reporting), "-", "-", "-", true});
    server.stop();

    std::printf("\n%-54s  %14s  %16s  %7s  %10s  %4s\n", "scenario", "ours", "baseline", "ratio", "target", "met");
    for (const Row& r : rows) {
        std::printf("%-54s  %14s  %16s  %7s  %10s  %4s\n", r.scenario.c_str(), r.ours.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.target.c_str(), r.met ? "yes" : "NO");
    }
    std::ifstream load("/proc/loadavg");
    std::string one, five;
    load >> one >> five;
    std::printf("(load average %s / %s on %u cores: wall times stretch when the machine is shared)\n", one.c_str(),
                five.c_str(), std::thread::hardware_concurrency());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "run";
    if (mode == "serve" && argc == 3) return serve(std::stoi(argv[2]));
    if (mode == "run") return run(argc, argv);
    return runSide(argc, argv);
}
