/*
 * Gives a test its own folder for the lifetime of an object, with small helpers to read, write and
 * split text files.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

temp_dir::temp_dir()
{
    // A writable array is needed because mkdtemp replaces the X characters with the name it chose.
    char tmpl[] = "/tmp/corvane-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives empty text, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    // The last line needs no newline: "a\n\nb" gives "a" and "b".
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
    }
    return lines;
}
