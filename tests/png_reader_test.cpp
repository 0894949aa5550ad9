// The PNG reader: every colour type and bit depth handed to an image
// writer as the PNG has it, samples scaled to 8 bits, and damaged files
// failing their conversion with a message that says what is wrong.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "imagelib/kestrix.h"
#include "imagelib/png_reader.h"
#include "memory_stream.h"
#include "png_encoder.h"

namespace {

using pcxtest::Bytes;
using pcxtest::PngImage;

// What a writer was told, call by call.
struct Recorded {
    // Each call's name is appended here, so a test can compare the whole sequence with one string.
    std::string calls;  // the calls' names in order, each followed by a space
    // bit_depth is set only by begin_indexed; grey and colour begins leave it at 0.
    int width = 0, height = 0, bit_depth = 0;
    bool alpha = false;
    // palette holds 3 bytes per colour; rows holds every row handed over, each cut to row_bytes
    // and laid end to end, with no stride padding.
    Bytes palette, transparency, rows;
    // The size of one row as the writer reads it, set by whichever begin call came; write_rows
    // copies this many bytes from each row.
    size_t row_bytes = 0;
    // The index of the next row to arrive; it is advanced only after a batch is copied, so the
    // fail and tell checks use the batch's first row.
    int rows_written = 0;
    bool tell = false;  // each write_rows says which rows it was handed
    int fail_at = -1;   // write_rows fails on the batch with this row
    int (*count_threads)() = nullptr;  // asked at each write_rows
    // The largest count_threads result seen across all write_rows calls.
    int most_threads = 0;
};

// Every callback's void* state is the Recorded passed to recording_writer; this casts it back.
Recorded& recorded(void* state) { return *static_cast<Recorded*>(state); }

// Indexed rows are packed, so their size comes from the bit count rounded up to whole bytes: width
// 13 at 2 bits is (26 + 7) / 8 = 4 bytes.
void record_begin_indexed(void* s, int width, int height, int bit_depth) {
    Recorded& r = recorded(s);
    r.calls += "begin_indexed ";
    r.width = width, r.height = height, r.bit_depth = bit_depth;
    r.row_bytes = (static_cast<size_t>(width) * static_cast<size_t>(bit_depth) + 7) / 8;
}
// A palette arrives as colours RGB triples, so 3 * colours bytes are copied.
void record_set_palette(void* s, const uint8_t* samples, int colours) {
    recorded(s).calls += "set_palette ";
    recorded(s).palette.assign(samples, samples + 3 * colours);
}
void record_set_transparency(void* s, const uint8_t* alpha, int count) {
    recorded(s).calls += "set_transparency ";
    recorded(s).transparency.assign(alpha, alpha + count);
}
// Grey and colour rows always arrive as one byte per channel, whatever the PNG's depth, plus one
// alpha byte when alpha is set: 13 pixels of RGBA make 13 * 4 = 52 bytes.
void record_begin(Recorded& r, const char* name, int width, int height, bool alpha, int channels) {
    r.calls += name;
    r.width = width, r.height = height, r.alpha = alpha;
    r.row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels + (alpha ? 1 : 0));
}
void record_begin_colour(void* s, int width, int height, bool alpha) {
    record_begin(recorded(s), "begin_colour ", width, height, alpha, 3);
}
void record_begin_grey(void* s, int width, int height, bool alpha) {
    record_begin(recorded(s), "begin_grey ", width, height, alpha, 1);
}
// The batch that holds row fail_at raises the writer's error before any of its rows is kept; the
// tests then expect status 1 and that message.
void record_write_rows(void* s, uint8_t* rows, int count, size_t stride) {
    Recorded& r = recorded(s);
    if (r.fail_at >= r.rows_written && r.fail_at < r.rows_written + count)
        pm_error("the writer fails at row %d", r.fail_at);
    // With tell set, each batch leaves a line naming its first and last row, so two runs' messages
    // show whether their batches matched.
    if (r.tell) pm_message("rows %d to %d", r.rows_written, r.rows_written + count - 1);
    // The thread count is asked twice, once to compare and once to store.
    if (r.count_threads && r.count_threads() > r.most_threads) r.most_threads = r.count_threads();
    // A name is added only when calls doesn't already end in "write_rows " (11 characters), so any
    // number of consecutive batches shows as one entry.
    if (r.calls.size() < 11 || r.calls.compare(r.calls.size() - 11, 11, "write_rows ") != 0)
        r.calls += "write_rows ";
    // Each row starts stride bytes after the last, but only row_bytes of it are kept; the memset
    // then scribbles over the handed-over bytes, which a reader that reuses its buffer must
    // tolerate.
    for (int k = 0; k < count; ++k) {
        const uint8_t* row = rows + static_cast<size_t>(k) * stride;
        r.rows.insert(r.rows.end(), row, row + r.row_bytes);
        // The writer may overwrite what it is handed.
        memset(rows + static_cast<size_t>(k) * stride, 0xA5, r.row_bytes);
    }
    // The count advances only once the whole batch is copied.
    r.rows_written += count;
}
// finish adds no trailing space, so a completed sequence ends exactly in "finish".
void record_finish(void* s) { recorded(s).calls += "finish"; }

