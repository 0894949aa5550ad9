// pcxconv: converts one PCX image to a raw PPM on standard output.
#include <cstdlib>

#include "app/program_info.h"
#include "app/run.h"
#include "imagelib/kestrix.h"

int main(int argc, char** argv) {
    ppm_init(&argc, argv, &program_info);
    exit(run_program(argc, argv));
}
