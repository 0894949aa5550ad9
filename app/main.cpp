// pcxconv: converts one PCX image to a raw PPM on standard output.
#include <cstdlib>

#include "app/program_info.h"
#include "app/run.h"
#include "imagelib/kestrix.h"

int main(int argc, char** argv) {
    ppm_init(&argc, argv, &pcxconv_program);
    exit(pcxconv_run(argc, argv));
}
