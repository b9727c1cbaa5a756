// The layers include only downwards: every #include line of the source tree
// is checked against the folders its layer must not reach.

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk {
namespace {

namespace stdfs = std::filesystem;

// A folder of the tree and the include paths its files must not use.
struct Layer {
    std::string folder;                  // relative to the source tree
    // Matched as a prefix followed by "/", so "platform" does not catch "platformish/x.h".
    std::vector<std::string> forbidden;  // first components of include paths
};

// Built once as a function-local static. Each entry is scanned on its own and recursively, so a
// file in src/core/net is checked against both the src/core and the src/core/net rules.
const std::vector<Layer>& layers() {
    static const std::vector<Layer> all = {
        {"src/core", {"platform", "app", "ui", "host", "service"}},
        {"src/platform", {"app", "ui", "host", "service"}},
        {"src/app", {"ui", "host", "service"}},
        {"src/ui", {"host", "service"}},
        {"src/host", {"service"}},
        {"src/service", {"host"}},
        {"src/keychain_helper", {"app", "ui", "host", "service"}},
        {"src/imagelib", {"platform", "app", "ui", "host", "service"}},
        {"tools/devserver", {"src", "core", "platform", "app", "ui", "host", "service", "imagelib"}},
        // Inside core, by concept: no cycle between its folders.
        {"src/core/base", {"core/files", "core/media", "core/net", "core/index", "core/transfer", "core/agent"}},
        {"src/core/files", {"core/media", "core/net", "core/index", "core/transfer", "core/agent"}},
        {"src/core/media", {"core/net", "core/index", "core/transfer", "core/agent"}},
        {"src/core/net", {"core/files", "core/media", "core/index", "core/transfer", "core/agent"}},
        {"src/core/index", {"core/media", "core/transfer", "core/agent"}},
        {"src/core/transfer", {"core/media", "core/agent"}},
    };
    return all;
}

// The path an #include line names; nothing for any other line.
std::optional<std::string> includedPath(std::string_view line) {
    // Strips only spaces and tabs from the front of the view, which every later step shortens in
    // place.
    const auto skipSpaces = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skipSpaces();
    // A commented-out include such as "// #include ..." fails here, because its first non-blank
    // character is '/'.
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skipSpaces();
    if (!line.starts_with("include")) return std::nullopt;
    // 7 is the length of "include". Anything other than a quote or angle bracket after it, as in
    // "#include_next", is rejected just below.
    line.remove_prefix(7);
    skipSpaces();
    if (line.empty() || (line.front() != '"' && line.front() != '<')) return std::nullopt;
    // The closing mark matches the opening one. For example, "  #  include <ui/theme.h>  // spaced
    // out" yields "ui/theme.h".
    const char close = line.front() == '"' ? '"' : '>';
    line.remove_prefix(1);
    const size_t end = line.find(close);
    // An include with no closing mark names nothing.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, end));
}

// The include path when `line` reaches a folder that `layer` must not.
std::optional<std::string> forbiddenInclude(const Layer& layer, std::string_view line) {
    // Example: in src/core/net, "core/indexing/x.h" does not start with "core/index/", so it
    // passes, while "core/index/indexer.h" is returned.
    const auto path = includedPath(line);
    if (!path) return std::nullopt;
    // A forbidden folder is the include path's first component or two.
    const bool banned = std::any_of(layer.forbidden.begin(), layer.forbidden.end(),
                                    [&](const std::string& folder) { return path->starts_with(folder + "/"); });
    return banned ? path : std::nullopt;
}

// "FILE:LINE: includes PATH" for every forbidden include below `top`.
std::vector<std::string> violations(const stdfs::path& top) {
    std::vector<std::string> found;
    for (const Layer& layer : layers()) {
        const stdfs::path folder = top / layer.folder;
        // Layer folders absent from the tree are skipped, which lets the planted test build only
        // two of them.
        if (!stdfs::exists(folder)) continue;
        for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
            const std::string extension = entry.path().extension().string();
            // Only .h, .cpp and .mm files are read, so a stray .txt with an include line is never
            // reported.
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".mm")) continue;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                if (const auto path = forbiddenInclude(layer, line)) {
                    // The path is made relative to `top`, so reports do not depend on where the
                    // tree lies, such as a temporary folder.
                    found.push_back(stdfs::relative(entry.path(), top).string() + ":" + std::to_string(number) +
                                    ": includes " + *path);
                }
            }
        }
    }
    // Sorted so the result does not depend on the order in which directories are iterated.
    std::sort(found.begin(), found.end());
    return found;
}

// Precondition: `folder` must be one of the table's folders, since the find_if result is
// dereferenced unchecked.
const Layer& layerOf(const std::string& folder) {
    return *std::find_if(layers().begin(), layers().end(), [&](const Layer& l) { return l.folder == folder; });
}

