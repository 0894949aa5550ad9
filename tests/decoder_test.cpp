// The run-length decoder, called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_stream.h"
#include "pcx/decoder.h"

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
    pcx_decoder_reset();
    auto in = pcxtest::memory_stream(c.stream);
    Bytes delivered;
    for (int length : c.requests) {
        Bytes buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, 0xEE);
        pcx_read_line(in.get(), buffer.data(), length);
        EXPECT_EQ(buffer.back(), 0xEE) << "wrote past the request";
        delivered.insert(delivered.end(), buffer.begin(), buffer.end() - 1);
    }
    EXPECT_EQ(delivered, c.delivered);
    const LineDecoder& state = pcx_decoder_state();
    EXPECT_EQ(state.pending, c.pending_after);
    EXPECT_EQ(state.lines, static_cast<int>(c.requests.size()));
    EXPECT_EQ(ftell(in.get()), c.consumed) << "read beyond what the requests needed";
    EXPECT_EQ(state.offset, 128 + c.consumed);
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
                pcx_decoder_reset();
                auto in = pcxtest::memory_stream(stream);
                uint8_t buffer[4];
                pcx_read_line(in.get(), buffer, 4);
            },
            testing::ExitedWithCode(1), "^pcxconv: unexpected end of file\n$");
    }
}

// Runs 241 empty calls so that the next one is traced.
void skip_to_traced_call(FILE* in) {
    for (int i = 0; i < 241; ++i) pcx_read_line(in, nullptr, 0);
}

TEST(DecoderTrace, OnlyThe242ndCallTracesItsBytes) {
    pcx_decoder_reset();
    // Call 242 reads a literal, then a run header and its value; a pending
    // run byte is delivered without a message. Call 243 is silent.
    auto in = pcxtest::memory_stream({0x05, 0xC3, 0x77, 0x06});
    skip_to_traced_call(in.get());
    uint8_t buffer[3];
    testing::internal::CaptureStderr();
    pcx_read_line(in.get(), buffer, 3);
    const std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(traced,
              "pcxconv: Reading Byte 128\n"
              "pcxconv: Reading Byte 129\n"
              "pcxconv: doing run of 3 of Byte 130 in Row 241\n");
    EXPECT_EQ(buffer[0], 0x05);
    EXPECT_EQ(buffer[1], 0x77);

    testing::internal::CaptureStderr();
    pcx_read_line(in.get(), buffer, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(buffer[0], 0x77);
    EXPECT_EQ(buffer[1], 0x06);
}

TEST(DecoderTrace, PendingBytesAtTheTracedCallAreSilent) {
    pcx_decoder_reset();
    auto in = pcxtest::memory_stream({0xC5, 0x33});
    uint8_t buffer[5];
    for (int i = 0; i < 240; ++i) pcx_read_line(in.get(), nullptr, 0);
    pcx_read_line(in.get(), buffer, 1);  // call 241 starts the run
    testing::internal::CaptureStderr();
    pcx_read_line(in.get(), buffer, 4);  // call 242 only drains it
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, 0x33));
}

}  // namespace