// A writer that takes grey rows and palette alpha, or one that takes neither.
ImageWriter recording_writer(Recorded* r, bool takes_all = true) {
    // The fields go state, begin_indexed, set_palette, begin_colour, write_rows, finish,
    // begin_grey, set_transparency; without takes_all the last two are null, and the reader must
    // then send grey as colour and skip transparency.
    return ImageWriter{r, record_begin_indexed, record_set_palette, record_begin_colour,
                       record_write_rows, record_finish,
                       takes_all ? record_begin_grey : nullptr,
                       takes_all ? record_set_transparency : nullptr};
}

// Standard error goes to a file while one of these lives.
class StderrToFile {
public:
    // The temporary file is unlinked at once, so it vanishes when fd_ closes; stderr's own
    // descriptor is duplicated first so it can be put back.
    StderrToFile() {
        char path[] = "/tmp/pcxconv-png-reader-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    // Restoring stderr before closing fd_ leaves descriptor 2 valid at every moment.
    ~StderrToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
    }
    // The file's size comes from fstat, and pread reads from offset 0 without moving the shared
    // file position; a short read gives an empty string.
    std::string text() const {
        struct stat info;
        fstat(fd_, &info);
        std::string text(static_cast<size_t>(info.st_size), '\0');
        if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
        return text;
    }

private:
    int fd_;
    int saved_;
};

struct Outcome {
    int status;
    std::string messages;
    // Read with ftell after the conversion, so a test can see how far the reader consumed its
    // input.
    long position;  // of the input once read
};

struct Job {
    FILE* file;
    const ImageWriter* out;
    PngReadSettings settings;
};

// pm_convert takes a plain function and a void*, so the file, writer and settings travel in a Job.
void read_job(void* argument) {
    auto& job = *static_cast<Job*>(argument);
    png_read_image(job.file, *job.out, job.settings);
}

// Judging by the tests, the first setting turns a colour key into alpha and the second is the
// number of threads; takes_all false gives a writer without the grey and transparency callbacks.
Outcome read_png(const Bytes& png, Recorded& r, PngReadSettings settings = {false, 1},
             bool takes_all = true) {
    const ImageWriter out = recording_writer(&r, takes_all);
    pcxtest::FilePtr file = pcxtest::memory_stream(png);
    Job job{file.get(), &out, settings};
    PmConversion* conversion = pm_conversion_create();
    Outcome run;
    {
        StderrToFile errors;
        // The tests take 0 from this call as success and 1 as failure.
        run.status = pm_convert(conversion, {nullptr, false, "standard output", false, false},
                                read_job, &job);
        run.messages = errors.text();
    }
    pm_conversion_destroy(conversion);
    // The memory stream stays open here, so its position is still readable after the conversion is
    // gone.
    run.position = ftell(file.get());
    return run;
}

// A pseudo-random image of the kind, every sample of the bit depth, indices
// below colours.
PngImage random_image(int colour_type, int bit_depth, uint32_t width, uint32_t height,
                      int colours = 0, unsigned seed = 1) {
    // Fields in order: width, height, colour type, bit depth, interlaced, palette, tRNS bytes,
    // pixels.
    PngImage image{width, height, colour_type, bit_depth, false, {}, {}, {}};
    const size_t row_bytes = pcxtest::png_row_bytes(image);
    image.pixels.assign(row_bytes * height, 0);
    const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(pcxtest::png_channels(colour_type));
    // For an index image the largest sample is colours - 1; otherwise it is the largest value the
    // bit depth holds, 15 at 4 bits.
    const unsigned most = colour_type == 3 ? static_cast<unsigned>(colours) - 1 : (1u << bit_depth) - 1;
    for (uint32_t y = 0; y < height; ++y)
        for (size_t i = 0; i < samples; ++i) {
            // A linear congruential step; the bits from 8 up, taken modulo most + 1, give a sample
            // within range.
            seed = seed * 1103515245 + 12345;
            pcxtest::set_png_sample(image.pixels.data() + y * row_bytes, i, bit_depth,
                                    (seed >> 8) % (most + 1));
        }
    if (colour_type == 3)
        for (int i = 0; i < colours; ++i)
            for (int k = 0; k < 3; ++k) image.palette.push_back(static_cast<uint8_t>(i * 7 + k * 50));
    return image;
}

// The 8-bit value of a stored sample: written out here as it is documented.
uint8_t scaled(unsigned sample, int bit_depth) {
    const unsigned most = (1u << bit_depth) - 1;
    // Rounded to nearest: the 4-bit sample 7 gives (1785 + 7) / 15 = 119, and the 16-bit sample
    // 129 gives (32895 + 32767) / 65535 = 1.
    return static_cast<uint8_t>((sample * 255 + most / 2) / most);
}

