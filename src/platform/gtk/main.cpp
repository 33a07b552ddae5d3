// The process entry point: no options, no environment; everything happens in run().
#include "lib/run.hpp"

int main() { varn::run(); }
