#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
//
//   test::TempDir dir("pwk-json");
//   std::string file = dir.write("sub/a.txt", "text");  // parents made as needed
//   fs::path nested = dir.path() / "sub" / "b.txt";

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pwk::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "pwk-test") {
        std::string templ =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        // Tests compare paths the program resolved, so the folder is named without symlinks.
        path_ = std::filesystem::canonical(templ);
        str_ = path_.string();
        ::chmod(str_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        // Restore modes a test may have taken away, so removal works.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::string& str() const { return str_; }
    // The text of a path inside the folder, ready to be joined into a shell command.
    std::string operator/(std::string_view rel) const { return str_ + "/" + std::string(rel); }

    std::string write(std::string_view rel, std::string_view content) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + p);
        return p;
    }
    std::string mkdir(std::string_view rel) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::filesystem::path path_;
    std::string str_;
};

} // namespace pwk::test
