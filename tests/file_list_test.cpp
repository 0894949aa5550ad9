// The list of files of a many-files run: output names, clashes, inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/file_list.h"

namespace {

// The second field decides whether the input's folders carry over. With false only the last part
// of the name is kept, and with true the folders stay as a path relative to the output folder.
constexpr OutputNaming ppm = {".ppm", false};
constexpr OutputNaming ppm_in_folders = {".ppm", true};

// Only the last extension goes, so "a/b.c.pcx" gives "b.c.ppm", and the dot in "a.dir" is no
// extension of "file". A leading dot is no extension either, so ".hidden" gains ".ppm" whole. A
// trailing dot or slash is dropped, and "/" leaves nothing but ".ppm".
TEST(OutputFileName, DropsTheFolderAndTheLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"x.pcx", "x.ppm"},
        {"photos/SUNSET.PCX", "SUNSET.ppm"},
        {"a/b.c.pcx", "b.c.ppm"},
        {"dir/noextension", "noextension.ppm"},
        {".hidden", ".hidden.ppm"},
        {"dir/.hidden.pcx", ".hidden.ppm"},
        {"trailing.", "trailing.ppm"},
        {"folder/", "folder.ppm"},
        {"/", ".ppm"},
        {"a.dir/file", "file.ppm"},
        {"with space/and 'quotes'.pcx", "and 'quotes'.ppm"},
    };
    NameBuffer name = {nullptr, 0};
    for (const auto& [input, output] : cases) {
        output_file_name(input, ppm, &name);
        EXPECT_STREQ(name.text, output) << input;
    }
    output_file_name("a/b.pcx", {".png", false}, &name);
    EXPECT_STREQ(name.text, "b.png");
    name_buffer_free(&name);
}

// Keeping the folders, the name stays inside the output folder whatever
// the input's name holds.
TEST(OutputFileName, KeepingFoldersMakesThemRelativeWithoutDotsOrDotDots) {
    // Traced: in "a/b/../../../../x.pcx" the first two ".." climb back past b and a. The other two
    // have nowhere to go and are dropped, so the result is "x.ppm". "..b" is an ordinary name, and
    // a last part of ".." stays a file name rather than a step up.
    const std::pair<const char*, const char*> cases[] = {
        {"x.pcx", "x.ppm"},
        {"a/b/x.pcx", "a/b/x.ppm"},
        {"a//b///x.pcx", "a/b/x.ppm"},
        {"./a/./b/x.pcx", "a/b/x.ppm"},
        {"/abs/path/x.pcx", "abs/path/x.ppm"},
        {"//abs/x.pcx", "abs/x.ppm"},
        {"../x.pcx", "x.ppm"},
        {"../../up/x.pcx", "up/x.ppm"},
        {"a/../b/x.pcx", "b/x.ppm"},
        {"a/b/../../../../x.pcx", "x.ppm"},
        {"a/../../b/x.pcx", "b/x.ppm"},
        {"/../etc/x.pcx", "etc/x.ppm"},
        {"a/..b/x.pcx", "a/..b/x.ppm"},
        {"a/...", "a/...ppm"},
        {"a/..", "a/..ppm"},
        {"a/b/", "a/b.ppm"},
        {"/", ".ppm"},
        {"photos/2024/SUNSET.PCX", "photos/2024/SUNSET.ppm"},
    };
    NameBuffer name = {nullptr, 0};
    for (const auto& [input, output] : cases) {
        output_file_name(input, ppm_in_folders, &name);
        EXPECT_STREQ(name.text, output) << input;
    }
    name_buffer_free(&name);
}

// One file as the walk gives it back: its name and the earlier file with the same output, if any.
struct Taken {
    std::string name;
    std::string first_with_output;  // empty: keeps its output
};

