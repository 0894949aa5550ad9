#pragma once

struct CommandLine {
    const char* input_file;  // "-" for standard input
    unsigned int verbose;
    unsigned int stdpalette;
};

// Reads the options and the one optional argument; more than one argument
// ends the program.
void parse_command_line(int argc, char** argv, CommandLine* command_line);
