// The run-length decoder, called directly.
#include <gtest/gtest.h>

#include <algorithm>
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

struct DecodeCase {
    const char* name;
    Bytes stream;
    std::vector<int> requests;  // lengths asked for, one call each
    Bytes delivered;            // all calls' output, concatenated
    int pending_after;          // run bytes left in the decoder
    long consumed;              // stream bytes read
};

// Test names show the case's name instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DeliversAndConsumes) {
    const DecodeCase& c = GetParam();
    auto in = pcxtest::memory_stream(c.stream);
    PcxInput input = pcx_image_data(in.get());
    Bytes delivered;
    for (int length : c.requests) {
        Bytes buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, 0xEE);
        pcx_read_line(&input, buffer.data(), length);
        EXPECT_EQ(buffer.back(), 0xEE) << "wrote past the request";
        delivered.insert(delivered.end(), buffer.begin(), buffer.end() - 1);
    }
    EXPECT_EQ(delivered, c.delivered);
    const LineDecoder& state = input.decoder;
    EXPECT_EQ(state.pending, c.pending_after);
    EXPECT_EQ(state.lines, static_cast<int>(c.requests.size()));
    EXPECT_EQ(ftell(in.get()), c.consumed) << "read beyond what the requests needed";
    EXPECT_EQ(input.offset, 128 + c.consumed);
}

const DecodeCase decode_cases[] = {
    {"Literals", {0x01, 0x7F, 0xBF}, {3}, {0x01, 0x7F, 0xBF}, 0, 3},
    {"RunOfThree", {0xC3, 0x41}, {3}, {0x41, 0x41, 0x41}, 0, 2},
    {"RunOfZeroDeliversNothing", {0xC0, 0x99, 0x05}, {1}, {0x05}, 0, 3},
    {"RunOfOne", {0xC1, 0xC5}, {1}, {0xC5}, 0, 2},
    {"RunOf63", {0xFF, 0x07}, {63}, Bytes(63, 0x07), 0, 2},
    {"RunValueAboveC0", {0xC2, 0xFF}, {2}, {0xFF, 0xFF}, 0, 2},
    {"PendingRunContinuesWithoutReading", {0xC6, 0x20, 0x09}, {4, 2},
     Bytes(6, 0x20), 0, 2},
    {"PendingLeftForLater", {0xC6, 0x20}, {4}, Bytes(4, 0x20), 2, 2},
    {"RunCrossesIntoNextRequestThenLiteral", {0xC3, 0x11, 0x22}, {2, 2},
     {0x11, 0x11, 0x11, 0x22}, 0, 3},
    {"ZeroLengthReadsNothing", {0x01}, {0}, {}, 0, 0},
    {"NegativeLengthReadsNothing", {0x01}, {-5, 1}, {0x01}, 0, 1},
    {"RunHeaderNotReadWhenFull", {0x01, 0xC5, 0x02}, {1}, {0x01}, 0, 1},
    // Requests of eight bytes or more, where literals are taken eight at a time.
    {"EightLiteralsFillTheRequest", {1, 2, 3, 4, 5, 6, 7, 8, 0xC5, 0x02}, {8},
     {1, 2, 3, 4, 5, 6, 7, 8}, 0, 8},
    {"LiteralsStopAtTheRequest", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {10},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 10},
    {"HeaderAfterSevenLiterals", {1, 2, 3, 4, 5, 6, 7, 0xC3, 0x09, 0x0A}, {11},
     {1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 0x0A}, 0, 10},
    {"HeaderFirstThenLiterals", {0xC2, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {11},
     {5, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 11},
    {"RunAfterLiteralsLeftPending", {1, 2, 3, 0xCA, 0x07}, {8},
     {1, 2, 3, 7, 7, 7, 7, 7}, 5, 5},
    {"LiteralsAcrossRequests", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xC1, 0xF0, 11, 12, 13, 14, 15, 16},
     {9, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF0, 11, 12, 13, 14, 15, 16}, 0, 18},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, testing::ValuesIn(decode_cases),
                         [](const auto& test) { return std::string(test.param.name); });

using DecoderDeathTest = testing::Test;

TEST(DecoderDeathTest, EndOfInputIsUnexpected) {
    const std::vector<Bytes> streams = {
        {},            // nothing at all
        {0xC4},        // ends right after a run header
        {0x01, 0x02},  // ends inside a literal line
    };
    for (const Bytes& stream : streams) {
        EXPECT_EXIT(
            {
                auto in = pcxtest::memory_stream(stream);
                PcxInput input = pcx_image_data(in.get());
                uint8_t buffer[4];
                pcx_read_line(&input, buffer, 4);
            },
            testing::ExitedWithCode(1), "^pcxconv: unexpected end of file\n$");
    }
}

// Runs 241 empty calls so that the next one is traced.
void skip_to_traced_call(PcxInput* in) {
    for (int i = 0; i < 241; ++i) pcx_read_line(in, nullptr, 0);
}

TEST(DecoderTrace, OnlyThe242ndCallTracesItsBytes) {
    // Call 242 reads a literal, then a run header and its value; a pending
    // run byte is delivered without a message. Call 243 is silent.
    auto in = pcxtest::memory_stream({0x05, 0xC3, 0x77, 0x06});
    PcxInput input = pcx_image_data(in.get());
    skip_to_traced_call(&input);
    uint8_t buffer[3];
    testing::internal::CaptureStderr();
    pcx_read_line(&input, buffer, 3);
    const std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(traced,
              "pcxconv: Reading Byte 128\n"
              "pcxconv: Reading Byte 129\n"
              "pcxconv: doing run of 3 of Byte 130 in Row 241\n");
    EXPECT_EQ(buffer[0], 0x05);
    EXPECT_EQ(buffer[1], 0x77);

    testing::internal::CaptureStderr();
    pcx_read_line(&input, buffer, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(buffer[0], 0x77);
    EXPECT_EQ(buffer[1], 0x06);
}

TEST(DecoderTrace, PendingBytesAtTheTracedCallAreSilent) {
    auto in = pcxtest::memory_stream({0xC5, 0x33});
    PcxInput input = pcx_image_data(in.get());
    uint8_t buffer[5];
    for (int i = 0; i < 240; ++i) pcx_read_line(&input, nullptr, 0);
    pcx_read_line(&input, buffer, 1);  // call 241 starts the run
    testing::internal::CaptureStderr();
    pcx_read_line(&input, buffer, 4);  // call 242 only drains it
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, 0x33));
}

