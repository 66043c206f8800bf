// A private temporary folder, removed with everything in it when the object goes away.
#pragma once

#include <string>
#include <vector>

class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
// The non-empty lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
void write_file(const std::string& path, const std::string& content);
