#include "app/command_line.h"

#include "imagelib/kestrix.h"

void parse_command_line(int argc, char** argv, CommandLine* command_line) {
    optEntry option_table[] = {
        {0, "stdpalette", OPT_FLAG, nullptr, &command_line->stdpalette, 0},
        {0, "verbose", OPT_FLAG, nullptr, &command_line->verbose, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    optStruct3 options = {0, 0, option_table};
    optParseOptions3(&argc, argv, options, sizeof options, 0);

    const int arguments = argc - 1;
    if (arguments > 1)
        pm_error("Program takes at most one argument (input file specification).  "
                 "You specified %d",
                 arguments);
    command_line->input_file = arguments == 1 ? argv[1] : "-";
}
