// The library's own options (-h or --help, --version, --quiet) and the
// installed tree, through the real binary.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;
using pcxtest::run_pcxconv;
using pcxtest::run_shell;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A 6 x 2 true-colour image whose lines hold only 4 pixels: it converts
// with the truncation warning.
Bytes truncating_file() {
    const pcxtest::Header header = pcxtest::make_header(6, 2, 8, 3, 4);
    Bytes decoded(24);
    for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<uint8_t>(i * 9);
    return pcxtest::encode_pcx(header, decoded);
}

// A 1 x 81 true-colour image: 243 plane lines, so the decoder's 242nd call
// happens and prints its trace.
Bytes tracing_file() {
    const pcxtest::Header header = pcxtest::make_header(1, 81, 8, 3, 2);
    return pcxtest::encode_pcx(header, Bytes(81 * 3 * 2, 7), 2);  // a run per plane line
}

// A monochrome image whose two header palette entries are equal.
Bytes useless_palette_file() {
    const pcxtest::Header header = pcxtest::make_header(8, 1, 1, 1, 2);
    return pcxtest::encode_pcx(header, {0xF0, 0});
}

TEST(Help, PrintsTheUsageOnStandardOutputAndExitsZero) {
    for (const char* form : {"--help", "-help", "-h"}) {
        SCOPED_TRACE(form);
        const auto result = run_shell(std::string("\"$PCXCONV\" ") + form + " </dev/null");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind("Usage: pcxconv [OPTION]... [FILE]\n", 0), 0u) << result.out;
        for (const char* part : {"standard input", "\"-\"", "\"--\" ends",
                                 "\"pcxconv: FILE: message\""})
            EXPECT_TRUE(contains(result.out, part)) << part;
    }
}

// Each option under the heading of its use, and every line within 80
// columns.
TEST(Help, GroupsTheOptionsByUse) {
    const auto result = run_shell("\"$PCXCONV\" --help");
    ASSERT_EQ(result.status, 0);
    const std::string& text = result.out;
    const struct {
        const char* heading;
        std::vector<const char*> options;
    } groups[] = {
        {"Conversion:", {"--stdpalette", "--alpha", "--uncompressed"}},
        {"Output format:",
         {"-o, --output=OUTPUT", "--format=ppm|png|pcx", "--layout=LAYOUT", "--compression=fast|small"}},
        {"Many files:",
         {"--output-directory=DIR", "--check", "--files-from=LIST", "--null", "--jobs=N",
          "--update", "--parents", "--fsync", "--recursive", "--no-clobber"}},
        {"Messages:", {"--verbose", "--trace", "--quiet"}},
        {"Information:", {"-h, --help", "--version"}},
    };
    for (const auto& group : groups) {
        SCOPED_TRACE(group.heading);
        const size_t heading = text.find(std::string("\n") + group.heading + "\n");
        ASSERT_NE(heading, std::string::npos) << text;
        const size_t end = text.find("\n\n", heading + 1);
        const std::string section = text.substr(heading, end - heading) + "\n";
        for (const char* option : group.options) {
            const std::string line = std::string("\n  ") + option;
            const size_t at = section.find(line);
            EXPECT_NE(at, std::string::npos) << option << " not under " << group.heading;
            if (at != std::string::npos) {
                const char after = section[at + line.size()];
                EXPECT_TRUE(after == ' ' || after == '\n') << option;
            }
        }
    }
    EXPECT_FALSE(contains(text, "Library options")) << text;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
}

TEST(Help, ComesBeforeTheProgramsOwnOptionsAndArguments) {
    // Neither the unknown option nor the missing file is looked at.
    const auto result = run_shell("\"$PCXCONV\" --colour /nonexistent/a.pcx --help");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(contains(result.out, "Usage: pcxconv"));
}

TEST(Help, AFailedWriteIsAFailure) {
    const auto result = run_shell("\"$PCXCONV\" --help >/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                   "error writing standard output: No space left on device")});
}

TEST(Version, PrintsTheNameAndTheProjectVersion) {
    for (const char* form : {"--version", "-version"}) {
        SCOPED_TRACE(form);
        const auto result = run_shell(std::string("\"$PCXCONV\" ") + form + " </dev/null");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, std::string("pcxconv ") + PCXCONV_VERSION + "\n");
    }
}

