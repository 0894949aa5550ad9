/*
 * Builds and parses binary PPM text. parse_ppm reads three decimal header numbers with read_number
 * and then requires the body to hold exactly width × height × 3 bytes. make_ppm writes a header in
 * the form that parse_ppm accepts back.
 */
#include "ppm_reader.h"

#include <cctype>

namespace pcxtest {

namespace {

// Skips leading whitespace and needs at least one digit. It stops at the first non-digit, leaving
// pos there, and fails once the value passes 1000000.
bool read_number(const std::string& text, size_t& pos, int& value) {
    while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size() || !isdigit(static_cast<unsigned char>(text[pos]))) return false;
    long number = 0;
    while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
        number = number * 10 + (text[pos++] - '0');
        if (number > 1000000) return false;
    }
    value = static_cast<int>(number);
    return true;
}

}  // namespace

Ppm parse_ppm(const std::string& text) {
    Ppm ppm;
    if (text.size() < 2 || text[0] != 'P' || text[1] != '6') return ppm;
    size_t pos = 2;
    if (!read_number(text, pos, ppm.width) || !read_number(text, pos, ppm.height) ||
        !read_number(text, pos, ppm.maxval))
        return ppm;
    // Exactly one whitespace byte must follow maxval. Everything after it is pixel data, even
    // bytes that look like whitespace.
    if (pos >= text.size() || !isspace(static_cast<unsigned char>(text[pos]))) return ppm;
    ++pos;
    const size_t body = static_cast<size_t>(ppm.width) * ppm.height * 3;
    // A 2 × 1 image, for example, needs exactly 6 body bytes: one byte more or less leaves valid
    // false.
    if (text.size() - pos != body) return ppm;
    ppm.pixels.assign(text.begin() + static_cast<long>(pos), text.end());
    ppm.valid = true;
    return ppm;
}

std::string make_ppm(int width, int height, const Bytes& pixels) {
    std::string text = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    text.append(pixels.begin(), pixels.end());
    return text;
}

}  // namespace pcxtest
