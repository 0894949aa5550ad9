// Folders of files for tests that run the program on many files at once:
// a fresh folder that goes, with all it holds, when the test ends, and
// what the program left in it.
#pragma once

#include <string>
#include <vector>

#include "pcx_encoder.h"

namespace pcxtest {

// A new folder in the tests' scratch directory, removed with everything
// in it when the object goes, also when the test fails.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    // A path inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The folder and the folders above it that are missing.
void make_folders(const std::string& path);

// Removes a file, or a folder with everything in it; symbolic links are
// removed, not followed.
void remove_tree(const std::string& path);

// The whole file; empty when it can't be read.
std::string read_file(const std::string& path);

// Whether something (a file, a folder, a dangling link) has this name.
bool path_exists(const std::string& path);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folder_entries(const std::string& path);

}  // namespace pcxtest