// Walks a finished list until file_list_next reports no more, copying each name into a string
// because the same buffer is passed again. The earlier file with the same output comes back as a
// record, which file_list_name_at turns into a name through a second buffer so the first stays
// untouched.
std::vector<Taken> take_all(FileList* list) {
    std::vector<Taken> taken;
    NameBuffer name = {nullptr, 0}, other = {nullptr, 0};
    ListedFile file;
    while (file_list_next(list, &file, &name)) {
        Taken t{name.text, ""};
        // no_record marks a file that is the first with its output.
        if (file.first_with_output != no_record) {
            file_list_name_at(list, file.first_with_output, &other);
            t.first_with_output = other.text;
        }
        taken.push_back(t);
    }
    name_buffer_free(&name);
    name_buffer_free(&other);
    return taken;
}

TEST(FileList, GivesTheNamesBackInOrderWithTheFirstOfEachOutput) {
    // Traced: "b/x.PCX", "x.pcc" and "x" all come out as "x.ppm", like "a/x.pcx", so each points
    // back to it. The second "y.pcx" is a repeat and points to the first, yet still counts, so the
    // count equals the seven names added.
    FileList* list = file_list_create(false, ppm);
    const std::vector<std::string> names = {"a/x.pcx", "b/x.PCX", "y.pcx", "x.pcc", "x",
                                            "name\nwith newline.pcx", "y.pcx"};
    for (const std::string& name : names) file_list_add(list, name.data(), name.size());
    file_list_finish(list);
    EXPECT_EQ(file_list_count(list), names.size());
    const std::vector<Taken> taken = take_all(list);
    ASSERT_EQ(taken.size(), names.size());
    const char* const first[] = {"", "a/x.pcx", "", "a/x.pcx", "a/x.pcx", "", "y.pcx"};
    for (size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(taken[k].name, names[k]);
        EXPECT_EQ(taken[k].first_with_output, first[k]) << names[k];
    }
    file_list_destroy(list);
}

// Far more names than the index first holds, so that it grows several
// times while names are added and looked up: every name still finds the
// first with its output, wherever its hash falls.
TEST(FileList, ManyNamesAcrossTheIndexGrowing) {
    FileList* list = file_list_create(false, ppm);
    constexpr int count = 60000;
    // Every tenth name from the 3010th on has the output of a name a few
    // thousand back, one that keeps its own.
    const auto output_of = [](int k) {
        // Traced for k = 3019: 3019 % 7 is 2, so earlier is 17, a name below 3010 that keeps its
        // output. For k = 3059, earlier is 59, which ends in 9. Stepping back to 58 keeps the
        // target a name that points to nothing else.
        if (k < 3010 || k % 10 != 9) return k;
        const int earlier = k - 3000 - k % 7;
        return earlier % 10 == 9 ? earlier - 1 : earlier;
    };
    for (int k = 0; k < count; ++k) {
        const int output = output_of(k);
        // Every name has its own folder, which is dropped, so names clash only when output_of
        // gives the same number.
        const std::string name = "dir" + std::to_string(k) + "/f" + std::to_string(output) + ".pcx";
        file_list_add(list, name.data(), name.size());
    }
    file_list_finish(list);
    const std::vector<Taken> taken = take_all(list);
    ASSERT_EQ(taken.size(), static_cast<size_t>(count));
    int clashes = 0;
    for (int k = 0; k < count; ++k) {
        const int output = output_of(k);
        if (output == k) {
            EXPECT_EQ(taken[k].first_with_output, "") << taken[k].name;
            continue;
        }
        ++clashes;
        EXPECT_EQ(taken[k].first_with_output,
                  "dir" + std::to_string(output) + "/f" + std::to_string(output) + ".pcx");
    }
    // The names from 3019 to 59999 that end in 9 number 5699, each a clash.
    EXPECT_GT(clashes, 5000);
    file_list_destroy(list);
}