TEST(LibraryOptions, DoubleDashEndsThemAndValuesAreRejected) {
    const auto after_dashes = run_shell("\"$PCXCONV\" -- --help");
    EXPECT_EQ(after_dashes.status, 1);
    EXPECT_EQ(after_dashes.out, "");
    EXPECT_EQ(after_dashes.messages,
              std::vector<std::string>{
                  message("can't open input file '--help': No such file or directory")});

    const auto with_value = run_shell("\"$PCXCONV\" --quiet=yes </dev/null");
    EXPECT_EQ(with_value.status, 1);
    EXPECT_EQ(with_value.messages,
              std::vector<std::string>{message("option '--quiet=yes' takes no value")});

    // Abbreviations are not library options either.
    const auto abbreviated = run_shell("\"$PCXCONV\" --vers </dev/null");
    EXPECT_EQ(abbreviated.status, 1);
    EXPECT_EQ(
        abbreviated.messages,
        std::vector<std::string>{message("unrecognized option '--vers'.  Use --help for usage")});
}

// The word after an option that takes a value is its value, even when it
// reads like one of the library's options.
TEST(LibraryOptions, AnOptionsValueIsNeverTakenForOne) {
    pcxtest::ScratchFolder folder("option-values");
    const Bytes file = truncating_file();
    pcxtest::write_file(folder / "a.pcx", file);
    const auto alone = run_pcxconv(file);
    ASSERT_EQ(alone.status, 0);
    const std::string in_folder = "cd '" + folder.path() + "' && \"$PCXCONV\" ";

    // A folder named --help, and one named --quiet: no help, and the
    // warning still shows.
    for (const char* name : {"--help", "--quiet"}) {
        SCOPED_TRACE(name);
        const auto result = run_shell(in_folder + "--output-directory " + name + " a.pcx");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.messages,
                  std::vector<std::string>{message(
                      "a.pcx: warning - BytesPerLine = 4, truncating image to 4 pixels")});
        EXPECT_TRUE(pcxtest::read_file(folder / (std::string(name) + "/a.ppm")) == alone.out);
    }

    const struct {
        const char* words;
        const char* error;
    } refused[] = {
        {"--check --jobs --help a.pcx", "option '--jobs' needs a whole number, not '--help'"},
        {"--check --jobs -h a.pcx", "option '--jobs' needs a whole number, not '-h'"},
        {"--check --files-from --version",
         "can't open the list of files '--version': No such file or directory"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.words);
        const auto result = run_shell(in_folder + c.words + " </dev/null");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.messages, std::vector<std::string>{message(c.error)});
    }
}

TEST(Quiet, SilencesWarningsButNotTheImage) {
    const Bytes file = truncating_file();
    const auto loud = run_pcxconv(file);
    ASSERT_EQ(loud.status, 0);
    ASSERT_EQ(loud.messages,
              std::vector<std::string>{
                  message("warning - BytesPerLine = 4, truncating image to 4 pixels")});
    for (const char* form : {"--quiet", "-quiet"}) {
        SCOPED_TRACE(form);
        const auto quiet = run_pcxconv(file, {form});
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.out, loud.out);
    }

    const Bytes palette_file = useless_palette_file();
    ASSERT_EQ(run_pcxconv(palette_file).messages.size(), 1u);
    const auto palette_quiet = run_pcxconv(palette_file, {"--quiet"});
    EXPECT_EQ(palette_quiet.status, 0);
    EXPECT_EQ(palette_quiet.err, "");
}

TEST(Quiet, SilencesTheHeaderReportAndTheTrace) {
    const Bytes file = tracing_file();
    const auto loud = run_pcxconv(file, {"--verbose"});
    ASSERT_EQ(loud.status, 0);
    ASSERT_GT(loud.messages.size(), 4u) << "the report and the trace";
    EXPECT_EQ(loud.messages[4].rfind(message("Reading Byte "), 0), 0u);

    const auto quiet = run_pcxconv(file, {"--verbose", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, loud.out);

    // After the file name, too.
    const std::string path = pcxtest::scratch_path("trace.pcx");
    pcxtest::write_file(path, file);
    const auto late = run_shell("\"$PCXCONV\" '" + path + "' -quiet -verbose");
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.err, "");
    EXPECT_EQ(late.out, loud.out);
}

