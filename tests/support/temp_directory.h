#pragma once

// A directory of its own for one test, made fresh and removed with everything
// in it when the test ends. The path is canonical, so that it compares equal to
// what a child or the server reports as its working directory.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDirectory {
public:
    explicit TempDirectory(
        std::string_view prefix = "httpd-test",
        const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
#ifdef _WIN32
        // The Windows runtime has no mkdtemp: a name not taken yet, made
        // with create_directory, which fails on one that exists.
        std::random_device random;
        for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
            std::filesystem::path candidate =
                parent / (std::string(prefix) + "-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
                path_ = std::filesystem::canonical(candidate);
        }
        if (path_.empty())
            ADD_FAILURE() << "cannot make a temporary directory in " << parent;
#else
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary directory: " << std::strerror(errno);
            return;
        }
        path_ = std::filesystem::canonical(pattern);
#endif
    }
    ~TempDirectory() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }
    std::string path_of(std::string_view name) const {
        return (path_ / name).string();
    }

    // Writes `bytes` to `name` below the directory, making the folders on the
    // way; returns the file's path.
    std::string write(std::string_view name, std::string_view bytes) const {
        std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return file.string();
    }

private:
    std::filesystem::path path_;
};

} // namespace test_support
