// Reading a whole image's scan lines through the row reader, called
// directly: from the stream, or in the second pass of a 256-colour image
// from a file or a pipe. Whatever the way, the rows, the trace, the
// stream's position and the decoder's state are those of reading the rows
// one request at a time.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "memory_stream.h"
#include "imagelib/kestrix.h"
#include "pcx/decoder.h"
#include "read_line.h"
#include "pcx/rows.h"
#include "reference_model.h"

using pcxtest::Bytes;

namespace {

// Encoded data with runs and literals of every kind; mostly literals, so
// that a large file holds a large image.
Bytes encoded_data(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes stream;
    while (stream.size() < size) {
        if (random() % 4 == 0) {
            stream.push_back(static_cast<uint8_t>(0xC0 | random() % 64));
            stream.push_back(static_cast<uint8_t>(random()));
        } else {
            stream.push_back(static_cast<uint8_t>(random() % 0xC0));
        }
    }
    stream.resize(size);
    return stream;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An image of `rows` scan lines of 3 requests of 1000 bytes.
constexpr int per_row = 3;
constexpr int request = 1000;
constexpr size_t line_bytes = per_row * request;

// The rows the encoded data decodes to, and the bytes they take.
struct Image {
    Bytes data;  // encoded
    int rows;
    pcxtest::ReferenceDecoding expected;
};

Image image_of(size_t encoded_size, unsigned seed) {
    Image image;
    image.data = encoded_data(encoded_size, seed);
    const pcxtest::ReferenceDecoding all = pcxtest::reference_decode(image.data, SIZE_MAX / 2);
    image.rows = static_cast<int>(all.decoded.size() / line_bytes) - 1;
    image.expected = pcxtest::reference_decode(image.data, line_bytes * image.rows);
    image.data.resize(image.expected.consumed);  // nothing the rows don't need
    return image;
}

struct Read {
    Bytes rows;
    bool ended = false;
};

Read read_all(PcxRowReader* reader) {
    Read read;
    PcxRows got;
    while (const uint8_t* lines = pcx_next_rows(reader, &got)) {
        read.rows.insert(read.rows.end(), lines, lines + got.rows * line_bytes);
        read.ended = got.ended;
    }
    return read;
}

// Less than a batch, and many batches and stream buffers.
const size_t encoded_sizes[] = {40000, 1300000};

const Bytes behind = {0x0C, 0x01, 0x02, 0x03, 0x04};  // what follows the image data

TEST(RowReader, DeliversEveryRowAndLeavesTheStreamBehindTheImage) {
    for (size_t size : encoded_sizes) {
        SCOPED_TRACE("encoded bytes " + std::to_string(size));
        const Image image = image_of(size, 1);
        auto in = pcxtest::memory_stream(concat(image.data, behind));
        PcxInput input = pcx_image_data(in.get());
        testing::internal::CaptureStderr();  // the trace; compared below
        PcxRowReader* reader = pcx_open_rows(&input, per_row, request, image.rows);
        const Read read = read_all(reader);
        pcx_close_rows(reader);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(read.ended);
        EXPECT_TRUE(read.rows == image.expected.decoded);
        EXPECT_EQ(ftell(in.get()), static_cast<long>(image.expected.consumed));
        EXPECT_EQ(getc(in.get()), behind[0]);
        const LineDecoder& state = input.decoder;
        EXPECT_EQ(state.pending, image.expected.pending);
        EXPECT_EQ(state.lines, image.rows * per_row);
        EXPECT_EQ(input.offset, 128 + static_cast<long>(image.expected.consumed));
    }
}

// The trace of rows read in batches is the trace of the same file read one
// request at a time.
TEST(RowReader, TracesAsReadingRequestByRequest) {
    const Image image = image_of(encoded_sizes[1], 2);
    auto in = pcxtest::memory_stream(image.data);
    PcxInput input = pcx_image_data(in.get());
    testing::internal::CaptureStderr();
    Bytes one_by_one(request);
    for (int i = 0; i < 300; ++i) pcx_read_line(&input, one_by_one.data(), request);
    const std::string expected = testing::internal::GetCapturedStderr();
    ASSERT_NE(expected.find("Reading Byte"), std::string::npos);

    rewind(in.get());
    input = pcx_image_data(in.get());
    testing::internal::CaptureStderr();
    PcxRowReader* reader = pcx_open_rows(&input, per_row, request, image.rows);
    read_all(reader);
    pcx_close_rows(reader);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST(RowReader, WholeRowsThenTheEndOfAShortFile) {
    for (size_t size : encoded_sizes) {
        SCOPED_TRACE("encoded bytes " + std::to_string(size));
        const Image image = image_of(size, 3);
        auto in = pcxtest::memory_stream(image.data);
        PcxInput input = pcx_image_data(in.get());
        testing::internal::CaptureStderr();
        // Claims twice the rows the data holds.
        PcxRowReader* reader = pcx_open_rows(&input, per_row, request, 2 * image.rows);
        const Read read = read_all(reader);
        pcx_close_rows(reader);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(read.ended);
        const pcxtest::ReferenceDecoding all = pcxtest::reference_decode(image.data, SIZE_MAX / 2);
        const size_t whole = all.decoded.size() / line_bytes * line_bytes;
        EXPECT_TRUE(read.rows == Bytes(all.decoded.begin(), all.decoded.begin() + whole));
    }
}

// The 256-colour way: a first pass over the rows, the bytes behind them
// read straight from the stream, then the rows again.
TEST(SecondPass, DeliversTheRowsAgainFromAFileAndFromAPipe) {
    for (size_t size : encoded_sizes) {
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(std::string(from_pipe ? "pipe" : "file") + ", encoded bytes " +
                         std::to_string(size));
            const Image image = image_of(size, 4);
            const Bytes file = concat(image.data, behind);
            auto in = from_pipe ? pcxtest::pipe_stream(file) : pcxtest::memory_stream(file);
            PcxInput input = pcx_image_data(in.get());
            testing::internal::CaptureStderr();
            PcxSecondPass pass;
            pcx_begin_first_pass(&input, &pass, pm_is_rereadable(input.file));
            EXPECT_EQ(pass.rereadable, !from_pipe);
            for (int rows = 0; rows < image.rows;) {
                const PcxRows got = pcx_skip_rows(&pass, per_row, request, image.rows - rows);
                ASSERT_FALSE(got.ended);
                rows += got.rows;
            }
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(getc(in.get()), behind[0]);
            const LineDecoder after_first = input.decoder;
            const long offset_after_first = input.offset;

            testing::internal::CaptureStderr();
            PcxRowReader* reader = pcx_open_second_pass(&pass, per_row, request, image.rows);
            const Read read = read_all(reader);
            pcx_close_rows(reader);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the second pass is silent";
            EXPECT_FALSE(read.ended);
            EXPECT_TRUE(read.rows == image.expected.decoded);
            if (from_pipe) {
                EXPECT_EQ(pass.kept_size, image.expected.consumed);
            }
            pcx_end_second_pass(&pass);

            // The stream and the decoder are where the first pass left them.
            EXPECT_EQ(getc(in.get()), behind[1]);
            EXPECT_EQ(input.decoder.lines, after_first.lines);
            EXPECT_EQ(input.offset, offset_after_first);
            EXPECT_EQ(input.decoder.pending, after_first.pending);
        }
    }
}

}  // namespace
