// What starting the program brings along: most runs convert one small
// file, and then starting the process is most of the time. The binary
// needs no shared library but the C library and carries none of the C++
// runtime, and a single run of a small file takes nothing from the heap.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "run_program.h"

using Lines = std::vector<std::string>;

namespace {

// The libraries a 64-bit ELF file needs, its dynamic loader, and the
// names in its symbol tables (defined and undefined alike).
struct ElfNames {
    std::string fault;  // why the file could not be read; empty when it could
    Lines needed;
    std::string loader;  // the loader's file name, without its folder
    Lines symbols;
};

template <typename T>
bool read_at(const std::string& file, size_t offset, T* value) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    memcpy(value, file.data() + offset, sizeof(T));
    return true;
}

std::string string_at(const std::string& file, const Elf64_Shdr& strings, size_t offset) {
    if (offset >= strings.sh_size || strings.sh_offset + strings.sh_size > file.size()) return "";
    const char* start = file.data() + strings.sh_offset + offset;
    return std::string(start, strnlen(start, strings.sh_size - offset));
}

ElfNames read_elf_names(const std::string& path) {
    ElfNames names;
    const std::string file = pcxtest::read_file(path);
    Elf64_Ehdr head;
    if (!read_at(file, 0, &head) || memcmp(head.e_ident, ELFMAG, SELFMAG) != 0 ||
        head.e_ident[EI_CLASS] != ELFCLASS64 || head.e_shentsize != sizeof(Elf64_Shdr)) {
        names.fault = "not a 64-bit ELF file: " + path;
        return names;
    }
    for (size_t i = 0; i < head.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_at(file, head.e_phoff + i * sizeof(Elf64_Phdr), &segment)) break;
        if (segment.p_type != PT_INTERP || segment.p_offset + segment.p_filesz > file.size())
            continue;
        const std::string loader(file.data() + segment.p_offset,
                                 strnlen(file.data() + segment.p_offset, segment.p_filesz));
        names.loader = loader.substr(loader.rfind('/') + 1);
    }
    std::vector<Elf64_Shdr> sections(head.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!read_at(file, head.e_shoff + i * sizeof(Elf64_Shdr), &sections[i])) {
            names.fault = "a section header past the end of " + path;
            return names;
        }
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNAMIC) {
            for (size_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                if (!read_at(file, section.sh_offset + at, &entry) || entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED)
                    names.needed.push_back(string_at(file, strings, entry.d_un.d_val));
            }
        } else if (section.sh_type == SHT_SYMTAB || section.sh_type == SHT_DYNSYM) {
            for (size_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
                Elf64_Sym symbol;
                if (!read_at(file, section.sh_offset + at, &symbol)) break;
                const std::string name = string_at(file, strings, symbol.st_name);
                if (!name.empty()) names.symbols.push_back(name);
            }
        }
    }
    return names;
}

// Names that only the C++ runtime's exception handling, guarded statics,
// operator new and delete and the standard library define; the C library
// has a few of the same prefix, which don't count.
bool from_the_cxx_runtime(const std::string& versioned_name) {
    const std::string name = versioned_name.substr(0, versioned_name.find('@'));
    for (const char* c_library : {"__cxa_atexit", "__cxa_finalize", "__cxa_thread_atexit_impl"})
        if (name == c_library) return false;
    for (const char* prefix : {"__cxa_", "__gxx_", "_Unwind_", "_ZSt", "_ZNSt", "_ZNKSt",
                               "_ZN9__gnu_cxx", "_ZN10__cxxabiv1", "_Znw", "_Zna", "_Zdl", "_Zda"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(Startup, TheBinaryNeedsOnlyTheCLibraryAndNoneOfTheCxxRuntime) {
    if (pcxtest::built_with_sanitizer)
        GTEST_SKIP() << "the sanitizers' runtimes are shared libraries of their own";
    const ElfNames names = read_elf_names(PCXCONV_PROGRAM_FILE);
    ASSERT_EQ(names.fault, "");
    // The loader is there already; on some processors (aarch64) it keeps
    // the stack protector's guard.
    ASSERT_FALSE(names.loader.empty());
    Lines others;
    for (const std::string& name : names.needed)
        if (name != "libc.so.6" && name != names.loader) others.push_back(name);
    EXPECT_EQ(others, Lines{});
    EXPECT_NE(std::find(names.needed.begin(), names.needed.end(), "libc.so.6"),
              names.needed.end());
    ASSERT_FALSE(names.symbols.empty()) << "no symbol table";
    Lines runtime;
    for (const std::string& name : names.symbols)
        if (from_the_cxx_runtime(name)) runtime.push_back(name);
    EXPECT_EQ(runtime, Lines{});
}

TEST(Startup, ASingleRunOfASmallFileTakesNothingFromTheHeap) {
#ifndef PCXCONV_HEAP_COUNTER
    GTEST_SKIP() << "built with a sanitizer, whose allocator can't be replaced";
#else
    if (pcxtest::program_emulated)
        GTEST_SKIP() << "a library preloaded here would go into the emulator, not the program";
    pcxtest::ScratchFolder folder("startup");
    // Every kind of converter, a 256-colour file, which is read twice, and
    // the warning that two of them give.
    const struct {
        const char* name;
        pcxtest::Header header;
        pcxtest::Bytes data;
    } cases[] = {
        {"Monochrome", pcxtest::make_header(16, 2, 1, 1, 2), {0xF0, 0x0F, 0xAA, 0x55}},
        {"Colours16", pcxtest::make_header(2, 1, 4, 1, 2), {0x12, 0x30}},
        {"Colours256", pcxtest::make_header(2, 2, 8, 1, 2), {1, 2, 3, 4}},
        {"TrueColour", pcxtest::make_header(2, 1, 8, 3, 2), {10, 11, 20, 21, 30, 31}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::Bytes file = pcxtest::encode_pcx(c.header, c.data);
        if (c.header.bits_per_pixel == 8 && c.header.planes == 1) {
            file.push_back(12);
            file.insert(file.end(), 768, 7);
        }
        pcxtest::write_file(folder / "image.pcx", file);
        const std::string count = folder / "count";
        const pcxtest::RunResult run = pcxtest::run_shell(
            "LD_PRELOAD='" PCXCONV_HEAP_COUNTER "' PCXCONV_HEAP_COUNT='" + count +
            "' \"$PCXCONV\" '" + folder.path() + "/image.pcx' > /dev/null");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(pcxtest::read_file(count), "0\n") << "blocks taken from the heap";
    }
    // The count is real: the many-files mode takes its conversions' state
    // from the heap.
    const std::string count = folder / "count";
    const pcxtest::RunResult checked = pcxtest::run_shell(
        "LD_PRELOAD='" PCXCONV_HEAP_COUNTER "' PCXCONV_HEAP_COUNT='" + count +
        "' \"$PCXCONV\" --check '" + folder.path() + "/image.pcx'");
    EXPECT_EQ(checked.status, 0) << checked.err;
    const std::string blocks = pcxtest::read_file(count);
    EXPECT_FALSE(blocks.empty() || blocks == "0\n") << blocks;
#endif
}