// What a writer that takes everything gets for a grey or colour image.
Bytes expected_rows(const PngImage& image, bool grey_as_colour = false) {
    const int channels = pcxtest::png_channels(image.colour_type);
    const bool grey = image.colour_type == 0 || image.colour_type == 4;
    const size_t row_bytes = pcxtest::png_row_bytes(image);
    Bytes out;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            for (int k = 0; k < channels; ++k) {
                // Samples are counted across the row, so pixel x's channel k is sample x *
                // channels + k.
                const uint8_t v = scaled(pcxtest::png_sample(image.pixels.data() + y * row_bytes,
                                                             x * static_cast<size_t>(channels) + static_cast<size_t>(k),
                                                             image.bit_depth),
                                         image.bit_depth);
                out.push_back(v);
                // Only the grey channel is tripled, so grey with alpha becomes v, v, v, a, the
                // order a colour writer expects.
                if (grey && grey_as_colour && k == 0) out.insert(out.end(), {v, v});
            }
    return out;
}

// Index rows with the bits behind each row's last index, which a writer
// ignores, set to zero as the fixtures have them.
Bytes without_padding(Bytes rows, const PngImage& image) {
    // Rows of whole bytes are left as they are.
    const size_t row_bytes = pcxtest::png_row_bytes(image);
    const size_t bits = static_cast<size_t>(image.width) * static_cast<size_t>(image.bit_depth);
    if (bits % 8 == 0) return rows;
    // The loop visits only each row's last byte: width 7 at 2 bits gives 14 bits, so 14 % 8 = 6
    // bits are kept and the mask is 0xFF << 2, cut to 0xFC.
    for (size_t at = row_bytes - 1; at < rows.size(); at += row_bytes)
        rows[at] &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
    return rows;
}

struct Kind {
    int colour_type;
    int bit_depth;
};

// Each case is a colour type and bit depth, paired with whether the file is interlaced.
class EveryKind : public testing::TestWithParam<std::tuple<Kind, bool>> {};

TEST_P(EveryKind, ReachesTheWriterAsThePngHasIt) {
    const auto [kind, interlaced] = GetParam();
    // Odd sizes: rows that end inside a byte, passes of every length.
    for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{1, 1}, {13, 11}, {70, 9}}) {
        // Indexed images get one colour fewer than the bit depth reaches (2 bits give 3, 8 bits
        // give 255), except at 1 bit, which keeps both; random_image keeps every index below this
        // count.
        const int colours = kind.colour_type == 3 ? (1 << kind.bit_depth) - (kind.bit_depth > 1) : 0;
        PngImage image = random_image(kind.colour_type, kind.bit_depth, width, height, colours);
        image.interlaced = interlaced;
        Recorded r;
        const Outcome run = read_png(pcxtest::encode_png(image), r);
        ASSERT_EQ(run.status, 0) << run.messages;
        EXPECT_EQ(run.messages, "");
        EXPECT_EQ(r.width, static_cast<int>(width));
        EXPECT_EQ(r.height, static_cast<int>(height));
        EXPECT_EQ(r.rows_written, static_cast<int>(height));
        switch (kind.colour_type) {
        case 3: {
            EXPECT_EQ(r.calls, "begin_indexed set_palette write_rows finish");
            EXPECT_EQ(r.bit_depth, kind.bit_depth);
            EXPECT_EQ(r.palette, image.palette);
            // The padding bits after a row's last index are masked off before the indices are
            // compared with the stored pixels.
            EXPECT_EQ(without_padding(r.rows, image), image.pixels) << "indices as stored";
            break;
        }
        case 0:
        case 4:
            EXPECT_EQ(r.calls, "begin_grey write_rows finish");
            EXPECT_EQ(r.alpha, kind.colour_type == 4);
            EXPECT_EQ(r.rows, expected_rows(image));
            break;
        default:
            EXPECT_EQ(r.calls, "begin_colour write_rows finish");
            EXPECT_EQ(r.alpha, kind.colour_type == 6);
            EXPECT_EQ(r.rows, expected_rows(image));
            break;
        }
    }
}

std::string kind_name(const testing::TestParamInfo<std::tuple<Kind, bool>>& param) {
    const Kind kind = std::get<0>(param.param);
    // The table is indexed by PNG colour type; types 1 and 5 don't exist, so their names are empty
    // and no Kind uses them.
    static const char* const names[] = {"Grey", "", "Rgb", "Indexed", "GreyAlpha", "", "Rgba"};
    return std::string(names[kind.colour_type]) + std::to_string(kind.bit_depth) +
           (std::get<1>(param.param) ? "Interlaced" : "");
}