// Two images decoded side by side in one process: each has its own pending
// run and its own count of requests, so each is traced at its own 242nd.
TEST(DecoderTrace, EachInputHasADecoderOfItsOwn) {
    auto first_stream = pcxtest::memory_stream({0xC9, 0x11, 0x05});
    auto second_stream = pcxtest::memory_stream({0x07, 0x08});
    PcxInput first = pcx_image_data(first_stream.get());
    PcxInput second = pcx_image_data(second_stream.get());
    uint8_t buffer[9];
    pcx_read_line(&first, buffer, 1);  // leaves 8 bytes of the run pending
    skip_to_traced_call(&second);
    testing::internal::CaptureStderr();
    for (int i = 1; i < 241; ++i) pcx_read_line(&first, nullptr, 0);
    pcx_read_line(&second, buffer, 1);  // the second's 242nd
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pcxconv: Reading Byte 128\n");
    EXPECT_EQ(buffer[0], 0x07) << "no run of the first image carried over";

    testing::internal::CaptureStderr();
    pcx_read_line(&first, buffer, 9);  // the first's 242nd: 8 pending bytes, then a literal
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pcxconv: Reading Byte 130\n");
    EXPECT_EQ(Bytes(buffer, buffer + 9),
              Bytes({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x05}));
}

// --- many scan lines at once, against the plain reference decoder ---

