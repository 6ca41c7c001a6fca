// quintaro <index file> <output file>: lists the conference codes of index 3.
#include "lister.h"

int main(int argc, char** argv) { return quintaro::run(argc, argv); }