// 15 kinds, every depth each colour type allows, each with and without interlacing: 30 tests.
INSTANTIATE_TEST_SUITE_P(
    PngReader, EveryKind,
    testing::Combine(testing::Values(Kind{3, 1}, Kind{3, 2}, Kind{3, 4}, Kind{3, 8}, Kind{0, 1},
                                     Kind{0, 2}, Kind{0, 4}, Kind{0, 8}, Kind{0, 16}, Kind{4, 8},
                                     Kind{4, 16}, Kind{2, 8}, Kind{2, 16}, Kind{6, 8},
                                     Kind{6, 16}),
                     testing::Bool()),
    kind_name);

// The scaling's values, written out: the documented formula's rounding.
TEST(PngReader, ScalesSamplesToEightBitsExactly) {
    struct Case {
        int bit_depth;
        std::vector<unsigned> samples;
        Bytes expected;
    };
    const Case cases[] = {
        {1, {0, 1}, {0, 255}},
        {2, {0, 1, 2, 3}, {0, 85, 170, 255}},
        {4, {0, 1, 7, 8, 14, 15}, {0, 17, 119, 136, 238, 255}},
        {16, {0, 128, 129, 257, 32767, 32768, 65406, 65407, 65535}, {0, 0, 1, 1, 127, 128, 254, 255, 255}},
    };
    for (const Case& c : cases) {
        // A one-row grey image with one pixel per sample, so the row that arrives is the scaled
        // samples in order.
        PngImage image{static_cast<uint32_t>(c.samples.size()), 1, 0, c.bit_depth, false, {}, {}, {}};
        image.pixels.assign(pcxtest::png_row_bytes(image), 0);
        for (size_t i = 0; i < c.samples.size(); ++i)
            pcxtest::set_png_sample(image.pixels.data(), i, c.bit_depth, c.samples[i]);
        Recorded r;
        ASSERT_EQ(read_png(pcxtest::encode_png(image), r).status, 0);
        EXPECT_EQ(r.rows, c.expected) << c.bit_depth << "-bit";
    }
}

TEST(PngReader, GivesAWriterWithoutGreyRowsColourRows) {
    // Without grey rows, grey becomes three equal channels, and grey with alpha keeps its alpha as
    // a fourth.
    for (const Kind kind : {Kind{0, 4}, Kind{0, 16}, Kind{4, 8}}) {
        const PngImage image = random_image(kind.colour_type, kind.bit_depth, 9, 4);
        Recorded r;
        ASSERT_EQ(read_png(pcxtest::encode_png(image), r, {false, 1}, false).status, 0);
        EXPECT_EQ(r.calls, "begin_colour write_rows finish");
        EXPECT_EQ(r.alpha, kind.colour_type == 4);
        EXPECT_EQ(r.rows, expected_rows(image, true));
    }
}

TEST(PngReader, HandsAnIndexedImagesTransparencyToAWriterThatTakesIt) {
    // 12 colours at 4 bits, with tRNS entries for only the first 4.
    PngImage image = random_image(3, 4, 10, 3, 12);
    image.trns = {0, 128, 255, 7};
    Recorded r;
    ASSERT_EQ(read_png(pcxtest::encode_png(image), r).status, 0);
    EXPECT_EQ(r.calls, "begin_indexed set_palette set_transparency write_rows finish");
    EXPECT_EQ(r.transparency, image.trns);
    EXPECT_EQ(without_padding(r.rows, image), image.pixels) << "a tRNS chunk changes no index";

    // With no set_transparency callback, the tRNS chunk is dropped and the indices are the same.
    Recorded without;
    ASSERT_EQ(read_png(pcxtest::encode_png(image), without, {false, 1}, false).status, 0);
    EXPECT_EQ(without.calls, "begin_indexed set_palette write_rows finish");
    EXPECT_EQ(without_padding(without.rows, image), image.pixels);
}

// More entries than the indices reach: the writer gets those they reach.
TEST(PngReader, CutsAPaletteToWhatTheBitDepthReaches) {
    // 2 bits reach 4 entries; 6 more bring the palette to 10 entries, 30 bytes, and tRNS has 10 as
    // well.
    PngImage image = random_image(3, 2, 7, 3, 4);
    for (int i = 0; i < 6; ++i) image.palette.insert(image.palette.end(), {9, 9, 9});
    image.trns = Bytes(10, 100);
    Recorded r;
    const Outcome run = read_png(pcxtest::encode_png(image), r);
    ASSERT_EQ(run.status, 0) << run.messages;
    // 4 entries of 3 bytes: 12 bytes.
    EXPECT_EQ(r.palette, Bytes(image.palette.begin(), image.palette.begin() + 12));
    EXPECT_LE(r.transparency.size(), 4u);
    EXPECT_EQ(without_padding(r.rows, image), image.pixels);
}