TEST(Quiet, ErrorsStillShow) {
    Bytes broken = truncating_file();
    broken[0] = 0x0B;
    const auto bad_magic = run_pcxconv(broken, {"--quiet", "--verbose"});
    EXPECT_EQ(bad_magic.status, 1);
    EXPECT_EQ(bad_magic.out, "");
    EXPECT_EQ(bad_magic.messages,
              std::vector<std::string>{message("bad magic number - not a PCX file")});

    // Cut inside the image data, after the warning would have been printed.
    Bytes cut = truncating_file();
    cut.resize(cut.size() - 3);
    const auto short_file = run_pcxconv(cut, {"--quiet"});
    EXPECT_EQ(short_file.status, 1);
    EXPECT_EQ(short_file.messages, std::vector<std::string>{message("unexpected end of file")});

    const auto full = run_shell("\"$PCXCONV\" --quiet --help >/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.messages, std::vector<std::string>{message(
                                 "error writing standard output: No space left on device")});
}

struct Example {
    const char* name;
    int bits_per_pixel, planes;
    const char* layout;  // as the demo names it
};

const Example examples[] = {
    {"monochrome", 1, 1, "monochrome"},
    {"colours4_packed", 2, 1, "4-colour packed"},
    {"colours16_planar", 1, 4, "16-colour planar"},
    {"colours16_packed", 4, 1, "16-colour packed"},
    {"colours256", 8, 1, "256-colour"},
    {"truecolour", 8, 3, "true colour"},
    {"truecolour_intensity", 8, 4, "true colour with intensity"},
};

std::string example_path(const char* name) {
    return std::string(PCXCONV_EXAMPLES_DIR) + "/" + name + ".pcx";
}

std::string converted(const char* name) {
    const auto result = run_shell("\"$PCXCONV\" --quiet '" + example_path(name) + "'");
    EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    return result.out;
}

TEST(Examples, EachLayoutConvertsCleanly) {
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        const auto result = run_shell("\"$PCXCONV\" --verbose '" + example_path(example.name) + "'");
        EXPECT_EQ(result.status, 0);
        ASSERT_GE(result.messages.size(), 4u);
        EXPECT_EQ(result.messages[1],
                  message("BitsPerPixel: " + std::to_string(example.bits_per_pixel)));
        EXPECT_EQ(result.messages[3].rfind(message("Planes: " + std::to_string(example.planes) + " "), 0), 0u);
        for (const std::string& line : result.messages)
            EXPECT_EQ(line.find("warning"), std::string::npos) << line;
        const auto ppm = pcxtest::parse_ppm(result.out);
        ASSERT_TRUE(ppm.valid);
        EXPECT_EQ(ppm.width, 128);
        EXPECT_EQ(ppm.height, 96);
    }
}

TEST(Examples, LayoutsOfTheSamePictureAgree) {
    // The 16-colour picture is stored planar and packed, and the 256-colour
    // one holds every colour of the true-colour one.
    EXPECT_EQ(converted("colours16_planar"), converted("colours16_packed"));
    EXPECT_EQ(converted("colours256"), converted("truecolour"));
    EXPECT_NE(converted("truecolour"), converted("truecolour_intensity"));
}

TEST(Examples, TheDemoPrintsALinePerFile) {
    const std::string out = pcxtest::scratch_path("demo");
    const auto result = run_shell("sh '" PCXCONV_EXAMPLES_DIR "/demo.sh' \"$PCXCONV\" '" + out + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), std::size(examples) + 1) << result.out;
    const auto pillow = run_shell("/usr/bin/python3 '" PCXCONV_SOURCE_DIR
                                  "/tests/support/read_png.py' '" + out + "'/*.png");
    EXPECT_EQ(pillow.status, 0) << pillow.err;
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        bool found = false;
        for (const std::string& line : lines) {
            if (line.rfind(std::string(example.name) + " ", 0) != 0) continue;
            found = true;
            EXPECT_TRUE(contains(line, std::string(" ") + example.layout + " ")) << line;
            EXPECT_TRUE(contains(line, " 128x96 ")) << line;
        }
        EXPECT_TRUE(found) << result.out;
        const std::string ppm = converted(example.name);
        EXPECT_EQ(run_shell("cat '" + out + "/" + example.name + ".ppm'").out, ppm);
        // The PNG beside it, as Pillow reads it, shows the PPM's pixels.
        const std::string png = out + "/" + example.name + ".png";
        const auto parsed = pcxtest::parse_ppm(ppm);
        EXPECT_TRUE(pcxtest::read_file(png + ".rgb") ==
                    std::string(parsed.pixels.begin(), parsed.pixels.end()))
            << example.name << ".png shows other pixels";
    }
    run_shell("rm -rf '" + out + "'");
}

