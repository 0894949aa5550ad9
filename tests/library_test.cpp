// The library layer: options, row memory, input, little-endian reads, PPM
// writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "argument_vector.h"
#include "imagelib/kestrix.h"
#include "library_rows.h"
#include "memory_stream.h"

namespace {

// What one parse leaves: the words after the program name and the two flags' values.
struct ParseResult {
    std::vector<std::string> arguments;  // what is left after the program name
    unsigned verbose;
    unsigned stdpalette;
};

// Runs the parser over the words with a table of two flags. Both flags start at 99, and the cases
// without them expect 0, so the parser must write every flag, given or not.
ParseResult parse(std::vector<std::string> words) {
    pcxtest::ArgumentVector command(std::move(words));
    char** argv = command.argv();

    ParseResult result{{}, 99, 99};
    optEntry table[] = {
        {0, "stdpalette", OPT_FLAG, nullptr, &result.stdpalette, 0},
        {0, "verbose", OPT_FLAG, nullptr, &result.verbose, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    optStruct3 options = {0, 0, table};
    optParseOptions3(&command.argc, argv, options, sizeof options, 0);
    // The program name stays first, and a null pointer still ends the vector right after the kept
    // words.
    EXPECT_STREQ(argv[0], "pcxconv");
    EXPECT_EQ(argv[command.argc], nullptr);
    result.arguments = command.arguments();
    return result;
}

struct OptionCase {
    std::vector<std::string> words;
    std::vector<std::string> arguments;
    unsigned verbose;
    unsigned stdpalette;
};

// As the cases show, "--" ends the options and is itself removed, while a lone "-" is an ordinary
// argument. After "--", words that look like options are kept as arguments.
TEST(Options, RecognisedOptionsAreRemovedAndArgumentsKeepTheirOrder) {
    const OptionCase cases[] = {
        {{}, {}, 0, 0},
        {{"file.pcx"}, {"file.pcx"}, 0, 0},
        {{"-verbose"}, {}, 1, 0},
        {{"--verbose"}, {}, 1, 0},
        {{"a", "--stdpalette", "b"}, {"a", "b"}, 0, 1},
        {{"-stdpalette", "-verbose", "x"}, {"x"}, 1, 1},
        {{"-"}, {"-"}, 0, 0},
        {{"--", "--verbose", "-"}, {"--verbose", "-"}, 0, 0},
        {{"-verbose", "--", "-stdpalette"}, {"-stdpalette"}, 1, 0},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const ParseResult result = parse(c.words);
        EXPECT_EQ(result.arguments, c.arguments);
        EXPECT_EQ(result.verbose, c.verbose);
        EXPECT_EQ(result.stdpalette, c.stdpalette);
    }
}

TEST(Options, AnEmptyArgumentVectorIsLeftAlone) {
    // argv holds no words, and the string after its null pointer would show any write past the
    // vector.
    char behind[] = "behind";  // what follows the vector in memory
    char* argv[] = {nullptr, behind};
    int argc = 0;
    unsigned verbose = 99;
    optEntry table[] = {
        {0, "verbose", OPT_FLAG, nullptr, &verbose, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    // With argc 0 there is nothing to parse, yet the flag is still reset from 99 to 0.
    optParseOptions3(&argc, argv, {0, 0, table}, sizeof(optStruct3), 0);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(verbose, 0u);
    EXPECT_EQ(argv[1], behind) << "nothing written behind the vector";
}

// Options with a value take it after "=" or as the next argument.
TEST(Options, ValuesFollowAnEqualsSignOrComeNext) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> arguments;
        const char* name;
        unsigned jobs;
    };
    // Traced: "--jobs=12" followed by "--jobs 3" leaves 3, the last value given. 4294967295, the
    // largest 32-bit unsigned value, is accepted, while one more is refused in the death test
    // below. After "--", "--jobs=2" is no option at all.
    const Case cases[] = {
        {{"--name=a b", "x"}, {"x"}, "a b", 0},
        {{"x", "-name", "y", "z"}, {"x", "z"}, "y", 0},
        {{"--name="}, {}, "", 0},
        {{"--name", "-"}, {}, "-", 0},
        {{"--name", "--verbose"}, {}, "--verbose", 0},
        {{"--jobs=12", "--jobs", "3"}, {}, nullptr, 3},
        {{"--jobs=4294967295"}, {}, nullptr, 4294967295u},
        {{"--", "--jobs=2"}, {"--jobs=2"}, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        pcxtest::ArgumentVector command(c.words);
        const char* name = nullptr;
        unsigned jobs = 0, name_given = 0, jobs_given = 0;
        optEntry table[] = {
            {0, "name", OPT_STRING, &name, &name_given, 0},
            {0, "jobs", OPT_UINT, &jobs, &jobs_given, 0},
            {0, nullptr, OPT_END, nullptr, nullptr, 0},
        };
        optParseOptions3(&command.argc, command.argv(), {0, 0, table}, sizeof(optStruct3), 0);
        EXPECT_EQ(command.arguments(), c.arguments);
        // name_given is set whenever a name was given, even an empty one as in "--name=".
        EXPECT_EQ(name_given, c.name != nullptr);
        if (c.name) {
            EXPECT_STREQ(name, c.name);
        }
        EXPECT_EQ(jobs, c.jobs);
    }
}

// A table that allows short names: an entry's short name is the whole word
// "-X" alone, its value the next word; every other word parses as it does
// without short names.
struct ShortParse {
    std::vector<std::string> arguments;
    bool output_given = false, name_given = false;
    std::string output, name;  // copied: the words go with the vector
    unsigned verbose = 0;
};

ShortParse parse_with_short_names(std::vector<std::string> words, bool short_allowed) {
    pcxtest::ArgumentVector command(std::move(words));
    ShortParse result;
    const char* output = nullptr;
    const char* name = nullptr;
    unsigned output_given = 0;
    // The name entry has no given counter, so whether it was given is read from its pointer alone.
    optEntry table[] = {
        {0, "verbose", OPT_FLAG, nullptr, &result.verbose, 0},
        {'o', "output", OPT_STRING, &output, &output_given, 0},
        {0, "name", OPT_STRING, &name, nullptr, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    // The first field turns short names on or off.
    const optStruct3 options = {static_cast<unsigned char>(short_allowed), 0, table};
    optParseOptions3(&command.argc, command.argv(), options, sizeof options, 0);
    // The given counter of -o and its pointer must agree: set together or not at all.
    EXPECT_EQ(output_given, output != nullptr);
    result.output_given = output != nullptr;
    result.name_given = name != nullptr;
    if (output) result.output = output;
    if (name) result.name = name;
    result.arguments = command.arguments();
    return result;
}

TEST(Options, AShortNameIsAWholeWordAndChangesNoOtherParse) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> arguments;
        const char* output;
        const char* name;
        unsigned verbose;
        bool same_without_short_names;  // no "-o" among the options
    };
    const Case cases[] = {
        {{"-o", "x.png"}, {}, "x.png", nullptr, 0, false},
        {{"a", "-o", "-", "b"}, {"a", "b"}, "-", nullptr, 0, false},
        {{"-o", "--verbose"}, {}, "--verbose", nullptr, 0, false},
        {{"-o", "--"}, {}, "--", nullptr, 0, false},
        {{"-o", "a", "-o", "b", "-verbose"}, {}, "b", nullptr, 1, false},
        {{"--output=x", "-output", "y"}, {}, "y", nullptr, 0, true},
        {{"-output=", "z"}, {"z"}, "", nullptr, 0, true},
        {{"--", "-o", "x"}, {"-o", "x"}, nullptr, nullptr, 0, true},
        {{"-verbose", "--name", "-o"}, {}, nullptr, "-o", 1, true},
        {{"x", "-", "--verbose"}, {"x", "-"}, nullptr, nullptr, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        for (const bool short_allowed : {true, false}) {
            // Cases that use "-o" run with short names only, since without them "-o" ends the
            // program.
            if (!short_allowed && !c.same_without_short_names) continue;
            SCOPED_TRACE(short_allowed ? "short names" : "no short names");
            const ShortParse result = parse_with_short_names(c.words, short_allowed);
            EXPECT_EQ(result.arguments, c.arguments);
            EXPECT_EQ(result.output_given, c.output != nullptr);
            EXPECT_EQ(result.output, c.output ? c.output : "");
            EXPECT_EQ(result.name_given, c.name != nullptr);
            EXPECT_EQ(result.name, c.name ? c.name : "");
            EXPECT_EQ(result.verbose, c.verbose);
        }
    }
}

TEST(OptionsDeathTest, AShortNameTakesNoValueInTheSameWord) {
    // A short name stands alone. "-ox.png" and "-o=x.png" attach a value, "--o" is no long name,
    // and "-v" names no entry, so each ends the program.
    for (const char* word : {"-ox.png", "-o=x.png", "--o", "-v"})
        EXPECT_EXIT(parse_with_short_names({word, "x"}, true), testing::ExitedWithCode(1),
                    std::string("^pcxconv: unrecognized option '") + word +
                        "'.  Use --help for usage\n$")
            << word;
    // "-o" as the last word has no value to take.
    EXPECT_EXIT(parse_with_short_names({"-o"}, true), testing::ExitedWithCode(1),
                "^pcxconv: option '-o' needs a value\n$");
    // Without short names, "-o" is the long name "o", which there is not.
    EXPECT_EXIT(parse_with_short_names({"-o", "x"}, false), testing::ExitedWithCode(1),
                "^pcxconv: unrecognized option '-o'.  Use --help for usage\n$");
}

TEST(OptionsDeathTest, BadValuesEndTheProgram) {
    const auto parse_jobs = [](std::vector<std::string> words) {
        pcxtest::ArgumentVector command(std::move(words));
        unsigned jobs = 0;
        optEntry table[] = {
            {0, "jobs", OPT_UINT, &jobs, nullptr, 0},
            {0, nullptr, OPT_END, nullptr, nullptr, 0},
        };
        optParseOptions3(&command.argc, command.argv(), {0, 0, table}, sizeof(optStruct3), 0);
    };
    // Without "=" and with no word after it, --jobs has no value.
    EXPECT_EXIT(parse_jobs({"--jobs"}), testing::ExitedWithCode(1),
                "^pcxconv: option '--jobs' needs a value\n$");
    // Refused values, in order: empty, not a number, signed, with a leading space, and one above
    // 4294967295.
    for (const char* bad : {"--jobs=", "--jobs=x", "--jobs=-1", "--jobs= 2", "--jobs=4294967296"})
        EXPECT_EXIT(parse_jobs({bad}), testing::ExitedWithCode(1),
                    "^pcxconv: option '--jobs' needs a whole number, not '.*'\n$")
            << bad;
}

TEST(OptionsDeathTest, UnknownOptionsEndTheProgram) {
    EXPECT_EXIT(parse({"--colour"}), testing::ExitedWithCode(1),
                "^pcxconv: unrecognized option '--colour'.  Use --help for usage\n$");
    // "-v" is not taken as short for "-verbose", three dashes make no option, and a flag refuses a
    // value after "=".
    EXPECT_EXIT(parse({"-v"}), testing::ExitedWithCode(1), "option '-v'");
    EXPECT_EXIT(parse({"-5"}), testing::ExitedWithCode(1), "option '-5'");
    EXPECT_EXIT(parse({"---verbose"}), testing::ExitedWithCode(1), "option '---verbose'");
    EXPECT_EXIT(parse({"--verbose=1"}), testing::ExitedWithCode(1), "takes no value");
}

TEST(RowMemory, RowsAndArraysHoldWhatWasAsked) {
    // The row holds columns times bytes per column: 1000 × 3 = 3000 bytes, each written and the
    // last read back.
    auto* row = static_cast<unsigned char*>(pm_allocrow(1000, 3));
    for (int i = 0; i < 3000; ++i) row[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(row[2999], static_cast<unsigned char>(2999));
    pm_freerow(row);
    // A row of zero size can still be freed.
    pm_freerow(pm_allocrow(0, 1));

    // Seven columns of two bytes give 14 bytes in each of the five rows.
    void** array = pm_allocarray(7, 5, 2);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 14; ++x)
            static_cast<unsigned char*>(array[y])[x] = static_cast<unsigned char>(y);
    for (int y = 0; y < 5; ++y) EXPECT_EQ(static_cast<unsigned char*>(array[y])[13], y);
    pm_freearray(array, 5);
    pm_freearray(pm_allocarray(0, 0, 1), 0);
}

// Rows of a conversion live side by side (small ones in a fixed arena,
// large ones on the heap): none may overlap another, whatever the sizes,
// in the first conversion or in those that follow, however the rows of
// the one before were freed.
TEST(RowMemory, RowsNeverOverlapHoweverTheEarlierOnesWereFreed) {
    const int sizes[] = {1, 63, 0, 64, 65, 4000, 131072, 0, 70000, 3, 200000, 17};
    // Three rounds allocate rows again after each order of freeing has been used.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<unsigned char*> rows;
        for (int size : sizes) {
            rows.push_back(static_cast<unsigned char*>(pm_allocrow(size, 1)));
            // Each row is filled with its own number, starting at 1, so a row overlapping another
            // would lose bytes to a later fill and fail its count.
            std::fill_n(rows.back(), size, static_cast<unsigned char>(rows.size()));
        }
        for (size_t k = 0; k < rows.size(); ++k) {
            const auto expected = static_cast<unsigned char>(k + 1);
            EXPECT_EQ(std::count(rows[k], rows[k] + sizes[k], expected), sizes[k]) << "row " << k;
            // For rows of size 0 the count proves nothing, so their distinct addresses are all
            // that is checked.
            for (size_t j = 0; j < k; ++j) EXPECT_NE(rows[j], rows[k]) << "rows " << j << " and " << k;
        }
        // Freed in the reverse order on even rounds, in the order given on odd ones.
        if (round % 2 == 0)
            for (size_t k = rows.size(); k-- > 0;) pm_freerow(rows[k]);
        else
            for (unsigned char* row : rows) pm_freerow(row);
    }
}

TEST(RowMemory, LargeBlocksHoldWhatWasAsked) {
    // Above a megabyte, blocks come from the huge-page path.
    const int cols = 3001, rows = 700;
    // 3001 × 700 is 2,100,700 bytes, about two megabytes.
    void** array = pm_allocarray(cols, rows, 1);
    for (int y = 0; y < rows; ++y) {
        auto* row = static_cast<unsigned char*>(array[y]);
        row[0] = static_cast<unsigned char>(y);
        row[cols - 1] = static_cast<unsigned char>(y + 1);
    }
    for (int y = 0; y < rows; ++y) {
        const auto* row = static_cast<const unsigned char*>(array[y]);
        EXPECT_EQ(row[0], static_cast<unsigned char>(y));
        EXPECT_EQ(row[cols - 1], static_cast<unsigned char>(y + 1));
        if (y > 0) {
            // Rows lie one after another, each starting exactly cols bytes after the one before.
            EXPECT_EQ(row - static_cast<const unsigned char*>(array[y - 1]), cols);
        }
    }
    pm_freearray(array, rows);

    // 3 << 20 is 3,145,728 bytes; the first and last of them are written and read back.
    auto* row = static_cast<unsigned char*>(pm_allocrow(3 << 20, 1));
    row[0] = 1;
    row[(3 << 20) - 1] = 2;
    EXPECT_EQ(row[0] + row[(3 << 20) - 1], 3);
    pm_freerow(row);
}

// Negative sizes and products too large to allocate each end the program with status 1; either
// message is accepted for the oversized ones.
TEST(RowMemoryDeathTest, BadSizesEndTheProgram) {
    EXPECT_EXIT(pm_allocrow(-1, 1), testing::ExitedWithCode(1), "negative size");
    EXPECT_EXIT(pm_allocrow(INT_MAX, INT_MAX), testing::ExitedWithCode(1), "too large|out of memory");
    EXPECT_EXIT(pm_allocarray(INT_MAX, INT_MAX, INT_MAX), testing::ExitedWithCode(1),
                "too large|out of memory");
    EXPECT_EXIT(pm_allocarray(1, -2, 1), testing::ExitedWithCode(1), "negative size");
}

TEST(Messages, HeldMessagesComeOutInOrderWhenReleased) {
    std::string expected;
    testing::internal::CaptureStderr();
    // While held, messages are not all written at once; the checks below show how much came out
    // before the release.
    pm_message_hold();
    // Well over one batch, so that some are written before the release.
    for (int i = 0; i < 500; ++i) {
        pm_message("Reading Byte %d", i);
        expected += "pcxconv: Reading Byte " + std::to_string(i) + "\n";
    }
    const std::string before_release = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    pm_message_release();
    pm_message("after");
    const std::string after_release = testing::internal::GetCapturedStderr();

    // Less than everything came out before the release, so some was held. Something did come out,
    // so a full batch was written, and it ended on a line break. Both parts together give every
    // line in order, with "after" last.
    EXPECT_LT(before_release.size(), expected.size()) << "nothing was held";
    ASSERT_FALSE(before_release.empty()) << "a full batch was not written";
    EXPECT_EQ(before_release.back(), '\n') << "a batch ended inside a line";
    EXPECT_EQ(before_release + after_release, expected + "pcxconv: after\n");
}

TEST(MessagesDeathTest, AnErrorWritesHeldMessagesFirst) {
    // An error while messages are held writes the held message first, then the error, and exits
    // with 1.
    EXPECT_EXIT(
        {
            pm_message_hold();
            pm_message("first");
            pm_error("second");
        },
        testing::ExitedWithCode(1), "^pcxconv: first\npcxconv: second\n$");
}

TEST(LittleEndian, ReadsLowByteFirstAndSigned) {
    // Traced: 34 12 reads as 0x1234, FF FF as -1, and 00 80 as -32768. The lone 7F is too short
    // for a short, and the read after it finds nothing; both return nonzero.
    auto in = pcxtest::memory_stream({0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80, 0x7F});
    int16_t value = 0;
    ASSERT_EQ(pm_readlittleshort(in.get(), &value), 0);
    EXPECT_EQ(value, 0x1234);
    ASSERT_EQ(pm_readlittleshort(in.get(), &value), 0);
    EXPECT_EQ(value, -1);
    ASSERT_EQ(pm_readlittleshort(in.get(), &value), 0);
    EXPECT_EQ(value, -32768);
    EXPECT_NE(pm_readlittleshort(in.get(), &value), 0) << "one byte left is not a short";
    EXPECT_NE(pm_readlittleshort(in.get(), &value), 0);
}

// Runs the writer on a temporary file. The position after writing is the length, and rewinding
// lets the text be read back whole.
std::string written(void (*write)(FILE*)) {
    FILE* file = tmpfile();
    write(file);
    std::string text(static_cast<size_t>(ftell(file)), '\0');
    rewind(file);
    EXPECT_EQ(fread(text.data(), 1, text.size(), file), text.size());
    fclose(file);
    return text;
}

TEST(PpmWriter, RawRowsAreThreeBytesPerPixel) {
    const std::string text = written([](FILE* file) {
        const RgbPixel row[2] = {{1, 2, 3}, {255, 0, 128}};
        ppm_writeppminit(file, 2, 1, 255, 0);
        ppm_writeppmrow(file, row, 2, 255, 0);
    });
    // The header "P6\n2 1\n255\n" is 11 bytes, and 2 × 3 pixel bytes make 17. The length is given
    // because the pixel data holds a zero byte.
    EXPECT_EQ(text, std::string("P6\n2 1\n255\n\x01\x02\x03\xFF\x00\x80", 17));
}

TEST(PpmWriter, LongRowsSpanSeveralChunks) {
    const std::string text = written([](FILE* file) {
        std::vector<RgbPixel> row(5000);
        // Each pixel carries its column's low byte, its high byte and a 7, so any sampled pixel
        // shows whether it landed at offset 3 × x.
        for (uint32_t x = 0; x < row.size(); ++x) row[x] = {x & 0xFF, (x >> 8) & 0xFF, 7};
        ppm_writeppmrow(file, row.data(), static_cast<int>(row.size()), 255, 0);
    });
    ASSERT_EQ(text.size(), 15000u);
    // Stepping by 997 samples columns 0, 997 and so on up to 4985.
    for (size_t x = 0; x < 5000; x += 997) {
        EXPECT_EQ(static_cast<unsigned char>(text[x * 3]), x & 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(text[x * 3 + 1]), (x >> 8) & 0xFF);
        EXPECT_EQ(text[x * 3 + 2], 7);
    }
}

TEST(PpmWriter, PackedRowsAreWrittenAsTheyAre) {
    // Only the row is written, so the text is exactly the six bytes given, with no header.
    EXPECT_EQ(written([](FILE* file) {
                  const unsigned char row[6] = {1, 2, 3, 255, 0, 128};
                  ppm_writeppmrow_packed(file, row, 2, 255, 0);
              }),
              std::string("\x01\x02\x03\xFF\x00\x80", 6));
}

// Only the raw form with one byte a sample is written: wider samples and
// the plain form end the program instead of writing something else.
TEST(PpmWriterDeathTest, OnlyTheRawFormWithEightBitSamples) {
    const RgbPixel row[1] = {{1, 2, 3}};
    const unsigned char packed[3] = {1, 2, 3};
    const struct {
        const char* name;
        void (*write)(const RgbPixel* row, const unsigned char* packed);
        const char* message;
    } cases[] = {
        {"header, wide", [](const RgbPixel*, const unsigned char*) {
             ppm_writeppminit(stdout, 1, 1, 65535, 0);
         }, "invalid PPM maximum value 65535"},
        {"header, plain", [](const RgbPixel*, const unsigned char*) {
             ppm_writeppminit(stdout, 1, 1, 255, 1);
         }, "the plain PPM form is not written"},
        {"row, wide", [](const RgbPixel* r, const unsigned char*) {
             ppm_writeppmrow(stdout, r, 1, 256, 0);
         }, "invalid maximum value 256 for 8-bit samples"},
        {"row, plain", [](const RgbPixel* r, const unsigned char*) {
             ppm_writeppmrow(stdout, r, 1, 255, 1);
         }, "the plain PPM form is not written"},
        {"packed row, wide", [](const RgbPixel*, const unsigned char* p) {
             ppm_writeppmrow_packed(stdout, p, 1, 256, 0);
         }, "invalid maximum value 256 for 8-bit samples"},
        {"packed row, plain", [](const RgbPixel*, const unsigned char* p) {
             ppm_writeppmrow_packed(stdout, p, 1, 255, 1);
         }, "the plain PPM form is not written"},
    };
    // Each case must exit with status 1 and show its message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.write(row, packed), testing::ExitedWithCode(1), c.message);
    }
}

// Reading a stream's buffer in place: the window is the unread part of the
// buffer, and consuming from it is reading. A build for C libraries whose
// buffer can't be seen has no window; the stream then reads as usual.
TEST(InputWindow, HoldsTheUnreadBytesAndConsumingReadsThem) {
    pcxtest::Bytes bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    // The stream's buffer holds 1024 bytes, so after one getc, 1023 unread bytes remain in it.
    auto in = pcxtest::small_buffer_stream(bytes, 1024);
    ASSERT_EQ(getc(in.file.get()), bytes[0]);
    const InputWindow window = pm_input_window(in.file.get());
#ifdef KESTRIX_PORTABLE_INPUT
    EXPECT_EQ(window.next, window.end);
    EXPECT_EQ(getc(in.file.get()), bytes[1]);
#else
    ASSERT_EQ(window.end - window.next, 1023);
    EXPECT_TRUE(std::equal(window.next, window.end, bytes.begin() + 1));
    // Consuming up to 500 bytes past next moves the position from 1 to 501, as reading 500 bytes
    // would.
    pm_consume_input(in.file.get(), window.next + 500);
    EXPECT_EQ(ftell(in.file.get()), 501);
    EXPECT_EQ(getc(in.file.get()), bytes[501]);
    // After the getc the window starts one byte further, 501 bytes past where it began.
    EXPECT_EQ(pm_input_window(in.file.get()).next, window.next + 501);
#endif
}

TEST(InputWindow, RefillingConsumesNothing) {
    const pcxtest::Bytes bytes = {10, 20, 30};
    // With a two-byte buffer, a refill loads 10 and 20 without reading them, so the position stays
    // 0.
    auto in = pcxtest::small_buffer_stream(bytes, 2);
    ASSERT_TRUE(pm_refill_input(in.file.get()));
    EXPECT_EQ(ftell(in.file.get()), 0);
#ifndef KESTRIX_PORTABLE_INPUT
    EXPECT_EQ(pm_input_window(in.file.get()).end - pm_input_window(in.file.get()).next, 2);
#endif
    EXPECT_EQ(getc(in.file.get()), 10);
    EXPECT_EQ(getc(in.file.get()), 20);
    // Both buffered bytes have been read, so this refill fetches the last byte, 30.
    ASSERT_TRUE(pm_refill_input(in.file.get()));
    EXPECT_EQ(getc(in.file.get()), 30);
    EXPECT_FALSE(pm_refill_input(in.file.get())) << "at the end of the input";
}

TEST(InputWindow, OnlyFilesCanBeReadAgain) {
    auto file = pcxtest::memory_stream({1, 2, 3});
    // The memory stream counts as one that can be read again; the pipe does not.
    EXPECT_TRUE(pm_is_rereadable(file.get()));
    auto pipe = pcxtest::pipe_stream({1, 2, 3});
    EXPECT_FALSE(pm_is_rereadable(pipe.get()));
}

}  // namespace