TEST(PngReader, MakesTheColourKeyTransparentOnlyWhenAsked) {
    // Grey 8 bits with key 200; RGB 16 bits with key (1, 2, 3) and a pixel
    // that matches it in the high bytes only.
    PngImage grey{3, 1, 0, 8, false, {}, {0, 200}, {200, 7, 201}};
    PngImage rgb{3, 1, 2, 16, false, {}, {0, 1, 0, 2, 0, 3},
                 {0, 1, 0, 2, 0, 3, /**/ 1, 1, 0, 2, 0, 3, /**/ 255, 255, 0, 0, 128, 0}};
    Recorded plain_grey, keyed_grey, plain_rgb, keyed_rgb;
    // Each image is read twice, once with the first setting off and once with it on.
    ASSERT_EQ(read_png(pcxtest::encode_png(grey), plain_grey, {false, 1}).status, 0);
    ASSERT_EQ(read_png(pcxtest::encode_png(grey), keyed_grey, {true, 1}).status, 0);
    ASSERT_EQ(read_png(pcxtest::encode_png(rgb), plain_rgb, {false, 1}).status, 0);
    ASSERT_EQ(read_png(pcxtest::encode_png(rgb), keyed_rgb, {true, 1}).status, 0);
    EXPECT_FALSE(plain_grey.alpha);
    EXPECT_EQ(plain_grey.rows, (Bytes{200, 7, 201}));
    EXPECT_TRUE(keyed_grey.alpha);
    // Only the pixel equal to the key, 200, gets alpha 0; 7 and 201 get 255.
    EXPECT_EQ(keyed_grey.rows, (Bytes{200, 0, 7, 255, 201, 255}));
    EXPECT_FALSE(plain_rgb.alpha);
    EXPECT_EQ(plain_rgb.rows, (Bytes{0, 0, 0, 1, 0, 0, 255, 0, 128}));
    EXPECT_TRUE(keyed_rgb.alpha);
    // The key is compared at 16 bits: pixel 0 equals (1, 2, 3) and gets alpha 0, while pixel 1's
    // red is 0x0101, not 0x0001, so it keeps 255 and scales to 1.
    EXPECT_EQ(keyed_rgb.rows, (Bytes{0, 0, 0, 0, 1, 0, 0, 255, 255, 0, 128, 255}));
}

TEST(PngReader, ReadsNoByteAfterIend) {
    const PngImage image = random_image(2, 8, 5, 5);
    const Bytes png = pcxtest::encode_png(image);
    Bytes with_more = png;
    with_more.insert(with_more.end(), {'m', 'o', 'r', 'e', 0, 0xFF});
    Recorded r;
    const Outcome run = read_png(with_more, r);
    ASSERT_EQ(run.status, 0) << run.messages;
    // The position after reading equals the encoded PNG's size, so the reader stopped right after
    // IEND's CRC, before the appended bytes.
    EXPECT_EQ(run.position, static_cast<long>(png.size()));
    EXPECT_EQ(r.rows, expected_rows(image));
}

TEST(PngReader, SkipsAncillaryChunksItHasNoUseFor) {
    const PngImage image = random_image(3, 8, 6, 2, 200);
    Bytes png = pcxtest::encode_png(image);
    const Bytes extra = pcxtest::png_chunk("tEXt", {'a', 0, 'b'});
    const Bytes unknown = pcxtest::png_chunk("prVt", Bytes(100, 1));
    // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk; inserting twice at the same
    // offset puts tEXt before prVt.
    png.insert(png.begin() + 33, unknown.begin(), unknown.end());
    png.insert(png.begin() + 33, extra.begin(), extra.end());
    Recorded r;
    const Outcome run = read_png(png, r);
    ASSERT_EQ(run.status, 0) << run.messages;
    EXPECT_EQ(run.messages, "");
    // 8-bit indices fill whole bytes, so the rows equal the stored pixels with no masking.
    EXPECT_EQ(r.rows, image.pixels);
}

// Where each chunk of an encoded file starts: offsets of its length field.
std::vector<size_t> chunk_offsets(const Bytes& png) {
    std::vector<size_t> offsets;
    // Each chunk is a 4-byte big-endian length, a 4-byte type, its data and a 4-byte CRC, so the
    // next starts 12 + length bytes on; the walk stops once fewer than 8 bytes remain.
    for (size_t at = 8; at + 8 <= png.size();) {
        offsets.push_back(at);
        const size_t length = static_cast<size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        at += 12 + length;
    }
    return offsets;
}