// A stream made to trip a decoder that looks at many bytes at a time:
// stretches of bytes with both top bits set of every length (in such a
// stretch the first byte is a run header and the second its value, so
// parity decides), runs of 0 to 63 with values of every kind, and
// literal stretches from none to longer than a block.
Bytes tricky_stream(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes stream;
    while (stream.size() < size) {
        switch (random() % 3) {
        case 0:  // literals
            for (unsigned n = random() % 72; n > 0; --n)
                stream.push_back(static_cast<uint8_t>(random() % 0xC0));
            break;
        case 1: {  // one run, mostly short
            const unsigned count = random() % 4 == 0 ? random() % 64 : random() % 4;
            stream.push_back(static_cast<uint8_t>(0xC0 | count));
            stream.push_back(static_cast<uint8_t>(random()));
            break;
        }
        default:  // a stretch of high bytes: one-byte runs of high values
            for (unsigned n = random() % 40; n > 0; --n) {
                stream.push_back(static_cast<uint8_t>(0xC0 | random() % 3));
                stream.push_back(static_cast<uint8_t>(0xC0 | random()));
            }
            break;
        }
    }
    stream.resize(size);
    return stream;
}

// Request shapes: requests per scan line, request length, scan lines.
struct Shape {
    int requests_per_row;
    int request_length;
    int rows;
};

// Leaves the decoder past its traced request, so that these tests read in
// silence.
void pass_the_traced_request(PcxInput* in) {
    for (int i = 0; i < 242; ++i) pcx_read_line(in, nullptr, 0);
}

struct Decoded {
    Bytes bytes;
    bool ended = false;
    bool wrote_past = false;
};

// All rows of the shape through pcx_read_rows, as a converter asks for them.
Decoded read_rows(PcxInput* in, const Shape& shape, int batch_rows) {
    const size_t line = static_cast<size_t>(shape.requests_per_row) * shape.request_length;
    constexpr size_t guard = 64;
    Decoded decoded;
    for (int y = 0; y < shape.rows && !decoded.ended;) {
        const int wanted = std::min(batch_rows, shape.rows - y);
        Bytes buffer(line * wanted + guard, 0xEE);
        const PcxRows got =
            pcx_read_rows(in, buffer.data(), shape.requests_per_row, shape.request_length, wanted);
        for (size_t k = line * wanted; k < buffer.size(); ++k)
            decoded.wrote_past |= buffer[k] != 0xEE;
        decoded.bytes.insert(decoded.bytes.end(), buffer.begin(),
                             buffer.begin() + static_cast<long>(line * got.rows));
        decoded.ended = got.ended;
        y += got.rows;
    }
    return decoded;
}

// Each shape's rows of each seed's stream, read from a file with each
// buffer size (0: from a pipe) in batches of each size: the bytes, the
// pending run, the decoder's count and offset and the stream's position
// are the reference decoder's. after_shape(stream, shape, expected) runs
// once for each shape, behind its reads.
struct RowSweep {
    Bytes (*make_stream)(size_t size, unsigned seed);
    size_t stream_size;
    unsigned seeds;  // 1 to seeds
    std::vector<Shape> shapes;
    std::vector<size_t> buffer_sizes;
    std::vector<int> batches;
};

template <typename AfterShape>
void expect_rows_of_the_reference(const RowSweep& sweep, AfterShape after_shape) {
    for (unsigned seed = 1; seed <= sweep.seeds; ++seed) {
        const Bytes stream = sweep.make_stream(sweep.stream_size, seed);
        for (const Shape& shape : sweep.shapes) {
            const size_t total = static_cast<size_t>(shape.requests_per_row) *
                                 shape.request_length * shape.rows;
            const pcxtest::ReferenceDecoding expected = pcxtest::reference_decode(stream, total);
            ASSERT_NE(expected.consumed, std::string::npos) << "stream too short for the shape";
            for (size_t buffer_size : sweep.buffer_sizes) {
                for (int batch_rows : sweep.batches) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + ", request " +
                                 std::to_string(shape.request_length) + ", buffer " +
                                 (buffer_size ? std::to_string(buffer_size) : "of a pipe") +
                                 ", batch " + std::to_string(batch_rows));
                    pcxtest::SmallBufferStream small;
                    pcxtest::FilePtr piped;
                    if (buffer_size)
                        small = pcxtest::small_buffer_stream(stream, buffer_size);
                    else
                        piped = pcxtest::pipe_stream(stream);
                    FILE* file = buffer_size ? small.file.get() : piped.get();
                    PcxInput input = pcx_image_data(file);
                    pass_the_traced_request(&input);
                    const Decoded decoded = read_rows(&input, shape, batch_rows);
                    EXPECT_FALSE(decoded.ended);
                    EXPECT_FALSE(decoded.wrote_past);
                    EXPECT_TRUE(decoded.bytes == expected.decoded);
                    const LineDecoder& state = input.decoder;
                    EXPECT_EQ(state.pending, expected.pending);
                    EXPECT_EQ(input.offset, 128 + static_cast<long>(expected.consumed));
                    EXPECT_EQ(state.lines, 242 + shape.requests_per_row * shape.rows);
                    if (buffer_size) {
                        EXPECT_EQ(ftell(file), static_cast<long>(expected.consumed));
                    }
                    EXPECT_EQ(getc(file), expected.consumed < stream.size()
                                              ? stream[expected.consumed]
                                              : EOF);
                }
            }
            after_shape(stream, shape, expected);
        }
    }
}