// Keeping folders, outputs clash only when their whole names inside the
// output folder are the same.
TEST(FileList, OutputsInFoldersClashOnTheirWholeNames) {
    // Traced: "./a/x.PCX" and "c/../a/x" both become "a/x.ppm" and point to "a/x.pcx". "../x.pcx"
    // points to "x.pcx", and "/b/x.pcc" points to "b/x.pcx". "a/x.pcx" and "b/x.pcx" differ only
    // in their folder, so neither points to the other.
    FileList* list = file_list_create(false, ppm_in_folders);
    const std::vector<std::string> names = {"a/x.pcx", "b/x.pcx", "./a/x.PCX", "x.pcx",
                                            "../x.pcx", "/b/x.pcc", "c/../a/x"};
    for (const std::string& name : names) file_list_add(list, name.data(), name.size());
    file_list_finish(list);
    // Nine is the length of "./a/x.PCX", the longest name added; every output name here is
    // shorter.
    EXPECT_EQ(file_list_longest_name(list), 9u);
    const std::vector<Taken> taken = take_all(list);
    ASSERT_EQ(taken.size(), names.size());
    const char* const first[] = {"", "", "a/x.pcx", "", "x.pcx", "b/x.pcx", "a/x.pcx"};
    for (size_t k = 0; k < names.size(); ++k)
        EXPECT_EQ(taken[k].first_with_output, first[k]) << names[k];
    file_list_destroy(list);
}

TEST(FileList, KnowsWhichFilesAreInputs) {
    char folder[] = "/tmp/pcxconv-list-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string input = dir + "/in.pcx", linked = dir + "/linked.ppm", other = dir + "/other",
                      symbolic = dir + "/symbolic.ppm", target = dir + "/target.pcx";
    // Removed when the test ends, also when an assertion stops it early.
    struct Removal {
        // These strings are declared before this object, so they are destroyed after it and are
        // still alive when the destructor uses them.
        const std::string* paths[5];
        const char* folder;
        ~Removal() {
            for (const std::string* path : paths) unlink(path->c_str());
            rmdir(folder);
        }
    } removal{{&input, &linked, &other, &symbolic, &target}, folder};
    for (const std::string& path : {input, other, target}) fclose(fopen(path.c_str(), "w"));
    // A hard link is the input under a second name, with the same device and inode.
    ASSERT_EQ(link(input.c_str(), linked.c_str()), 0);
    // The relative target is resolved from the link's own folder, so it names target.pcx beside
    // it.
    ASSERT_EQ(symlink("target.pcx", symbolic.c_str()), 0);

    FileList* list = file_list_create(true, ppm);
    const std::string missing = dir + "/missing.pcx";
    // The missing name is added like the others; the lookups below ask only about files that
    // exist.
    for (const std::string& name : {input, missing, symbolic})
        file_list_add(list, name.data(), name.size());
    file_list_finish(list);

    NameBuffer name = {nullptr, 0};
    struct stat info;
    // lstat does not follow symbolic links, so for a link it gives the link's own device and
    // inode.
    ASSERT_EQ(lstat(linked.c_str(), &info), 0);
    EXPECT_TRUE(file_list_find_input(list, info.st_dev, info.st_ino, &name))
        << "a hard link of an input";
    // The name given back is the one the input was added under, not the path that was looked up.
    EXPECT_EQ(name.text, input);
    ASSERT_EQ(lstat(other.c_str(), &info), 0);
    EXPECT_FALSE(file_list_find_input(list, info.st_dev, info.st_ino, &name));
    // An input that is a symbolic link: both the link and where it leads.
    for (const std::string& path : {symbolic, target}) {
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        // target.pcx was never added itself; it is found through the link that was, and both
        // lookups report the link's name.
        EXPECT_TRUE(file_list_find_input(list, info.st_dev, info.st_ino, &name)) << path;
        EXPECT_EQ(name.text, symbolic);
    }
    name_buffer_free(&name);
    file_list_destroy(list);
}

}  // namespace