TEST(PngReader, FailsADamagedFileSayingWhatIsWrong) {
    const PngImage image = random_image(2, 8, 40, 30);
    const Bytes good = pcxtest::encode_png(image);
    const std::vector<size_t> chunks = chunk_offsets(good);  // IHDR, IDAT, IEND
    ASSERT_EQ(chunks.size(), 3u);
    const size_t idat = chunks[1];

    PngImage indexed = random_image(3, 4, 8, 2, 5);
    // The palette has 5 colours, indices 0 to 4, so column 7's index 5 lies past it.
    indexed.pixels[3] = 0x25;  // the pixels at columns 6 and 7 of row 0: indices 2 and 5

    // One row of 70000 one-bit pixels, over the 65535 width the message names.
    PngImage wide{70000, 1, 0, 1, false, {}, {}, Bytes((70000 + 7) / 8, 0)};
    // 60000 × 60000 pixels of 8 bytes each is 28.8 billion bytes, about 27466 MiB; only the header
    // is written, so the size must be refused before any pixels are decoded.
    PngImage huge_interlaced{60000, 60000, 6, 16, true, {}, {}, {}};
    Bytes huge_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& chunk : {pcxtest::png_chunk("IHDR", pcxtest::png_ihdr(huge_interlaced)),
                               pcxtest::png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}),
                               pcxtest::png_chunk("IEND", {})})
        huge_png.insert(huge_png.end(), chunk.begin(), chunk.end());

    struct Case {
        const char* name;
        Bytes png;
        const char* message;
    };
    std::vector<Case> cases;
    Bytes bad_signature = good;
    bad_signature[1] = 'p';
    cases.push_back({"bad signature", bad_signature, "damaged PNG: bad signature"});
    Bytes bad_crc = good;
    // chunks[2] is where IEND starts, so the byte before it is the last byte of IDAT's CRC.
    bad_crc[chunks[2] - 1] ^= 0x10;  // IDAT's CRC
    cases.push_back({"bad CRC", bad_crc, "damaged PNG: IDAT: CRC error"});
    Bytes bad_data = good;
    bad_data[idat + 20] ^= 0x10;  // IDAT's data, which fails before its CRC is reached
    cases.push_back({"bad image data", bad_data, "damaged PNG: IDAT: incorrect data check"});
    // 30 bytes into IDAT, its data has begun but is far from complete.
    cases.push_back({"truncated in IDAT", Bytes(good.begin(), good.begin() + static_cast<long>(idat + 30)),
                     "damaged PNG: unexpected end of file"});
    // 20 bytes end inside IHDR's data.
    cases.push_back({"truncated in the header", Bytes(good.begin(), good.begin() + 20),
                     "damaged PNG: unexpected end of file"});
    // The file stops right after IDAT's CRC.
    cases.push_back({"missing IEND", Bytes(good.begin(), good.begin() + static_cast<long>(chunks[2])),
                     "damaged PNG: unexpected end of file"});
    cases.push_back({"index past the palette", pcxtest::encode_png(indexed),
                     "damaged PNG: the pixel at column 7, row 0 has index 5, but the palette (PLTE) has only 5 colours"});
    cases.push_back({"width 70000", pcxtest::encode_png(wide),
                     "the PNG image is 70000 x 1 pixels; a PCX image holds at most 65535 x 65535"});
    cases.push_back({"interlaced and too large", huge_png,
                     "the interlaced PNG image needs 27466 MiB of memory to decode; at most 256 MiB are allowed"});
    // An indexed image with its PLTE chunk left out.
    PngImage no_palette = random_image(3, 8, 4, 4, 16);
    no_palette.palette.clear();
    cases.push_back({"indexed without PLTE", pcxtest::encode_png(no_palette), "damaged PNG: IDAT: Missing PLTE before IDAT"});

    for (const Case& c : cases) {
        Recorded r;
        const Outcome run = read_png(c.png, r);
        EXPECT_EQ(run.status, 1) << c.name;
        // The message may come anywhere among the lines, so it is searched for, not matched at the
        // start.
        EXPECT_NE(run.messages.find(std::string("pcxconv: ") + c.message), std::string::npos)
            << c.name << ": " << run.messages;
        // No failing case may reach the writer's finish.
        EXPECT_EQ(r.calls.find("finish"), std::string::npos) << c.name;
    }
}

// --- decoding on a second thread ---

// Under a user-mode emulator the emulator's own threads come and go in
// the process: the count is the program's alone only where it runs natively.
#ifdef PCXCONV_EMULATOR
constexpr bool threads_counted = false;
#else
constexpr bool threads_counted = true;
#endif

// Each entry under /proc/self/task is one thread of the process; "." and ".." are skipped, and if
// the directory can't be opened the count is 0.
int thread_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// The same PNG read on one thread and on two: the writer must be told the
// same, with the same messages in the same order around its rows, and no
// thread may be left behind.
void* do_nothing(void*) { return nullptr; }

void expect_two_threads_like_one(const Bytes& png, const Recorded& writer, const char* name,
                                 int status) {
    // A thread started and joined first, so that any thread a sanitizer's
    // runtime starts with the first one is there before the count.
    pthread_t first;
    ASSERT_EQ(pthread_create(&first, nullptr, do_nothing, nullptr), 0);
    pthread_join(first, nullptr);
    // Counted after the started and joined thread, so the count after both reads must be the same.
    const int threads_before = thread_count();
    // Both copies keep the writer's tell and fail_at, so both runs print and fail alike.
    Recorded one = writer, two = writer;
    const Outcome on_one = read_png(png, one, {false, 1});
    const Outcome on_two = read_png(png, two, {false, 2});
    EXPECT_EQ(on_one.status, status) << name << ": " << on_one.messages;
    EXPECT_EQ(on_two.status, status) << name;
    // With tell set, equal messages mean the two-thread run handed over the same batches in the
    // same order and failed at the same point.
    EXPECT_EQ(on_two.messages, on_one.messages) << name;
    EXPECT_EQ(two.calls, one.calls) << name;
    EXPECT_EQ(two.rows_written, one.rows_written) << name;
    // EXPECT_TRUE keeps a failure from printing millions of row bytes.
    EXPECT_TRUE(two.rows == one.rows) << name;
    if (threads_counted) {
        EXPECT_EQ(thread_count(), threads_before) << name;
    }
}