// The texts of every message the program's sources print through
// pm_error, pm_message and pm_status: the string literals of each call's
// format, joined as the compiler joins them.
std::vector<std::string> message_formats(const std::string& source) {
    std::vector<std::string> formats;
    // The many-files run's batch_unlock_and_fail takes its lock first, then
    // pm_error's format and values.
    // pm_error_with_hint takes its hint first, then the format.
    // pm_error_of_kind and pm_message_of_kind take their kind first.
    for (const char* call : {"pm_error(", "pm_message(", "pm_status(", "batch_unlock_and_fail(",
                             "pm_error_with_hint(", "pm_error_of_kind(", "pm_message_of_kind("}) {
        for (size_t at = source.find(call); at != std::string::npos;
             at = source.find(call, at + 1)) {
            if (at > 0 && (isalnum(static_cast<unsigned char>(source[at - 1])) ||
                           source[at - 1] == '_'))
                continue;  // the end of a longer name
            size_t i = at + strlen(call);
            if (strcmp(call, "batch_unlock_and_fail(") == 0 || strcmp(call, "pm_error_of_kind(") == 0 ||
                strcmp(call, "pm_message_of_kind(") == 0)
                i = source.find(',', i) + 1;
            const int texts = strcmp(call, "pm_error_with_hint(") == 0 ? 2 : 1;
            for (int text = 0; text < texts; ++text) {
                if (text > 0) i = source.find(',', i) + 1;
                std::string format;
                for (;;) {
                    while (i < source.size() && isspace(static_cast<unsigned char>(source[i]))) ++i;
                    if (i >= source.size() || source[i] != '"') break;
                    for (++i; i < source.size() && source[i] != '"'; ++i) {
                        if (source[i] == '\\' && i + 1 < source.size()) {
                            ++i;
                            format += source[i] == 'n' ? '\n' : source[i];
                        } else {
                            format += source[i];
                        }
                    }
                    ++i;
                }
                if (!format.empty()) formats.push_back(format);
            }
        }
    }
    return formats;
}

// Runs of white space as one space.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = isspace(static_cast<unsigned char>(c)) != 0;
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

// The manual page's source as the reader sees its words: without font
// changes and macro quotes, with escaped dashes and spaces plain.
std::string manual_page_words() {
    const std::string page = pcxtest::read_file(PCXCONV_SOURCE_DIR "/doc/pcxconv.1");
    std::string words;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\\' && i + 1 < page.size()) {
            const char next = page[i + 1];
            if (next == 'f' && i + 2 < page.size()) {  // \fB, \fI, \fP, \fR
                i += 2;
                continue;
            }
            if (next == '-' || next == ' ' || next == 'e') {
                words += next == 'e' ? '\\' : next;
                ++i;
                continue;
            }
        }
        words += page[i] == '"' ? ' ' : page[i];
    }
    return squeezed(words);
}

