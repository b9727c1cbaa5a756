// The indexer's rules that need no server: MIME lookup, skipped names,
// display names, scan ids, UTF-8 checks and the entries themselves.

#include "core/index/indexer.h"
#include "core/base/utf8.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/index/mime_types.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <regex>
#include <set>

namespace obrisk {
namespace {

TEST(MimeTypes, LookupRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"/r/data.json", "application/json"},
        {"/r/letter.doc", "application/msword"},
        {"/r/book.epub", "application/epub+zip"},
        {"/r/firmware.bin", "application/octet-stream"},
        {"/r/PHOTO.JPG", "image/jpeg"},
        {"/r/Clip.Mp4", "video/mp4"},
        {"/r/archive.tar.gz", "application/gzip"},
        {"/r/sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"/r/.json", "application/json"},  // the text after the last "." of the whole path
        {"/r/README", nullptr},
        {"/r/file.", nullptr},
        {"/r/photos.d/file", nullptr},  // "d/file" holds a "/"
        {"/r/strange.notanextension", nullptr},
        {"/r/x.jpg\xff", nullptr},
        {"", nullptr},
    };
    for (const auto& [path, type] : cases) {
        const auto found = mimeTypeFor(path);
        if (type) {
            ASSERT_TRUE(found.has_value()) << path;
            EXPECT_EQ(*found, type) << path;
        } else {
            EXPECT_FALSE(found.has_value()) << path;
        }
    }
}

TEST(SkipPath, Table) {
    const std::string home = std::getenv("HOME");
    const std::pair<std::string, bool> cases[] = {
        {"/r/.obrisk-part-42", true},
        {"/r/.obrisk", true},
        {"/r/.OBRISK", false},  // the agent's prefix is case-sensitive
        {"/r/.DS_Store", true},
        {"/r/Thumbs.db", true},
        {"/r/ehthumbs.db", true},
        {"/r/Desktop.ini", true},
        {"/r/$RECYCLE.BIN", true},
        {"/r/System Volume Information", true},
        {"/r/lost+found", true},
        {"/r/.Trash", true},
        {"/r/.Trashes", true},
        {"/r/.Trash-1000", true},
        {"/r/.trash-", true},
        {"/r/.Spotlight-V100", true},
        {"/r/.fseventsd", true},
        {"/r/.DocumentRevisions-V100", true},
        {"/r/.TemporaryItems", true},
        {"/r/trash", false},
        {"/r/notes.txt", false},
        {"/proc", true},
        {"/usr", true},
        {"/home", false},
        {"/data", false},
        {"/r/usr", false},  // only directly under "/"
        {home + "/Library", true},
        {home + "/.cache", true},
        {home + "/.local", true},
        {home + "/.config", true},
        {home + "/.var", true},
        {home + "/snap", true},
        {home + "/Documents", false},
        {home + "/Documents/Library", false},  // one level deeper is indexed
        {home + "/Documents/.cache", false},
        {home + "/./Library", true},  // compared after normalisation
    };
    for (const auto& [path, skipped] : cases) EXPECT_EQ(skipPath(path), skipped) << path;
}

TEST(SkipPath, HomeRuleNeedsHome) {
    const std::string home = std::getenv("HOME");
    EXPECT_FALSE(skipPath(home + "/Library", std::nullopt));
    EXPECT_TRUE(skipPath(home + "/Library", paths::normalize(home + "/")));
}

TEST(IndexName, Table) {
    struct Case {
        const char* path;
        bool isRoot;
        const char* name;
    };
    const Case cases[] = {
        {"/storage/emulated/0", true, "Internal storage"},
        {"/storage/emulated/0", false, "0"},
        {"/storage/1A2B-3C4D", true, "SD card or USB drive (1A2B-3C4D)"},
        {"/storage/1a2b-3c4d", true, "SD card or USB drive (1a2b-3c4d)"},
        {"/storage/1A2B-3C4D", false, "1A2B-3C4D"},
        {"/storage/1A2B-3C4DX", true, "1A2B-3C4DX"},
        {"/storage/1A2B-3C4D/x", false, "x"},
        {"/home/ann/Photos/", true, "Photos"},
        {"/a/b.txt", false, "b.txt"},
        {"/", true, "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(indexName(c.path, c.isRoot), c.name) << c.path;
}

TEST(ScanId, FormRandomnessAndOrder) {
    const std::regex form("^[0-9]{20}-[0-9a-f]{8}$");
    std::set<std::string> ids;
    std::set<char> digits;
    std::string previous;
    for (int i = 0; i < 200; ++i) {
        const std::string id = newScanId();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_GE(id, previous);  // with the zero padding, text order is time order
        previous = id;
        ids.insert(id);
        for (char c : id.substr(21)) digits.insert(c);
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(digits.size(), 16u);  // every hex digit turns up
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(std::stoll(previous.substr(0, 20)), micros);
    EXPECT_GT(std::stoll(previous.substr(0, 20)), micros - 10'000'000);
}

TEST(Utf8, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x9c\x93", true},
        {"\xf0\x9f\x98\x80", true},
        {"new\nline \"quoted\"", true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"a\x80z", false},            // a lone continuation byte
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << text;
}

TEST(EntryFor, Table) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string nested = root + "/nested";
    QDir().mkpath(QString::fromStdString(nested));
    auto sandbox = std::make_shared<Sandbox>(std::vector<std::string>{root, nested});
    const auto indexer = std::make_shared<Indexer>(nullptr, sandbox);
    const std::string canonicalRoot = sandbox->roots()[0];
    const std::string canonicalNested = sandbox->roots()[1];

    const FileStatus file{false, 1234, 1'700'000'000'123};
    const FileStatus folder{true, 4096, 1'700'000'000'000};
    struct Case {
        std::string path;
        FileStatus status;
        std::optional<bool> isDirectory;
        IndexEntry expected;
    };
    const Case cases[] = {
        {canonicalRoot + "/a/photo.JPG",
         file,
         std::nullopt,
         {canonicalRoot + "/a/photo.JPG", canonicalRoot + "/a", "photo.JPG", false, 1234, "image/jpeg",
          1'700'000'000'123}},
        {canonicalRoot + "/photos.jpg",
         folder,
         std::nullopt,
         {canonicalRoot + "/photos.jpg", canonicalRoot, "photos.jpg", true, 0, std::nullopt, 1'700'000'000'000}},
        {canonicalRoot,
         folder,
         std::nullopt,
         {canonicalRoot, std::nullopt, std::string(paths::lastComponent(canonicalRoot)), true, 0, std::nullopt,
          1'700'000'000'000}},
        {canonicalNested,
         folder,
         std::nullopt,  // a root inside a root is a root
         {canonicalNested, std::nullopt, "nested", true, 0, std::nullopt, 1'700'000'000'000}},
        {canonicalRoot + "/gone.txt",
         file,
         false,  // unreadable status: no size, no time
         {canonicalRoot + "/gone.txt", canonicalRoot, "gone.txt", false, 0, "text/plain", std::nullopt}},
        {canonicalRoot + "/locked",
         file,
         true,
         {canonicalRoot + "/locked", canonicalRoot, "locked", true, 0, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(indexer->entryFor(c.path, c.status, c.isDirectory), c.expected) << c.path;
}

TEST(FileStatus, MillisecondsFromTheStatus) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/f";
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    const std::pair<timespec, int64_t> cases[] = {
        {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
        {{-2, 500'000'000}, -1'500},  // before 1970: still the floor
        {{0, 999'999}, 0},
    };
    for (const auto& [time, millis] : cases) {
        const timespec times[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(FileStatus::from(status).modifiedAtMillis, millis) << time.tv_sec;
    }
}

}  // namespace
}  // namespace obrisk