// Small stream buffers put refills at every distance from every token.
TEST(DecoderRows, MatchTheReferenceAcrossEveryRefill) {
    const RowSweep sweep = {tricky_stream,
                            60000,
                            3,
                            {{1, 5000, 6}, {3, 700, 12}, {4, 33, 40}, {1, 1, 900}, {1, 2200, 9}},
                            {97, 128, 200, 4096},
                            {1, 5, 1000}};
    expect_rows_of_the_reference(sweep, [](const Bytes&, const Shape&,
                                           const pcxtest::ReferenceDecoding&) {});
}

// The decoder looks ahead within the stream's buffer. Buffers of 64
// consecutive sizes end the buffer at every distance from where the
// decoder's look-ahead starts, so a look-ahead that reaches one byte too
// far, or stops one byte short, meets the end of the buffer here.
TEST(DecoderRows, LookAheadStaysInsideTheBufferAtEveryDistance) {
    const Bytes stream = tricky_stream(20000, 6);
    const Shape shape = {1, 2500, 6};
    const pcxtest::ReferenceDecoding expected = pcxtest::reference_decode(stream, 15000);
    ASSERT_NE(expected.consumed, std::string::npos);
    for (size_t buffer_size = 129; buffer_size < 129 + 64; ++buffer_size) {
        SCOPED_TRACE("buffer " + std::to_string(buffer_size));
        auto in = pcxtest::small_buffer_stream(stream, buffer_size);
        PcxInput input = pcx_image_data(in.file.get());
        pass_the_traced_request(&input);
        const Decoded decoded = read_rows(&input, shape, 6);
        EXPECT_TRUE(decoded.bytes == expected.decoded);
        EXPECT_EQ(ftell(in.file.get()), static_cast<long>(expected.consumed));
    }
}

// A stream at the edge between the decoder's two kinds of block: runs of
// 7 to 10 bytes and of zero, stretches of 15 to 18 literals, single high
// values (runs of one), so that blocks fall on either side of "every run at
// most 8 long and every stretch of literals at most 16" by one token.
Bytes short_block_edge_stream(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes stream;
    while (stream.size() < size) {
        switch (random() % 4) {
        case 0:
            for (unsigned n = 15 + random() % 4; n > 0; --n)
                stream.push_back(static_cast<uint8_t>(random() % 0xC0));
            break;
        case 1:
            stream.push_back(static_cast<uint8_t>(0xC0 | (random() % 3 == 0 ? 0 : 7 + random() % 4)));
            stream.push_back(static_cast<uint8_t>(random()));
            break;
        default:
            for (unsigned n = random() % 6; n > 0; --n) {
                stream.push_back(0xC1);
                stream.push_back(static_cast<uint8_t>(0xC0 | random()));
                stream.push_back(static_cast<uint8_t>(random() % 0xC0));
            }
            break;
        }
    }
    stream.resize(size);
    return stream;
}