// Every fixed piece of every message's text (between the values printed
// into it) is on the manual page.
TEST(ManualPage, ListsEveryMessageTheProgramPrints) {
    const std::string page = manual_page_words();
    ASSERT_FALSE(page.empty());
    const auto sources =
        run_shell("cd '" PCXCONV_SOURCE_DIR "' && ls app/*.cpp pcx/*.cpp imagelib/*.cpp");
    ASSERT_EQ(sources.status, 0);
    size_t checked = 0;
    for (size_t start = 0, end; (end = sources.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string file = sources.out.substr(start, end - start);
        for (const std::string& format :
             message_formats(pcxtest::read_file(PCXCONV_SOURCE_DIR "/" + file))) {
            ++checked;
            // The pieces between conversions such as %d, %s, %zu and %llu,
            // and between lines.
            std::vector<std::string> pieces(1);
            for (size_t i = 0; i < format.size(); ++i) {
                const char c = format[i];
                if (c == '\n' || c == '%') {
                    pieces.emplace_back();
                    // Flags, width, precision and length before the letter.
                    if (c == '%')
                        while (i + 1 < format.size() &&
                               strchr("-+ #0123456789.*lzh", format[i + 1]) != nullptr)
                            ++i;
                    if (c == '%') ++i;  // the conversion's letter
                    continue;
                }
                pieces.back() += c;
            }
            for (const std::string& piece : pieces) {
                const std::string fixed = squeezed(piece);
                if (fixed.size() < 3) continue;
                EXPECT_NE(page.find(fixed), std::string::npos)
                    << file << ": \"" << format << "\": '" << fixed << "' is not on the page";
            }
        }
    }
    EXPECT_GT(checked, 50u) << "the sources' messages were not found";
}

bool is_executable_file(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// gzip -n leaves the name and the time out of the header (RFC 1952): the
// flag byte has no FNAME and MTIME is zero, so the file depends only on
// what it holds.
bool is_gzip_without_name_or_time(const std::string& data) {
    return data.size() > 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
           static_cast<unsigned char>(data[1]) == 0x8b && (data[3] & 0x08) == 0 &&
           data.compare(4, 4, std::string(4, '\0')) == 0;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Install, PlacesTheBinaryTheManPageTheLicenceAndTheChangelog) {
    if (run_shell("command -v man").status != 0) GTEST_SKIP() << "man is not installed";
    const std::string prefix = pcxtest::scratch_path("prefix");
    const auto install = run_shell("'" CMAKE_COMMAND "' --install '" PCXCONV_BUILD_DIR
                                   "' --prefix '" + prefix + "'");
    ASSERT_EQ(install.status, 0) << install.err;

    const std::string binary = prefix + "/bin/pcxconv";
    ASSERT_TRUE(is_executable_file(binary));
    const auto version = run_shell(pcxtest::emulator_prefix + ("'" + binary + "' --version"));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("pcxconv ") + PCXCONV_VERSION + "\n");
    // It finds its PNG module from where it is itself, not next to it.
    EXPECT_NE(access((prefix + "/bin/pcxconv-png.so").c_str(), F_OK), 0);
    const auto png = run_shell(pcxtest::emulator_prefix +
                               ("'" + binary + "' --format=png '" PCXCONV_EXAMPLES_DIR
                                "/monochrome.pcx'"));
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    const std::string page = prefix + "/share/man/man1/pcxconv.1.gz";
    EXPECT_TRUE(is_gzip_without_name_or_time(run_shell("cat '" + page + "'").out));
    EXPECT_EQ(run_shell("gzip -dc '" + page + "'").out,
              run_shell("cat '" PCXCONV_SOURCE_DIR "/doc/pcxconv.1'").out);
    const auto rendered =
        run_shell("MANWIDTH=80 man --warnings -l '" + page + "' 2>&1");
    EXPECT_EQ(rendered.status, 0);
    for (const char* part : {"NAME", "pcxconv - convert a PCX image to a PPM or PNG image", "SYNOPSIS",
                             "DESCRIPTION", "OPTIONS", "DIAGNOSTICS", "EXIT STATUS", "EXAMPLES",
                             "--stdpalette", "--quiet",
                             "warning - useless header palette, using builtin standard palette"})
        EXPECT_TRUE(contains(rendered.out, part)) << part << "\n" << rendered.out;
    // Rendering warnings from groff start with the page's path or "troff:".
    EXPECT_FALSE(contains(rendered.out, "troff:")) << rendered.out;
    EXPECT_FALSE(contains(rendered.out, "warning:")) << rendered.out;

    // The licence, as a machine-readable copyright file that holds the
    // whole of LICENSE past its title.
    const std::string doc = prefix + "/share/doc/pcxconv/";
    const std::string copyright = run_shell("cat '" + doc + "copyright'").out;
    EXPECT_EQ(first_line(copyright),
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_TRUE(contains(copyright, "\nFiles: *\nCopyright: 2026 the pcxconv developers\n"
                                    "License: Expat\n"))
        << copyright;
    const size_t paragraph = copyright.find("\n\nLicense: Expat\n");
    ASSERT_NE(paragraph, std::string::npos) << copyright;
    std::string licence_text;  // the paragraph's lines without their indent
    for (size_t start = paragraph + 17, end; start < copyright.size(); start = end + 1) {
        end = copyright.find('\n', start);
        if (end == std::string::npos) end = copyright.size();
        const std::string line = copyright.substr(start, end - start);
        // A continuation line: a space, then text, or " ." for an empty line.
        EXPECT_TRUE(line == " ." || (line.size() > 1 && line[0] == ' ' && line[1] != ' '))
            << "'" << line << "'";
        licence_text += (line == " ." ? "" : line.substr(1)) + "\n";
    }
    const std::string licence = run_shell("cat '" PCXCONV_SOURCE_DIR "/LICENSE'").out;
    const size_t grant = licence.find("\nPermission is hereby granted");
    ASSERT_NE(grant, std::string::npos);
    EXPECT_EQ(licence_text, licence.substr(grant + 1));

    // The changelog in Debian's form, newest release first: this version.
    const std::string changelog = run_shell("cat '" + doc + "changelog.gz'").out;
    EXPECT_TRUE(is_gzip_without_name_or_time(changelog));
    const auto entries = run_shell("gzip -dc '" + doc + "changelog.gz'");
    EXPECT_EQ(entries.status, 0);
    EXPECT_EQ(first_line(entries.out),
              std::string("pcxconv (") + PCXCONV_VERSION + ") unstable; urgency=medium");
    EXPECT_TRUE(contains(entries.out, "\npcxconv (1.0.0) unstable; urgency=medium\n"));
    // Every entry newer than the one below it, also for releases of one day.
    const auto stamps = run_shell("gzip -dc '" + doc + "changelog.gz' | sed -n 's/^ -- .*>  //p' |"
                                  " while read -r stamp; do date -u -d \"$stamp\" +%s; done");
    EXPECT_EQ(stamps.status, 0);
    std::istringstream seconds(stamps.out);
    std::vector<long long> times;
    for (long long t; seconds >> t;) times.push_back(t);
    EXPECT_GE(times.size(), 3u) << stamps.out;
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i - 1], times[i]) << "entry " << i << " is not older than the one above it";
    if (run_shell("command -v dpkg-parsechangelog").status == 0) {
        const auto parsed = run_shell("gzip -dc '" + doc + "changelog.gz' > '" + prefix +
                                      "/changelog' && dpkg-parsechangelog -l '" + prefix +
                                      "/changelog' -S Version 2>&1");
        EXPECT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.out, std::string(PCXCONV_VERSION) + "\n");
    }
    run_shell("rm -rf '" + prefix + "'");
}