// Images of several batches of rows each, more batches than the ring holds.
TEST(PngReaderOnTwoThreads, TellsTheWriterWhatOneThreadTellsIt) {
    struct Case {
        const char* name;
        PngImage image;
    };
    const Case cases[] = {
        {"RGB, rows as stored", random_image(2, 8, 300, 2000)},
        {"16 colours", random_image(3, 4, 2000, 1200, 16)},
        {"RGBA of 16 bits, converted", random_image(6, 16, 200, 900)},
        {"grey of 2 bits, converted", random_image(0, 2, 3000, 700)},
        {"one batch", random_image(2, 8, 100, 10)},
    };
    // Only the writer passed to expect_two_threads_like_one tells which rows it gets; the second
    // read below stays silent.
    Recorded telling;
    telling.tell = true;
    for (const Case& c : cases) {
        expect_two_threads_like_one(pcxtest::encode_png(c.image), telling, c.name, 0);
        // Only an image of more than one batch has the decoder on a thread of its own.
        Recorded r;
        // Each write_rows asks the thread count, so most_threads holds the most seen while rows
        // arrived.
        r.count_threads = thread_count;
        ASSERT_EQ(read_png(pcxtest::encode_png(c.image), r, {false, 2}).status, 0) << c.name;
        EXPECT_EQ(r.rows_written, static_cast<int>(c.image.height)) << c.name;
        EXPECT_EQ(r.calls.substr(r.calls.size() - 6), "finish") << c.name;
        // Only the "one batch" case is 10 rows tall.
        const bool one_batch = c.image.height == 10;
        if (threads_counted) {
            // After the read the decoder's thread is gone, so a multi-batch image shows exactly
            // one thread more during its writes.
            EXPECT_EQ(r.most_threads, thread_count() + (one_batch ? 0 : 1)) << c.name;
        }
    }
}

// Damage late in a large image, found by the decoder on the second thread
// or by the writer on the calling thread while the decoder is ahead.
TEST(PngReaderOnTwoThreads, FailsWhereOneThreadFailsAndStopsTheDecoder) {
    const PngImage image = random_image(2, 8, 300, 2000);
    const Bytes good = pcxtest::encode_png(image);
    const std::vector<size_t> chunks = chunk_offsets(good);  // IHDR, IDAT, IEND
    ASSERT_EQ(chunks.size(), 3u);
    const size_t idat = chunks[1];
    // chunks[2] is IEND's start and the 4 bytes before it are IDAT's CRC, so idat_end is where the
    // CRC begins.
    const size_t idat_end = chunks[2] - 4;  // its CRC

    PngImage indexed = random_image(3, 4, 2000, 1200, 5);
    // Row 1100, sample 33, which at one index per pixel is column 33, gets index 7, past the 5
    // colours.
    pcxtest::set_png_sample(indexed.pixels.data() + 1100 * pcxtest::png_row_bytes(indexed), 33,
                            4, 7);

    struct Case {
        const char* name;
        Bytes png;
        const char* message;
        int fail_at;  // the writer's
    };
    std::vector<Case> cases;
    Bytes bad_data = good;
    // Only the "damaged PNG: " prefix is checked for this case.
    bad_data[idat_end - 200] ^= 0x10;
    cases.push_back({"bad image data late", bad_data, "damaged PNG: ", -1});
    Bytes bad_crc = good;
    bad_crc[idat_end] ^= 0x10;
    cases.push_back({"bad CRC", bad_crc, "damaged PNG: IDAT: CRC error", -1});
    // Three quarters of the way from IDAT's length field to its CRC.
    const size_t three_quarters = idat + (idat_end - idat) * 3 / 4;
    cases.push_back({"truncated late in IDAT",
                     Bytes(good.begin(), good.begin() + static_cast<long>(three_quarters)),
                     "damaged PNG: unexpected end of file", -1});
    cases.push_back({"missing IEND", Bytes(good.begin(), good.begin() + static_cast<long>(chunks[2])),
                     "damaged PNG: unexpected end of file", -1});
    cases.push_back({"index past the palette late", pcxtest::encode_png(indexed),
                     "damaged PNG: the pixel at column 33, row 1100 has index 7, but the palette (PLTE) has only 5 colours",
                     -1});
    // The decoder can run ahead of the writer, which fails at row 1700 of 2000.
    cases.push_back({"the writer fails late", good, "the writer fails at row 1700", 1700});
    cases.push_back({"the writer fails at once", good, "the writer fails at row 0", 0});
    for (const Case& c : cases) {
        Recorded telling;
        telling.tell = true;
        telling.fail_at = c.fail_at;
        // The run with tell set compares one thread with two; the silent run below checks that its
        // messages begin with the failure itself.
        expect_two_threads_like_one(c.png, telling, c.name, 1);
        Recorded r;
        r.fail_at = c.fail_at;
        const Outcome run = read_png(c.png, r, {false, 2});
        EXPECT_EQ(run.status, 1) << c.name;
        // rfind at position 0 asks whether the messages begin with this text.
        EXPECT_EQ(run.messages.rfind(std::string("pcxconv: ") + c.message, 0), 0u)
            << c.name << ": " << run.messages;
        EXPECT_EQ(r.calls.find("finish"), std::string::npos) << c.name;
    }
}

