#pragma once

#include <iostream>
#include <sstream>
#include <string>

// Keeps what is written to the error stream aside for the scope. Not for a time when
// another thread may write there.
class ErrorCapture {
public:
    ErrorCapture() : previous(std::cerr.rdbuf(kept.rdbuf())) {}
    ~ErrorCapture() { std::cerr.rdbuf(previous); }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    std::string text() const { return kept.str(); }

private:
    std::ostringstream kept;
    std::streambuf* previous;
};