// The library's files below the prefix: the shared library's links to its
// real file, the header, the pkg-config file naming the prefix it was
// installed below, and the manual page with every call of the header.
TEST(Install, PlacesTheLibraryItsHeaderItsPkgConfigFileAndItsManualPage) {
    pcxtest::ScratchFolder folder("library");
    const std::string prefix = folder / "usr";
    const auto install = run_shell("'" CMAKE_COMMAND "' --install '" PCXCONV_BUILD_DIR
                                   "' --prefix '" + prefix + "'");
    ASSERT_EQ(install.status, 0) << install.err;

    const auto found = run_shell("cd '" + prefix + "' && find . -name libpcxconv.so.1");
    ASSERT_EQ(found.status, 0);
    ASSERT_FALSE(found.out.empty()) << "no libpcxconv.so.1";
    const std::string libdir = prefix + found.out.substr(1, found.out.rfind('/') - 1);
    EXPECT_EQ(run_shell("readlink '" + libdir + "/libpcxconv.so'").out, "libpcxconv.so.1\n");
    EXPECT_EQ(run_shell("readlink '" + libdir + "/libpcxconv.so.1'").out,
              "libpcxconv.so.1.0.0\n");
    struct stat library;
    ASSERT_EQ(stat((libdir + "/libpcxconv.so.1.0.0").c_str(), &library), 0);
    EXPECT_TRUE(S_ISREG(library.st_mode));
    EXPECT_EQ(library.st_mode & 0777, 0644u);  // read, not run
    EXPECT_TRUE(pcxtest::path_exists(libdir + "/libpcxconv.a"));
    EXPECT_TRUE(pcxtest::path_exists(libdir + "/cmake/pcxconv/pcxconvConfig.cmake"));
    const std::string header = run_shell("cat '" PCXCONV_SOURCE_DIR "/pcx/pcxconv.h'").out;
    EXPECT_EQ(run_shell("cat '" + prefix + "/include/pcxconv.h'").out, header);

    if (run_shell("command -v pkg-config").status == 0) {
        const auto flags = run_shell("PKG_CONFIG_LIBDIR='" + libdir +
                                     "/pkgconfig' pkg-config --cflags --libs pcxconv");
        EXPECT_EQ(flags.status, 0) << flags.err;
        EXPECT_EQ(flags.out, "-I" + prefix + "/include -L" + libdir + " -lpcxconv \n");
    }

    if (run_shell("command -v man").status != 0) GTEST_SKIP() << "man is not installed";
    const auto page = run_shell("MANWIDTH=80 man --warnings -l '" + prefix +
                                "/share/man/man3/pcxconv.3.gz' 2>&1");
    EXPECT_EQ(page.status, 0);
    EXPECT_FALSE(contains(page.out, "troff:")) << page.out;
    EXPECT_FALSE(contains(page.out, "warning:")) << page.out;
    // Every call the header declares (a name and its parameters; the
    // callbacks' types are pointers, "(*pcxconv_..._callback)(").
    size_t calls = 0;
    for (size_t at = header.find("pcxconv_"); at != std::string::npos;
         at = header.find("pcxconv_", at + 1)) {
        size_t end = at;
        while (end < header.size() && (std::isalnum(static_cast<unsigned char>(header[end])) ||
                                       header[end] == '_'))
            ++end;
        if (end >= header.size() || header[end] != '(') continue;
        const std::string call = header.substr(at, end - at);
        EXPECT_TRUE(contains(page.out, call + "(")) << call << " is not in pcxconv(3)";
        ++calls;
    }
    EXPECT_GT(calls, 5u) << "the header's calls were not found";
}