// A missing or unreadable file gives no bytes.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own, gone with everything in it at the end of the test.
struct ScratchFolder {
    std::string path;
    // mkdtemp fills in the name in place; on failure path is empty, which the destructor and the
    // test both check.
    ScratchFolder() {
        char name[] = "/tmp/png-reader-test-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    // Only plain entries at the top level are removed; names starting with a dot are skipped, and
    // rmdir then removes the folder once it is empty.
    ~ScratchFolder() {
        if (path.empty()) return;
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') unlink((path + "/" + entry->d_name).c_str());
            closedir(dir);
        }
        rmdir(path.c_str());
    }
};

// Files another program wrote, and what that program reads from them.
TEST(PngReader, ReadsWhatPillowWritesAsPillowReadsIt) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    // The script writes kind.png and kind.expected for each kind below into the folder.
    const std::string command = "/usr/bin/python3 '" PCXCONV_SOURCE_DIR
                                "/tests/support/write_png.py' '" + folder.path + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    for (const std::string kind : {"grey1", "grey8", "grey16", "greyalpha8", "rgb8", "rgba8",
                                   "indexed4", "indexed8"}) {
        const Bytes png = file_bytes(folder.path + "/" + kind + ".png");
        const Bytes expected = file_bytes(folder.path + "/" + kind + ".expected");
        ASSERT_FALSE(png.empty()) << kind;
        Recorded r;
        const Outcome run = read_png(png, r);
        ASSERT_EQ(run.status, 0) << kind << ": " << run.messages;
        EXPECT_EQ(r.width, 23) << kind;
        EXPECT_EQ(r.height, 7) << kind;
        // The indices are unpacked to one byte per pixel, and the palette bytes follow them, the
        // layout the .expected files hold.
        if (kind.compare(0, 7, "indexed") == 0) {
            EXPECT_EQ(r.calls, "begin_indexed set_palette set_transparency write_rows finish") << kind;
            EXPECT_EQ(r.bit_depth, kind == "indexed4" ? 4 : 8);
            Bytes indices;
            for (int y = 0; y < r.height; ++y)
                for (int x = 0; x < r.width; ++x)
                    indices.push_back(static_cast<uint8_t>(pcxtest::png_sample(
                        r.rows.data() + static_cast<size_t>(y) * r.row_bytes, static_cast<size_t>(x), r.bit_depth)));
            indices.insert(indices.end(), r.palette.begin(), r.palette.end());
            EXPECT_EQ(indices, expected) << kind;
            // All but the last of the first four entries opaque, the last fully transparent.
            EXPECT_EQ(r.transparency, (Bytes{255, 255, 255, 0})) << kind;
        } else {
            EXPECT_EQ(r.rows, expected) << kind;
        }
    }
}

// What the fuzzer found, read again: each ends its conversion, by success
// or by a message, and nothing more.
TEST(PngReader, ReadsTheFuzzersFindingsToAnEnd) {
    DIR* dir = opendir(PCXCONV_SOURCE_DIR "/tests/regressions-png");
    // A missing folder and an empty one both skip the test.
    if (dir == nullptr) GTEST_SKIP() << "no findings kept";
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    if (names.empty()) GTEST_SKIP() << "no findings kept";
    for (const std::string& name : names) {
        const Bytes input = file_bytes(PCXCONV_SOURCE_DIR "/tests/regressions-png/" + name);
        // An empty file has no first byte to choose a setting.
        if (input.empty()) continue;
        // The first byte chooses the setting, as in the fuzz target.
        Recorded r;
        // Bit 0 of the first byte turns the first setting on, and the rest of the file is the PNG.
        const Outcome run = read_png(Bytes(input.begin() + 1, input.end()), r, {(input[0] & 1) != 0, 1});
        // A failure must leave a message; success needs none.
        EXPECT_TRUE(run.status == 0 || !run.messages.empty()) << name;
    }
}

}  // namespace
