/*
 * Creates, inspects and removes folder trees on disk for tests. ScratchFolder makes one folder at
 * scratch_path(name) and removes it with remove_tree when destroyed. remove_tree walks the tree
 * twice: first it gives the owner full access to every folder so each can be entered, then it
 * deletes depth-first so each folder is empty when rmdir reaches it. The readers return empty
 * results instead of throwing.
 */
#include "file_tree.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "run_program.h"

namespace pcxtest {

ScratchFolder::ScratchFolder(const std::string& name) : path_(scratch_path(name)) {
    // mkdir fails on an existing folder, so an existing name makes the constructor throw.
    if (mkdir(path_.c_str(), 0755) != 0) throw std::runtime_error("can't make " + path_);
}

ScratchFolder::~ScratchFolder() {
    remove_tree(path_);
}

void make_folders(const std::string& path) {
    // Tries each prefix that ends before a slash, then the whole path: for a/b/c it makes a, a/b,
    // then a/b/c. Searching from index 1 keeps a leading slash from giving an empty prefix.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("can't make " + part);
        if (end == std::string::npos) break;
    }
}

namespace {

int remove_entry(const char* path, const struct stat*, int kind, FTW*) {
    // A folder a test took the permissions from still goes.
    if (kind == FTW_DP) {
        chmod(path, 0700);
        return rmdir(path) == 0 ? 0 : -1;
    }
    return unlink(path) == 0 ? 0 : -1;
}

int open_up_folder(const char* path, const struct stat*, int kind, FTW*) {
    if (kind == FTW_D || kind == FTW_DNR) chmod(path, 0700);
    return 0;
}

}  // namespace

void remove_tree(const std::string& path) {
    // FTW_PHYS keeps links from being followed. This pass must finish before the deleting one,
    // because a folder without read or execute permission can't be descended into.
    nftw(path.c_str(), open_up_folder, 16, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool path_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) return names;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pcxtest