// make install into a scratch prefix, then make uninstall: nothing of the
// program stays, nor any folder the install made, while a folder that was
// there before stays with what it holds.
TEST(Install, UninstallRemovesWhatInstallPlacedAndTheFoldersItMade) {
    if (run_shell("command -v make").status != 0) GTEST_SKIP() << "make is not installed";
    pcxtest::ScratchFolder folder("uninstall");
    // The build is there already (-o all); the test's own make runs
    // outside the make that may have started the tests.
    const std::string make =
        "env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make --no-print-directory -o all -C '" +
        std::string(PCXCONV_SOURCE_DIR) + "' BUILD='" + PCXCONV_BUILD_DIR + "' INSTALL_RECORD='" +
        (folder / "record") + "' ";
    pcxtest::make_folders(folder / "shared/bin");
    pcxtest::write_file(folder / "shared/bin/other", {1, 2, 3});

    for (const char* prefix : {"fresh/usr", "shared"}) {
        SCOPED_TRACE(prefix);
        const auto install = run_shell(make + "install PREFIX='" + (folder / prefix) + "'");
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        for (const char* file : {"bin/pcxconv", "share/man/man1/pcxconv.1.gz",
                                 "share/doc/pcxconv/copyright", "share/doc/pcxconv/changelog.gz"})
            EXPECT_TRUE(pcxtest::path_exists(folder / (std::string(prefix) + "/" + file))) << file;
        EXPECT_TRUE(is_executable_file(folder / (std::string(prefix) + "/bin/pcxconv")));

        const auto uninstall = run_shell(make + "uninstall");
        EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
        EXPECT_FALSE(pcxtest::path_exists(folder / "record"));
    }
    // The fresh prefix and the folder above it were made by the install.
    EXPECT_EQ(pcxtest::folder_entries(folder.path()), (std::vector<std::string>{"shared"}));
    EXPECT_EQ(pcxtest::folder_entries(folder / "shared"), std::vector<std::string>{"bin"});
    EXPECT_EQ(pcxtest::folder_entries(folder / "shared/bin"), std::vector<std::string>{"other"});

    // A folder the install made that holds something else by then stays.
    ASSERT_EQ(run_shell(make + "install PREFIX='" + (folder / "fresh") + "'").status, 0);
    pcxtest::write_file(folder / "fresh/share/doc/notes", {4});
    EXPECT_EQ(run_shell(make + "uninstall").status, 0);
    EXPECT_EQ(pcxtest::folder_entries(folder / "fresh"), std::vector<std::string>{"share"});
    EXPECT_EQ(pcxtest::folder_entries(folder / "fresh/share"), std::vector<std::string>{"doc"});
    EXPECT_EQ(pcxtest::folder_entries(folder / "fresh/share/doc"),
              std::vector<std::string>{"notes"});

    // With nothing on record, uninstalling says so and fails.
    const auto again = run_shell(make + "uninstall");
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(contains(again.err, "no record of an install")) << again.err;
}

}  // namespace
