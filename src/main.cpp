#include "cli/cli.hpp"

int main(int argc, char** argv) { return cvg::cli::main(argc, argv); }
