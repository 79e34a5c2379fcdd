/*
 * Hands the arguments to vandrel::Main and returns its result.
 */
#include "vandrel/startup.h"

int main(int argc, char** argv) { return vandrel::Main(argc, argv); }
