// The process entry point: no options, no environment; everything happens in run().
#include "run.hpp"

int main() { varn::run(); }