// Each case gives a layer, a line, and the path expected back, or nothing when the line is allowed
// or is not an include.
TEST(LayerIncludes, TheRuleOfEachLayer) {
    struct Case {
        std::string layer;
        std::string line;
        std::optional<std::string> forbidden;
    };
    const std::vector<Case> cases = {
        {"src/core", R"(#include "core/base/errors.h")", std::nullopt},
        {"src/core", R"(#include "platform/settings_store.h")", "platform/settings_store.h"},
        {"src/core", R"(#include "app/agent_service.h")", "app/agent_service.h"},
        {"src/core", R"(  #  include <ui/theme.h>  // spaced out)", "ui/theme.h"},
        {"src/core", R"(#include "host/tray.h")", "host/tray.h"},
        {"src/core", R"(#include "service/cli.h")", "service/cli.h"},
        {"src/core", R"(// #include "platform/memory.h")", std::nullopt},
        {"src/core", R"(#include <QCoroTask>)", std::nullopt},
        {"src/core", R"(#include "impl.h")", std::nullopt},
        {"src/core", R"(#include "platformish/x.h")", std::nullopt},
        {"src/platform", R"(#include "core/agent/config.h")", std::nullopt},
        {"src/platform", R"(#include "app/runner_factory.h")", "app/runner_factory.h"},
        {"src/platform", R"(#include "service/commands.h")", "service/commands.h"},
        {"src/app", R"(#include "platform/keychain_store.h")", std::nullopt},
        {"src/app", R"(#include "ui/theme.h")", "ui/theme.h"},
        {"src/ui", R"(#include "app/readable_path.h")", std::nullopt},
        {"src/ui", R"(#include "host/tray.h")", "host/tray.h"},
        {"src/host", R"(#include "ui/theme.h")", std::nullopt},
        {"src/host", R"(#include "service/commands.h")", "service/commands.h"},
        {"src/service", R"(#include "host/tray.h")", "host/tray.h"},
        {"src/core/net", R"(#include "core/base/errors.h")", std::nullopt},
        {"src/core/net", R"(#include "core/index/indexer.h")", "core/index/indexer.h"},
        {"src/core/net", R"(#include "core/indexing/x.h")", std::nullopt},  // a folder's name, not its prefix
        {"src/core/index", R"(#include "core/net/api.h")", std::nullopt},
        {"src/core/index", R"(#include "core/agent/runner.h")", "core/agent/runner.h"},
        {"src/core/base", R"(#include "core/files/fs.h")", "core/files/fs.h"},
        {"src/core/transfer", R"(#include "core/index/indexer.h")", std::nullopt},
        {"tools/devserver", R"(#include "devserver/dev_server.h")", std::nullopt},
        {"tools/devserver", R"(#include <boost/json.hpp>)", std::nullopt},
        {"tools/devserver", R"(#include "core/net/api.h")", "core/net/api.h"},
        {"tools/devserver", R"(#include "src/core/net/api.h")", "src/core/net/api.h"},
    };
    for (const Case& c : cases) {
        // The layer and line are printed with a failure to name the case.
        EXPECT_EQ(forbiddenInclude(layerOf(c.layer), c.line), c.forbidden) << c.layer << ": " << c.line;
    }
}

// In api.cpp the first include, core/net/api.h, is allowed, the second line is blank, and the
// third breaks src/core's rule, hence ":3". wire.cpp breaks the devserver rule on "core", and
// notes.txt is ignored for its extension.
TEST(LayerIncludes, APlantedIncludeIsReportedWithItsFileAndLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const stdfs::path top = dir.path().toStdString();
    stdfs::create_directories(top / "src/core/net");
    stdfs::create_directories(top / "tools/devserver/lib");
    std::ofstream(top / "src/core/net/api.cpp")
        << "#include \"core/net/api.h\"\n\n#include \"platform/settings_store.h\"\n";
    std::ofstream(top / "tools/devserver/lib/wire.cpp") << "#include \"core/base/errors.h\"\n";
    std::ofstream(top / "src/core/net/notes.txt") << "#include \"platform/settings_store.h\"\n";

    EXPECT_EQ(violations(top),
              (std::vector<std::string>{"src/core/net/api.cpp:3: includes platform/settings_store.h",
                                        "tools/devserver/lib/wire.cpp:1: includes core/base/errors.h"}));
}

TEST(LayerIncludes, TheSourceTreeKeepsItsLayers) {
    const stdfs::path top = OBRISK_TEST_SOURCE_DIR;
    // Without this check, a wrong source path would pass, because missing layer folders are
    // skipped and so yield no violations.
    ASSERT_TRUE(stdfs::exists(top / "src/core"));
    EXPECT_EQ(violations(top), std::vector<std::string>());
}

}  // namespace
}  // namespace obrisk