// Reading and passing over, from a file with small and large buffers and
// from a pipe, in batches of every size: the bytes, the pending run and the
// stream's position are the reference decoder's.
TEST(DecoderRows, BlocksAtTheEdgeOfShortMatchTheReference) {
    const RowSweep sweep = {short_block_edge_stream,
                            40000,
                            4,
                            {{1, 3000, 10}, {3, 257, 30}, {1, 273, 60}, {4, 70, 50}},
                            {0, 131, 4096},
                            {1, 7, 1000}};
    // Passed over in one batch, from a file and from a pipe.
    const auto pass_over = [](const Bytes& stream, const Shape& shape,
                              const pcxtest::ReferenceDecoding& expected) {
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(std::string("passing over, from a ") + (from_pipe ? "pipe" : "file"));
            auto file = from_pipe ? pcxtest::pipe_stream(stream) : pcxtest::memory_stream(stream);
            PcxInput input = pcx_image_data(file.get());
            pass_the_traced_request(&input);
            PcxSecondPass pass;
            pcx_begin_first_pass(&input, &pass, pm_is_rereadable(input.file));
            for (int y = 0; y < shape.rows;) {
                const PcxRows got = pcx_skip_rows(&pass, shape.requests_per_row,
                                                  shape.request_length, shape.rows - y);
                ASSERT_FALSE(got.ended);
                y += got.rows;
            }
            pcx_end_second_pass(&pass);
            EXPECT_EQ(input.decoder.pending, expected.pending);
            EXPECT_EQ(input.offset, 128 + static_cast<long>(expected.consumed));
            EXPECT_EQ(getc(file.get()), stream[expected.consumed]);
        }
    };
    expect_rows_of_the_reference(sweep, pass_over);
}

// A stream that ends inside the image: the whole scan lines before the end
// are delivered, then the end is reported.
TEST(DecoderRows, WholeRowsBeforeTheEndOfInput) {
    const Bytes stream = tricky_stream(9000, 4);
    const Shape shape = {3, 300, 1000};  // far more than the stream holds
    const pcxtest::ReferenceDecoding all = pcxtest::reference_decode(stream, 900000);
    ASSERT_EQ(all.consumed, std::string::npos);
    const size_t whole = all.decoded.size() / 900 * 900;
    for (size_t buffer_size : {97, 4096}) {
        auto in = pcxtest::small_buffer_stream(stream, buffer_size);
        PcxInput input = pcx_image_data(in.file.get());
        pass_the_traced_request(&input);
        const Decoded decoded = read_rows(&input, shape, 7);
        EXPECT_TRUE(decoded.ended);
        EXPECT_TRUE(decoded.bytes == Bytes(all.decoded.begin(), all.decoded.begin() + whole));
    }
}

// Passing over scan lines (the first pass of a 256-colour image) leaves
// the decoder and the stream exactly where reading them does.
TEST(DecoderRows, PassingOverRowsEndsWhereReadingThem) {
    const Bytes stream = tricky_stream(30000, 5);
    for (const Shape& shape : {Shape{1, 3000, 8}, Shape{1, 7, 700}, Shape{1, 2048, 11}}) {
        SCOPED_TRACE(shape.request_length);
        const size_t total = static_cast<size_t>(shape.request_length) * shape.rows;
        const pcxtest::ReferenceDecoding expected = pcxtest::reference_decode(stream, total);
        for (size_t buffer_size : {97, 4096}) {
            auto in = pcxtest::small_buffer_stream(stream, buffer_size);
            PcxInput input = pcx_image_data(in.file.get());
            pass_the_traced_request(&input);
            PcxSecondPass pass;
            pcx_begin_first_pass(&input, &pass, pm_is_rereadable(input.file));
            int rows = 0;
            while (rows < shape.rows) {
                const PcxRows got =
                    pcx_skip_rows(&pass, 1, shape.request_length, shape.rows - rows);
                ASSERT_FALSE(got.ended);
                rows += got.rows;
            }
            EXPECT_EQ(input.decoder.pending, expected.pending);
            EXPECT_EQ(ftell(in.file.get()), static_cast<long>(expected.consumed));
            EXPECT_EQ(input.decoder.lines, 242 + shape.rows);
            pcx_end_second_pass(&pass);
        }
    }
}

