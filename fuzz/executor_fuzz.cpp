// libFuzzer entry for command handling: the first byte picks the command
// type, the rest is its payload as JSON text. Each input runs through
// CommandExecutor::execute on a fresh scratch tree whose shared root holds
// links out of it. The properties: no crash, every failure is one of the
// agent's known errors, and nothing outside the scratch folder's root and
// trash changes (a folder beside the root, reachable through the links,
// is compared before and after).

#include "core/agent/executor.h"
#include "core/base/errors.h"
#include "core/files/sandbox.h"
#include "core/files/trash.h"
#include "core/files/unix_trash.h"
#include "support/file_digests.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace obrisk;
namespace stdfs = std::filesystem;

const stdfs::path kScratch = "/tmp/obrisk-executor-fuzz";
const stdfs::path kRoot = kScratch / "shared";
const stdfs::path kOutside = kScratch / "outside";

class NoIndexer : public PathIndexer {
public:
    QCoro::Task<int64_t> indexPath(std::string, bool, std::function<void(int64_t)>) override { co_return 0; }
};

class NoTransfers : public FileTransfers {
public:
    QCoro::Task<json::object> send(json::object) override { co_return json::object(); }
    QCoro::Task<json::object> receive(json::object) override { co_return json::object(); }
};

QCoro::Task<void> noReport(std::vector<std::string>) { co_return; }
QCoro::Task<std::optional<QByteArray>> noThumbnail(std::string, int) { co_return std::nullopt; }

void writeFile(const stdfs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void makeTree() {
    std::error_code ignored;
    stdfs::remove_all(kScratch, ignored);
    stdfs::create_directories(kRoot / "docs/deep");
    stdfs::create_directories(kOutside / "private");
    writeFile(kRoot / "docs/a.txt", "a");
    writeFile(kRoot / "photo.jpg", "not a picture");
    writeFile(kOutside / "private/secret.txt", "secret");
    stdfs::create_directory_symlink("../outside", kRoot / "out");
    stdfs::create_directory_symlink(kOutside / "private", kRoot / "docs/abs");
    stdfs::create_symlink("../../outside/private/secret.txt", kRoot / "docs/secret-link");
    stdfs::create_directory_symlink("..", kRoot / "up");
}

const char* const kTypes[] = {"list",   "thumbnails", "mkdir", "rename",      "move",  "copy",
                              "delete", "restore",    "prune", "diagnostics", "format"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("XDG_DATA_HOME", (kScratch / "data").c_str(), 1);
    ::setenv("HOME", (kScratch / "home").c_str(), 1);
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::error_code error;
    const json::value payload = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), error);
    if (error || !payload.is_object()) return 0;
    makeTree();
    const auto before = test::treeDigest(kOutside, {.attributes = true});

    auto sandbox = std::make_shared<Sandbox>(std::vector<std::string>{kRoot.string()});
    auto executor =
        std::make_shared<CommandExecutor>(sandbox, std::make_shared<UnixTrash>(sandbox), std::make_shared<NoIndexer>(),
                                          std::make_shared<NoTransfers>(), noReport, noThumbnail);
    const std::string type = kTypes[data[0] % std::size(kTypes)];
    try {
        test::runTask(executor->execute({"fuzz", type, payload.as_object()}));
    } catch (const CommandFailure&) {
    } catch (const SandboxViolation&) {
    } catch (const TypeError&) {
    } catch (const FileSystemError&) {}
    if (test::treeDigest(kOutside, {.attributes = true}) != before) std::abort();
    return 0;
}
