#pragma once
// The source of arguments: the command line, with response files (-@name)
// and the defaults file (-@@) read in place of the argument naming them.
#include <cstdio>
#include <string>

class ArgumentReader {
public:
    enum Result : int { Ready = 0, Again = 1, Finished = 2 };
    static constexpr size_t LineCapacity = 768;

    ArgumentReader(const char* const* argv, int argc, const char* defaultsPath);
    ~ArgumentReader();
    ArgumentReader(const ArgumentReader&) = delete;
    ArgumentReader& operator=(const ArgumentReader&) = delete;

    // Ready: argument holds the next argument. Again: nothing yet (a file was
    // opened, closed or could not be opened), call again. Finished: no more.
    int next(std::string& argument);

private:
    bool readLine(std::string& line);   // false at the end of the file
    void openFile(const std::string& argument);

    const char* const* argv;
    int argc;
    int index = 0;
    std::string defaultsPath;
    std::FILE* file = nullptr;
};