// --- runs of zero where a request is full ---
//
// A run of zero (C0 and a value byte) delivers nothing. Once a request has
// its bytes, the runs of zero behind them belong to the next request, and
// those behind the last scan line stay in the stream for whoever reads on
// (the 256-colour palette's signature). Whatever path the decoder takes,
// it must stop where the byte-at-a-time reference stops.

// rows requests of request_length literals, each followed by `empties`
// runs of zero, then bytes that stand for what follows the image. The
// first `shift` literals are written as one-byte runs instead, which moves
// every later byte by shift, so that the runs of zero fall at every place
// of the decoder's 64-byte blocks, their last byte and the byte behind
// them included.
Bytes empties_at_request_ends(int request_length, int rows, int empties, int shift) {
    Bytes stream;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < request_length; ++x) {
            const auto value = static_cast<uint8_t>((y * 31 + x * 7) % 0xC0);
            if (y * request_length + x < shift) stream.push_back(0xC1);
            stream.push_back(value);
        }
        for (int k = 0; k < empties; ++k) stream.insert(stream.end(), {0xC0, static_cast<uint8_t>(k)});
    }
    // Behind the image: a signature byte and a palette's worth of bytes.
    stream.push_back(12);
    for (int i = 0; i < 768; ++i) stream.push_back(static_cast<uint8_t>(i));
    return stream;
}

enum class Path { reading, passing_over };

// Decodes every row of the stream along one path, asking for all rows
// left at each call, as a converter does for an image that fits one batch
// (a call stops before the traced request's scan line). Returns the
// decoded bytes (none when passing over).
Bytes decode_all(PcxInput* in, Path path, int request_length, int rows) {
    Bytes decoded(static_cast<size_t>(request_length) * rows);
    PcxSecondPass pass;
    if (path == Path::passing_over) pcx_begin_first_pass(in, &pass, pm_is_rereadable(in->file));
    for (int y = 0; y < rows;) {
        const PcxRows got =
            path == Path::reading
                ? pcx_read_rows(in, decoded.data() + static_cast<size_t>(y) * request_length, 1,
                                request_length, rows - y)
                : pcx_skip_rows(&pass, 1, request_length, rows - y);
        EXPECT_FALSE(got.ended);
        if (got.ended || got.rows == 0) break;
        y += got.rows;
    }
    if (path == Path::passing_over) {
        pcx_end_second_pass(&pass);
        decoded.clear();
    }
    return decoded;
}

TEST(DecoderEmptyRuns, ARequestLeavesTheRunsOfZeroBehindItsLastByte) {
    for (int request_length : {1, 7, 61, 62, 63, 64, 65, 200}) {
        for (int empties : {1, 2, 3}) {
            for (int shift = 0; shift <= 64; ++shift) {
                const int rows = 2000 / request_length + 3;
                const Bytes stream = empties_at_request_ends(request_length, rows, empties, shift);
                const size_t total = static_cast<size_t>(request_length) * rows;
                const pcxtest::ReferenceDecoding expected = pcxtest::reference_decode(stream, total);
                ASSERT_NE(expected.consumed, std::string::npos);
                ASSERT_EQ(stream[expected.consumed], 0xC0) << "the stream is not made as meant";
                for (Path path : {Path::reading, Path::passing_over}) {
                    for (bool piped : {false, true}) {
                        SCOPED_TRACE("request " + std::to_string(request_length) + ", " +
                                     std::to_string(empties) + " empty runs, shifted by " +
                                     std::to_string(shift) +
                                     (path == Path::reading ? ", reading" : ", passing over") +
                                     (piped ? ", from a pipe" : ", from a file"));
                        auto in = piped ? pcxtest::pipe_stream(stream) : pcxtest::memory_stream(stream);
                        PcxInput input = pcx_image_data(in.get());
                        pass_the_traced_request(&input);
                        const Bytes decoded = decode_all(&input, path, request_length, rows);
                        if (path == Path::reading) {
                            EXPECT_TRUE(decoded == expected.decoded);
                        }
                        EXPECT_EQ(input.offset, 128 + static_cast<long>(expected.consumed));
                        // The next byte the stream gives is the first run of zero.
                        Bytes rest;
                        for (int c; (c = getc(in.get())) != EOF;) rest.push_back(static_cast<uint8_t>(c));
                        ASSERT_EQ(rest.size(), stream.size() - expected.consumed);
                        EXPECT_TRUE(
                            std::equal(rest.begin(), rest.end(),
                                       stream.begin() + static_cast<long>(expected.consumed)));
                    }
                }
            }
        }
    }
}

