// An argument vector as main receives it, built from words: the program's
// name in front and a null pointer behind. The pointers point into the
// words held here, so the vector is neither copied nor moved.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pcxtest {

class ArgumentVector {
public:
    explicit ArgumentVector(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "pcxconv");
        for (std::string& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
        argc = static_cast<int>(words_.size());
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    char** argv() { return pointers_.data(); }
    // What the parser left behind the program name.
    std::vector<std::string> arguments() const {
        return std::vector<std::string>(pointers_.begin() + 1, pointers_.begin() + argc);
    }

    int argc;

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

}  // namespace pcxtest
