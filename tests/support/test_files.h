#pragma once

// Files and trees the tests write (file_digests.h reads them), the failures
// of file operations, and the keys of a .trashinfo file.

#include "core/base/errors.h"
#include "core/files/fs.h"
#include "support/file_digests.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace obrisk::test {

// `size` bytes that differ with `seed`.
inline std::string randomBytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Writes a new file, and the folders above it.
inline void writeFile(const QString& path, std::string_view bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes.data(), qsizetype(bytes.size())), qsizetype(bytes.size()));
}

// A fresh temporary folder for each test, by its real path.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        base = fs::realPath(_dir.path().toStdString());
    }

    std::string base;

private:
    QTemporaryDir _dir;
};

// Text into a file, replacing it; the folder must exist. Unchecked, as a
// test may write where the agent is about to fail.
inline void write(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// The errno of the FileSystemError `call` throws; 0 when it does not throw.
inline int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const FileSystemError& error) {
        return error.errorNumber();
    }
    return 0;
}

// The message of whatever `call` throws ("" when it does not).
inline std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The keys of a .trashinfo file, after checking its group header.
inline std::map<std::string, std::string> parseTrashInfo(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "[Trash Info]");
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// `folders` sub-folders "dN" of `files` files "fN.bin" each, `size` bytes
// apiece, all different.
inline void makeTree(const QString& top, int folders, int files, std::size_t size) {
    for (int f = 0; f < folders; ++f) {
        const QString folder = top + "/d" + QString::number(f);
        ASSERT_TRUE(QDir().mkpath(folder));
        for (int n = 0; n < files; ++n) {
            writeFile(folder + "/f" + QString::number(n) + ".bin", randomBytes(size, unsigned(f * files + n)));
        }
    }
}

}  // namespace obrisk::test