// The second pass of an image read from a pipe decodes the bytes the first
// pass kept: they end where the first pass stopped, before the runs of
// zero behind the image, and decode to the same rows.
TEST(DecoderEmptyRuns, TheSecondPassFromAPipeDecodesWhatTheFirstKept) {
    for (int request_length : {63, 64, 65}) {
        for (int shift = 0; shift <= 64; shift += 3) {
            const int rows = 40;
            const Bytes stream = empties_at_request_ends(request_length, rows, 2, shift);
            const pcxtest::ReferenceDecoding expected = pcxtest::reference_decode(
                stream, static_cast<size_t>(request_length) * rows);
            SCOPED_TRACE("request " + std::to_string(request_length) + ", shifted by " +
                         std::to_string(shift));
            auto in = pcxtest::pipe_stream(stream);
            PcxInput input = pcx_image_data(in.get());
            pass_the_traced_request(&input);
            PcxSecondPass pass;
            pcx_begin_first_pass(&input, &pass, pm_is_rereadable(input.file));
            ASSERT_EQ(pcx_skip_rows(&pass, 1, request_length, rows).rows, rows);
            EXPECT_EQ(pass.kept_size, expected.consumed);
            EXPECT_EQ(getc(in.get()), 0xC0);
            PcxRowReader* reader = pcx_open_second_pass(&pass, 1, request_length, rows);
            Bytes decoded;
            PcxRows got;
            while (const uint8_t* lines = pcx_next_rows(reader, &got))
                decoded.insert(decoded.end(), lines, lines + static_cast<size_t>(got.rows) * request_length);
            pcx_close_rows(reader);
            pcx_end_second_pass(&pass);
            EXPECT_TRUE(decoded == expected.decoded);
        }
    }
}

// The traced request takes the runs of zero that the request before it
// left, and announces each of them: whether the requests before it were
// passed over or read, one at a time or in one batch.
TEST(DecoderEmptyRuns, TheTracedRequestAnnouncesTheRunsOfZeroBeforeItsBytes) {
    const int rows = 243;
    for (int request_length : {60, 64}) {
        for (int shift = 0; shift <= 64; ++shift) {
            const Bytes stream = empties_at_request_ends(request_length, rows, 2, shift);
            // Request 241 (counting from 0) begins with the two runs of zero
            // that request 240 left.
            const long traced_start = 128 + shift + 241L * (request_length + 4) - 4;
            std::string expected;
            for (long at : {traced_start, traced_start + 2}) {
                expected += "pcxconv: Reading Byte " + std::to_string(at) + "\n";
                expected += "pcxconv: doing run of 0 of Byte " + std::to_string(at + 1) +
                            " in Row 241\n";
            }
            for (int x = 0; x < request_length; ++x)
                expected += "pcxconv: Reading Byte " + std::to_string(traced_start + 4 + x) + "\n";
            for (Path path : {Path::reading, Path::passing_over}) {
                for (bool piped : {false, true}) {
                    SCOPED_TRACE("request " + std::to_string(request_length) + ", shifted by " +
                                 std::to_string(shift) +
                                 (path == Path::reading ? ", reading" : ", passing over") +
                                 (piped ? ", from a pipe" : ", from a file"));
                    auto in = piped ? pcxtest::pipe_stream(stream) : pcxtest::memory_stream(stream);
                    PcxInput input = pcx_image_data(in.get());
                    testing::internal::CaptureStderr();
                    decode_all(&input, path, request_length, rows);
                    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
                }
            }
        }
    }
}

}  // namespace
